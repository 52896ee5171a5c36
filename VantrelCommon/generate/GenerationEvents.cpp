/*
 * Maps one decoder event to at most one post on the stream, and its result tells the decoder's
 * sink whether to go on.
 */
#include "VantrelCommon/generate/GenerationEvents.h"

#include "logging/Logger.h"

namespace VantrelCommon {
namespace {

const logging::Logger& protocolLog() {
  static const logging::Logger instance("Vantrel", "TokenStreamProtocol");
  return instance;
}

// A refused post is the sign that the consumer has left.
GenerationEventOutcome post(runtime::Channel<Generation>& continuation, Generation element) {
  return continuation.post(std::move(element)) ? GenerationEventOutcome::proceed
                                               : GenerationEventOutcome::consumerGone;
}

}  // namespace

GenerationEventOutcome yieldGenerationEvent(const TokenStreamEvent& event,
                                            runtime::Channel<Generation>& continuation) {
  using Kind = TokenStreamEvent::Kind;
  switch (event.kind()) {
    // The channel is not touched here, so a departed consumer goes unnoticed until an event that
    // posts.
    case Kind::reasoning:
      return GenerationEventOutcome::proceed;
    case Kind::response:
      return post(continuation, Generation::chunk(event.text()));
    case Kind::toolCall:
      return post(continuation, Generation::toolCall(event.call()));
    case Kind::rejectedToolCall:
      return post(continuation, Generation::rejectedToolCall(event.rejection()));
    case Kind::protocolError:
      // The text is an argument, not the format, so braces in it are harmless; without
      // logging::pub it stays private.
      protocolLog().error("{}", event.text());
      return GenerationEventOutcome::proceed;
    case Kind::stop:
      return GenerationEventOutcome::stop;
  }
  return GenerationEventOutcome::proceed;
}

}  // namespace VantrelCommon
