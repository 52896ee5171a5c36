/*
 * Generates one sequence token by token and works one step ahead of the caller: y_ holds a token
 * that is sampled but not yet returned. The constructors set up the cache storage, sampler and
 * processor and then run the prefill, which samples the first token. Each next() builds the
 * successor of y_, waits for y_'s value and returns it. The prefill and the steps share advance
 * for the model call and sampleToken for the draw, so caches, state_ and processor move on
 * together.
 */
#include "VantrelCommon/generate/iterators/TokenIterator.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "VantrelCommon/generate/iterators/PromptPrefill.h"
#include "VantrelCommon/generate/iterators/TokenArrays.h"
#include "VantrelCommon/generate/memory/BufferCache.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// The buffer cache of the array framework is cleared every this many tokens.
constexpr int kClearCacheInterval = 256;

const logging::Logger& logger() {
  static const logging::Logger instance("Vantrel", "generation");
  return instance;
}

KVCacheList cachesOf(std::optional<KVCacheList> cache, LanguageModel& model,
                     const std::optional<GenerateParameters>& parameters) {
  return cache ? std::move(*cache) : model.newCache(parameters);
}

}  // namespace

// y_ gets a placeholder until the prefill replaces it, and the storage may still be null; the
// public constructors must supply it before the prefill runs.
TokenIterator::TokenIterator(std::shared_ptr<LanguageModel> model,
                             std::shared_ptr<KVCacheStorage> storage,
                             std::optional<LMOutput::State> state)
    : model_(std::move(model)),
      state_(std::move(state)),
      y_(mx::array(0, mx::uint32)),
      cacheStorage_(std::move(storage)) {}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
                             const GenerateParameters& parameters,
                             const GenerationComponents& components)
    : TokenIterator(std::move(model), nullptr, std::move(state)) {
  // The cache is created in the body through model_, because the model parameter has been moved
  // into it by then.
  const KVCachePlan plan = parameters.kvCachePlan();
  cacheStorage_ =
      std::make_shared<KVCacheStorage>(cachesOf(std::move(cache), *model_, parameters), plan);
  cacheStorage_->prepareForIteration(plan);
  setUp(input, parameters, components);
}

TokenIterator::TokenIterator(const mx::array& prompt, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, const GenerateParameters& parameters,
                             const GenerationComponents& components)
    : TokenIterator(LMInput(prompt), std::move(model), std::move(cache), std::nullopt, parameters,
                    components) {}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::shared_ptr<KVCacheStorage> cacheStorage,
                             std::optional<LMOutput::State> state,
                             const GenerateParameters& parameters,
                             const GenerationComponents& components)
    : TokenIterator(std::move(model), std::move(cacheStorage), std::move(state)) {
  // This check has to come before the next line, which reads the plan through the pointer.
  if (!cacheStorage_) runtime::fatal("TokenIterator: no cache storage given");
  cacheStorage_->prepareForIteration(cacheStorage_->plan());
  setUp(input, parameters, components);
}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
                             std::unique_ptr<LogitProcessor> processor,
                             std::shared_ptr<LogitSampler> sampler,
                             const PrefillParameters& prefill, std::optional<int> maxTokens)
    : TokenIterator(std::move(model), nullptr, std::move(state)) {
  // This form takes a ready processor and sampler instead of parameters, so it skips setUp: the
  // caches are created without parameters and the cache plan is disabled.
  if (!sampler) runtime::fatal("TokenIterator: no sampler given");
  cacheStorage_ = std::make_shared<KVCacheStorage>(
      cachesOf(std::move(cache), *model_, std::nullopt), KVCachePlan::disabled());
  processor_ = std::move(processor);
  sampler_ = std::move(sampler);
  maxTokens_ = maxTokens;
  timedPrefill(input, prefill);
}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, std::optional<LMOutput::State> state,
                             std::unique_ptr<LogitProcessor> processor,
                             std::shared_ptr<LogitSampler> sampler,
                             std::optional<int> prefillStepSize, std::optional<int> maxTokens)
    : TokenIterator(input, std::move(model), std::move(cache), std::move(state),
                    std::move(processor), std::move(sampler),
                    PrefillParameters{.stepSize = prefillStepSize}, maxTokens) {}

void TokenIterator::setUp(const LMInput& input, const GenerateParameters& parameters,
                          const GenerationComponents& components) {
  // Validation comes first, so settings the validator refuses stop the construction before the
  // model has run.
  components.validate(parameters);
  processor_ = components.logitProcessor(parameters);
  sampler_ = parameters.sampler();
  maxTokens_ = parameters.maxTokens;
  tokenCount_ = 0;
  timedPrefill(input, parameters.prefill);
}

void TokenIterator::timedPrefill(const LMInput& input, const PrefillParameters& prefill) {
  const auto start = std::chrono::steady_clock::now();
  prefillPrompt(input, prefill);
  promptPrefillTime_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void TokenIterator::prefillPrompt(const LMInput& input, const PrefillParameters& prefill) {
  requireOneSequence(input.text.tokens, "TokenIterator");
  // The processor has to know the prompt before it adjusts the logits of the first token.
  if (processor_) processor_->prompt(input.text.tokens);
  // The callback runs a remainder of the prompt through advance, so the result can be read as
  // logits below without asking which kind it is.
  const PrepareResult prefilled =
      prefillForFirstToken(*model_, input, *cacheStorage_, state_, prefill, "TokenIterator",
                           [this](const LMInput::Text& remainder) { return advance(remainder); });
  const LMOutput& output = prefilled.logits();
  state_ = output.state;
  y_ = LMInput::Text(sampleToken(output.logits));
  // The first token starts computing now, so the first next() may find it ready.
  mx::async_eval(y_.tokens);
  // The report is for callers that show it; a cache the plan cannot take throws here.
  (void)cacheStorage_->plan().applyAndValidate(*cacheStorage_);
}

// Runs the model on the given tokens and brings the storage up to date. It reads state_ but
// doesn't store the new state; the callers take it from the output.
LMOutput TokenIterator::advance(const LMInput::Text& previous) {
  const KVCacheList& caches = cacheStorage_->cache();
  const auto lengths = previous.sequenceLengths();
  // When the text carries sequence lengths, the caches are told before the model call and
  // finalized after it; both must happen around the same call.
  if (lengths) {
    for (const auto& c : caches) c->prepare(lengths);
  }
  const LMInput::Text text(mx::expand_dims(previous.tokens, 0), previous.mask);
  LMOutput output = (*model_)(text, caches.empty() ? std::nullopt : std::optional(caches), state_);
  if (lengths) {
    for (const auto& c : caches) c->finalize();
  }
  cacheStorage_->commitProcessedTokens(previous.cacheSequenceLength());
  cacheStorage_->plan().apply(*cacheStorage_);
  return output;
}

mx::array TokenIterator::step(const LMInput::Text& previous) {
  LMOutput output = advance(previous);
  state_ = std::move(output.state);
  return sampleToken(output.logits);
}

// Only the last position's logits matter, as they predict the next token. Nothing is evaluated
// here, so the result can be fed into a further step before its value is known.
mx::array TokenIterator::sampleToken(const mx::array& logits) {
  mx::array last = positionLogits(logits, logits.shape(1) - 1);
  if (processor_) last = processor_->process(last);
  mx::array token = sampler_->sample(last);
  if (processor_) processor_->didSample(token);
  return token;
}

// With t0 in y_, the call builds t1 from it, waits for t0, schedules t1 and returns t0. The model
// is thus one token ahead: with maxTokens 3, the third call returns t2 and has already scheduled
// t3, which is never returned.
std::optional<std::int64_t> TokenIterator::next() {
  if (maxTokens_ && tokenCount_ >= *maxTokens_) return std::nullopt;
  // A copy is needed because y_ is overwritten before the value of this token is read.
  const LMInput::Text previous = y_;
  mx::array token = step(previous);
  y_ = LMInput::Text(token);
  // The token with the arrays that hold the caches, so that no cache update waits for a later
  // read.
  std::vector<mx::array> scheduled{std::move(token)};
  for (const auto& cache : cacheStorage_->cache()) {
    for (auto& array : cache->innerState()) scheduled.push_back(std::move(array));
  }
  // The next step is built while this one runs, but scheduled once it has run: until then the
  // framework holds this step's cache storage, and the next step would write a copy of it
  // instead of the storage in place.
  const std::int64_t value = singleTokenValue(previous.tokens, "TokenIterator");
  mx::async_eval(std::move(scheduled));
  // The count is taken before the increment, so the buffer cache is cleared at counts 0, 256, 512
  // and so on, including the first token.
  if (tokenCount_ % kClearCacheInterval == 0) clearBufferCache(logger());
  // Checked before the increment, since overflowing a signed int is undefined behaviour.
  if (tokenCount_ == std::numeric_limits<int>::max()) {
    runtime::fatal("TokenIterator: token count overflow");
  }
  ++tokenCount_;
  return value;
}

}  // namespace VantrelCommon
