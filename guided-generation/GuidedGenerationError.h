#pragma once

#include <cstdint>
#include <stdexcept>

namespace GuidedGeneration {

// A guided run that ended without a complete document. Both kinds are the service's
// outputIncomplete; the count is the tokens generated (sampled and forced).
class GuidedGenerationError : public std::runtime_error {
 public:
  enum class Kind {
    incompleteOutput,  // the budget was spent before the grammar ended
    prematureEOS,      // the model wrote an end or unknown token the grammar could not end on
  };

  GuidedGenerationError(Kind kind, std::int64_t generatedTokenCount)
      : std::runtime_error(kind == Kind::incompleteOutput
                               ? "the token budget ran out before the JSON was complete"
                               : "the model stopped before the JSON was complete"),
        kind_(kind),
        generatedTokenCount_(generatedTokenCount) {}

  Kind kind() const { return kind_; }
  std::int64_t generatedTokenCount() const { return generatedTokenCount_; }

 private:
  Kind kind_;
  std::int64_t generatedTokenCount_;
};

}  // namespace GuidedGeneration
