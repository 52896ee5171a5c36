#pragma once

// The tests' tokenizer and loader over the tokenizer library (the engine has its own).

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/load/TokenizerLoader.h"
#include "tokenizers/Tokenizer.h"

namespace loadtest {

class LibraryTokenizer : public VantrelCommon::Tokenizer {
 public:
  explicit LibraryTokenizer(tokenizers::Tokenizer tokenizer) : tokenizer_(std::move(tokenizer)) {}

  std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens) const override;
  std::string decode(std::span<const std::int64_t> tokenIds, bool skipSpecialTokens) const override;
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override;
  std::optional<std::string> convertIdToToken(std::int64_t id) const override;
  std::optional<std::string> bosToken() const override;
  std::optional<std::string> eosToken() const override;
  std::optional<std::string> unknownToken() const override;
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<VantrelCommon::MessageDictionary>& messages,
      const std::optional<std::vector<VantrelCommon::ToolSpec>>& tools,
      const std::optional<nlohmann::ordered_json>& additionalContext) const override;

 private:
  tokenizers::Tokenizer tokenizer_;
};

class LibraryTokenizerLoader : public VantrelCommon::TokenizerLoader {
 public:
  std::shared_ptr<const VantrelCommon::Tokenizer> load(
      const std::filesystem::path& directory) const override;
};

}  // namespace loadtest
