/*
 * Generates tokens by letting a draft model guess ahead and a main model confirm the guesses. Both
 * public constructors fill in the two cache storages and end in setUp, which checks them and
 * prefills both models; next() then hands out queued tokens and runs a new round when the queue is
 * empty. While drafting is on, each storage plus its pending input (y_ or draftY_) covers the same
 * text between rounds, which the trims at the end of runRound restore. Once no round fits the
 * caches, runPlainStep moves only the main side on. finalizeGeneration comes after the last
 * next().
 */
#include "VantrelCommon/generate/iterators/SpeculativeTokenIterator.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/cache/PromptCacheTrimming.h"
#include "VantrelCommon/generate/iterators/PromptPrefill.h"
#include "VantrelCommon/generate/iterators/TokenArrays.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

constexpr const char* kName = "SpeculativeTokenIterator";

// A model without caches is called with nullopt, not with an empty list.
std::optional<KVCacheList> modelCaches(const KVCacheList& caches) {
  return caches.empty() ? std::nullopt : std::optional(caches);
}

// A one-sequence token array as [L].
mx::array flatTokens(const mx::array& tokens) {
  return tokens.ndim() == 1 ? tokens : mx::reshape(tokens, {-1});
}

// An empty cache list passes, since there is nothing in it that would have to be trimmed.
bool allTrimmableAfter(const KVCacheList& caches, int positions) {
  return std::all_of(caches.begin(), caches.end(),
                     [&](const auto& c) { return c->isTrimmableAfter(positions); });
}

// A partial trim is fatal because rejected tokens would stay in the cache, and the tokens fed next
// would follow text that was never emitted.
void trimExactly(KVCacheStorage& storage, int n, const char* which) {
  if (n > 0 && storage.trim(n) != n) {
    runtime::fatal(std::string(kName) + ": the " + which + " caches gave back fewer than " +
                   std::to_string(n) + " rejected positions");
  }
}

}  // namespace

// Both pending inputs start as the prompt text. The storages are still null here, so the public
// constructors must set them before they call setUp.
SpeculativeTokenIterator::SpeculativeTokenIterator(const LMInput& input,
                                                   std::shared_ptr<LanguageModel> mainModel,
                                                   std::shared_ptr<LanguageModel> draftModel,
                                                   std::optional<LMOutput::State> mainState)
    : y_(input.text),
      draftY_(input.text),
      mainModel_(std::move(mainModel)),
      draftModel_(std::move(draftModel)),
      state_(std::move(mainState)) {}

SpeculativeTokenIterator::SpeculativeTokenIterator(
    const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
    std::shared_ptr<LanguageModel> draftModel, std::shared_ptr<KVCacheStorage> mainCacheStorage,
    std::shared_ptr<KVCacheStorage> draftCacheStorage, std::optional<LMOutput::State> mainState,
    const GenerateParameters& parameters, int numDraftTokens,
    const GenerationComponents& components)
    : SpeculativeTokenIterator(input, std::move(mainModel), std::move(draftModel),
                               std::move(mainState)) {
  mainCacheStorage_ = std::move(mainCacheStorage);
  draftCacheStorage_ = std::move(draftCacheStorage);
  setUp(input, parameters, numDraftTokens, components);
}

SpeculativeTokenIterator::SpeculativeTokenIterator(
    const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
    std::shared_ptr<LanguageModel> draftModel, std::optional<KVCacheList> mainCache,
    std::optional<KVCacheList> draftCache, std::optional<LMOutput::State> mainState,
    const GenerateParameters& parameters, int numDraftTokens,
    const GenerationComponents& components)
    : SpeculativeTokenIterator(input, std::move(mainModel), std::move(draftModel),
                               std::move(mainState)) {
  // One plan goes to both storages, so the equality check in setUp holds by construction. New
  // caches come from the member pointers because the constructor's own model parameters have been
  // moved from.
  const KVCachePlan plan = parameters.kvCachePlan();
  mainCacheStorage_ = std::make_shared<KVCacheStorage>(
      mainCache ? std::move(*mainCache) : mainModel_->newCache(parameters), plan);
  draftCacheStorage_ = std::make_shared<KVCacheStorage>(
      draftCache ? std::move(*draftCache) : draftModel_->newCache(parameters), plan);
  setUp(input, parameters, numDraftTokens, components);
}

void SpeculativeTokenIterator::setUp(const LMInput& input, const GenerateParameters& parameters,
                                     int numDraftTokens, const GenerationComponents& components) {
  // With no proposal per round there would be no round at all: the generation would end at once
  // and look like a normal end.
  if (numDraftTokens < 1) {
    throw std::invalid_argument("Speculative decoding requires numDraftTokens >= 1; received " +
                                std::to_string(numDraftTokens) + ".");
  }
  if (!mainCacheStorage_ || !draftCacheStorage_)
    runtime::fatal("SpeculativeTokenIterator: no storage");
  // Later steps apply the main storage's plan to both storages, which is correct only when the two
  // plans are equal.
  if (!(mainCacheStorage_->plan() == draftCacheStorage_->plan())) {
    runtime::fatal("SpeculativeTokenIterator: the two cache storages carry different plans");
  }
  mainCacheStorage_->prepareForIteration(mainCacheStorage_->plan());
  draftCacheStorage_->prepareForIteration(mainCacheStorage_->plan());
  // The same prompt is about to be appended to both caches; with different starting positions the
  // models would continue different texts.
  if (mainCacheStorage_->processedTokenCount() != draftCacheStorage_->processedTokenCount()) {
    throw KVCacheError("Speculative caches must represent the same processed-token position.");
  }
  // Every disagreement in a round is undone by trimming, so this is checked before any tokens are
  // fed.
  if (!canTrimPromptCache(mainCacheStorage_->cache()) ||
      !canTrimPromptCache(draftCacheStorage_->cache())) {
    throw KVCacheError("Speculative decoding requires trimmable KV caches.");
  }
  requireOneSequence(input.text.tokens, kName);
  sampler_ = parameters.sampler();
  components.validate(parameters);
  // The processor must exist before prefillPrompt, which shows it the prompt and may already
  // sample through it.
  processor_ = components.logitProcessor(parameters);
  maxTokens_ = parameters.maxTokens;
  numDraftTokens_ = numDraftTokens;

  const auto start = std::chrono::steady_clock::now();
  prefillPrompt(input, parameters.prefill);
  promptPrefillTime_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The order matters: the processor adjusts the logits, the sampler draws, and the processor then
// records the token so that it counts for the next draw.
mx::array SpeculativeTokenIterator::sampleOwn(mx::array logits) {
  if (processor_) logits = processor_->process(logits);
  mx::array token = sampler_->sample(logits);
  if (processor_) processor_->didSample(token);
  return token;
}

// Leaves each model with a pending input that is not yet in its cache. Either model may have
// consumed the whole prompt (logits) or left a remainder (tokens), and the four combinations are
// brought to the same end position here.
void SpeculativeTokenIterator::prefillPrompt(const LMInput& input,
                                             const PrefillParameters& prefill) {
  if (processor_) processor_->prompt(input.text.tokens);
  const int promptLength = input.text.cacheSequenceLength();

  // The main model's first token when its preparation consumed the whole prompt; otherwise the
  // first round feeds what it left.
  std::optional<mx::array> first;
  const PrepareResult main =
      prefillForFirstToken(*mainModel_, input, *mainCacheStorage_, state_, prefill, kName);
  if (main.isLogits()) {
    const LMOutput& output = main.logits();
    // This token goes straight into the queue, so the first next() returns it without a round. It
    // is in neither cache yet, which is why both committed counts stay 0.
    first = sampleOwn(positionLogits(output.logits, output.logits.shape(1) - 1));
    y_ = LMInput::Text(*first);
    state_ = output.state;
    pendingTokens_.push_back(singleTokenValue(*first, kName));
  } else {
    y_ = main.tokens();
  }

  // The draft model must end where the main model ends: its pending input finishes with the
  // main model's pending token (its first emitted token, or the prompt's last token), never with
  // a token of its own that nobody emitted.
  PrefillParameters draftPrefill = prefill;
  // The caller's progress reporting covers the main model's prefill only.
  draftPrefill.progress = nullptr;
  const PrepareResult draft = prefillForFirstToken(*draftModel_, input, *draftCacheStorage_,
                                                   std::nullopt, draftPrefill, kName);
  if (draft.isLogits()) {
    if (first) {
      draftY_ = LMInput::Text(*first);
    } else {
      // The main model feeds the prompt's last token in the first round; so must the draft.
      if (promptLength < 1 || draftCacheStorage_->trim(1) != 1) {
        throw KVCacheError("Speculative decoding requires trimmable KV caches.");
      }
      // With a prompt of 5 tokens, the trim leaves 4 in the draft cache and the slice [4, 5) feeds
      // the fifth one again.
      const mx::array prompt = flatTokens(input.text.tokens);
      draftY_ = LMInput::Text(mx::slice(prompt, {promptLength - 1}, {promptLength}));
    }
  } else {
    const LMInput::Text& remaining = draft.tokens();
    // A remainder the draft model left comes before the main model's first token, as in the text.
    // The cast keeps the remainder's token type, which joining two different integer types could
    // change.
    draftY_ =
        first
            ? LMInput::Text(mx::concatenate(
                  {flatTokens(remaining.tokens), mx::astype(*first, remaining.tokens.dtype())}, 0))
            : remaining;
  }

  (void)mainCacheStorage_->plan().applyAndValidate(*mainCacheStorage_);
  (void)mainCacheStorage_->plan().applyAndValidate(*draftCacheStorage_);
}

// With one pending token on each side and n = 4, the main caches take 5 positions and the draft
// caches 4. After a fully accepted round the draft side has two pending tokens and takes 5 as
// well.
bool SpeculativeTokenIterator::roundFitsCaches(int n) const {
  // The main model takes y and n proposals; the draft model its pending input and all
  // proposals but the last.
  return allTrimmableAfter(mainCacheStorage_->cache(), y_.cacheSequenceLength() + n) &&
         allTrimmableAfter(draftCacheStorage_->cache(), draftY_.cacheSequenceLength() + n - 1);
}

// The draft caches and draftY_ are left behind on purpose: drafting_ never becomes true again, so
// nothing reads them for another round. No round is recorded in the telemetry either.
void SpeculativeTokenIterator::runPlainStep() {
  const int length = y_.cacheSequenceLength();
  LMOutput output = (*mainModel_)(LMInput::Text(mx::expand_dims(y_.tokens, 0), y_.mask),
                                  modelCaches(mainCacheStorage_->cache()), state_);
  mainCacheStorage_->commitProcessedTokens(length);
  state_ = std::move(output.state);
  mx::array token = sampleOwn(positionLogits(output.logits, output.logits.shape(1) - 1));
  pendingTokens_.push_back(singleTokenValue(token, kName));
  y_ = LMInput::Text(token);
  mainCacheStorage_->plan().apply(*mainCacheStorage_);
}

void SpeculativeTokenIterator::runRound() {
  // Near the limit the round shrinks: with maxTokens 10, 8 tokens emitted and numDraftTokens 4,
  // only 2 proposals are drafted. If both are accepted, 3 tokens are queued and next() stops
  // before the third.
  const int remaining = maxTokens_ ? *maxTokens_ - telemetry_.emittedTokenCount : numDraftTokens_;
  int n = std::min(numDraftTokens_, remaining);
  if (n < 1) return;
  // Shorter rounds are tried before drafting is given up. If the main caches could give back only
  // 3 positions, a one-token y_ would bring n = 4 down to 2.
  if (drafting_) {
    while (n >= 1 && !roundFitsCaches(n)) --n;
    // The caches only fill up from here: drafting stays off.
    if (n < 1) drafting_ = false;
  }
  if (!drafting_) {
    runPlainStep();
    return;
  }

  // Drafting: the draft model's state lives for this round only.
  std::unique_ptr<LogitProcessor> draftProcessor = processor_ ? processor_->copy() : nullptr;
  std::optional<LMOutput::State> draftState;
  std::vector<mx::array> drafts;
  drafts.reserve(n);
  // The first pass feeds the whole pending input, later passes one proposal each. The last
  // proposal is sampled but never fed, so the draft cache ends one proposal short of the main
  // cache.
  for (int i = 0; i < n; ++i) {
    LMOutput output =
        (*draftModel_)(LMInput::Text(mx::expand_dims(draftY_.tokens, 0), draftY_.mask),
                       modelCaches(draftCacheStorage_->cache()), draftState);
    draftCacheStorage_->commitProcessedTokens(draftY_.cacheSequenceLength());
    draftState = std::move(output.state);
    mx::array logits = positionLogits(output.logits, output.logits.shape(1) - 1);
    // Proposals go through a copy of the processor, because some of them may be rejected and must
    // not enter the history of processor_.
    if (draftProcessor) logits = draftProcessor->process(logits);
    mx::array token = sampler_->sample(logits);
    if (draftProcessor) draftProcessor->didSample(token);
    // Starts computing this proposal while the graph of the next pass is being built.
    mx::async_eval(token);
    drafts.push_back(token);
    draftY_ = LMInput::Text(token);
  }

  // Verification: y and the n proposals in one pass of the main model.
  std::vector<mx::array> parts{flatTokens(y_.tokens)};
  for (const auto& d : drafts) parts.push_back(mx::astype(d, y_.tokens.dtype()));
  const mx::array v = mx::concatenate(parts, 0);
  const int L = v.shape(0);
  const int B = n + 1;
  // The logits at y's last token judge the first proposal, so sampling starts there. With 3 tokens
  // in y_ and n = 4, L is 7, B is 5 and offset is 2, and positions 2 to 6 give the n + 1
  // main-model tokens.
  const int offset = L - B;
  LMOutput output = (*mainModel_)(LMInput::Text(mx::expand_dims(v, 0)),
                                  modelCaches(mainCacheStorage_->cache()), state_);
  mainCacheStorage_->commitProcessedTokens(L);
  state_ = std::move(output.state);

  mx::array mainTokens = mx::array(0);
  if (processor_) {
    // A copy, so that the iterator's own processor only ever sees accepted tokens.
    std::unique_ptr<LogitProcessor> verifyProcessor = processor_->copy();
    std::vector<mx::array> sampled;
    // Positions are sampled one after another because the processor's output can depend on the
    // tokens drawn before. Samples after the first disagreement follow a rejected proposal, but
    // nothing reads them.
    for (int i = 0; i <= n; ++i) {
      mx::array token =
          sampler_->sample(verifyProcessor->process(positionLogits(output.logits, offset + i)));
      verifyProcessor->didSample(token);
      sampled.push_back(token);
    }
    mainTokens = mx::concatenate(sampled, 0);
  } else {
    // Without a processor the positions don't depend on each other's samples, so all n + 1 rows
    // are drawn in one sampler call.
    mainTokens = sampler_->sample(
        mx::squeeze(mx::slice(output.logits, {0, offset, 0}, {1, L, output.logits.shape(2)}), 0));
  }
  const mx::array draftTokens = mx::concatenate(drafts, 0);
  mx::eval({mainTokens, draftTokens});
  const std::vector<std::int64_t> m = tokenValues(mainTokens);
  const std::vector<std::int64_t> proposed = tokenValues(draftTokens);

  int a = 0;
  // For proposals 5, 7, 9, 2 and main tokens 5, 7, 8, ... the loop stops at a = 2, and with the
  // token taken below the queue becomes 5, 7, 8.
  while (a < n && m[a] == proposed[a]) {
    if (processor_) processor_->didSample(mx::slice(draftTokens, {a}, {a + 1}));
    pendingTokens_.push_back(m[a]);
    ++a;
  }
  const bool allAccepted = a == n;
  // mainTokens has n + 1 entries, so index a is valid even when a == n. Each round therefore
  // queues at least one token, even if every proposal is rejected.
  const mx::array finalToken = mx::slice(mainTokens, {a}, {a + 1});
  if (processor_) processor_->didSample(finalToken);
  pendingTokens_.push_back(m[a]);

  // Of the a + 1 queued tokens the final one is in neither cache. When all were accepted, the last
  // proposal is missing from the draft cache too.
  mainCommittedPendingTokenCount_ = a;
  draftCommittedPendingTokenCount_ = allAccepted ? std::max(a - 1, 0) : a;
  telemetry_.recordRound(n, a, n + 1, n);

  // The main model has consumed y and every proposal, the draft model its pending input and
  // every proposal but the last.
  trimExactly(*mainCacheStorage_, n - a, "main");
  // With n = 4 and a = 2 the main cache drops 2 positions and the draft cache 1, since it never
  // took the fourth proposal. Both then end with the second proposal.
  trimExactly(*draftCacheStorage_, std::max(n - a - 1, 0), "draft");
  mainCacheStorage_->plan().apply(*mainCacheStorage_);
  mainCacheStorage_->plan().apply(*draftCacheStorage_);

  y_ = LMInput::Text(finalToken);
  // After full acceptance the draft model still has to read the last proposal, so it is fed that
  // token together with the final one.
  draftY_ =
      allAccepted
          ? LMInput::Text(mx::concatenate({mx::slice(draftTokens, {n - 1}, {n}), finalToken}, 0))
          : LMInput::Text(finalToken);
}

std::optional<std::int64_t> SpeculativeTokenIterator::next() {
  if (maxTokens_ && telemetry_.emittedTokenCount >= *maxTokens_) return std::nullopt;
  std::int64_t token = 0;
  if (pendingIndex_ < static_cast<int>(pendingTokens_.size())) {
    token = pendingTokens_[pendingIndex_++];
  } else {
    // The committed counts describe the queue and are cleared with it; runPlainStep relies on
    // this, as it doesn't set them.
    pendingTokens_.clear();
    pendingIndex_ = 0;
    mainCommittedPendingTokenCount_ = 0;
    draftCommittedPendingTokenCount_ = 0;
    runRound();
    if (pendingTokens_.empty()) return std::nullopt;
    token = pendingTokens_[0];
    pendingIndex_ = 1;
  }
  // Tokens count when they are handed out, not when they are queued, so the limit check ignores
  // what is still waiting.
  telemetry_.recordGeneratedToken();
  return token;
}

std::optional<SpeculativeDecodingTelemetry> SpeculativeTokenIterator::speculativeDecodingTelemetry()
    const {
  if (telemetry_.roundCount <= 0) return std::nullopt;
  return telemetry_;
}

// With 3 of 4 proposals accepted and one token returned, 3 - 1 = 2 positions are trimmed from each
// cache. The min keeps the result at 0 once the caller has also taken the final token, whose index
// lies past the committed ones.
void SpeculativeTokenIterator::finalizeGeneration() {
  const int main =
      mainCommittedPendingTokenCount_ - std::min(mainCommittedPendingTokenCount_, pendingIndex_);
  if (main > 0) mainCacheStorage_->trim(main);
  const int draft =
      draftCommittedPendingTokenCount_ - std::min(draftCommittedPendingTokenCount_, pendingIndex_);
  if (draft > 0) draftCacheStorage_->trim(draft);
}

}  // namespace VantrelCommon
