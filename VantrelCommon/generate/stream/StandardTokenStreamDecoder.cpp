/*
 * Carries each token through three stages in a fixed order and turns what comes out into events
 * for the sink. A false return from consume() means the stream is over, either because the sink
 * refused an event or because a stop string was found. finish() drains the stages front to back,
 * since text released by one still has to pass the ones after it.
 */
#include "VantrelCommon/generate/stream/StandardTokenStreamDecoder.h"

#include <vector>

namespace VantrelCommon {

StandardTokenStreamDecoder::StandardTokenStreamDecoder(std::shared_ptr<const Tokenizer> tokenizer,
                                                       ToolCallFormat format,
                                                       std::optional<ToolDefinitions> tools,
                                                       const std::set<std::string>& stopStrings,
                                                       ToolCallPolicy toolCallPolicy)
    : detokenizer_(std::move(tokenizer)),
      toolCallProcessor_(
          std::make_unique<ToolCallProcessor>(format, std::move(tools), toolCallPolicy)),
      stopStringFilter_(StopStringFilter::orderedStopStrings(
          std::vector<std::string>(stopStrings.begin(), stopStrings.end()))) {}

bool StandardTokenStreamDecoder::consume(std::int64_t token, const TokenStreamEventSink& sink) {
  detokenizer_.append(token);
  const auto piece = detokenizer_.next();
  if (!piece) return true;
  const auto filtered = stopStringFilter_.process(*piece);
  // Text before a stop string goes out ahead of the stop event; if the sink refuses that text, no
  // stop event follows.
  if (filtered.text && !emit(toolCallProcessor_->processChunkOutputs(*filtered.text), sink)) {
    return false;
  }
  if (!filtered.stop) return true;
  // The sink's answer is not needed here, because consume() returns false either way.
  sink(TokenStreamEvent::stop());
  return false;
}

bool StandardTokenStreamDecoder::finish(const TokenStreamEventSink& sink) {
  // Text the detokenizer still holds (the stream ended inside a character) goes the way of every
  // other piece; after a stop string the filter drops it.
  if (const auto rest = detokenizer_.flush()) {
    const auto filtered = stopStringFilter_.process(*rest);
    if (filtered.text && !emit(toolCallProcessor_->processChunkOutputs(*filtered.text), sink)) {
      return false;
    }
  }
  // Runs after the detokenizer's rest has been filtered, because that rest can complete or extend
  // the held-back text.
  if (const auto held = stopStringFilter_.flush()) {
    if (!emit(toolCallProcessor_->processChunkOutputs(*held), sink)) return false;
  }
  return emit(toolCallProcessor_->processEOSOutputs(), sink);
}

bool StandardTokenStreamDecoder::emit(const std::vector<ToolCallProcessor::Output>& outputs,
                                      const TokenStreamEventSink& sink) {
  using Kind = ToolCallProcessor::Output::Kind;
  // Outputs go out in order, and the first refusal drops the ones behind it.
  for (const auto& output : outputs) {
    bool accepted = true;
    switch (output.kind()) {
      case Kind::response:
        accepted = sink(TokenStreamEvent::response(output.text()));
        break;
      case Kind::toolCall:
        accepted = sink(TokenStreamEvent::toolCall(output.call()));
        break;
      case Kind::rejectedToolCall:
        accepted = sink(TokenStreamEvent::rejectedToolCall(output.rejection()));
        break;
    }
    if (!accepted) return false;
  }
  return true;
}

}  // namespace VantrelCommon
