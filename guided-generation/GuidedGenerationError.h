#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace GuidedGeneration {

// A guided run that ended without a document of its schema. The first two kinds are the
// service's outputIncomplete, the third its engine failure; the count is the tokens generated
// (sampled and forced).
class GuidedGenerationError : public std::runtime_error {
 public:
  enum class Kind {
    incompleteOutput,  // the budget was spent before the grammar ended
    prematureEOS,      // the model wrote an end or unknown token the grammar could not end on
    schemaViolation,   // the grammar ended on a text that its schema rejects
  };

  GuidedGenerationError(Kind kind, std::int64_t generatedTokenCount)
      : GuidedGenerationError(kind, generatedTokenCount,
                              kind == Kind::incompleteOutput
                                  ? "the token budget ran out before the JSON was complete"
                                  : "the model stopped before the JSON was complete") {}
  // `detail`: the message, for a schema violation what the answer breaks.
  GuidedGenerationError(Kind kind, std::int64_t generatedTokenCount, const std::string& detail)
      : std::runtime_error(detail), kind_(kind), generatedTokenCount_(generatedTokenCount) {}

  Kind kind() const { return kind_; }
  std::int64_t generatedTokenCount() const { return generatedTokenCount_; }

 private:
  Kind kind_;
  std::int64_t generatedTokenCount_;
};

}  // namespace GuidedGeneration
