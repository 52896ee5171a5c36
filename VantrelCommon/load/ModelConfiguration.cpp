#include "VantrelCommon/load/ModelConfiguration.h"

#include <typeinfo>
#include <utility>

namespace VantrelCommon {

ModelConfiguration::DirectoryError ModelConfiguration::DirectoryError::unresolvedModelDirectory(
    const std::string& id) {
  return DirectoryError(
      Kind::unresolvedModelDirectory, id,
      "Model configuration '" + id + "' has not been resolved to a local directory.");
}

ModelConfiguration::DirectoryError ModelConfiguration::DirectoryError::unresolvedTokenizerDirectory(
    const std::string& id) {
  return DirectoryError(
      Kind::unresolvedTokenizerDirectory, id,
      "Tokenizer source '" + id + "' has not been resolved to a local directory.");
}

ModelConfiguration::ModelConfiguration(Identifier id, Settings settings)
    : id(std::move(id)),
      defaultPrompt(std::move(settings.defaultPrompt)),
      extraEOSTokens(std::move(settings.extraEOSTokens)),
      stopStrings(std::move(settings.stopStrings)),
      eosTokenIds(std::move(settings.eosTokenIds)),
      toolCallFormat(settings.toolCallFormat),
      reasoningConfig(std::move(settings.reasoningConfig)),
      messageGenerator(std::move(settings.messageGenerator)),
      tokenizerSource_(std::move(settings.tokenizerSource)) {}

ModelConfiguration ModelConfiguration::fromId(std::string id, std::string revision,
                                              Settings settings) {
  return ModelConfiguration(Identifier::id(std::move(id), std::move(revision)),
                            std::move(settings));
}

ModelConfiguration ModelConfiguration::fromDirectory(std::filesystem::path directory,
                                                     Settings settings) {
  return ModelConfiguration(Identifier::directory(std::move(directory)), std::move(settings));
}

std::string ModelConfiguration::name() const {
  if (auto repository = id.repository()) return repository->id;
  return modelDirectoryName(*id.directoryPath());
}

std::filesystem::path ModelConfiguration::modelDirectory() const {
  if (auto directory = id.directoryPath()) return *directory;
  throw DirectoryError::unresolvedModelDirectory(id.repository()->id);
}

std::filesystem::path ModelConfiguration::tokenizerDirectory() const {
  if (tokenizerSource_) {
    if (auto directory = tokenizerSource_->directoryPath()) return *directory;
    throw DirectoryError::unresolvedTokenizerDirectory(tokenizerSource_->repository()->id);
  }
  return modelDirectory();
}

std::set<std::string> ModelConfiguration::effectiveStopStrings() const {
  return stopStrings ? *stopStrings : extraEOSTokens;
}

ResolvedModelConfiguration ModelConfiguration::resolved(
    const std::filesystem::path& modelDirectory,
    const std::filesystem::path& tokenizerDirectory) const {
  return ResolvedModelConfiguration(ResolvedModelConfiguration::Members{
      .modelDirectory = modelDirectory,
      .tokenizerDirectory = tokenizerDirectory,
      .name = name(),
      .defaultPrompt = defaultPrompt,
      .extraEOSTokens = extraEOSTokens,
      .stopStrings = effectiveStopStrings(),
      .eosTokenIds = eosTokenIds,
      .toolCallFormat = toolCallFormat,
      .reasoningConfig = reasoningConfig,
      .messageGenerator = messageGenerator,
      .weightFileSelection = weightFileSelection,
  });
}

bool ModelConfiguration::operator==(const ModelConfiguration& other) const {
  auto sameGenerator = [&] {
    if (!messageGenerator || !other.messageGenerator) {
      return !messageGenerator && !other.messageGenerator;
    }
    const MessageGenerator& mine = *messageGenerator;
    const MessageGenerator& theirs = *other.messageGenerator;
    return typeid(mine) == typeid(theirs);
  };
  return id == other.id && tokenizerSource_ == other.tokenizerSource_ &&
         defaultPrompt == other.defaultPrompt && extraEOSTokens == other.extraEOSTokens &&
         stopStrings == other.stopStrings && eosTokenIds == other.eosTokenIds &&
         toolCallFormat == other.toolCallFormat && reasoningConfig == other.reasoningConfig &&
         weightFileSelection == other.weightFileSelection && sameGenerator();
}

}  // namespace VantrelCommon
