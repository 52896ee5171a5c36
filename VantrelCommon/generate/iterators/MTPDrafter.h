#pragma once

// The contract between a multi-token-prediction drafter and the token iterator that verifies its
// proposals against the target model: the drafter interfaces, the state a stateful drafter keeps
// between rounds, the target's rewind ability, and the seven state keys through which the
// target, the iterator and the drafter exchange hidden states, shared keys and values and
// control flags. None of the drafter operations throws: missing target output is detected by
// the iterator from the keys, which then generates without speculation.

#include <mlx/array.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/sampling/LogitSampler.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

// Shared key/value tensors by cache-entry name: (keys, values), positions on axis -2.
using MTPSharedKV = std::map<std::string, std::pair<mlx::core::array, mlx::core::array>>;
// Per shared entry: an offset or a cache-entry index.
using MTPSharedKVIntegers = std::map<std::string, std::int64_t>;

// Written by the iterator: true asks the target to return the four target-to-drafter keys.
extern const LMOutput::Key<bool> mtpEmitFlagKey;
// Written by the iterator: 1 on a verification pass without a staged round (the target keeps a
// checkpoint of its state-space caches at that input index); absent for staged rounds.
extern const LMOutput::Key<std::int64_t> mtpCacheCheckpointIndexKey;
// Written by the target: final hidden states of every input position [B, L, hidden].
extern const LMOutput::Key<mlx::core::array> mtpLastHiddenStatesKey;
// Written by the target (clipped by the iterator): shareable cache entries by name.
extern const LMOutput::Key<MTPSharedKV> mtpSharedKVStatesKey;
// Written by the target (lowered by the iterator): positions each shared entry holds.
extern const LMOutput::Key<MTPSharedKVIntegers> mtpSharedKVOffsetsKey;
// Written by the target: the cache-list index each shared entry came from.
extern const LMOutput::Key<MTPSharedKVIntegers> mtpSharedKVSourceIndicesKey;
// Optional, written by the target: position offsets the drafter applies.
extern const LMOutput::Key<mlx::core::array> mtpPositionDeltasKey;

// The name of the shared entry a drafter that attends over the target's keys needs.
inline constexpr const char* kMTPFullAttentionEntry = "full_attention";

// What a stateful drafter keeps between rounds; only the drafter reads and writes its fields.
struct MTPDrafterState {
  KVCacheList cache;  // the drafter's own caches
  int nextPosition = 0;
  // A token drafted ahead during preparation, handed out by the next draft.
  std::optional<mlx::core::array> seedToken;
  std::optional<mlx::core::array> seedHidden;
  // Proposal positions the last draft appended to `cache`.
  int proposalAppended = 0;
};

// A drafter head: a loadable module that proposes a block of tokens from the target's last
// hidden state. A block is the last confirmed token plus the drafted tokens.
class MTPDrafterModel : public BaseLanguageModel {
 public:
  // Largest block served; absent means no bound.
  virtual std::optional<int> maximumBlockSize() const = 0;
  // Every round needs the target's shared "full_attention" key/value entry.
  virtual bool requiresSharedTargetKV() const = 0;
  // The prompt runs through the target in one pass emitting hidden states for every position,
  // and a stateful drafter is prepared from them.
  virtual bool requiresPromptPrefill() const = 0;
  // Proposals are valid only under greedy decoding.
  virtual bool requiresGreedySampling() const = 0;

  // Drafts blockSize - 1 tokens after lastToken (whose keys are not yet in the target's caches);
  // lastHidden [B, 1, hidden] produced it, queryOffset is its target position.
  virtual mlx::core::array draftBlock(LanguageModel& target, const mlx::core::array& lastToken,
                                      const mlx::core::array& lastHidden,
                                      const MTPSharedKV& sharedKV,
                                      const std::optional<mlx::core::array>& positionDeltas,
                                      int queryOffset, int blockSize,
                                      const LogitSampler& sampler) = 0;
};

class StatefulMTPDrafterModel : public MTPDrafterModel {
 public:
  using MTPDrafterModel::draftBlock;

  virtual MTPDrafterState makeState(const std::optional<GenerateParameters>& parameters) = 0;
  // After the prompt: the target's hidden states of every prompt position and the first token
  // sampled after the prompt.
  virtual void prepareDrafterState(LanguageModel& target, const mlx::core::array& promptTokens,
                                   const mlx::core::array& targetHidden,
                                   const mlx::core::array& firstBonus,
                                   const std::optional<mlx::core::array>& positionDeltas,
                                   MTPDrafterState& state, const LogitSampler& sampler) = 0;
  virtual mlx::core::array draftBlock(LanguageModel& target, const mlx::core::array& lastToken,
                                      const mlx::core::array& lastHidden,
                                      const MTPSharedKV& sharedKV,
                                      const std::optional<mlx::core::array>& positionDeltas,
                                      int queryOffset, int blockSize, MTPDrafterState& state,
                                      const LogitSampler& sampler) = 0;
  // After every verified round. The default gives back the rejected proposals' positions of
  // state.cache (when every cache there can be trimmed) and changes nothing else.
  virtual void commitDrafterState(LanguageModel& target, const mlx::core::array& targetHidden,
                                  const mlx::core::array& draftTokens, int acceptedCount,
                                  const mlx::core::array& finalToken,
                                  const std::optional<mlx::core::array>& positionDeltas,
                                  MTPDrafterState& state, const LogitSampler& sampler);
};

// A target whose caches can give back this many trailing positions after a verification pass
// that ran without a staged round (its state-space caches keep a checkpoint for it).
class SpeculativeCacheRewindModel {
 public:
  virtual ~SpeculativeCacheRewindModel() = default;
  virtual int speculativeRewindLimit() const = 0;
};

// The target's limit; 0 for a target without the ability.
int speculativeRewindLimit(const LanguageModel& target);

}  // namespace VantrelCommon
