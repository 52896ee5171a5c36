#pragma once

// A token-stream decoder turns the sampled token ids of one generation into typed events:
// answer text, reasoning text, tool calls, rejected tool calls, protocol errors and a request to
// stop. The generation owns one decoder, feeds it every generated token in order, forwards its
// events, stops when it asks to, calls finish() once, and then reads its tool-call counters.
// A decoder belongs to one generation and is used from one thread at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "VantrelCommon/tools/RejectedToolCall.h"
#include "VantrelCommon/tools/ToolCall.h"

namespace VantrelCommon {

class TokenStreamEvent {
 public:
  enum class Kind { reasoning, response, toolCall, protocolError, rejectedToolCall, stop };

  static TokenStreamEvent reasoning(std::string text) {
    return TokenStreamEvent(Kind::reasoning, std::move(text));
  }
  static TokenStreamEvent response(std::string text) {
    return TokenStreamEvent(Kind::response, std::move(text));
  }
  static TokenStreamEvent toolCall(ToolCall call) {
    TokenStreamEvent event(Kind::toolCall, {});
    event.call_ = std::move(call);
    return event;
  }
  static TokenStreamEvent protocolError(std::string text) {
    return TokenStreamEvent(Kind::protocolError, std::move(text));
  }
  static TokenStreamEvent rejectedToolCall(RejectedToolCall rejection) {
    TokenStreamEvent event(Kind::rejectedToolCall, {});
    event.rejection_ = std::move(rejection);
    return event;
  }
  static TokenStreamEvent stop() { return TokenStreamEvent(Kind::stop, {}); }

  Kind kind() const { return kind_; }
  // The text of reasoning, response and protocolError.
  const std::string& text() const { return text_; }
  const ToolCall& call() const { return *call_; }
  const RejectedToolCall& rejection() const { return *rejection_; }

  bool operator==(const TokenStreamEvent&) const = default;

 private:
  TokenStreamEvent(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<ToolCall> call_;
  std::optional<RejectedToolCall> rejection_;
};

// Takes one event; true when the consumer wants further events. A decoder stops calling it as
// soon as it answers false.
using TokenStreamEventSink = std::function<bool(const TokenStreamEvent&)>;

class TokenStreamDecoder {
 public:
  virtual ~TokenStreamDecoder() = default;

  // Token ids that end the generation besides the model's end tokens.
  virtual std::unordered_set<std::int64_t> additionalStopTokenIDs() const { return {}; }
  // Whether such a stop token is handed to consume() before the generation ends.
  virtual bool receivesStopTokens() const { return false; }
  virtual bool isInsideReasoning() const { return false; }
  virtual std::int64_t rejectedToolCallCount() const { return 0; }
  virtual std::int64_t recoveredToolCallCount() const { return 0; }
  // One token; false when the generation must end.
  virtual bool consume(std::int64_t token, const TokenStreamEventSink& sink) = 0;
  // What is still pending at the end of the stream; false when the sink refused an event.
  virtual bool finish(const TokenStreamEventSink& sink) = 0;
};

}  // namespace VantrelCommon
