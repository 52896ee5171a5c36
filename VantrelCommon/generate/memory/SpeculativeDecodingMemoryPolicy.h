#pragma once

// Whether a draft model fits in memory beside the main model, and what to do when it does not:
// go ahead, fall back to ordinary generation, or fail with SpeculativeDecodingMemoryError.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

namespace VantrelCommon {

class LanguageModel;

enum class SpeculativeDecodingMemoryAction { allow, fallbackToDefault, fail };

struct SpeculativeDecodingMemoryEvaluation {
  std::int64_t mainModelBytes = 0;   // >= 0
  std::int64_t draftModelBytes = 0;  // >= 0
  std::int64_t additionalBytes = 0;
  std::optional<std::int64_t> limitBytes;
  SpeculativeDecodingMemoryAction action = SpeculativeDecodingMemoryAction::fallbackToDefault;

  std::int64_t estimatedBytes() const { return mainModelBytes + draftModelBytes + additionalBytes; }
  bool isWithinBudget() const { return !limitBytes || *limitBytes >= estimatedBytes(); }
  bool shouldUseSpeculativeDecoding() const {
    return isWithinBudget() || action == SpeculativeDecodingMemoryAction::allow;
  }

  bool operator==(const SpeculativeDecodingMemoryEvaluation&) const = default;
};

// Thrown by callers whose policy action is `fail` when the estimate exceeds the limit.
class SpeculativeDecodingMemoryError : public std::runtime_error {
 public:
  explicit SpeculativeDecodingMemoryError(SpeculativeDecodingMemoryEvaluation evaluation)
      : std::runtime_error("SpeculativeDecodingMemoryError"), evaluation(evaluation) {}
  SpeculativeDecodingMemoryEvaluation evaluation;
};

struct SpeculativeDecodingMemoryPolicy {
  std::optional<std::int64_t> limitBytes;  // absent: no limit
  std::int64_t additionalBytes = 0;
  SpeculativeDecodingMemoryAction action = SpeculativeDecodingMemoryAction::fallbackToDefault;

  // The byte sizes of all of the model's parameter arrays.
  static std::int64_t modelWeightBytes(const LanguageModel& model);
  // The GPU's recommended working set as the array framework's device information reports it
  // (0, and so no limit, where there is no GPU, as on this CPU build), no additional bytes,
  // action fallbackToDefault.
  static SpeculativeDecodingMemoryPolicy recommendedWorkingSet();

  // Negative byte counts count as 0; the rest comes from the policy unchanged.
  SpeculativeDecodingMemoryEvaluation evaluate(std::int64_t mainModelBytes,
                                               std::int64_t draftModelBytes) const;
  SpeculativeDecodingMemoryEvaluation evaluate(const LanguageModel& mainModel,
                                               const LanguageModel& draftModel) const;

  bool operator==(const SpeculativeDecodingMemoryPolicy&) const = default;
};

// The limit a working-set size reported in bytes gives: none for 0, at most the largest signed
// 64-bit value.
std::optional<std::int64_t> workingSetLimit(std::size_t reportedBytes);

// The GPU's recommended maximum working-set size as the array framework's device information
// reports it; 0 where there is no GPU, as on this CPU build.
std::size_t recommendedWorkingSetBytes();

}  // namespace VantrelCommon

template <>
struct std::hash<VantrelCommon::SpeculativeDecodingMemoryPolicy> {
  std::size_t operator()(const VantrelCommon::SpeculativeDecodingMemoryPolicy& p) const noexcept;
};
