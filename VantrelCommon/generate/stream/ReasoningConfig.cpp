/*
 * Turns an optional thinking choice into extra template values and supplies two shared
 * configurations, each a local static built on first use and returned by reference.
 */
#include "VantrelCommon/generate/stream/ReasoningConfig.h"

namespace VantrelCommon {

std::optional<nlohmann::ordered_json> ReasoningPromptStrategy::additionalContext(
    std::optional<bool> thinkingEnabled) const {
  if (kind == Case::templateFlag) {
    auto context = nlohmann::ordered_json::object();
    context[flagName] = thinkingEnabled.value_or(flagDefault);
    return context;
  }
  // An absent choice compares unequal to false, so only an explicit false throws here; absent and
  // true both give nullopt.
  if (thinkingEnabled == false) throw ReasoningError::cannotDisableReasoning();
  return std::nullopt;
}

const ReasoningConfig& ReasoningConfig::thinkTagsWithEnableThinking() {
  static const ReasoningConfig config{
      .startDelimiter = "<think>",
      .endDelimiter = "</think>",
      .promptStrategy = ReasoningPromptStrategy::templateFlag("enable_thinking", true),
      .isSpecialToken = true};
  return config;
}

const ReasoningConfig& ReasoningConfig::alwaysOnThinking() {
  static const ReasoningConfig config{.startDelimiter = "<think>",
                                      .endDelimiter = "</think>",
                                      .promptStrategy = ReasoningPromptStrategy::alwaysOn()};
  return config;
}

}  // namespace VantrelCommon
