/*
 * Builds model configurations, answers which directories they point to, and makes the errors for
 * those that have none. An identifier holds either a repository or a directory, and the getters
 * branch on which one it is. A repository must first be fetched by other code, which then calls
 * resolved() with the local paths; the configuration itself is not changed by that.
 */
#include "VantrelCommon/load/ModelConfiguration.h"

#include <utility>

namespace VantrelCommon {

ModelConfiguration::DirectoryError ModelConfiguration::DirectoryError::unresolvedModelDirectory(
    const std::string& id) {
  // The id is passed twice, as a field for comparison and inside the message for what().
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

ModelConfiguration::ModelConfiguration(Identifier id, ModelSettings settings,
                                       std::optional<TokenizerSource> tokenizerSource)
    : ModelSettings(std::move(settings)),
      id(std::move(id)),
      tokenizerSource_(std::move(tokenizerSource)) {}

ModelConfiguration ModelConfiguration::fromId(std::string id, std::string revision,
                                              ModelSettings settings,
                                              std::optional<TokenizerSource> tokenizerSource) {
  return ModelConfiguration(Identifier::id(std::move(id), std::move(revision)), std::move(settings),
                            std::move(tokenizerSource));
}

ModelConfiguration ModelConfiguration::fromDirectory(
    std::filesystem::path directory, ModelSettings settings,
    std::optional<TokenizerSource> tokenizerSource) {
  return ModelConfiguration(Identifier::directory(std::move(directory)), std::move(settings),
                            std::move(tokenizerSource));
}

std::string ModelConfiguration::name() const {
  // One of the two pointers is set, so without a repository the directory can be dereferenced
  // unchecked.
  if (auto repository = id.repository()) return repository->id;
  return modelDirectoryName(*id.directoryPath());
}

std::filesystem::path ModelConfiguration::modelDirectory() const {
  if (auto directory = id.directoryPath()) return *directory;
  throw DirectoryError::unresolvedModelDirectory(id.repository()->id);
}

std::filesystem::path ModelConfiguration::tokenizerDirectory() const {
  // An explicit tokenizer source decides alone. If it is still a repository this throws, even when
  // the model is local, rather than falling back to the model's directory.
  if (tokenizerSource_) {
    if (auto directory = tokenizerSource_->directoryPath()) return *directory;
    throw DirectoryError::unresolvedTokenizerDirectory(tokenizerSource_->repository()->id);
  }
  return modelDirectory();
}

ResolvedModelConfiguration ModelConfiguration::resolved(
    const std::filesystem::path& modelDirectory,
    const std::filesystem::path& tokenizerDirectory) const {
  // The parameters hide the getters of the same names, so nothing here can throw DirectoryError. A
  // repository keeps its id as the name.
  return ResolvedModelConfiguration(modelDirectory, tokenizerDirectory, name(), *this);
}

bool ModelConfiguration::operator==(const ModelConfiguration& other) const {
  return id == other.id && tokenizerSource_ == other.tokenizerSource_ &&
         static_cast<const ModelSettings&>(*this) == static_cast<const ModelSettings&>(other);
}

}  // namespace VantrelCommon
