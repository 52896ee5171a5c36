#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "VantrelCommon/generate/stream/ReasoningConfig.h"
#include "VantrelCommon/load/MessageGenerator.h"
#include "VantrelCommon/load/WeightFileSelection.h"
#include "VantrelCommon/tools/ToolCallFormat.h"

namespace VantrelCommon {

// The display name of a model directory: the last component of its parent, "/", its own last
// component (/models/org/Qwen3-4B gives org/Qwen3-4B). Trailing separators are ignored.
std::string modelDirectoryName(const std::filesystem::path& directory);

// A model configuration whose model and tokenizer are both local directories: what every
// factory's load takes. A plain value.
struct ResolvedModelConfiguration {
  // One value per field; stopStrings absent means extraEOSTokens.
  struct Members {
    std::filesystem::path modelDirectory;
    std::filesystem::path tokenizerDirectory;
    std::string name;
    std::string defaultPrompt;
    std::set<std::string> extraEOSTokens;
    std::optional<std::set<std::string>> stopStrings;
    std::set<std::int64_t> eosTokenIds;
    std::optional<ToolCallFormat> toolCallFormat;
    std::optional<ReasoningConfig> reasoningConfig;
    std::shared_ptr<const MessageGenerator> messageGenerator;
    WeightFileSelection weightFileSelection = WeightFileSelection::automatic;
  };

  explicit ResolvedModelConfiguration(Members members);
  // A bare directory: model and tokenizer there, the name from its last two components,
  // everything else empty or absent. The directory is not examined.
  explicit ResolvedModelConfiguration(const std::filesystem::path& directory);

  std::filesystem::path modelDirectory;
  std::filesystem::path tokenizerDirectory;
  std::string name;
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;
  std::set<std::string> stopStrings;
  std::set<std::int64_t> eosTokenIds;
  std::optional<ToolCallFormat> toolCallFormat;
  std::optional<ReasoningConfig> reasoningConfig;
  std::shared_ptr<const MessageGenerator> messageGenerator;  // instead of the model's own
  WeightFileSelection weightFileSelection;
};

}  // namespace VantrelCommon
