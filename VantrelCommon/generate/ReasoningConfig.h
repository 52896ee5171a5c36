#pragma once

// How a model marks its reasoning section: delimiters, how the prompt template is told whether
// to reason, markers that also end the reasoning, the thinking budget's transition text.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace VantrelCommon {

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

  bool operator==(const ReasoningConfig&) const = default;
};

}  // namespace VantrelCommon
