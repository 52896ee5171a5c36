/*
 * Defines the state keys that the target model, the iterator and the drafter exchange through
 * LMOutput, the default cleanup of a stateful drafter's caches after a round, and the lookup of
 * how far a target can rewind in place.
 */
#include "VantrelCommon/generate/iterators/MTPDrafter.h"

#include "VantrelCommon/cache/PromptCacheTrimming.h"

namespace VantrelCommon {

const LMOutput::Key<bool> mtpEmitFlagKey("mtp.emitDrafterState");
const LMOutput::Key<std::int64_t> mtpCacheCheckpointIndexKey("mtp.cacheCheckpointIndex");
const LMOutput::Key<mlx::core::array> mtpLastHiddenStatesKey("mtp.lastHiddenStates");
const LMOutput::Key<MTPSharedKV> mtpSharedKVStatesKey("mtp.sharedKVStates");
const LMOutput::Key<MTPSharedKVIntegers> mtpSharedKVOffsetsKey("mtp.sharedKVOffsets");
const LMOutput::Key<MTPSharedKVIntegers> mtpSharedKVSourceIndicesKey("mtp.sharedKVSourceIndices");
const LMOutput::Key<mlx::core::array> mtpPositionDeltasKey("mtp.positionDeltas");

void StatefulMTPDrafterModel::commitDrafterState(LanguageModel&, const mlx::core::array&,
                                                 const mlx::core::array& draftTokens,
                                                 int acceptedCount, const mlx::core::array&,
                                                 const std::optional<mlx::core::array>&,
                                                 MTPDrafterState& state, const LogitSampler&) {
  // A scalar array has no last axis to measure, so it counts as no drafts. With 4 drafted and 1
  // accepted tokens, 3 trailing positions are trimmed.
  const int n = draftTokens.ndim() == 0 ? 0 : draftTokens.shape(-1);
  if (n - acceptedCount > 0) trimPromptCache(state.cache, n - acceptedCount);
}

int speculativeRewindLimit(const LanguageModel& target) {
  // The ability is a separate interface, found by cast.
  if (auto rewind = dynamic_cast<const SpeculativeCacheRewindModel*>(&target)) {
    return rewind->speculativeRewindLimit();
  }
  // A limit of 0 steers the iterator to staged rounds.
  return 0;
}

}  // namespace VantrelCommon
