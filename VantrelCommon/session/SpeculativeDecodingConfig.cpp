/*
 * Keeps a draft model either as a finished container or as a size estimate with a loader, and
 * tests whether two models fit a memory limit together. The constructor called picks the variant's
 * alternative, and the accessors branch on it with get_if, so one config gives a container or an
 * estimate, not both. The budget check stands apart from the class and takes its sizes from the
 * caller.
 */
#include "VantrelCommon/session/SpeculativeDecodingConfig.h"

#include <algorithm>

namespace VantrelCommon {

SpeculativeDecodingConfig::SpeculativeDecodingConfig(
    std::shared_ptr<ModelContainer> draftModel, int numDraftTokens,
    std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy)
    : draftModelSource_{DraftModelSource::Loaded{std::move(draftModel)}},
      numDraftTokens_(numDraftTokens),
      memoryPolicy_(std::move(memoryPolicy)) {}

// The clamp turns an estimate of -5 into 0, which keeps Deferred::bytes in its stated range.
SpeculativeDecodingConfig::SpeculativeDecodingConfig(
    std::int64_t draftModelBytes, int numDraftTokens,
    std::optional<SpeculativeDecodingMemoryPolicy> memoryPolicy, DraftModelLoader loadDraftModel)
    : draftModelSource_{DraftModelSource::Deferred{std::max<std::int64_t>(draftModelBytes, 0),
                                                   std::move(loadDraftModel)}},
      numDraftTokens_(numDraftTokens),
      memoryPolicy_(std::move(memoryPolicy)) {}

std::shared_ptr<ModelContainer> SpeculativeDecodingConfig::draftModel() const {
  const auto* loaded = std::get_if<DraftModelSource::Loaded>(&draftModelSource_.value);
  return loaded ? loaded->container : nullptr;
}

std::optional<std::int64_t> SpeculativeDecodingConfig::estimatedDraftModelBytes() const {
  const auto* deferred = std::get_if<DraftModelSource::Deferred>(&draftModelSource_.value);
  if (!deferred) return std::nullopt;
  return deferred->bytes;
}

// A container that the loader returns is not stored here, so a second call loads again; a caller
// that wants a single draft model has to keep the result.
std::shared_ptr<ModelContainer> SpeculativeDecodingConfig::loadDraftModel() const {
  if (const auto* deferred = std::get_if<DraftModelSource::Deferred>(&draftModelSource_.value)) {
    return deferred->loader();
  }
  return draftModel();
}

std::optional<SpeculativeDecodingMemoryEvaluation> exceededSpeculativeBudget(
    const SpeculativeDecodingMemoryPolicy& policy, std::int64_t mainModelBytes,
    std::int64_t draftModelBytes) {
  if (!policy.limitBytes) return std::nullopt;
  const auto evaluation = policy.evaluate(mainModelBytes, draftModelBytes);
  std::int64_t sum = 0;
  // The second addition runs only if the first one fitted. With a limit of 10, a total of 10 still
  // passes and 11 is reported.
  const bool overflows =
      __builtin_add_overflow(evaluation.mainModelBytes, evaluation.draftModelBytes, &sum) ||
      __builtin_add_overflow(sum, evaluation.additionalBytes, &sum);
  if (!overflows && sum <= *policy.limitBytes) return std::nullopt;
  return evaluation;
}

}  // namespace VantrelCommon
