#pragma once

// A tokenizer for the input processor tests: it records what the chat template is given and
// stands for a tokenizer with a template, without one, or whose template fails.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"

namespace llmtest {

// Encodes a text as one id per character (+ 1000 for the special token added in front); the
// template returns {7, 8, 9}, or throws the missing-template error, or "tools are not supported".
class RecordingTokenizer : public VantrelCommon::Tokenizer {
 public:
  enum class Template { present, missing, failing };
  explicit RecordingTokenizer(Template mode) : mode(mode) {}

  std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens) const override {
    std::vector<std::int64_t> ids;
    if (addSpecialTokens) ids.push_back(1000);
    for (char c : text) ids.push_back(static_cast<unsigned char>(c));
    return ids;
  }
  std::string decode(std::span<const std::int64_t>, bool) const override { return ""; }
  std::optional<std::int64_t> convertTokenToId(std::string_view) const override { return {}; }
  std::optional<std::string> convertIdToToken(std::int64_t) const override { return {}; }
  std::optional<std::string> bosToken() const override { return {}; }
  std::optional<std::string> eosToken() const override { return {}; }
  std::optional<std::string> unknownToken() const override { return {}; }
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<VantrelCommon::MessageDictionary>& messages,
      const std::optional<std::vector<VantrelCommon::ToolSpec>>& tools,
      const std::optional<nlohmann::ordered_json>& additionalContext) const override {
    seenMessages = messages;
    seenTools = tools;
    seenContext = additionalContext;
    if (mode == Template::missing) throw VantrelCommon::TokenizerError::missingChatTemplate();
    if (mode == Template::failing) throw std::runtime_error("tools are not supported");
    return {7, 8, 9};
  }

  Template mode;
  mutable std::vector<VantrelCommon::MessageDictionary> seenMessages;
  mutable std::optional<std::vector<VantrelCommon::ToolSpec>> seenTools;
  mutable std::optional<nlohmann::ordered_json> seenContext;
};

}  // namespace llmtest
