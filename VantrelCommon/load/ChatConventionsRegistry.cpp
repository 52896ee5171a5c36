/*
 * Answers which tool-call format or reasoning setup a model uses by asking a list of rule objects.
 * A lookup copies the list in reverse order under the lock, then asks each rule until one gives an
 * answer. A rule overrides just the questions it can answer, since the base class answers both
 * with nothing.
 */
#include "VantrelCommon/load/ChatConventionsRegistry.h"

#include "unicode/Unicode.h"

namespace VantrelCommon {

std::optional<ToolCallFormat> ChatConventionsResolving::toolCallFormat(const std::string&,
                                                                       const std::string&) const {
  return std::nullopt;
}

std::optional<ReasoningConfig> ChatConventionsResolving::reasoningConfig(const std::string&,
                                                                         const std::string&) const {
  return std::nullopt;
}

std::optional<ReasoningConfig> DeepSeekR1ConventionsResolver::reasoningConfig(
    const std::string& modelId, const std::string&) const {
  const auto id = unicode::lowercased(modelId);
  // The id was lowercased, so "DeepSeek-R1" matches too. The second pattern catches distilled
  // models whose id has "r1-distill" without "deepseek-r1" before it. The model type plays no
  // part.
  if (id.find("deepseek-r1") == std::string::npos && id.find("r1-distill") == std::string::npos) {
    return std::nullopt;
  }
  // Always-on thinking between <think> and </think>.
  return ReasoningConfig{.startDelimiter = "<think>",
                         .endDelimiter = "</think>",
                         .promptStrategy = ReasoningPromptStrategy::alwaysOn()};
}

ChatConventionsRegistry::ChatConventionsRegistry(
    std::vector<std::shared_ptr<const ChatConventionsResolving>> resolvers)
    : resolvers_(std::move(resolvers)) {}

ChatConventionsRegistry& ChatConventionsRegistry::shared() {
  // Being first in the list, this rule is asked last, so a resolver registered later can override
  // it.
  static ChatConventionsRegistry registry({std::make_shared<DeepSeekR1ConventionsResolver>()});
  return registry;
}

void ChatConventionsRegistry::registerResolver(
    std::shared_ptr<const ChatConventionsResolving> resolver) {
  std::lock_guard guard(lock_);
  resolvers_.push_back(std::move(resolver));
}

std::vector<std::shared_ptr<const ChatConventionsResolving>> ChatConventionsRegistry::snapshot()
    const {
  std::lock_guard guard(lock_);
  // The copied shared pointers keep the resolvers alive while a lookup uses them. As the lock is
  // released on return, a resolver may itself register another without deadlock.
  return {resolvers_.rbegin(), resolvers_.rend()};
}

std::optional<ToolCallFormat> ChatConventionsRegistry::toolCallFormat(
    const std::string& modelId, const std::string& modelType) const {
  for (const auto& resolver : snapshot()) {
    if (auto format = resolver->toolCallFormat(modelId, modelType)) return format;
  }
  return std::nullopt;
}

std::optional<ReasoningConfig> ChatConventionsRegistry::reasoningConfig(
    const std::string& modelId, const std::string& modelType) const {
  for (const auto& resolver : snapshot()) {
    if (auto config = resolver->reasoningConfig(modelId, modelType)) return config;
  }
  return std::nullopt;
}

}  // namespace VantrelCommon
