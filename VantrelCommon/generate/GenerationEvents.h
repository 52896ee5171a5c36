#pragma once

// How the events of a token-stream decoder become elements of a text generation stream.

#include "VantrelCommon/generate/Generation.h"
#include "VantrelCommon/generate/stream/TokenStreamDecoder.h"
#include "runtime/Channel.h"

namespace VantrelCommon {

// proceed: delivered, or an event the stream does not carry; stop: the decoder asked the
// generation to end; consumerGone: the stream's consumer has ended the stream.
enum class GenerationEventOutcome { proceed, stop, consumerGone };

// Answer text, tool calls and rejected tool calls are posted to the stream; reasoning is dropped;
// a protocol error is written to the log (error level, category "TokenStreamProtocol", the text
// private) and otherwise ignored; stop posts nothing. Never blocks: the stream is unbounded.
GenerationEventOutcome yieldGenerationEvent(const TokenStreamEvent& event,
                                            runtime::Channel<Generation>& continuation);

}  // namespace VantrelCommon
