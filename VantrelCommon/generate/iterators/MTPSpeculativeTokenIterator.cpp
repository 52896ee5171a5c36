/*
 * Generates tokens in rounds: the drafter proposes a block, the target runs once over the last
 * token plus the proposals, and the proposals that equal the target's own samples are kept,
 * followed by one more target token. The constructor prefills the prompt and queues the first
 * token; next() empties the queue and starts a round when it runs dry. Between rounds y_ holds the
 * newest token, which the target's caches do not contain yet, and mainState_ carries the hidden
 * states and shared keys and values for the next draft. When a round's needs are not met, the
 * iterator enters passthrough and takes one token per target pass. finalizeGeneration() comes last
 * and takes unread tokens back out of the caches.
 */
#include "VantrelCommon/generate/iterators/MTPSpeculativeTokenIterator.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCacheApplication.h"
#include "VantrelCommon/cache/PromptCacheTrimming.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/generate/iterators/PromptPrefill.h"
#include "VantrelCommon/generate/iterators/TokenArrays.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

constexpr const char* kName = "MTPSpeculativeTokenIterator";

// Reasons for passthrough: enterPassthrough() prints the first one it gets and keeps the latest.
constexpr const char* kGreedyOnly =
    "Qwen MTP currently requires temperature == 0; generating without speculation";
constexpr const char* kShortPromptHidden =
    "target did not emit full prompt hidden states for Qwen MTP prefill";
constexpr const char* kNoPrefillState =
    "target did not emit drafter state for Qwen MTP prompt prefill";
constexpr const char* kNoSourceIndices =
    "main model did not report which cache entries its shared K/V came from; continuing without "
    "speculation";
constexpr const char* kNoDrafterState = "main model did not emit drafter state";
constexpr const char* kNoSharedKV = "main model did not emit shared target K/V";
constexpr const char* kNoStagedRound =
    "main KV cache cannot stage a speculative round; continuing without speculation";
constexpr const char* kWrongBlock =
    "drafter returned a block of another size than asked; continuing without speculation";

// A model without caches is called with no cache list rather than an empty one.
std::optional<KVCacheList> modelCaches(const KVCacheList& caches) {
  return caches.empty() ? std::nullopt : std::optional(caches);
}

// Concatenation with the drafts needs one axis, whatever shape the sampler returned.
mx::array flatTokens(const mx::array& tokens) {
  return tokens.ndim() == 1 ? tokens : mx::reshape(tokens, {-1});
}

}  // namespace

MTPSpeculativeTokenIterator::MTPSpeculativeTokenIterator(
    const LMInput& input, std::shared_ptr<LanguageModel> mainModel,
    std::shared_ptr<MTPDrafterModel> drafter, std::optional<KVCacheList> mainCache,
    const GenerateParameters& parameters, int blockSize, const GenerationComponents& components)
    : y_(input.text), mainModel_(std::move(mainModel)), drafter_(std::move(drafter)) {
  if (blockSize < 2) {
    throw std::invalid_argument(
        "MTP speculative decoding requires blockSize >= 2 (the last token and at least one "
        "drafted token); received " +
        std::to_string(blockSize) + ".");
  }
  if (!mainModel_ || !drafter_) runtime::fatal("MTPSpeculativeTokenIterator: no model or drafter");
  const KVCachePlan plan = parameters.kvCachePlan();
  KVCacheList caches = mainCache ? std::move(*mainCache) : mainModel_->newCache(parameters);
  // Checked while the caches are still a local list, before the storage takes them over.
  if (plan.configuration) validateKVCacheCompatibility(caches, *plan.configuration);
  mainCacheStorage_ = std::make_shared<KVCacheStorage>(std::move(caches), plan);
  statefulDrafter_ = dynamic_cast<StatefulMTPDrafterModel*>(drafter_.get());
  if (statefulDrafter_) drafterState_ = statefulDrafter_->makeState(parameters);
  sampler_ = parameters.sampler();
  components.validate(parameters);
  processor_ = components.logitProcessor(parameters);
  maxTokens_ = parameters.maxTokens;
  requireOneSequence(input.text.tokens, kName);

  // The block shrinks to the drafter's maximum and to the smallest rotating window plus one. A
  // request of 8 with a window of 4 gives min(8, max(2, 5)) = 5; the floor of 2 stops the window
  // from squeezing out the last draft.
  int b = blockSize;
  if (auto maximum = drafter_->maximumBlockSize()) b = std::min(b, *maximum);
  std::optional<int> window;
  for (const auto& leaf : flattenKVCacheLeaves(mainCacheStorage_->cache())) {
    if (auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(leaf.cache)) {
      window = std::min(window.value_or(rotating->maxCacheSize()), rotating->maxCacheSize());
    }
  }
  if (window) b = std::min(b, std::max(2, *window + 1));
  blockSize_ = b;

  // A trial run: if rejected positions cannot be rewound in place, a round is staged and closed
  // again with zero positions kept. Caches that cannot do this fail here, before the prompt is
  // processed.
  if (!rewindsInPlace(b - 1, 0)) {
    auto round = mainCacheStorage_->beginRound(b);
    if (!round) throw KVCacheError("MTP speculative decoding requires a stageable main KV cache.");
    mainCacheStorage_->commit(round, 0);
  }

  // The measured time also covers sampling the first token and preparing a stateful drafter.
  const auto start = std::chrono::steady_clock::now();
  prefillPrompt(input, parameters.prefill);
  promptPrefillTime_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // This comes after the prefill because the queued tokens are the target's own samples and stay
  // valid at any temperature; only the drafting is given up.
  if (drafter_->requiresGreedySampling() && parameters.temperature != 0) {
    enterPassthrough(kGreedyOnly);
  }
}

// True when a pass may write straight into the target's caches and later give back `positions` of
// them. That takes a sufficient target limit, at least one state-space cache, and other caches
// that stay trimmable after `added` more positions. A list without a state-space cache answers
// false and so uses staged rounds.
bool MTPSpeculativeTokenIterator::rewindsInPlace(int positions, int added) const {
  if (speculativeRewindLimit(*mainModel_) < positions) return false;
  const KVCacheList& caches = mainCacheStorage_->cache();
  bool stateSpace = false;
  for (const auto& c : caches) {
    if (std::dynamic_pointer_cast<MambaCache>(c)) {
      stateSpace = true;
    } else if (!c->isTrimmableAfter(added)) {
      // A cache that stops being trimmable during the pass (a rotating one reaching its window)
      // could not give the rejected positions back.
      return false;
    }
  }
  return stateSpace;
}

LMOutput::State MTPSpeculativeTokenIterator::emitState() const {
  LMOutput::State state;
  state.set(mtpEmitFlagKey, true);
  return state;
}

LMOutput MTPSpeculativeTokenIterator::runTarget(const LMInput::Text& text,
                                                const KVCacheList& caches,
                                                const std::optional<LMOutput::State>& state) {
  // The tokens gain a batch axis of one; the mask is passed on as it is.
  return (*mainModel_)(LMInput::Text(mx::expand_dims(text.tokens, 0), text.mask),
                       modelCaches(caches), state);
}

// The processor adjusts the logits before the draw and is told the token after it, so a token
// accepted at one position already counts in the penalties of the next. Callers must therefore
// sample positions in order, once each.
mx::array MTPSpeculativeTokenIterator::sampleTarget(mx::array logits) {
  if (processor_) logits = processor_->process(logits);
  mx::array token = sampler_->sample(logits);
  if (processor_) processor_->didSample(token);
  mx::eval(token);
  return token;
}

void MTPSpeculativeTokenIterator::prefillPrompt(const LMInput& input,
                                                const PrefillParameters& prefill) {
  // The penalties need the prompt before the first sample is drawn.
  if (processor_) processor_->prompt(input.text.tokens);
  const int promptLength = input.text.cacheSequenceLength();
  const bool wholePrompt = drafter_->requiresPromptPrefill();
  PrefillParameters parameters = prefill;
  if (wholePrompt) {
    // One pass over everything makes the emitted hidden states cover each prompt position; chunks
    // would leave only those of the last one.
    parameters.stepSize = std::numeric_limits<int>::max();
    parameters.chunking = PrefillParameters::Chunking::unchunked;
  }
  const std::optional<LMOutput::State> prepareState =
      wholePrompt ? std::optional(emitState()) : std::nullopt;
  bool ranFirstPass = false;
  // The drafter needs the hidden state of the pass that gives the first token whatever the prompt
  // preparation was asked for.
  const PrepareResult result = prefillForFirstToken(
      *mainModel_, input, *mainCacheStorage_, prepareState, parameters, kName,
      [&](const LMInput::Text& remainder) {
        // Records that the output came from this pass, which asked for drafter state, and not from
        // the model's own preparation.
        ranFirstPass = true;
        LMOutput output = runTarget(remainder, mainCacheStorage_->cache(), emitState());
        mainCacheStorage_->commitProcessedTokens(remainder.cacheSequenceLength());
        return output;
      });
  const LMOutput& output = result.logits();
  const mx::array first = sampleTarget(positionLogits(output.logits, output.logits.shape(1) - 1));
  y_ = LMInput::Text(first);
  mainState_ = output.state;
  // Nothing is rejected yet, so this only limits the shared entries to the positions the caches
  // hold. Without source indices that limit is unknown and speculation ends, but the first token
  // is still delivered.
  if (!clipSharedKV(0, nullptr)) {
    enterPassthrough(kNoSourceIndices);
    mainState_.reset();
    pendingTokens_.push_back(singleTokenValue(first, kName));
  } else if (ranFirstPass || (mainState_ && mainState_->get(mtpLastHiddenStatesKey) &&
                              mainState_->get(mtpSharedKVStatesKey))) {
    pendingTokens_.push_back(singleTokenValue(first, kName));
  } else {
    // The preparation gave no drafter keys: one more target step on the first token does.
    LMOutput::State state = mainState_ ? *mainState_ : emitState();
    // The preparation's state may lack the flag or hold it as false, and this pass is run to get
    // the keys.
    state.set(mtpEmitFlagKey, true);
    LMOutput extra = runTarget(y_, mainCacheStorage_->cache(), state);
    mainCacheStorage_->commitProcessedTokens(1);
    mainState_ = std::move(extra.state);
    if (!clipSharedKV(0, nullptr)) {
      enterPassthrough(kNoSourceIndices);
      mainState_.reset();
    }
    const mx::array second = sampleTarget(positionLogits(extra.logits, extra.logits.shape(1) - 1));
    y_ = LMInput::Text(second);
    pendingTokens_.push_back(singleTokenValue(first, kName));
    pendingTokens_.push_back(singleTokenValue(second, kName));
    // The extra step put the first token into the caches while it was still queued; the second is
    // not in them. finalizeGeneration() uses this count if the caller stops before reading.
    committedPendingTokenCount_ = 1;
  }

  if (wholePrompt) {
    const std::optional<mx::array> hidden =
        mainState_ ? mainState_->get(mtpLastHiddenStatesKey) : std::nullopt;
    if (statefulDrafter_ && drafterState_ && hidden) {
      // The drafter is prepared from one hidden state per prompt token. After the extra step
      // above, the state covers that single token, so a 10-token prompt fails here with 1 < 10.
      if (hidden->shape(1) < promptLength) {
        enterPassthrough(kShortPromptHidden);
        return;
      }
      statefulDrafter_->prepareDrafterState(*mainModel_, input.text.tokens, *hidden, y_.tokens,
                                            mainState_->get(mtpPositionDeltasKey), *drafterState_,
                                            *sampler_);
    } else {
      enterPassthrough(kNoPrefillState);
    }
  }
  (void)mainCacheStorage_->plan().applyAndValidate(*mainCacheStorage_);
}

// Feeds y_ to the target and samples its successor, so the caches stay one token behind the
// output. This continues correctly after any round because y_ is kept current there.
std::optional<std::int64_t> MTPSpeculativeTokenIterator::plainStep() {
  if (maxTokens_ && tokenCount() >= *maxTokens_) return std::nullopt;
  LMOutput output = runTarget(y_, mainCacheStorage_->cache(), mainState_);
  mainState_ = std::move(output.state);
  mainCacheStorage_->commitProcessedTokens(y_.cacheSequenceLength());
  const mx::array token = sampleTarget(positionLogits(output.logits, output.logits.shape(1) - 1));
  y_ = LMInput::Text(token);
  mainCacheStorage_->plan().apply(*mainCacheStorage_);
  return singleTokenValue(token, kName);
}

// Switches to plain decoding; nothing here switches back. Tokens already queued stay queued and
// are delivered first.
void MTPSpeculativeTokenIterator::enterPassthrough(const std::string& reason) {
  if (!passthroughLoggedOnce_) {
    std::fprintf(stdout, "[MTPSpeculativeTokenIterator] passthrough mode: %s\n", reason.c_str());
    std::fflush(stdout);
    passthroughLoggedOnce_ = true;
  }
  passthroughReason_ = reason;
  passthrough_ = true;
  // Checkpoints serve the rewind of a verification pass, and no further pass of that kind follows.
  discardSpeculativePromptCacheCheckpoints(mainCacheStorage_->cache());
  if (mainState_) {
    // Only the drafter keys are cleared, since the target may keep other entries in the same state
    // that its next pass needs. With the flag false, plain steps do not ask for drafter output.
    mainState_->set(mtpEmitFlagKey, false);
    mainState_->set(mtpCacheCheckpointIndexKey, std::nullopt);
    mainState_->set(mtpLastHiddenStatesKey, std::nullopt);
    mainState_->set(mtpSharedKVStatesKey, std::nullopt);
    mainState_->set(mtpSharedKVSourceIndicesKey, std::nullopt);
    mainState_->set(mtpSharedKVOffsetsKey, std::nullopt);
    mainState_->set(mtpPositionDeltasKey, std::nullopt);
  }
}

// Cuts the shared keys and values back to what the caches really hold: the last j positions go,
// then at most w of the rest stay. Returns false when an entry cannot be traced to its cache, and
// true when there is nothing to cut. The state is written only after every entry has been
// resolved, so a false return leaves it untouched.
bool MTPSpeculativeTokenIterator::clipSharedKV(int j, const KVCacheRoundCommit* commit) {
  if (!mainState_) return true;
  const std::optional<MTPSharedKV> shared = mainState_->get(mtpSharedKVStatesKey);
  if (!shared) return true;
  const std::optional<MTPSharedKVIntegers> sources = mainState_->get(mtpSharedKVSourceIndicesKey);
  if (!sources) return false;
  const KVCacheList& caches = mainCacheStorage_->cache();
  MTPSharedKV clipped;
  for (const auto& [name, kv] : *shared) {
    auto source = sources->find(name);
    if (source == sources->end()) return false;
    const std::int64_t index = source->second;
    int w = 0;
    if (commit) {
      if (index < 0 || index >= static_cast<std::int64_t>(commit->emittedLengths.size())) {
        return false;
      }
      // A staged round reports the usable length per cache, by index in the cache list.
      w = commit->emittedLengths[index];
    } else {
      // Without a commit record the processed count is the limit, lowered to the size of a bounded
      // cache. The caller must update that count before calling.
      w = mainCacheStorage_->processedTokenCount();
      if (index >= 0 && index < static_cast<std::int64_t>(caches.size())) {
        if (auto m = caches[index]->maxSize()) w = std::min(w, *m);
      }
    }
    const auto& [keys, values] = kv;
    const int axis = keys.ndim() - 2;
    int T = keys.shape(axis);
    if (j > 0) T = std::max(T - j, 0);
    // With T = 12 and j = 3, T becomes 9; w = 6 then gives begin = 3 and keeps positions 3 to 8.
    // If w is 9 or more, begin stays 0.
    const int begin = std::max(T - w, 0);
    auto keep = [&](const mx::array& a) {
      mx::Shape start(a.ndim(), 0);
      mx::Shape stop = a.shape();
      start[a.ndim() - 2] = begin;
      stop[a.ndim() - 2] = T;
      return mx::slice(a, start, stop);
    };
    clipped.emplace(name, std::pair(keep(keys), keep(values)));
  }
  mainState_->set(mtpSharedKVStatesKey, std::move(clipped));
  if (j > 0) {
    mainState_->modify(mtpSharedKVOffsetsKey, [&](std::optional<MTPSharedKVIntegers>& offsets) {
      if (!offsets) return;
      // Offsets follow the cut and stop at zero, because the drafter's query position is read from
      // them.
      for (auto& [name, offset] : *offsets) offset = std::max<std::int64_t>(offset - j, 0);
    });
  }
  return true;
}

// Runs one round: draft, verify in a single target pass, queue the tokens, then undo the rejected
// positions. It leaves the queue empty only when it enters passthrough or no token is allowed any
// more.
void MTPSpeculativeTokenIterator::runRound() {
  if (passthrough_) return;
  // Checkpoints of the previous pass no longer match the caches' current end.
  discardSpeculativePromptCacheCheckpoints(mainCacheStorage_->cache());

  int a = blockSize_ - 1;
  if (maxTokens_) {
    const int r = *maxTokens_ - tokenCount();
    if (r < 1) return;
    // One place is reserved for the target's own token. With blocks of 5 and 3 tokens left, a =
    // min(4, 2) = 2, so at most 3 tokens come out. With 1 left there is no room for a draft and a
    // plain step is taken.
    a = std::min(blockSize_ - 1, r - 1);
    if (a < 1) {
      if (auto token = plainStep()) pendingTokens_.push_back(*token);
      return;
    }
  }

  const std::optional<mx::array> H =
      mainState_ ? mainState_->get(mtpLastHiddenStatesKey) : std::nullopt;
  if (!H) {
    enterPassthrough(kNoDrafterState);
    return;
  }
  const MTPSharedKV S = mainState_->get(mtpSharedKVStatesKey).value_or(MTPSharedKV{});
  // Checked before any cache is touched, so the plain step that follows can start from y_.
  if (drafter_->requiresSharedTargetKV() && !S.count(kMTPFullAttentionEntry)) {
    enterPassthrough(kNoSharedKV);
    return;
  }

  // The pass will append y and a drafts, hence a + 1, of which up to a may be rejected.
  const bool inPlace = rewindsInPlace(a, a + 1);
  std::shared_ptr<KVCacheRound> round;
  if (!inPlace) {
    round = mainCacheStorage_->beginRound(a + 1);
    if (!round) {
      enterPassthrough(kNoStagedRound);
      mainState_.reset();
      return;
    }
  }

  // The hidden state that produced y: the last accepted position of the previous pass.
  const int positions = H->shape(1);
  // Input 0 of the last pass was the token before the drafts, so the accepted count is itself the
  // index. With 4 drafted and 2 accepted, position 2, the second draft, produced y. Before any
  // round, the last position is used.
  const int k = std::min(lastRoundAccepted_.value_or(positions - 1), positions - 1);
  const mx::array lastHidden = mx::slice(*H, {0, k, 0}, {H->shape(0), k + 1, H->shape(2)});
  // The target's reported offset takes precedence over the processed count.
  int queryOffset = mainCacheStorage_->processedTokenCount();
  if (auto offsets = mainState_->get(mtpSharedKVOffsetsKey)) {
    auto it = offsets->find(kMTPFullAttentionEntry);
    if (it != offsets->end()) queryOffset = static_cast<int>(it->second);
  }
  const std::optional<mx::array> deltas = mainState_->get(mtpPositionDeltasKey);

  const mx::array d =
      statefulDrafter_ && drafterState_
          ? statefulDrafter_->draftBlock(*mainModel_, y_.tokens, lastHidden, S, deltas, queryOffset,
                                         a + 1, *drafterState_, *sampler_)
          : drafter_->draftBlock(*mainModel_, y_.tokens, lastHidden, S, deltas, queryOffset, a + 1,
                                 *sampler_);
  const mx::array D = mx::reshape(d, {-1});
  if (static_cast<int>(D.size()) != a) {
    // A block of another size cannot be verified position by position.
    if (round) mainCacheStorage_->commit(round, 0);
    // The target has not run yet: a staged round was just closed with nothing kept, and the
    // in-place caches were not written.
    enterPassthrough(kWrongBlock);
    return;
  }

  // The drafts take y's type so that the target sees one uniform token array.
  const mx::array v = mx::concatenate({flatTokens(y_.tokens), mx::astype(D, y_.tokens.dtype())}, 0);
  const int n = v.shape(0);
  // Index of the logits that follow y; these judge the first draft.
  const int o = n - (a + 1);
  LMOutput::State verification = *mainState_;
  verification.set(mtpEmitFlagKey, true);
  // Set explicitly in both cases, because the copied state could still hold the value of an
  // earlier pass.
  verification.set(mtpCacheCheckpointIndexKey,
                   inPlace ? std::optional<std::int64_t>(1) : std::nullopt);
  // A staged pass writes to the round's caches, which reach the main storage only through
  // commit().
  LMOutput output = runTarget(LMInput::Text(v),
                              inPlace ? mainCacheStorage_->cache() : round->caches, verification);
  const mx::array& Z = output.logits;
  mainState_ = std::move(output.state);

  const std::vector<std::int64_t> P = tokenValues(D);
  int t = 0;
  mx::array finalToken = mx::array(0);
  // Each target sample is queued and compared with the draft at its position. Drafts 7, 9, 4
  // against samples 7, 9, 5 stop at t = 2 with 7, 9, 5 queued. If all agree, the loop ends at t ==
  // a with one extra token; that test comes first so that P is not read past its end.
  for (;; ++t) {
    finalToken = sampleTarget(positionLogits(Z, o + t));
    const std::int64_t x = singleTokenValue(finalToken, kName);
    pendingTokens_.push_back(x);
    if (t == a || x != P[t]) break;
  }

  // The t accepted tokens were inputs of this pass and are in the caches; the final token is not.
  committedPendingTokenCount_ = t;
  proposedCount_ += a;
  acceptedCount_ += t;
  lastRoundAccepted_ = t;
  telemetry_.recordRound(a, t, a + 1, 1);

  if (statefulDrafter_ && drafterState_) {
    // If the target emitted no hidden states this time, the drafter gets those the round started
    // from.
    std::optional<mx::array> hidden =
        mainState_ ? mainState_->get(mtpLastHiddenStatesKey) : std::nullopt;
    statefulDrafter_->commitDrafterState(
        *mainModel_, hidden.value_or(*H), d, t, finalToken,
        mainState_ ? mainState_->get(mtpPositionDeltasKey) : std::nullopt, *drafterState_,
        *sampler_);
  }

  const int j = a - t;
  bool clipped = true;
  if (inPlace) {
    if (j == 0) {
      // Everything was accepted, so all inputs stay.
      mainCacheStorage_->commitProcessedTokens(n);
    } else {
      // With a = 4 and t = 2, two positions are given back and three stay: y and the accepted
      // drafts. A partial rewind would leave rejected tokens in the context of every later pass,
      // so it ends the program.
      if (rewindSpeculativePromptCache(mainCacheStorage_->cache(), j) != j) {
        runtime::fatal(std::string(kName) + ": the target's caches did not take back " +
                       std::to_string(j) + " rejected positions in place");
      }
      mainCacheStorage_->commitProcessedTokens(t + 1);
    }
    clipped = clipSharedKV(j, nullptr);
  } else {
    // Keeps y and the t accepted drafts, and returns the lengths that the clipping needs.
    const KVCacheRoundCommit commit = mainCacheStorage_->commit(round, t + 1);
    clipped = clipSharedKV(j, &commit);
  }
  if (!clipped) {
    // The tokens of this round are valid and remain queued. y_ must still move to the final token,
    // or plain decoding would feed an old one again.
    enterPassthrough(kNoSourceIndices);
    mainState_.reset();
    y_ = LMInput::Text(finalToken);
    return;
  }
  // The plan is applied between rounds, when no staged round is open.
  mainCacheStorage_->plan().apply(*mainCacheStorage_);
  y_ = LMInput::Text(finalToken);
}

// Takes a token from the queue, else from a plain step in passthrough, else from a new round. The
// limit is tested first and so also holds back tokens that are already queued.
std::optional<std::int64_t> MTPSpeculativeTokenIterator::next() {
  if (maxTokens_ && tokenCount() >= *maxTokens_) return std::nullopt;
  std::optional<std::int64_t> token;
  if (pendingIndex_ < static_cast<int>(pendingTokens_.size())) {
    token = pendingTokens_[pendingIndex_++];
  } else if (passthrough_) {
    token = plainStep();
  } else {
    // Cleared together, because finalizeGeneration() compares the read index with the committed
    // count.
    pendingTokens_.clear();
    pendingIndex_ = 0;
    committedPendingTokenCount_ = 0;
    runRound();
    if (!pendingTokens_.empty()) {
      token = pendingTokens_[0];
      pendingIndex_ = 1;
    } else if (passthrough_) {
      token = plainStep();
    }
  }
  if (!token) return std::nullopt;
  // Counts tokens handed out, not tokens sampled.
  telemetry_.recordGeneratedToken();
  return token;
}

std::optional<SpeculativeDecodingTelemetry>
MTPSpeculativeTokenIterator::speculativeDecodingTelemetry() const {
  // No rounds means no acceptance rate to report.
  if (telemetry_.roundCount <= 0) return std::nullopt;
  return telemetry_;
}

void MTPSpeculativeTokenIterator::finalizeGeneration() {
  // Tokens that are in the caches but were never read. With 3 committed and 1 read, u = 2; with
  // all 4 queued tokens read, the cap makes it 3 - 3 = 0.
  const int u = committedPendingTokenCount_ - std::min(pendingIndex_, committedPendingTokenCount_);
  if (u >= 1) {
    int f = 0;
    if (speculativeRewindLimit(*mainModel_) >= blockSize_ - 1 && rewindsInPlace(0, 0)) {
      // Ordinary trimming is tried first, and the checkpoint rewind only if that gave nothing
      // back.
      f = mainCacheStorage_->trim(u);
      if (f < 1) f = mainCacheStorage_->rewindSpeculative(u);
    } else {
      // Caches that ran staged rounds undo part of the last one instead. In both cases the shared
      // entries are then cut by the count actually returned, which may differ from u.
      f = mainCacheStorage_->rewindLastRound(u);
    }
    (void)clipSharedKV(f, nullptr);
  }
  // Done even when nothing was unread, so that the caches leave without leftover checkpoints.
  discardSpeculativePromptCacheCheckpoints(mainCacheStorage_->cache());
}

}  // namespace VantrelCommon
