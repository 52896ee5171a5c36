#pragma once

// Test helper: a tokenizer whose control strings are single tokens (ids 1000, 1001, ... in the
// order given) and whose every other byte is a token of its own (the byte's value). Decoding
// writes control tokens out unless asked to skip them, and, as real tokenizers do, shows bytes
// that do not form a whole UTF-8 character as U+FFFD.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "unicode/Unicode.h"

namespace test_support {

class ControlTokenizer : public VantrelCommon::Tokenizer {
 public:
  static constexpr std::int64_t firstControlID = 1000;

  explicit ControlTokenizer(std::vector<std::string> controls) : controls_(std::move(controls)) {}

  std::vector<std::int64_t> encode(std::string_view text, bool) const override {
    std::vector<std::int64_t> ids;
    std::size_t i = 0;
    while (i < text.size()) {
      bool matched = false;
      for (std::size_t k = 0; k < controls_.size(); ++k) {
        if (text.substr(i).starts_with(controls_[k])) {
          ids.push_back(firstControlID + static_cast<std::int64_t>(k));
          i += controls_[k].size();
          matched = true;
          break;
        }
      }
      if (!matched) ids.push_back(static_cast<unsigned char>(text[i++]));
    }
    return ids;
  }

  std::string decode(std::span<const std::int64_t> ids, bool skipSpecialTokens) const override {
    std::string bytes;
    for (const auto id : ids) {
      if (id >= firstControlID) {
        const auto k = static_cast<std::size_t>(id - firstControlID);
        if (!skipSpecialTokens && k < controls_.size()) bytes += controls_[k];
      } else if (id >= 0 && id < 256) {
        bytes += static_cast<char>(id);
      }
    }
    return unicode::repairUtf8(bytes);
  }

  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
    for (std::size_t k = 0; k < controls_.size(); ++k) {
      if (controls_[k] == token) return firstControlID + static_cast<std::int64_t>(k);
    }
    if (token.size() == 1) return static_cast<unsigned char>(token[0]);
    return std::nullopt;
  }

  std::optional<std::string> convertIdToToken(std::int64_t id) const override {
    if (id >= firstControlID && id - firstControlID < static_cast<std::int64_t>(controls_.size())) {
      return controls_[static_cast<std::size_t>(id - firstControlID)];
    }
    if (id >= 0 && id < 256) return std::string(1, static_cast<char>(id));
    return std::nullopt;
  }

  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }

  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<VantrelCommon::MessageDictionary>&,
      const std::optional<std::vector<VantrelCommon::ToolSpec>>&,
      const std::optional<nlohmann::ordered_json>&) const override {
    throw VantrelCommon::TokenizerError::missingChatTemplate();
  }

 private:
  std::vector<std::string> controls_;
};

}  // namespace test_support
