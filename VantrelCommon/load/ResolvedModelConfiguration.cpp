/*
 * Builds a resolved configuration either from separate parts or from one directory that serves as
 * both model and tokenizer location and supplies the name.
 */
#include "VantrelCommon/load/ResolvedModelConfiguration.h"

#include <utility>

namespace VantrelCommon {

std::string modelDirectoryName(const std::filesystem::path& directory) {
  // A trailing separator leaves an empty last component, so it is stripped first. The
  // has_relative_path test ends the loop at the root, whose parent is itself. A lone relative name
  // such as "model" gives "/model".
  std::filesystem::path path = directory;
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path.parent_path().filename().string() + "/" + path.filename().string();
}

ResolvedModelConfiguration::ResolvedModelConfiguration(std::filesystem::path modelDirectory,
                                                       std::filesystem::path tokenizerDirectory,
                                                       std::string name, ModelSettings settings)
    : ModelSettings(std::move(settings)),
      modelDirectory(std::move(modelDirectory)),
      tokenizerDirectory(std::move(tokenizerDirectory)),
      name(std::move(name)) {}

ResolvedModelConfiguration::ResolvedModelConfiguration(const std::filesystem::path& directory)
    : ResolvedModelConfiguration(directory, directory, modelDirectoryName(directory)) {}

}  // namespace VantrelCommon
