#pragma once

// Speculative decoding with a draft model: each round the draft model proposes up to
// numDraftTokens tokens one by one, the main model checks them all in one forward pass, and
// every proposal the main model would have drawn itself is accepted; at the first disagreement
// the main model's own token is taken, and when all pass its token after the last proposal comes
// free. A round's tokens are queued and handed out one per next(). Both models keep their own
// caches; rejected positions are trimmed after every round, so both cache lists must be
// trimmable. Acceptance is exact equality with the token the main model draws under the same
// sampler and processor rules, so greedy sampling gives exactly greedy decoding with the main
// model alone.
//
// When a round's positions would leave a cache unable to give them back (a rotating cache that
// reaches its window), the iterator stops drafting and generates one token per main-model call.
//
// Construction throws what the cache plan, cache creation, the plan's compatibility checks, the
// caller's validator and the models' prefills throw, KVCacheError for storages at different
// positions or caches that cannot be trimmed, and std::invalid_argument for fewer than one draft
// token per round or a prompt of more than one sequence. next() and finalizeGeneration() do not
// throw.

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "VantrelCommon/cache/KVCacheStorage.h"
#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/GenerationComponents.h"
#include "VantrelCommon/generate/iterators/PendingEvaluation.h"
#include "VantrelCommon/generate/iterators/SpeculativeDecodingTelemetry.h"
#include "VantrelCommon/generate/iterators/TokenIteratorProtocol.h"
#include "VantrelCommon/generate/sampling/LogitProcessor.h"
#include "VantrelCommon/generate/sampling/LogitSampler.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

class SpeculativeTokenIterator final : public GenerationFinalizingTokenIterator {
 public:
  // Two existing storages; they must carry the same plan (a broken invariant otherwise).
  SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                           std::shared_ptr<LanguageModel> draftModel,
                           std::shared_ptr<KVCacheStorage> mainCacheStorage,
                           std::shared_ptr<KVCacheStorage> draftCacheStorage,
                           std::optional<LMOutput::State> mainState,
                           const GenerateParameters& parameters, int numDraftTokens,
                           const GenerationComponents& components = {});
  // Cache lists (absent: each model's newCache(parameters)) under the parameters' plan.
  SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                           std::shared_ptr<LanguageModel> draftModel,
                           std::optional<KVCacheList> mainCache,
                           std::optional<KVCacheList> draftCache,
                           std::optional<LMOutput::State> mainState,
                           const GenerateParameters& parameters, int numDraftTokens,
                           const GenerationComponents& components = {});

  SpeculativeTokenIterator(SpeculativeTokenIterator&&) = default;
  SpeculativeTokenIterator& operator=(SpeculativeTokenIterator&&) = default;

  std::optional<std::int64_t> next() override;
  std::optional<int> maxTokens() const override { return maxTokens_; }
  int tokenCount() const override { return telemetry_.emittedTokenCount; }
  double promptPrefillTime() const override { return promptPrefillTime_; }
  void setPromptPrefillTime(double seconds) { promptPrefillTime_ = seconds; }
  std::optional<LMOutput::State> state() const override { return state_; }
  // Absent until the first round.
  std::optional<SpeculativeDecodingTelemetry> speculativeDecodingTelemetry() const override;
  void discardGeneratedToken() override { telemetry_.discardGeneratedToken(); }
  // Gives back the cache positions of queued tokens that were never returned, so that both
  // caches hold only returned tokens (the last one excepted, as after any step).
  void finalizeGeneration() override;

  const std::shared_ptr<KVCacheStorage>& mainCacheStorage() const { return mainCacheStorage_; }
  const std::shared_ptr<KVCacheStorage>& draftCacheStorage() const { return draftCacheStorage_; }
  int numDraftTokens() const { return numDraftTokens_; }
  // Queued tokens of the current round whose positions are in the main / draft cache.
  int mainCommittedPendingTokenCount() const { return mainCommittedPendingTokenCount_; }
  int draftCommittedPendingTokenCount() const { return draftCommittedPendingTokenCount_; }
  // What each model is fed next: the tokens emitted (or prompt tokens) not yet in its cache.
  const LMInput::Text& mainPendingInput() const { return y_; }
  const LMInput::Text& draftPendingInput() const { return draftY_; }
  // False once the caches could not take a round any more.
  bool isDrafting() const { return drafting_; }

 private:
  PendingEvaluation pendingEvaluation_;
  SpeculativeTokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
                           std::shared_ptr<LanguageModel> draftModel,
                           std::optional<LMOutput::State> mainState);
  void setUp(const LMInput& input, const GenerateParameters& parameters, int numDraftTokens,
             const GenerationComponents& components);
  void prefillPrompt(const LMInput& input, const PrefillParameters& prefill);
  void runRound();
  // One main-model step on y without proposals.
  void runPlainStep();
  // Whether both cache lists can still give back the positions of a round of n proposals.
  bool roundFitsCaches(int n) const;
  // Processor (when present) and sampler on [B, V] logits.
  mlx::core::array sampleOwn(mlx::core::array logits);

  LMInput::Text y_;
  LMInput::Text draftY_;
  std::shared_ptr<LanguageModel> mainModel_;
  std::shared_ptr<LanguageModel> draftModel_;
  std::optional<LMOutput::State> state_;
  std::shared_ptr<KVCacheStorage> mainCacheStorage_;
  std::shared_ptr<KVCacheStorage> draftCacheStorage_;
  std::unique_ptr<LogitProcessor> processor_;  // sees the prompt and every emitted token
  std::shared_ptr<LogitSampler> sampler_;      // drafting and verification
  std::optional<int> maxTokens_;
  int numDraftTokens_ = 0;
  std::vector<std::int64_t> pendingTokens_;
  int pendingIndex_ = 0;
  int mainCommittedPendingTokenCount_ = 0;
  int draftCommittedPendingTokenCount_ = 0;
  double promptPrefillTime_ = 0;
  SpeculativeDecodingTelemetry telemetry_;
  bool drafting_ = true;
};

}  // namespace VantrelCommon
