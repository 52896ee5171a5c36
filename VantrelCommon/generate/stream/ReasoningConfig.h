#pragma once

// How a model marks its reasoning section: delimiters, how the prompt template is told whether
// to reason, markers that also end the reasoning, the thinking budget's transition text.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace VantrelCommon {

// A request to switch reasoning off for a model whose template has no switch.
class ReasoningError : public std::runtime_error {
 public:
  enum class Kind { cannotDisableReasoning };

  static ReasoningError cannotDisableReasoning() {
    return ReasoningError(Kind::cannotDisableReasoning);
  }
  Kind kind() const { return kind_; }

 private:
  explicit ReasoningError(Kind kind) : std::runtime_error("cannotDisableReasoning"), kind_(kind) {}
  Kind kind_;
};

// How the prompt template is told whether to reason.
struct ReasoningPromptStrategy {
  enum class Case { templateFlag, alwaysOn, none };

  static ReasoningPromptStrategy templateFlag(std::string name, bool defaultValue) {
    return {Case::templateFlag, std::move(name), defaultValue};
  }
  static ReasoningPromptStrategy alwaysOn() { return {Case::alwaysOn, {}, false}; }
  static ReasoningPromptStrategy none() { return {Case::none, {}, false}; }

  Case kind = Case::none;
  std::string flagName;      // templateFlag only
  bool flagDefault = false;  // templateFlag only

  // The extra chat-template values that tell the template whether to reason: for templateFlag
  // the flag set to `thinkingEnabled` (its default when absent); for alwaysOn and none nothing,
  // and ReasoningError::cannotDisableReasoning when `thinkingEnabled` is false.
  std::optional<nlohmann::ordered_json> additionalContext(
      std::optional<bool> thinkingEnabled) const;

  bool operator==(const ReasoningPromptStrategy& other) const {
    if (kind != other.kind) return false;
    return kind != Case::templateFlag ||
           (flagName == other.flagName && flagDefault == other.flagDefault);
  }
};

// Text the thinking budget inserts around the forced end delimiter.
struct ReasoningBudgetTransition {
  std::string beforeEndDelimiter;
  std::string afterEndDelimiter;

  static ReasoningBudgetTransition immediate() { return {}; }
  bool operator==(const ReasoningBudgetTransition&) const = default;
};

struct ReasoningConfig {
  std::string startDelimiter;
  std::string endDelimiter;
  ReasoningPromptStrategy promptStrategy;
  std::vector<std::string> implicitEndDelimiters;
  std::optional<ReasoningBudgetTransition> budgetTransition;
  bool isSpecialToken = false;

  // "<think>" and "</think>" as special tokens, switched by the template flag "enable_thinking"
  // (default on).
  static const ReasoningConfig& thinkTagsWithEnableThinking();
  // "<think>" and "</think>" as text; the model always reasons.
  static const ReasoningConfig& alwaysOnThinking();

  bool operator==(const ReasoningConfig&) const = default;
};

}  // namespace VantrelCommon
