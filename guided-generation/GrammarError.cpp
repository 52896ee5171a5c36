/*
 * Turns failures of the grammar engine into text for GrammarError. The two-argument
 * grammarErrorText fetches the bridge's last error text and hands it to the three-argument one,
 * which rewords it through inOurWords or, when it is empty, falls back to the call and its status.
 */
#include "guided-generation/GrammarError.h"

#include "guided-generation/grammar-bridge/GrammarBridge.h"

namespace GuidedGeneration {
namespace {

// The engine words the failures of its own checks by their source code: "Check failed:
// (<condition>) is false: <reason>", and the JSON reader's type checks as a C++ expression.
std::string inOurWords(std::string_view text) {
  constexpr std::string_view kConditionEnd = ") is false: ";
  // "Check failed: (n > 0) is false: n must be positive" becomes "the grammar engine cannot
  // compile it: n must be positive". A text with the prefix but no end marker leaves the loop and
  // is still tried against the type check below.
  for (const std::string_view start : {"Check failed: (", "Internal check failed: ("}) {
    if (!text.starts_with(start)) continue;
    const std::size_t end = text.find(kConditionEnd);
    if (end == std::string_view::npos) break;
    return "the grammar engine cannot compile it: " +
           std::string(text.substr(end + kConditionEnd.size()));
  }
  if (text.find("type mismatch! call is<type>()") != std::string_view::npos) {
    return "the grammar engine cannot compile it: a keyword holds a value of the wrong kind";
  }
  return std::string(text);
}

}  // namespace

std::string_view GrammarError::caseName() const {
  switch (kind_) {
    case Kind::tokenizerCreationFailed:
      return "tokenizerCreationFailed";
    case Kind::constraintCompilationFailed:
      return "constraintCompilationFailed";
    case Kind::invalidJSONSchema:
      return "invalidJSONSchema";
    case Kind::maskComputationFailed:
      return "maskComputationFailed";
    case Kind::commitFailed:
      return "commitFailed";
    case Kind::rollbackFailed:
      return "rollbackFailed";
    case Kind::forkFailed:
      return "forkFailed";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "GrammarError";
}

std::string grammarErrorText(std::string_view call, std::int32_t status) {
  const char* text = xg_last_error_message();
  // A string_view must not be built from a null pointer, so null becomes the empty view.
  return grammarErrorText(call, status, text == nullptr ? std::string_view() : text);
}

std::string grammarErrorText(std::string_view call, std::int32_t status,
                             std::string_view bridgeText) {
  if (!bridgeText.empty()) return inOurWords(bridgeText);
  return std::string(call) + " returned status " + std::to_string(status);
}

}  // namespace GuidedGeneration
