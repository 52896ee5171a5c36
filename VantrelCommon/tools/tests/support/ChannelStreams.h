#pragma once

// Runs a token-stream decoder over the tokens of a text written with control strings, and
// writes down the events as StreamOutputs.h does, with "T:<text>" for reasoning, "E:<text>" for
// a protocol error and "S" for stop; neighbouring text events of one kind are joined (the
// decoders emit text a token at a time).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/generate/stream/TokenStreamDecoder.h"

namespace VantrelCommon {

struct ChannelRun {
  std::vector<std::string> events;
  bool finished = true;  // false when consume or finish answered false
  std::vector<TokenStreamEvent> raw;
};

std::string describe(const TokenStreamEvent& event);

ChannelRun runChannel(TokenStreamDecoder& decoder, const Tokenizer& tokenizer,
                      std::string_view text, bool finish = true);

}  // namespace VantrelCommon
