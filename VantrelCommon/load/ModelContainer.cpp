/*
 * Gives access to the parts of the held context. The getters for the configuration, processor and
 * tokenizer each enter the serial access once and copy one field, and most other calls build on
 * them. Two calls in a row may therefore see different contexts if an update runs between them.
 */
#include "VantrelCommon/load/ModelContainer.h"

#include "VantrelCommon/load/UserInput.h"

namespace VantrelCommon {

ModelConfiguration ModelContainer::configuration() {
  return read(&ModelContext::configuration);
}

std::shared_ptr<const UserInputProcessor> ModelContainer::processor() {
  return read(&ModelContext::processor);
}

std::shared_ptr<const Tokenizer> ModelContainer::tokenizer() {
  return read(&ModelContext::tokenizer);
}

std::filesystem::path ModelContainer::modelDirectory() {
  return configuration().modelDirectory();
}

std::filesystem::path ModelContainer::tokenizerDirectory() {
  return configuration().tokenizerDirectory();
}

LMInput ModelContainer::prepare(UserInput input) {
  // The returned pointer lives until the full expression ends, which keeps the processor alive
  // during prepare.
  return processor()->prepare(std::move(input));
}

std::string ModelContainer::decode(const std::vector<std::int64_t>& tokenIds) {
  const Tokenizer& t = *tokenizer();
  return t.decode(tokenIds);
}

std::vector<std::int64_t> ModelContainer::encode(std::string_view text) {
  const Tokenizer& t = *tokenizer();
  return t.encode(text);
}

std::vector<std::int64_t> ModelContainer::applyChatTemplate(
    const std::vector<std::map<std::string, std::string>>& messages) {
  std::vector<MessageDictionary> dictionaries;
  for (const auto& message : messages) {
    // Starting from an object keeps a message without entries an object.
    MessageDictionary dictionary = MessageDictionary::object();
    for (const auto& [key, value] : message) dictionary[key] = value;
    dictionaries.push_back(std::move(dictionary));
  }
  const Tokenizer& t = *tokenizer();
  return t.applyChatTemplate(dictionaries);
}

KVCacheStatus ModelContainer::cacheStatus(const std::optional<GenerateParameters>& parameters) {
  // The model is unsynchronized, so it is asked while the access is held.
  return perform([&](ModelContext& context) { return context.model->cacheStatus(parameters); });
}

}  // namespace VantrelCommon
