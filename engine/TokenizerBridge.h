#pragma once

// The core's tokenizer interface over a tokenizer of the tokenizer library: every call is
// forwarded unchanged. Immutable; may be used from any thread.

#include "VantrelCommon/generate/Tokenizer.h"
#include "tokenizers/Tokenizer.h"

namespace engine {

class TokenizerBridge final : public VantrelCommon::Tokenizer {
 public:
  explicit TokenizerBridge(tokenizers::Tokenizer upstream) : upstream_(std::move(upstream)) {}

  std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens) const override {
    return upstream_.encode(text, addSpecialTokens);
  }
  std::string decode(std::span<const std::int64_t> tokenIds,
                     bool skipSpecialTokens) const override {
    return upstream_.decode(tokenIds, skipSpecialTokens);
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
    return upstream_.tokenToId(token);
  }
  std::optional<std::string> convertIdToToken(std::int64_t id) const override {
    return upstream_.idToToken(id);
  }
  std::optional<std::string> bosToken() const override { return upstream_.bosToken(); }
  std::optional<std::string> eosToken() const override { return upstream_.eosToken(); }
  std::optional<std::string> unknownToken() const override { return upstream_.unknownToken(); }
  // The library's missing-template error becomes the core's, which the input processors answer
  // with a plain-text prompt; every other error (a template that fails to render) is unchanged.
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<VantrelCommon::MessageDictionary>& messages,
      const std::optional<std::vector<VantrelCommon::ToolSpec>>& tools,
      const std::optional<nlohmann::ordered_json>& additionalContext) const override {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& message : messages) list.push_back(message);
    nlohmann::ordered_json toolList = nullptr;
    if (tools) {
      toolList = nlohmann::ordered_json::array();
      for (const auto& tool : *tools) toolList.push_back(tool);
    }
    try {
      return upstream_.applyChatTemplate(list, toolList,
                                         additionalContext.value_or(nlohmann::ordered_json()));
    } catch (const tokenizers::MissingChatTemplateError&) {
      throw VantrelCommon::TokenizerError::missingChatTemplate();
    }
  }

 private:
  tokenizers::Tokenizer upstream_;
};

}  // namespace engine
