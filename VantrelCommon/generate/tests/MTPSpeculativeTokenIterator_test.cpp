/*
 * Runs speculative decoding with fakes whose right answers can be worked out by hand. The target
 * continues 1, 2, 3 by counting, the drafter proposes the same count except at chosen positions,
 * and the iterator has to return the plain count whatever was rejected. Target and drafter
 * exchange hidden states and shared keys and values through the state, while both record what they
 * were asked so that tests can check passes, rounds and cache offsets. Further tests cover falling
 * back to plain decoding, rewinding state-space caches, and a small real model compared with
 * TokenIterator.
 */
#include "VantrelCommon/generate/iterators/MTPSpeculativeTokenIterator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/generate/iterators/TokenArrays.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "support/OracleDrafters.h"
#include "support/TinyLlama.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using test_support::TinyLlama;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Token ids wrap at this value in both fakes: after 63 comes 0.
constexpr int kVocabulary = 64;

// A target whose token after position p is the token at p plus one (so after the prompt 1, 2, 3
// the token at position p is p + 1). Its attention cache stores each token's id as its key, its
// optional state-space cache the running sum of the ids (with a checkpoint where the iterator
// asks for one), and, asked through the state, it emits hidden states holding the next token and
// its attention cache as the shared entry.
class FakeTarget final : public LanguageModel, public SpeculativeCacheRewindModel {
 public:
  // Chunked preparation leaves the tail of the prompt to the iterator. The other two run the whole
  // prompt and return logits, with or without passing the state on, which decides whether the
  // drafter's keys come out.
  enum class Prefill { chunked, wholeWithKeys, wholeWithoutKeys };
  // The defaults describe a target that gives a drafter all it can ask for; a test turns off the
  // one thing it is about. Without sharedKV the value of sourceIndices has no effect.
  struct Options {
    Prefill prefill = Prefill::chunked;
    bool stateSpace = false;
    int rewindLimit = 0;
    std::optional<int> window;  // a rotating attention cache of this size
    bool hidden = true;
    bool sharedKV = true;
    bool sourceIndices = true;
  };

  explicit FakeTarget(Options options) : options_(options) {}

  int speculativeRewindLimit() const override { return options_.rewindLimit; }

  using LanguageModel::operator();
  using LanguageModel::prepare;

  // One pass logs itself, advances the caches by L positions, forms the logits and, if the state
  // asks for it, adds the drafter's keys. The ids are read out eagerly because the state-space sum
  // below is computed on the host.
  LMOutput operator()(const LMInput::Text& input, const std::optional<KVCacheList>& cache,
                      const std::optional<LMOutput::State>& state) override {
    const mx::array tokens = mx::astype(input.tokens, mx::int32);  // [1, L]
    const int L = tokens.shape(1);
    const std::vector<std::int64_t> ids = tokenValues(tokens);
    // An index into this pass's tokens, not a position in the sequence.
    const auto checkpoint = state ? state->get(mtpCacheCheckpointIndexKey) : std::nullopt;
    passes.push_back({L, checkpoint.has_value()});
    if (cache) {
      // Shaped as one batch, one head, L positions and one feature, so the attention cache counts
      // L positions and each key can be traced to its token.
      const mx::array kv = mx::reshape(mx::astype(tokens, mx::float32), {1, 1, L, 1});
      for (const auto& c : *cache) {
        if (auto mamba = std::dynamic_pointer_cast<MambaCache>(c)) {
          // An empty slot means that no token has been consumed yet, and the sum starts at 0.
          float sum = (*mamba)[1] ? (*(*mamba)[1]).item<float>() : 0.0f;
          const int base = mamba->offset();
          for (int i = 0; i < L; ++i) {
            // The checkpoint is taken before token i is added. After the prompt 1, 2, 3 the sum is
            // 6 at offset 3; a pass over 4, 5 with index 1 saves sum 10 at offset 4, with L - i =
            // 1 position behind it. Restoring it undoes the 5 alone.
            if (checkpoint && *checkpoint == i) {
              // The offset has to match the sum being saved; it is moved on to the end of the pass
              // after the loop.
              mamba->setOffset(base + i);
              mamba->saveSpeculativeCheckpoint(mx::array(0.0f), mx::array(sum), L - i);
            }
            sum += static_cast<float>(ids[i]);
          }
          // The running sum lives in slot 1; slot 0 gets a constant so that both slots are filled.
          mamba->setSlot(0, mx::array(0.0f));
          mamba->setSlot(1, mx::array(sum));
          mamba->setOffset(base + L);
        } else {
          c->update(kv, kv);
        }
      }
    }
    const mx::array next = mx::remainder(tokens + mx::array(1), mx::array(kVocabulary));
    // One-hot over the vocabulary, scaled to 100: after token 3, entry 4 is 100 and the others 0.
    // The gap is so wide that sampling at temperature 0.7 still picks the same token, which the
    // passthrough tests depend on.
    const mx::array logits =
        mx::astype(mx::equal(mx::expand_dims(next, -1), mx::arange(kVocabulary, mx::int32)),
                   mx::float32) *
        mx::array(100.0f);
    // A missing state and a flag of false are treated alike: logits without any state.
    if (!state || !state->get(mtpEmitFlagKey).value_or(false)) return LMOutput(logits);
    // Starts from a copy of the incoming state, so keys this pass does not set are carried on.
    LMOutput::State out = *state;
    if (options_.hidden) {
      // The hidden state at a position is the id of the token that follows it, shaped [1, L, 1].
      // FakeDrafter can thereby tell whether it was handed the state of the right position.
      out.set(mtpLastHiddenStatesKey, mx::expand_dims(mx::astype(next, mx::float32), -1));
    }
    if (cache && options_.sharedKV) {
      // Entry 0 has to be the attention cache, as newCache arranges. It is read after the update
      // above, so the shared keys include this pass.
      const auto kv = (*cache)[0]->state();
      out.set(mtpSharedKVStatesKey, MTPSharedKV{{"full_attention", {kv[0], kv[1]}}});
      out.set(mtpSharedKVOffsetsKey,
              MTPSharedKVIntegers{{"full_attention", (*cache)[0]->offset()}});
      if (options_.sourceIndices) {
        // Tells the iterator that the shared entry came from cache 0 of the list.
        out.set(mtpSharedKVSourceIndicesKey, MTPSharedKVIntegers{{"full_attention", 0}});
      }
    }
    return LMOutput(logits, out);
  }

  // Either consumes the whole prompt in one pass and returns logits, or runs chunks and returns
  // the rest as tokens for the iterator to run.
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override {
    const mx::array& tokens = input.text.tokens;
    const int L = tokens.shape(-1);
    const std::optional<KVCacheList> caches = cache.empty() ? std::nullopt : std::optional(cache);
    // The prompt has one axis and the pass expects a batch axis, hence expand_dims. Dropping the
    // state here is what keeps the drafter's keys from being emitted.
    if (options_.prefill != Prefill::chunked) {
      LMOutput output = (*this)(LMInput::Text(mx::expand_dims(tokens, 0)), caches,
                                options_.prefill == Prefill::wholeWithKeys ? state : std::nullopt);
      return PrepareResult::logits(output);
    }
    prepareSteps.push_back(prefill.stepSize);
    // Chunks run without a state, so they emit no drafter keys. The returned count marks where the
    // remaining tokens begin.
    const int processed = prefill.forEachChunk(
        L, 1, PrefillParameters::defaultStepSize, std::nullopt, [&](int begin, int end) {
          (*this)(LMInput::Text(mx::expand_dims(mx::slice(tokens, {begin}, {end}), 0)), caches,
                  std::nullopt);
        });
    return PrepareResult::tokens(LMInput::Text(mx::slice(tokens, {processed}, {L})));
  }

  // The order is relied on elsewhere: the attention cache comes first, where the shared entry is
  // taken from, and the state-space cache second, where the rewind test looks for it.
  KVCacheList newCache(const std::optional<GenerateParameters>&) override {
    KVCacheList caches;
    if (options_.window) {
      caches.push_back(std::make_shared<RotatingKVCache>(*options_.window, 0));
    } else {
      caches.push_back(std::make_shared<KVCacheSimple>());
    }
    if (options_.stateSpace) caches.push_back(std::make_shared<MambaCache>());
    return caches;
  }

  // What a test can ask about a past call: how many tokens it ran and whether a checkpoint was
  // requested.
  struct Pass {
    int length;
    bool checkpoint;
  };
  std::vector<Pass> passes;
  // One entry for each chunked preparation; the whole-prompt modes return before adding to it.
  std::vector<std::optional<int>> prepareSteps;

 private:
  Options options_;
};

// Proposes the target's tokens (position p holds p + 1), one more than right at the positions
// it is told to get wrong; checks that it is always handed the hidden state of its last token.
class FakeDrafter : public StatefulMTPDrafterModel {
 public:
  // wrongAt holds absolute positions in the sequence, not indices into a block, so a position that
  // no round proposes has no effect.
  struct Options {
    std::optional<int> maximumBlockSize;
    bool sharedTargetKV = false;
    bool promptPrefill = false;
    bool greedy = false;
    std::set<int> wrongAt;
    int extraTokens = 0;  // a block of the wrong size
  };
  explicit FakeDrafter(Options options) : options_(std::move(options)) {}

  std::optional<int> maximumBlockSize() const override { return options_.maximumBlockSize; }
  bool requiresSharedTargetKV() const override { return options_.sharedTargetKV; }
  bool requiresPromptPrefill() const override { return options_.promptPrefill; }
  bool requiresGreedySampling() const override { return options_.greedy; }

  // blockSize counts the last token too, so a block has blockSize - 1 proposals. With last token 4
  // at position 3 and a size of 4, positions 4, 5 and 6 get 5, 6 and 7; being wrong at 6 turns the
  // 7 into 8.
  mx::array draftBlock(LanguageModel&, const mx::array& lastToken, const mx::array& lastHidden,
                       const MTPSharedKV&, const std::optional<mx::array>&, int queryOffset,
                       int blockSize, const LogitSampler&) override {
    const std::int64_t last = singleTokenValue(lastToken, "test");
    EXPECT_EQ(lastHidden.shape(1), 1);
    // The target stores the next token as the hidden state, so the state that produced the last
    // token must equal it. Reading it with item also needs a single element.
    EXPECT_EQ(mx::astype(lastHidden, mx::int32).item<int>(), last);
    // The last token sits at position last - 1.
    EXPECT_EQ(queryOffset, last - 1);
    blocks.push_back(blockSize);
    std::vector<int> out;
    // With extraTokens of 1 the block is one proposal longer than asked, which the iterator has to
    // notice.
    for (int i = 1; i < blockSize + options_.extraTokens; ++i) {
      const int p = queryOffset + i;
      out.push_back(static_cast<int>((p + 1 + (options_.wrongAt.count(p) ? 1 : 0)) % kVocabulary));
    }
    return mx::array(out.data(), {1, static_cast<int>(out.size())}, mx::int32);
  }

  std::vector<int> blocks;

 protected:
  MTPDrafterState makeState(const std::optional<GenerateParameters>&) override { return {}; }
  void prepareDrafterState(LanguageModel&, const mx::array&, const mx::array&, const mx::array&,
                           const std::optional<mx::array>&, MTPDrafterState&,
                           const LogitSampler&) override {}
  // Ignores the state and goes through the stateless overload, so the same checks and the same
  // record of block sizes apply to both forms.
  mx::array draftBlock(LanguageModel& target, const mx::array& lastToken,
                       const mx::array& lastHidden, const MTPSharedKV& sharedKV,
                       const std::optional<mx::array>& deltas, int queryOffset, int blockSize,
                       MTPDrafterState&, const LogitSampler& sampler) override {
    return draftBlock(target, lastToken, lastHidden, sharedKV, deltas, queryOffset, blockSize,
                      sampler);
  }

  Options options_;
};

// The stateless form: a drafter that is not a StatefulMTPDrafterModel.
class StatelessDrafter final : public MTPDrafterModel {
 public:
  explicit StatelessDrafter(FakeDrafter::Options options)
      : inner_(std::make_shared<FakeDrafter>(std::move(options))) {}
  std::optional<int> maximumBlockSize() const override { return inner_->maximumBlockSize(); }
  bool requiresSharedTargetKV() const override { return inner_->requiresSharedTargetKV(); }
  bool requiresPromptPrefill() const override { return inner_->requiresPromptPrefill(); }
  bool requiresGreedySampling() const override { return inner_->requiresGreedySampling(); }
  mx::array draftBlock(LanguageModel& target, const mx::array& lastToken,
                       const mx::array& lastHidden, const MTPSharedKV& sharedKV,
                       const std::optional<mx::array>& deltas, int queryOffset, int blockSize,
                       const LogitSampler& sampler) override {
    return inner_->draftBlock(target, lastToken, lastHidden, sharedKV, deltas, queryOffset,
                              blockSize, sampler);
  }
  const std::vector<int>& blocks() const { return inner_->blocks; }

 private:
  // Held as a member because deriving from FakeDrafter would make this class stateful as well.
  std::shared_ptr<FakeDrafter> inner_;
};

// A stateful drafter that keeps one cache position per proposal and uses the default commit,
// recording what the iterator hands it.
class RecordingStatefulDrafter final : public FakeDrafter {
 public:
  using FakeDrafter::draftBlock;
  using FakeDrafter::FakeDrafter;

  // Gives the drafter a single cache of its own, whose offset shows what each commit kept.
  MTPDrafterState makeState(const std::optional<GenerateParameters>& parameters) override {
    madeWithParameters = parameters.has_value();
    MTPDrafterState state;
    state.cache = {std::make_shared<KVCacheSimple>()};
    return state;
  }
  void prepareDrafterState(LanguageModel&, const mx::array& promptTokens,
                           const mx::array& targetHidden, const mx::array& firstBonus,
                           const std::optional<mx::array>&, MTPDrafterState& state,
                           const LogitSampler&) override {
    preparedPrompt = tokenValues(promptTokens);
    preparedHiddenPositions = targetHidden.shape(1);
    preparedBonus = singleTokenValue(firstBonus, "test");
    // The first token the target produced has not been run by the drafter, so its next position is
    // the length of the prompt.
    state.nextPosition = static_cast<int>(preparedPrompt.size());
  }
  mx::array draftBlock(LanguageModel& target, const mx::array& lastToken,
                       const mx::array& lastHidden, const MTPSharedKV& sharedKV,
                       const std::optional<mx::array>& deltas, int queryOffset, int blockSize,
                       MTPDrafterState& state, const LogitSampler& sampler) override {
    // One position for each proposal; the last token gets none, so rejected proposals can be given
    // back one for one.
    const mx::array kv = mx::zeros({1, 1, blockSize - 1, 1});
    state.cache.front()->update(kv, kv);
    // Resolves to the inherited overload without a state, made visible by the using declaration;
    // the eight arguments tell them apart.
    return draftBlock(target, lastToken, lastHidden, sharedKV, deltas, queryOffset, blockSize,
                      sampler);
  }
  void commitDrafterState(LanguageModel& target, const mx::array& targetHidden,
                          const mx::array& draftTokens, int acceptedCount,
                          const mx::array& finalToken, const std::optional<mx::array>& deltas,
                          MTPDrafterState& state, const LogitSampler& sampler) override {
    // The arguments are recorded before the inherited commit runs and the offset after it, so
    // cacheOffsets holds what remains once rejected positions are gone.
    commits.push_back({acceptedCount, singleTokenValue(finalToken, "test"), targetHidden.shape(1)});
    StatefulMTPDrafterModel::commitDrafterState(target, targetHidden, draftTokens, acceptedCount,
                                                finalToken, deltas, state, sampler);
    cacheOffsets.push_back(state.cache.front()->offset());
  }

  struct Commit {
    int accepted;
    std::int64_t finalToken;
    int hiddenPositions;
  };
  bool madeWithParameters = false;
  std::vector<std::int64_t> preparedPrompt;
  int preparedHiddenPositions = 0;
  // No token has the id -1, so a preparation that did not happen would show up in the comparison.
  std::int64_t preparedBonus = -1;
  std::vector<Commit> commits;
  std::vector<int> cacheOffsets;
};

LMInput prompt123() {
  return LMInput(mx::array({1, 2, 3}, {3}, mx::int32));
}

GenerateParameters greedy(std::optional<int> maxTokens = std::nullopt) {
  return GenerateParameters{.maxTokens = maxTokens, .temperature = 0};
}

// Stops early when the iterator ends. Asking for more than the budget therefore checks the budget
// too, since the result comes out shorter.
std::vector<std::int64_t> take(MTPSpeculativeTokenIterator& it, int n) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < n; ++i) {
    auto token = it.next();
    if (!token) break;
    out.push_back(*token);
  }
  return out;
}

std::vector<std::int64_t> countingFrom(int first, int n) {
  std::vector<std::int64_t> out;
  for (int i = 0; i < n; ++i) out.push_back(first + i);
  return out;
}

// The third axis is the position. The state and its shared entry must be present; at throws for a
// missing name.
int sharedKVLength(const MTPSpeculativeTokenIterator& it) {
  return it.mainState()->get(mtpSharedKVStatesKey)->at("full_attention").first.shape(2);
}

TEST(MTPSpeculativeTokenIteratorTest, OneStagedRoundByAcceptancePattern) {
  // A round yields its accepted proposals and one token of the target's own, so accepted is the
  // yield less 1. Processed is the prompt's 3, the first token and the accepted ones: 3 + 1 + 3 =
  // 7 when all are right, 4 when none are. The target's own token is not in the cache yet.
  struct Case {
    const char* name;
    std::set<int> wrongAt;
    std::vector<std::int64_t> yielded;  // by the round after the first token
    int processed;                      // after the round
  };
  // The first token 4 sits at position 3; the round drafts positions 4, 5 and 6.
  const Case cases[] = {
      {"all accepted", {}, {5, 6, 7, 8}, 7},
      {"first rejected", {4}, {5}, 4},
      {"two accepted", {6}, {5, 6, 7}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = std::make_shared<FakeTarget>(FakeTarget::Options{});
    auto drafter = std::make_shared<StatelessDrafter>(FakeDrafter::Options{.wrongAt = c.wrongAt});
    MTPSpeculativeTokenIterator it(prompt123(), target, drafter, std::nullopt, greedy(), 4);
    EXPECT_EQ(it.blockSize(), 4);
    // Construction has run the prompt but not the token sampled from it.
    EXPECT_EQ(it.mainCacheStorage()->processedTokenCount(), 3);
    EXPECT_EQ(take(it, 1), std::vector<std::int64_t>{4});
    // The first token comes from the prompt, so no round has run and there is nothing to report.
    EXPECT_FALSE(it.speculativeDecodingTelemetry());

    const int accepted = static_cast<int>(c.yielded.size()) - 1;
    EXPECT_EQ(take(it, static_cast<int>(c.yielded.size())), c.yielded);
    EXPECT_EQ(it.committedPendingTokenCount(), accepted);
    EXPECT_EQ(it.lastRoundAccepted(), accepted);
    EXPECT_EQ(it.mainCacheStorage()->processedTokenCount(), c.processed);
    EXPECT_EQ(it.mainCacheStorage()->cache().front()->offset(), c.processed);
    // The shared entry is clipped to what the cache holds and its offset lowered with it.
    EXPECT_EQ(sharedKVLength(it), c.processed);
    EXPECT_EQ(it.mainState()->get(mtpSharedKVOffsetsKey)->at("full_attention"), c.processed);
    EXPECT_EQ(it.proposedCount(), 3);
    EXPECT_EQ(it.acceptedCount(), accepted);
    const auto telemetry = *it.speculativeDecodingTelemetry();
    EXPECT_EQ(telemetry.roundCount, 1);
    EXPECT_EQ(telemetry.draftModelCallCount, 1);
    // The target checks the last token together with the 3 proposals in a single pass of 4
    // positions.
    EXPECT_EQ(telemetry.targetVerifiedTokenCount, 4);
    EXPECT_THAT(drafter->blocks(), ElementsAre(4));
    EXPECT_FALSE(it.passthroughReason());

    // The next round goes on from the right hidden state (the drafter checks it).
    EXPECT_EQ(take(it, 4), countingFrom(static_cast<int>(c.yielded.back()) + 1, 4));
  }
}

TEST(MTPSpeculativeTokenIteratorTest, FinalizingGivesBackAcceptedPositionsNeverReturned) {
  auto target = std::make_shared<FakeTarget>(FakeTarget::Options{});
  auto drafter = std::make_shared<StatelessDrafter>(FakeDrafter::Options{.wrongAt = {6}});
  MTPSpeculativeTokenIterator it(prompt123(), target, drafter, std::nullopt, greedy(), 4);
  // The first token, then 1 of the round's 3 (2 of them accepted, in the cache).
  EXPECT_EQ(take(it, 2), (std::vector<std::int64_t>{4, 5}));
  // The prompt's 3, the first token and the two accepted proposals are in the cache, though token
  // 6 has not been returned.
  EXPECT_EQ(it.mainCacheStorage()->processedTokenCount(), 6);
  // Gives back the one position of token 6, so that the cache ends with the last token the caller
  // saw: 6 - 1 = 5.
  it.finalizeGeneration();
  EXPECT_EQ(it.mainCacheStorage()->processedTokenCount(), 5);
  EXPECT_EQ(it.mainCacheStorage()->cache().front()->offset(), 5);
}

TEST(MTPSpeculativeTokenIteratorTest, TheLastTokenOfABudgetIsAPlainStep) {
  auto target = std::make_shared<FakeTarget>(FakeTarget::Options{});
  auto drafter = std::make_shared<StatelessDrafter>(FakeDrafter::Options{});
  // Rounds of one proposal, all accepted: two tokens each after the first.
  MTPSpeculativeTokenIterator it(prompt123(), target, drafter, std::nullopt, greedy(10), 2);
  // The first token and four rounds of two make 9, which leaves exactly one token of the budget of
  // 10.
  EXPECT_EQ(take(it, 9), countingFrom(4, 9));
  const int rounds = it.speculativeDecodingTelemetry()->roundCount;
  const std::size_t passes = target->passes.size();
  EXPECT_EQ(take(it, 1), std::vector<std::int64_t>{13});
  // One pass of one position, no round.
  EXPECT_EQ(target->passes.size(), passes + 1);
  EXPECT_EQ(target->passes.back().length, 1);
  EXPECT_EQ(it.speculativeDecodingTelemetry()->roundCount, rounds);
  // The budget is spent, so the iterator ends, and a further call does not raise the token count.
  EXPECT_FALSE(it.next());
  EXPECT_EQ(it.tokenCount(), 10);
}

TEST(MTPSpeculativeTokenIteratorTest, BlockSizeFollowsTheDrafterAndTheWindow) {
  struct Case {
    std::optional<int> maximumBlockSize;
    std::optional<int> window;
    int requested;
    int blockSize;
  };
  // The result is the smallest of the request, the drafter's maximum and the window plus 1. A
  // window of 3 turns a request of 5 into 4, and a window of 1 gives 2; in the last row the
  // request of 3 is below both limits.
  const Case cases[] = {
      {2, std::nullopt, 5, 2}, {std::nullopt, 1, 5, 2},
      {std::nullopt, 3, 5, 4}, {std::nullopt, std::nullopt, 5, 5},
      {8, 16, 3, 3},
  };
  for (const Case& c : cases) {
    auto target = std::make_shared<FakeTarget>(FakeTarget::Options{.window = c.window});
    auto drafter = std::make_shared<StatelessDrafter>(
        FakeDrafter::Options{.maximumBlockSize = c.maximumBlockSize});
    MTPSpeculativeTokenIterator it(prompt123(), target, drafter, std::nullopt, greedy(),
                                   c.requested);
    EXPECT_EQ(it.blockSize(), c.blockSize);
  }
}

TEST(MTPSpeculativeTokenIteratorTest, SetUpRefusals) {
  // A state-space cache with a rewind limit of 0 can neither be rewound in place nor take part in
  // a staged round.
  auto target = std::make_shared<FakeTarget>(FakeTarget::Options{.stateSpace = true});
  auto drafter = std::make_shared<StatelessDrafter>(FakeDrafter::Options{});
  try {
    MTPSpeculativeTokenIterator(prompt123(), target, drafter, std::nullopt, greedy(), 2);
    ADD_FAILURE() << "a state-space cache without rewinding staged a round";
  } catch (const KVCacheError& error) {
    EXPECT_EQ(error.message(), "MTP speculative decoding requires a stageable main KV cache.");
  }
  // The refusal comes before any target pass, so no prompt is run for an iterator that cannot be
  // built.
  EXPECT_TRUE(target->passes.empty());
  auto plain = std::make_shared<FakeTarget>(FakeTarget::Options{});
  // A block of 1 would hold just the last token and no proposal.
  EXPECT_THROW(MTPSpeculativeTokenIterator(prompt123(), plain, drafter, std::nullopt, greedy(), 1),
               std::invalid_argument);
}

// Whatever cannot be served ends speculation, never the generation: the tokens are those of
// plain decoding and the reason is recorded.
TEST(MTPSpeculativeTokenIteratorTest, PassthroughReasons) {
  // Each case takes away one thing the iterator needs or sets one demand that cannot be met; the
  // reason is compared word for word, as is the printed line.
  struct Case {
    const char* reason;
    FakeTarget::Options target;
    FakeDrafter::Options drafter;
    bool stateful = false;
    float temperature = 0;
  };
  const Case cases[] = {
      {"Qwen MTP currently requires temperature == 0; generating without speculation",
       {},
       {.greedy = true},
       false,
       0.7f},
      {"main model did not emit drafter state", {.hidden = false}, {}},
      {"main model did not emit shared target K/V", {.sharedKV = false}, {.sharedTargetKV = true}},
      {"main model did not report which cache entries its shared K/V came from; continuing "
       "without speculation",
       {.sourceIndices = false},
       {}},
      {"target did not emit drafter state for Qwen MTP prompt prefill",
       {},
       {.promptPrefill = true}},
      {"target did not emit full prompt hidden states for Qwen MTP prefill",
       {.prefill = FakeTarget::Prefill::wholeWithoutKeys},
       {.promptPrefill = true},
       true},
      {"drafter returned a block of another size than asked; continuing without speculation",
       {},
       {.extraTokens = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto target = std::make_shared<FakeTarget>(c.target);
    // The branches have different types, so one is converted to the base pointer to give the
    // conditional a common type.
    std::shared_ptr<MTPDrafterModel> drafter =
        c.stateful ? std::shared_ptr<MTPDrafterModel>(
                         std::make_shared<RecordingStatefulDrafter>(c.drafter))
                   : std::make_shared<StatelessDrafter>(c.drafter);
    GenerateParameters parameters = greedy(8);
    parameters.temperature = c.temperature;
    // Capturing starts before construction because some reasons are already found while the prompt
    // is prepared, others not until tokens are taken.
    testing::internal::CaptureStdout();
    MTPSpeculativeTokenIterator it(prompt123(), target, drafter, std::nullopt, parameters, 3);
    const std::vector<std::int64_t> tokens = take(it, 20);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Asking for 20 and getting 8 shows that the budget still holds in passthrough.
    EXPECT_EQ(tokens, countingFrom(4, 8));
    EXPECT_EQ(it.passthroughReason(), c.reason);
    EXPECT_TRUE(it.isPassthrough());
    EXPECT_EQ(printed,
              std::string("[MTPSpeculativeTokenIterator] passthrough mode: ") + c.reason + "\n");
    // No round was completed, so there is no telemetry, even in the case where the drafter was
    // called and its block turned down.
    EXPECT_FALSE(it.speculativeDecodingTelemetry());
    // Passthrough leaves no drafter keys behind.
    if (it.mainState()) {
      EXPECT_FALSE(it.mainState()->get(mtpLastHiddenStatesKey));
      // The flag has to be present and false: an empty optional does not equal false, so a removed
      // flag would fail here.
      EXPECT_EQ(it.mainState()->get(mtpEmitFlagKey), false);
    }
  }
}

TEST(MTPSpeculativeTokenIteratorTest, APassthroughLineIsWrittenOnce) {
  // Passthrough at the prompt (no source indices), then again for the temperature.
  auto target = std::make_shared<FakeTarget>(FakeTarget::Options{.sourceIndices = false});
  auto drafter = std::make_shared<StatelessDrafter>(FakeDrafter::Options{.greedy = true});
  GenerateParameters parameters = greedy(4);
  parameters.temperature = 0.5f;
  testing::internal::CaptureStdout();
  MTPSpeculativeTokenIterator it(prompt123(), target, drafter, std::nullopt, parameters, 3);
  EXPECT_EQ(take(it, 4), countingFrom(4, 4));
  const std::string printed = testing::internal::GetCapturedStdout();
  // The line names the first reason, while passthroughReason() below gives the later one; the
  // second change is stored but not printed.
  EXPECT_EQ(printed,
            "[MTPSpeculativeTokenIterator] passthrough mode: main model did not report which "
            "cache entries its shared K/V came from; continuing without speculation\n");
  EXPECT_EQ(it.passthroughReason(),
            "Qwen MTP currently requires temperature == 0; generating without speculation");
}

// A preparation that consumed the prompt without drafter keys: one more target step on the first
// token gives them, and the first two tokens come out in order.
TEST(MTPSpeculativeTokenIteratorTest, AnExtraFirstStepWhenThePreparationGaveNoKeys) {
  auto target = std::make_shared<FakeTarget>(
      FakeTarget::Options{.prefill = FakeTarget::Prefill::wholeWithoutKeys});
  auto drafter = std::make_shared<StatelessDrafter>(FakeDrafter::Options{});
  MTPSpeculativeTokenIterator it(prompt123(), target, drafter, std::nullopt, greedy(), 3);
  // The extra step has run token 4 during construction, so the caches hold 3 + 1 = 4 positions and
  // token 5 is already known but not yet returned.
  EXPECT_EQ(it.committedPendingTokenCount(), 1);
  EXPECT_EQ(it.mainCacheStorage()->processedTokenCount(), 4);
  EXPECT_EQ(take(it, 8), countingFrom(4, 8));
  // The missing keys were made up for, so speculation goes on, and the round count confirms that
  // it really ran.
  EXPECT_FALSE(it.isPassthrough());
  EXPECT_GT(it.speculativeDecodingTelemetry()->roundCount, 0);
}

// A drafter that needs the whole prompt: the target runs it in one pass that emits every
// position's hidden state, and the stateful drafter is prepared from them and committed after
// every round (its default commit giving back its rejected positions).
TEST(MTPSpeculativeTokenIteratorTest, StatefulDrafterPreparedFromTheWholePrompt) {
  for (auto prefill : {FakeTarget::Prefill::chunked, FakeTarget::Prefill::wholeWithKeys}) {
    auto target = std::make_shared<FakeTarget>(FakeTarget::Options{.prefill = prefill});
    auto drafter = std::make_shared<RecordingStatefulDrafter>(
        FakeDrafter::Options{.promptPrefill = true, .wrongAt = {5}});
    MTPSpeculativeTokenIterator it(prompt123(), target, drafter, std::nullopt, greedy(6), 3);
    EXPECT_TRUE(drafter->madeWithParameters);
    // Only the chunked mode records its step size; the whole-prompt mode would leave the list
    // empty.
    if (prefill == FakeTarget::Prefill::chunked) {
      // Unchunked preparation: the whole prompt is left for the iterator's one pass.
      EXPECT_THAT(target->prepareSteps, ElementsAre(std::numeric_limits<int>::max()));
      EXPECT_EQ(target->passes.front().length, 3);
    }
    EXPECT_EQ(drafter->preparedPrompt, (std::vector<std::int64_t>{1, 2, 3}));
    // One hidden state for each of the 3 prompt tokens, not just for the last one.
    EXPECT_EQ(drafter->preparedHiddenPositions, 3);
    EXPECT_EQ(drafter->preparedBonus, 4);
    EXPECT_EQ(take(it, 6), countingFrom(4, 6));
    // Round 1 drafts positions 4 and 5 and is wrong at 5: one accepted, correction 6. Round 2
    // drafts 6 and 7, both right: bonus 9 (beyond the limit, never returned).
    ASSERT_EQ(drafter->commits.size(), 2u);
    EXPECT_EQ(drafter->commits[0].accepted, 1);
    EXPECT_EQ(drafter->commits[0].finalToken, 6);
    // The verifying pass covers the last token and two proposals, and the commit receives the
    // hidden states of all 3.
    EXPECT_EQ(drafter->commits[0].hiddenPositions, 3);
    EXPECT_EQ(drafter->commits[1].accepted, 2);
    EXPECT_EQ(drafter->commits[1].finalToken, 9);
    // Two proposal positions per draft, one given back after the first round.
    EXPECT_THAT(drafter->cacheOffsets, ElementsAre(1, 3));
    EXPECT_FALSE(it.isPassthrough());
  }
}

// A target whose state-space caches keep a checkpoint rewinds a rejected position in place; once
// an attention cache beside them could no longer give a position back, the iterator needs a
// staged round, which state-space caches cannot have, and goes on without speculation.
TEST(MTPSpeculativeTokenIteratorTest, InPlaceRewindOfAStateSpaceTarget) {
  // The same rejections run against a growing attention cache and one of 9 positions. The block of
  // 2 means one proposal a round, which is as much as the rewind limit of 1 can undo.
  for (std::optional<int> window : {std::optional<int>(), std::optional<int>(9)}) {
    SCOPED_TRACE(window ? "window" : "growing");
    auto target = std::make_shared<FakeTarget>(
        FakeTarget::Options{.stateSpace = true, .rewindLimit = 1, .window = window});
    auto drafter = std::make_shared<StatelessDrafter>(FakeDrafter::Options{.wrongAt = {5, 8, 9}});
    MTPSpeculativeTokenIterator it(prompt123(), target, drafter, std::nullopt, greedy(12), 2);
    const std::vector<std::int64_t> tokens = take(it, 20);
    EXPECT_EQ(tokens, countingFrom(4, 12));
    // The caches hold the prompt and every token but the last; the running sum matches.
    const int processed = it.mainCacheStorage()->processedTokenCount();
    // Of the 12 returned tokens the last has not been fed to the target, so 3 + 11 = 14 positions
    // are held.
    EXPECT_EQ(processed, 3 + 11);
    const auto& caches = it.mainCacheStorage()->cache();
    auto mamba = std::dynamic_pointer_cast<MambaCache>(caches[1]);
    EXPECT_EQ(mamba->offset(), processed);
    // Position p holds p + 1, so after 14 positions the sum is 14 * 15 / 2 = 105. A rejected token
    // left in the sum, or one undone twice, would change it.
    EXPECT_FLOAT_EQ((*mamba)[1]->item<float>(),
                    static_cast<float>(processed * (processed + 1) / 2));
    // At least one pass must have asked for a checkpoint; otherwise the rewinding would not have
    // been exercised.
    bool checkpointed = false;
    for (const auto& pass : target->passes) checkpointed |= pass.checkpoint;
    EXPECT_TRUE(checkpointed);
    if (window) {
      EXPECT_EQ(it.passthroughReason(),
                "main KV cache cannot stage a speculative round; continuing without speculation");
    } else {
      EXPECT_EQ(caches[0]->offset(), processed);
      EXPECT_FALSE(it.isPassthrough());
      // Positions 8 and 9 are proposed and wrong; position 5 is never proposed (a bonus token).
      EXPECT_EQ(it.acceptedCount(), it.proposedCount() - 2);
    }
  }
}

// The fakes cannot show errors in real attention, so a small model with random weights is decoded
// plainly first and then with every block size from 2 to 7. Tokens and cache contents both have to
// agree.
TEST(MTPSpeculativeTokenIteratorTest, GreedyOutputEqualsPlainDecoding) {
  const int kTokens = 20;
  for (std::uint64_t seed : {5u, 23u, 41u}) {
    auto model = std::make_shared<TinyLlama>(TinyLlama::Options{.seed = seed});
    const mx::array prompt =
        mx::random::randint(0, model->vocabulary(), {7}, mx::int32, mx::random::key(seed));
    GenerateParameters parameters = greedy(kTokens);
    // Shorter than the prompt of 7, so preparation runs in several chunks for both iterators.
    parameters.prefill.stepSize = 3;
    TokenIterator plain(prompt, model, std::nullopt, parameters);
    // Prompt and plain output together form the script the oracle drafts from; expected is the
    // same sequence without the first 7 tokens.
    std::vector<std::int64_t> sequence = tokenValues(prompt);
    while (auto token = plain.next()) sequence.push_back(*token);
    const std::vector<std::int64_t> expected(sequence.begin() + 7, sequence.end());

    for (int block = 2; block <= 7; ++block) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " block " + std::to_string(block));
      // An agreement of 0.5 makes the drafter right part of the time, and adding the block size to
      // the seed varies where it is wrong.
      auto drafter = std::make_shared<test_support::OracleMTPDrafter>(test_support::Oracle{
          .sequence = sequence, .vocabulary = 64, .agreement = 0.5, .seed = seed + block});
      MTPSpeculativeTokenIterator it(LMInput(prompt), model, drafter, std::nullopt, parameters,
                                     block);
      std::vector<std::int64_t> tokens;
      while (auto token = it.next()) tokens.push_back(*token);
      EXPECT_EQ(tokens, expected);
      EXPECT_FALSE(it.isPassthrough());
      // Some proposals have to be accepted and some rejected, or one of the two paths would go
      // untested.
      EXPECT_GT(it.acceptedCount(), 0);
      EXPECT_LT(it.acceptedCount(), it.proposedCount());
      // Must come before the caches are compared, since accepted positions that were not returned
      // are still in them.
      it.finalizeGeneration();

      const KVCacheStorage& storage = *it.mainCacheStorage();
      // The last token may or may not have been run through the target, so 26 or 27 positions are
      // both right for 7 + 20 tokens.
      EXPECT_GE(storage.processedTokenCount(), 7 + kTokens - 1);
      EXPECT_LE(storage.processedTokenCount(), 7 + kTokens);
      const auto& plainCache = plain.cacheStorage()->cache();
      for (std::size_t layer = 0; layer < plainCache.size(); ++layer) {
        EXPECT_EQ(storage.cache()[layer]->offset(), storage.processedTokenCount());
        auto a = storage.cache()[layer]->state();
        auto b = plainCache[layer]->state();
        for (std::size_t i = 0; i < a.size(); ++i) {
          // The plain cache is cut to the positions the speculative one holds, so the arrays have
          // equal shapes when subtracted.
          const int kept = a[i].shape(2);
          const mx::array y =
              mx::slice(b[i], {0, 0, 0, 0}, {b[i].shape(0), b[i].shape(1), kept, b[i].shape(3)});
          // Verifying several positions in one pass rounds differently from running them one at a
          // time, so the values are compared within a tolerance.
          EXPECT_LT(mx::max(mx::abs(a[i] - y)).item<float>(), 1e-4f) << "layer " << layer;
        }
      }
    }
  }
}

}  // namespace
}  // namespace VantrelCommon
