#pragma once

// Decoding with a multi-token-prediction drafter. After the prompt, each round the drafter
// proposes up to blockSize - 1 tokens from the target's last hidden state, the target runs once
// over the last emitted token and the proposals, and the iterator samples the target's own token
// at every position, accepting proposals while they agree and keeping the target's token at the
// first disagreement (or one more token when all agree). Every emitted token is the target's own
// sample after the same preceding tokens as in one-at-a-time decoding. The target's caches are
// staged for the round and committed to the accepted length, or, for targets whose state-space
// caches can take the rejected positions back themselves, rewound in place.
//
// When speculation is impossible or unsafe the iterator does not fail: it enters passthrough,
// records why, and from then on generates one token per target call.
//
// Construction throws what the cache plan, cache creation, the compatibility check, the
// caller's validator and the prompt preparation throw, KVCacheError when the caches cannot stage
// a round, and std::invalid_argument for a block size below 2 or a prompt of more than one
// sequence. next() and finalizeGeneration() do not throw.

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCacheRound.h"
#include "VantrelCommon/cache/KVCacheStorage.h"
#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/GenerationComponents.h"
#include "VantrelCommon/generate/iterators/MTPDrafter.h"
#include "VantrelCommon/generate/iterators/SpeculativeDecodingTelemetry.h"
#include "VantrelCommon/generate/iterators/TokenIteratorProtocol.h"
#include "VantrelCommon/generate/sampling/LogitProcessor.h"
#include "VantrelCommon/generate/sampling/LogitSampler.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

class MTPSpeculativeTokenIterator final : public GenerationFinalizingTokenIterator,
                                          public MTPStatsCollecting {
 public:
  // mainCache absent: the target's newCache(parameters). Runs the whole prompt prefill.
  MTPSpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                              std::shared_ptr<MTPDrafterModel> drafter,
                              std::optional<KVCacheList> mainCache,
                              const GenerateParameters& parameters, int blockSize,
                              const GenerationComponents& components = {});

  MTPSpeculativeTokenIterator(MTPSpeculativeTokenIterator&&) = default;
  MTPSpeculativeTokenIterator& operator=(MTPSpeculativeTokenIterator&&) = default;

  std::optional<std::int64_t> next() override;
  std::optional<int> maxTokens() const override { return maxTokens_; }
  int tokenCount() const override { return telemetry_.emittedTokenCount; }
  double promptPrefillTime() const override { return promptPrefillTime_; }
  void setPromptPrefillTime(double seconds) { promptPrefillTime_ = seconds; }
  // This iterator hands no model state on.
  std::optional<LMOutput::State> state() const override { return std::nullopt; }
  // Absent until the first round.
  std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const override;
  void discardGeneratedToken() override { telemetry_.discardGeneratedToken(); }
  // Gives back the cache positions of accepted tokens that were never returned.
  void finalizeGeneration() override;

  int proposedCount() const override { return proposedCount_; }
  int acceptedCount() const override { return acceptedCount_; }
  std::optional<std::string> passthroughReason() const override { return passthroughReason_; }
  int proposedDraftTokens() const { return proposedCount_; }
  int acceptedDraftTokens() const { return acceptedCount_; }

  // The effective block size: drafted tokens per round plus 1.
  int blockSize() const { return blockSize_; }
  bool isPassthrough() const { return passthrough_; }
  std::optional<int> lastRoundAccepted() const { return lastRoundAccepted_; }
  int committedPendingTokenCount() const { return committedPendingTokenCount_; }
  const std::shared_ptr<KVCacheStorage>& mainCacheStorage() const { return mainCacheStorage_; }
  // The target's state after its last pass (with the drafter keys while speculating).
  const std::optional<LMOutput::State>& mainState() const { return mainState_; }

  void _setProcessorForTesting(std::unique_ptr<LogitProcessor> processor) {
    processor_ = std::move(processor);
  }
  const LogitProcessor* _processorForTesting() const { return processor_.get(); }

 private:
  enum class ClipWindow { storage, commit };

  void prefillPrompt(const LMInput& input, const PrefillParameters& prefill);
  void prepareDrafter(const LMInput& input);
  void runRound();
  std::optional<std::int64_t> plainStep();
  void enterPassthrough(const std::string& reason);
  // Clips the shared keys and values of mainState to what the caches hold after dropping j
  // rejected positions; false when the target did not say where they came from.
  bool clipSharedKV(int j, const KVCacheRoundCommit* commit);
  // Whether the caches can take back `positions` trailing positions themselves after a pass of
  // `added` positions (state-space caches with checkpoints beside trimmable ones).
  bool rewindsInPlace(int positions, int added) const;
  // Processor, sampler, didSample on [B, V] logits; the token array, evaluated.
  mlx::core::array sampleTarget(mlx::core::array logits);
  LMOutput runTarget(const LMInput::Text& text, const KVCacheList& caches,
                     const std::optional<LMOutput::State>& state);
  LMOutput::State emitState() const;

  LMInput::Text y_;
  std::shared_ptr<LanguageModel> mainModel_;
  std::shared_ptr<MTPDrafterModel> drafter_;
  StatefulMTPDrafterModel* statefulDrafter_ = nullptr;  // drafter_, when it keeps a state
  std::optional<LMOutput::State> mainState_;
  std::shared_ptr<KVCacheStorage> mainCacheStorage_;
  std::optional<MTPDrafterState> drafterState_;
  std::unique_ptr<LogitProcessor> processor_;
  std::shared_ptr<LogitSampler> sampler_;
  std::optional<int> maxTokens_;
  int blockSize_ = 2;
  std::vector<std::int64_t> pendingTokens_;
  int pendingIndex_ = 0;
  int committedPendingTokenCount_ = 0;
  bool passthrough_ = false;
  bool passthroughLoggedOnce_ = false;
  std::optional<int> lastRoundAccepted_;
  double promptPrefillTime_ = 0;
  SpeculativeDecodingTelemetry telemetry_;
  int acceptedCount_ = 0;
  int proposedCount_ = 0;
  std::optional<std::string> passthroughReason_;
};

}  // namespace VantrelCommon
