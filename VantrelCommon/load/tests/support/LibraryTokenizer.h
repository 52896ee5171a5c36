/*
 * Lets tests use the tokenizers library wherever the engine expects its own Tokenizer or
 * TokenizerLoader. The loader reads a folder into a library tokenizer and hands it out wrapped, as
 * a shared pointer to the const interface. The wrapper's calls then go to that one tokenizer, with
 * conversions only for chat templates.
 */
#pragma once

// The tests' tokenizer and loader over the tokenizer library (the engine has its own).

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/load/TokenizerLoader.h"
#include "tokenizers/Tokenizer.h"

namespace loadtest {

class LibraryTokenizer : public VantrelCommon::Tokenizer {
 public:
  // Takes the tokenizer by value and moves it in, so the wrapper owns it and depends on nothing
  // the caller keeps.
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
  // Set once at construction. The interface's methods are const, so they reach it only through its
  // const members.
  tokenizers::Tokenizer tokenizer_;
};

class LibraryTokenizerLoader : public VantrelCommon::TokenizerLoader {
 public:
  std::shared_ptr<const VantrelCommon::Tokenizer> load(
      const std::filesystem::path& directory) const override;
};

using namespace VantrelCommon;

inline std::vector<std::int64_t> LibraryTokenizer::encode(std::string_view text,
                                                          bool addSpecialTokens) const {
  return tokenizer_.encode(text, addSpecialTokens);
}

inline std::string LibraryTokenizer::decode(std::span<const std::int64_t> tokenIds,
                                            bool skipSpecialTokens) const {
  return tokenizer_.decode(tokenIds, skipSpecialTokens);
}

inline std::optional<std::int64_t> LibraryTokenizer::convertTokenToId(
    std::string_view token) const {
  return tokenizer_.tokenToId(token);
}

inline std::optional<std::string> LibraryTokenizer::convertIdToToken(std::int64_t id) const {
  return tokenizer_.idToToken(id);
}

inline std::optional<std::string> LibraryTokenizer::bosToken() const {
  return tokenizer_.bosToken();
}
inline std::optional<std::string> LibraryTokenizer::eosToken() const {
  return tokenizer_.eosToken();
}
inline std::optional<std::string> LibraryTokenizer::unknownToken() const {
  return tokenizer_.unknownToken();
}

// Messages and tools are copied element by element into JSON arrays, which keeps their order for
// the template.
inline std::vector<std::int64_t> LibraryTokenizer::applyChatTemplate(
    const std::vector<MessageDictionary>& messages,
    const std::optional<std::vector<ToolSpec>>& tools,
    const std::optional<nlohmann::ordered_json>& additionalContext) const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : messages) list.push_back(m);
  // Stays null when tools is nullopt; an empty list turns into an empty array instead.
  nlohmann::ordered_json toolList = nullptr;
  if (tools) {
    toolList = nlohmann::ordered_json::array();
    for (const auto& t : *tools) toolList.push_back(t);
  }
  // Only a missing template is translated into the engine's TokenizerError. Any other failure,
  // such as one while rendering, keeps the library's type.
  try {
    return tokenizer_.applyChatTemplate(list, toolList,
                                        additionalContext.value_or(nlohmann::ordered_json()));
  } catch (const tokenizers::MissingChatTemplateError&) {
    throw TokenizerError::missingChatTemplate();
  }
}

// An exception from reading the folder reaches the caller as it is, and no wrapper is created
// then.
inline std::shared_ptr<const Tokenizer> LibraryTokenizerLoader::load(
    const std::filesystem::path& directory) const {
  return std::make_shared<LibraryTokenizer>(tokenizers::Tokenizer::fromFolder(directory));
}

}  // namespace loadtest
