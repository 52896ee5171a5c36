#pragma once

// The elements of a text generation stream: answer text in pieces, tool calls, rejected tool
// calls, and last the completion record. Reasoning text is never an element.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "VantrelCommon/generate/GenerateCompletionInfo.h"
#include "VantrelCommon/tools/RejectedToolCall.h"
#include "VantrelCommon/tools/ToolCall.h"

namespace VantrelCommon {

class Generation {
 public:
  static Generation chunk(std::string text) {
    return Generation(Value(std::in_place_type<std::string>, std::move(text)));
  }
  static Generation info(GenerateCompletionInfo info) { return Generation(Value(std::move(info))); }
  static Generation toolCall(ToolCall call) { return Generation(Value(std::move(call))); }
  static Generation rejectedToolCall(RejectedToolCall call) {
    return Generation(Value(std::move(call)));
  }

  // The payload when the value is that case, else absent.
  std::optional<std::string> chunk() const { return get<std::string>(); }
  std::optional<GenerateCompletionInfo> info() const { return get<GenerateCompletionInfo>(); }
  std::optional<ToolCall> toolCall() const { return get<ToolCall>(); }
  std::optional<RejectedToolCall> rejectedToolCall() const { return get<RejectedToolCall>(); }

  // The reducing step of gathering a stream: the list (absent counts as empty) with the element
  // appended.
  static std::vector<Generation> collect(std::optional<std::vector<Generation>> list,
                                         Generation element) {
    auto out = list ? std::move(*list) : std::vector<Generation>{};
    out.push_back(std::move(element));
    return out;
  }

  bool operator==(const Generation&) const = default;

 private:
  using Value = std::variant<std::string, GenerateCompletionInfo, ToolCall, RejectedToolCall>;
  explicit Generation(Value value) : value_(std::move(value)) {}

  template <class T>
  std::optional<T> get() const {
    if (auto payload = std::get_if<T>(&value_)) return *payload;
    return std::nullopt;
  }

  Value value_;
};

}  // namespace VantrelCommon
