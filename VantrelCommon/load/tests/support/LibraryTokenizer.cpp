/*
 * Forwards the engine's tokenizer interface to a tokenizer of the tokenizers library. Encoding,
 * decoding and token lookups pass straight through. Only the chat template path does work of its
 * own, turning its inputs into ordered JSON and translating one library exception.
 */
#include "support/LibraryTokenizer.h"

namespace loadtest {

using namespace VantrelCommon;

std::vector<std::int64_t> LibraryTokenizer::encode(std::string_view text,
                                                   bool addSpecialTokens) const {
  return tokenizer_.encode(text, addSpecialTokens);
}

std::string LibraryTokenizer::decode(std::span<const std::int64_t> tokenIds,
                                     bool skipSpecialTokens) const {
  return tokenizer_.decode(tokenIds, skipSpecialTokens);
}

std::optional<std::int64_t> LibraryTokenizer::convertTokenToId(std::string_view token) const {
  return tokenizer_.tokenToId(token);
}

std::optional<std::string> LibraryTokenizer::convertIdToToken(std::int64_t id) const {
  return tokenizer_.idToToken(id);
}

std::optional<std::string> LibraryTokenizer::bosToken() const {
  return tokenizer_.bosToken();
}
std::optional<std::string> LibraryTokenizer::eosToken() const {
  return tokenizer_.eosToken();
}
std::optional<std::string> LibraryTokenizer::unknownToken() const {
  return tokenizer_.unknownToken();
}

std::vector<std::int64_t> LibraryTokenizer::applyChatTemplate(
    const std::vector<MessageDictionary>& messages,
    const std::optional<std::vector<ToolSpec>>& tools,
    const std::optional<nlohmann::ordered_json>& additionalContext) const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : messages) list.push_back(m);
  // Null stands for no tools given, while a present but empty list becomes an empty array, so the
  // template call can tell the two apart.
  nlohmann::ordered_json toolList = nullptr;
  if (tools) {
    toolList = nlohmann::ordered_json::array();
    for (const auto& t : *tools) toolList.push_back(t);
  }
  try {
    // An absent context is passed as JSON null, the value of a default-constructed ordered_json.
    return tokenizer_.applyChatTemplate(list, toolList,
                                        additionalContext.value_or(nlohmann::ordered_json()));
  } catch (const tokenizers::MissingChatTemplateError&) {
    // Callers see the engine's error type for a missing template; other exceptions from the
    // library pass through unchanged.
    throw TokenizerError::missingChatTemplate();
  }
}

std::shared_ptr<const Tokenizer> LibraryTokenizerLoader::load(
    const std::filesystem::path& directory) const {
  return std::make_shared<LibraryTokenizer>(tokenizers::Tokenizer::fromFolder(directory));
}

}  // namespace loadtest
