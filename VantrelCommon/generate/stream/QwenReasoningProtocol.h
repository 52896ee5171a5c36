#pragma once

// The reasoning conventions shared by the Qwen models: thinking between "<think>" and
// "</think>", switched by the chat-template flag "enable_thinking", ended early by a tool call.
// Each read returns a copy of a value built once.

#include "VantrelCommon/generate/stream/ReasoningConfig.h"

namespace VantrelCommon::QwenReasoningProtocol {

// Without a budget transition.
inline ReasoningConfig tagged() {
  static const ReasoningConfig config{
      .startDelimiter = "<think>",
      .endDelimiter = "</think>",
      .promptStrategy = ReasoningPromptStrategy::templateFlag("enable_thinking", true),
      .implicitEndDelimiters = {"<tool_call>"},
      .budgetTransition = std::nullopt,
      .isSpecialToken = true,
  };
  return config;
}

// Qwen 3: the tagged conventions with the thinking budget's transition text.
inline ReasoningConfig qwen3() {
  static const ReasoningConfig config = [] {
    auto c = tagged();
    c.budgetTransition = ReasoningBudgetTransition{
        .beforeEndDelimiter =
            "\n\n Considering the limited time by the user, I have to give the "
            "solution based on the thinking directly now.\n",
        .afterEndDelimiter = "\n\n",
    };
    return c;
  }();
  return config;
}

}  // namespace VantrelCommon::QwenReasoningProtocol
