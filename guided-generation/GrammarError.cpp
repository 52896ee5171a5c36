#include "guided-generation/GrammarError.h"

#include "guided-generation/grammar-bridge/GrammarBridge.h"

namespace GuidedGeneration {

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
  return "GrammarError";
}

std::string grammarErrorText(std::string_view call, std::int32_t status) {
  const char* text = xg_last_error_message();
  return grammarErrorText(call, status, text == nullptr ? std::string_view() : text);
}

std::string grammarErrorText(std::string_view call, std::int32_t status,
                             std::string_view bridgeText) {
  if (!bridgeText.empty()) return std::string(bridgeText);
  return std::string(call) + " returned status " + std::to_string(status);
}

}  // namespace GuidedGeneration
