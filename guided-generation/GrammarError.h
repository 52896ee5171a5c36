#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace GuidedGeneration {

// A failure of the grammar engine above the grammar bridge; what() is the message.
class GrammarError : public std::runtime_error {
 public:
  enum class Kind {
    tokenizerCreationFailed,
    constraintCompilationFailed,
    invalidJSONSchema,
    maskComputationFailed,
    commitFailed,
    rollbackFailed,
    forkFailed,
  };

  GrammarError(Kind kind, std::string message)
      : std::runtime_error(std::move(message)), kind_(kind) {}

  Kind kind() const { return kind_; }
  // The case's name, "invalidJSONSchema" and so on.
  std::string_view caseName() const;

 private:
  Kind kind_;
};

// The message for a failing bridge call: the bridge's last error text when it left one (a failed
// check of the engine's own told by its reason, without the engine's source code), else the call's
// description followed by " returned status " and the status.
std::string grammarErrorText(std::string_view call, std::int32_t status);
// The same with the last error text that the bridge left on another thread (empty for none).
std::string grammarErrorText(std::string_view call, std::int32_t status,
                             std::string_view bridgeText);

}  // namespace GuidedGeneration
