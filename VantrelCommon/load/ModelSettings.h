#pragma once

// The settings that travel with a model from the registries and factories to the loaded model:
// the one record that both a model configuration and its resolved form are built from.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "VantrelCommon/generate/stream/ReasoningConfig.h"
#include "VantrelCommon/load/MessageGenerator.h"
#include "VantrelCommon/load/WeightFileSelection.h"
#include "VantrelCommon/tools/ToolCallFormat.h"

namespace VantrelCommon {

struct ModelSettings {
  std::string defaultPrompt;  // a prompt to try the model with
  // Token texts that end generation besides the tokenizer's own end token.
  std::set<std::string> extraEOSTokens;
  // Absent: extraEOSTokens serve as stop strings.
  std::optional<std::set<std::string>> stopStrings;
  std::set<std::int64_t> eosTokenIds;
  std::optional<ToolCallFormat> toolCallFormat;
  std::optional<ReasoningConfig> reasoningConfig;
  std::shared_ptr<const MessageGenerator> messageGenerator;  // instead of the model's own
  WeightFileSelection weightFileSelection = WeightFileSelection::automatic;

  // stopStrings when present, otherwise extraEOSTokens.
  std::set<std::string> effectiveStopStrings() const;

  // Field by field; message generators compare by their dynamic type only.
  bool operator==(const ModelSettings& other) const;
};

}  // namespace VantrelCommon
