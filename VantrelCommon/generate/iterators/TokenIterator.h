#pragma once

// Drives a language model one token at a time. Construction sets up the caches in a
// KVCacheStorage, builds the logit processor and the sampler and prefills the prompt through
// the model's own preparation, timing it. Each next() then feeds the previous token to the
// model, schedules the following token's computation together with the cache updates, and only
// then reads the token it returns, so building step k + 1 overlaps the evaluation of step k.
// The iterator knows nothing of end tokens or text: its callers stop it.
//
// Construction throws what the cache plan, cache creation, the plan's compatibility checks, the
// caller's parameter validator and the model's prefill throw (runtime::CancellationError when
// the prefill's cancellation is requested between chunks), and std::invalid_argument for a
// prompt of more than one sequence or one that leaves nothing to sample from. next() does not
// throw.

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "VantrelCommon/cache/KVCacheStorage.h"
#include "VantrelCommon/generate/GenerateParameters.h"
#include "VantrelCommon/generate/GenerationComponents.h"
#include "VantrelCommon/generate/iterators/PendingEvaluation.h"
#include "VantrelCommon/generate/iterators/TokenIteratorProtocol.h"
#include "VantrelCommon/generate/sampling/LogitProcessor.h"
#include "VantrelCommon/generate/sampling/LogitSampler.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

class TokenIterator final : public TokenIteratorProtocol {
 public:
  // Caches: the given list, or model->newCache(parameters); the plan comes from the parameters'
  // KV-cache fields.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
                const GenerateParameters& parameters, const GenerationComponents& components = {});
  // A prompt of token ids only (no mask, no media) and no state.
  TokenIterator(const mlx::core::array& prompt, std::shared_ptr<LanguageModel> model,
                std::optional<KVCacheList> cache, const GenerateParameters& parameters,
                const GenerationComponents& components = {});
  // An existing storage, readied with its own plan; the parameters' KV-cache fields are not read.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                std::shared_ptr<KVCacheStorage> cacheStorage, std::optional<LMOutput::State> state,
                const GenerateParameters& parameters, const GenerationComponents& components = {});
  // Processor and sampler given directly: a disabled plan, no storage preparation and no
  // validation; without a cache list, model->newCache(absent parameters).
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
                std::unique_ptr<LogitProcessor> processor, std::shared_ptr<LogitSampler> sampler,
                const PrefillParameters& prefill, std::optional<int> maxTokens);
  // The same with prefill parameters of the step size, balanced chunking and no callback.
  TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
                std::unique_ptr<LogitProcessor> processor, std::shared_ptr<LogitSampler> sampler,
                std::optional<int> prefillStepSize, std::optional<int> maxTokens);

  TokenIterator(TokenIterator&&) = default;
  TokenIterator& operator=(TokenIterator&&) = default;

  std::optional<std::int64_t> next() override;
  std::optional<int> maxTokens() const override { return maxTokens_; }
  int tokenCount() const override { return tokenCount_; }
  double promptPrefillTime() const override { return promptPrefillTime_; }
  void setPromptPrefillTime(double seconds) { promptPrefillTime_ = seconds; }
  std::optional<LMOutput::State> state() const override { return state_; }

  const std::shared_ptr<KVCacheStorage>& cacheStorage() const { return cacheStorage_; }
  const std::shared_ptr<LanguageModel>& model() const { return model_; }

 private:
  PendingEvaluation pendingEvaluation_;
  TokenIterator(std::shared_ptr<LanguageModel> model, std::shared_ptr<KVCacheStorage> storage,
                std::optional<LMOutput::State> state);

  // Validation, processor, sampler and limit from the parameters, then the timed prefill.
  void setUp(const LMInput& input, const GenerateParameters& parameters,
             const GenerationComponents& components);
  void timedPrefill(const LMInput& input, const PrefillParameters& prefill);
  void prefillPrompt(const LMInput& input, const PrefillParameters& prefill);
  // One model pass on `previous`, counted in the storage and the cache plan applied.
  LMOutput advance(const LMInput::Text& previous);
  // advance() with its state kept; returns the next token (lazy).
  mlx::core::array step(const LMInput::Text& previous);
  // Processor and sampler on the last position of logits [B, T, V].
  mlx::core::array sampleToken(const mlx::core::array& logits);

  std::shared_ptr<LanguageModel> model_;
  std::optional<LMOutput::State> state_;
  // The token the next call returns, already scheduled.
  LMInput::Text y_;
  std::shared_ptr<KVCacheStorage> cacheStorage_;
  std::unique_ptr<LogitProcessor> processor_;
  std::shared_ptr<LogitSampler> sampler_;
  int tokenCount_ = 0;
  std::optional<int> maxTokens_;
  double promptPrefillTime_ = 0;
};

}  // namespace VantrelCommon
