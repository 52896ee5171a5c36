#pragma once

// The elements of a token-level generation stream: token ids, and last the completion record.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "VantrelCommon/generate/GenerateCompletionInfo.h"

namespace VantrelCommon {

class TokenGeneration {
 public:
  static TokenGeneration token(std::int64_t id) { return TokenGeneration(id); }
  static TokenGeneration info(GenerateCompletionInfo info) { return TokenGeneration(info); }

  // The payload when the value is that case, else absent.
  std::optional<std::int64_t> token() const {
    if (auto id = std::get_if<std::int64_t>(&value_)) return *id;
    return std::nullopt;
  }
  std::optional<GenerateCompletionInfo> info() const {
    if (auto i = std::get_if<GenerateCompletionInfo>(&value_)) return *i;
    return std::nullopt;
  }

  // The reducing step of gathering a stream: the list (absent counts as empty) with the element
  // appended.
  static std::vector<TokenGeneration> collect(std::optional<std::vector<TokenGeneration>> list,
                                              TokenGeneration element) {
    auto out = list ? std::move(*list) : std::vector<TokenGeneration>{};
    out.push_back(std::move(element));
    return out;
  }

  bool operator==(const TokenGeneration&) const = default;

 private:
  explicit TokenGeneration(std::int64_t id) : value_(id) {}
  explicit TokenGeneration(GenerateCompletionInfo info) : value_(std::move(info)) {}
  std::variant<std::int64_t, GenerateCompletionInfo> value_;
};

}  // namespace VantrelCommon
