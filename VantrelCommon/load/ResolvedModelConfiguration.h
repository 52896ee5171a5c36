#pragma once

#include <filesystem>
#include <string>

#include "VantrelCommon/load/ModelSettings.h"

namespace VantrelCommon {

// The display name of a model directory: the last component of its parent, "/", its own last
// component (/models/org/Qwen3-4B gives org/Qwen3-4B). Trailing separators are ignored.
std::string modelDirectoryName(const std::filesystem::path& directory);

// A model configuration whose model and tokenizer are both local directories: what every
// factory's load takes. A plain value.
struct ResolvedModelConfiguration : ModelSettings {
  ResolvedModelConfiguration(std::filesystem::path modelDirectory,
                             std::filesystem::path tokenizerDirectory, std::string name,
                             ModelSettings settings = {});
  // A bare directory: model and tokenizer there, the name from its last two components,
  // everything else empty or absent. The directory is not examined.
  explicit ResolvedModelConfiguration(const std::filesystem::path& directory);

  std::filesystem::path modelDirectory;
  std::filesystem::path tokenizerDirectory;
  std::string name;
};

}  // namespace VantrelCommon
