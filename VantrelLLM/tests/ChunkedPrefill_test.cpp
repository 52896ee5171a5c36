// The default chunked prefill of text models, on a model that records its calls.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <stop_token>
#include <utility>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/generate/tests/support/RecordedLayers.h"
#include "VantrelLLM/LLMModel.h"
#include "runtime/Cancellation.h"
#include "test-support/ArrayValues.h"

using namespace VantrelLLM;

namespace {

// The one state entry these tests use: the model writes its call count under this key and reads it
// back on its next call.
const LMOutput::Key<std::int64_t> kCalls("calls");

// Records the shape of every chunk and the state it was given; appends one position per token
// to each cache, through one recorded layer per cache when `layers` is set.
class RecordingModel : public LLMModel {
 public:
  using LLMModel::operator();
  // Each call appends one entry to every recording vector, so index i means the same call in all
  // of them. The logits are zeros of a fixed shape, because the tests look at the calls and not at
  // the output.
  LMOutput operator()(const LMInput::Text& input, const std::optional<KVCacheList>& cache,
                      const std::optional<LMOutput::State>& state) override {
    shapes.push_back(input.tokens.shape());
    masks.push_back(input.mask ? std::optional(input.mask->shape()) : std::nullopt);
    // The prompts count up from 0, so the first token of a chunk is also its position in the
    // prompt.
    firstTokens.push_back(static_cast<int>(test_support::indexValues(input.tokens)[0]));
    hadCache.push_back(cache.has_value());
    // An absent state and a state without the key are both recorded as nullopt.
    states.push_back(state ? state->get(kCalls) : std::nullopt);
    if (cache) {
      const int n = input.tokens.shape(-1);
      // The third axis carries the n positions, which is how each update moves the cache offset on
      // by the chunk's length.
      mx::array h = mx::zeros({1, 1, n, 2});
      for (std::size_t i = 0; i < cache->size(); ++i) {
        // The output of one recorded layer is the input of the next, which chains the layers in
        // order instead of leaving them independent.
        if (layers) h = test_support::recordedLayer(h, static_cast<int>(i), layers);
        (*cache)[i]->update(h, h);
      }
    }
    // Runs after the caches were updated, so a stop requested here leaves the current chunk
    // counted in the cache offsets.
    if (onCall) onCall();
    LMOutput::State next;
    // The shape was pushed at the top of the call, so the first call sends out 1, the second 2.
    next.set(kCalls, static_cast<std::int64_t>(shapes.size()));
    return LMOutput(mx::zeros({1, 1, 4}), next);
  }
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override { return {}; }

  std::vector<mx::Shape> shapes;
  std::vector<std::optional<mx::Shape>> masks;
  std::vector<int> firstTokens;
  std::vector<bool> hadCache;
  std::vector<std::optional<std::int64_t>> states;
  // May be empty, and is then skipped; the cancellation test uses it to request a stop from inside
  // a call.
  std::function<void()> onCall;
  std::shared_ptr<test_support::LayerRecord> layers;
};

// A cache that counts prepare(lengths) and finalize().
class CountingCache : public KVCacheSimple {
 public:
  // Records the argument as it came, so the number of entries is the number of calls and a call
  // without lengths still counts.
  void prepare(const std::optional<std::vector<int>>& lengths) override {
    prepared.push_back(lengths);
  }
  void finalize() override { ++finalized; }
  std::vector<std::optional<std::vector<int>>> prepared;
  int finalized = 0;
};

// Token values equal their positions, which lets a test tell from a value alone where a slice of
// the prompt began.
mx::array prompt(int n) {
  return mx::arange(n, mx::int32);
}

using Chunking = PrefillParameters::Chunking;

// Checks for each mode how the prompt is split between the chunks the model runs and the tokens
// handed back to the caller.
TEST(ChunkedPrefillTest, ChunkLengthsAndRemaindersOfEachMode) {
  // In every row the chunks and the remainder add up to the length, so no token is lost or run
  // twice.
  struct Case {
    int length;
    PrefillParameters prefill;
    std::vector<int> chunks;
    int remainder;
  };
  // Balanced mode holds back one token and spreads the rest evenly: of 1000 tokens, 999 need two
  // chunks of at most 512, so 500 and 499. Remainder mode runs full steps only: 1000 gives one
  // chunk of 512 and leaves 488. A prompt no longer than the step is not run at all, and a step
  // below 1 acts as 1.
  const Case cases[] = {
      {1000, {.stepSize = 512}, {500, 499}, 1},
      {1025, {.stepSize = 512, .chunking = Chunking::remainder}, {512, 512}, 1},
      {1000, {.stepSize = 512, .chunking = Chunking::remainder}, {512}, 488},
      {1000, {.stepSize = 512, .chunking = Chunking::unchunked}, {}, 1000},
      {512, {.stepSize = 512}, {}, 512},
      {512, {.stepSize = 512, .chunking = Chunking::remainder}, {}, 512},
      {700, {}, {350, 349}, 1},  // the default step is 512
      {4, {.stepSize = 0}, {1, 1, 1}, 1},
      {4, {.stepSize = -3}, {1, 1, 1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "L " << c.length << " step " << c.prefill.stepSize.value_or(512));
    RecordingModel model;
    KVCacheList cache{std::make_shared<KVCacheSimple>()};
    auto result = model.prepare(LMInput(prompt(c.length)), cache, std::nullopt, c.prefill);
    ASSERT_TRUE(result.isTokens());
    std::vector<int> chunks;
    for (const auto& shape : model.shapes) {
      // The prompt has one axis but the model sees two: prefill adds a batch axis of 1 to each
      // chunk.
      ASSERT_EQ(shape.size(), 2u);
      EXPECT_EQ(shape[0], 1);
      chunks.push_back(shape[1]);
    }
    EXPECT_EQ(chunks, c.chunks);
    const auto& rest = result.tokens().tokens;
    // The remainder keeps the single axis of the prompt it was cut from; only the chunks gain a
    // batch axis.
    EXPECT_EQ(rest.shape(), (mx::Shape{c.remainder}));
    // The first token left must be the one right after the last chunk. For 1000 tokens with 1
    // left, that is the value 999.
    EXPECT_EQ(static_cast<int>(test_support::indexValues(rest)[0]), c.length - c.remainder);
    // The cache holds exactly the tokens that were run, so the caller can go on from the remainder
    // without a gap or an overlap.
    EXPECT_EQ(cache[0]->offset(), c.length - c.remainder);
  }
}

// Ten tokens with a step of 4 leave nine to run, which takes three chunks. Balancing makes them 3,
// 3 and 3, not 4, 4 and 1, and the mask is cut at the same places as the tokens.
TEST(ChunkedPrefillTest, ABatchedPromptIsCutAlongItsLastAxis) {
  RecordingModel model;
  auto cache = std::make_shared<CountingCache>();
  auto tokens = mx::reshape(prompt(10), {1, 10});
  auto mask = mx::ones({1, 10}, mx::int32);
  auto result =
      model.prepare(LMInput(tokens, mask), {cache}, std::nullopt, PrefillParameters{.stepSize = 4});
  ASSERT_EQ(model.shapes.size(), 3u);
  for (std::size_t i = 0; i < model.shapes.size(); ++i) {
    EXPECT_EQ(model.shapes[i], (mx::Shape{1, 3})) << "chunk " << i;
    EXPECT_EQ(model.masks[i], (mx::Shape{1, 3})) << "chunk " << i;
    EXPECT_EQ(model.firstTokens[i], static_cast<int>(3 * i));
  }
  EXPECT_EQ(result.tokens().tokens.shape(), (mx::Shape{1, 1}));
  EXPECT_EQ(result.tokens().mask->shape(), (mx::Shape{1, 1}));
  EXPECT_EQ(test_support::indexValues(result.tokens().tokens), (std::vector<std::uint32_t>{9}));
  // A batched prompt has per-sequence lengths: the caches are prepared and finalized.
  ASSERT_EQ(cache->prepared.size(), 1u);
  // The length given to the caches is that of the whole prompt, counting the token that is left
  // for the caller.
  EXPECT_EQ(cache->prepared[0], (std::vector<int>{10}));
  EXPECT_EQ(cache->finalized, 1);
}

// The step equals the length, the largest prompt that still counts as short. The prompt comes back
// with its batch axis, and the caches are not even prepared, whatever the mode.
TEST(ChunkedPrefillTest, AShortPromptIsReturnedUntouched) {
  for (auto chunking : {Chunking::balanced, Chunking::remainder, Chunking::unchunked}) {
    RecordingModel model;
    auto cache = std::make_shared<CountingCache>();
    auto tokens = mx::reshape(prompt(6), {1, 6});
    auto result = model.prepare(LMInput(tokens), {cache}, std::nullopt,
                                PrefillParameters{.stepSize = 6, .chunking = chunking});
    EXPECT_TRUE(model.shapes.empty());
    EXPECT_TRUE(cache->prepared.empty());
    EXPECT_EQ(cache->offset(), 0);
    EXPECT_TRUE(mx::array_equal(result.tokens().tokens, tokens).item<bool>());
  }
}

// Twenty tokens exceed the step of 4, so the early return for short prompts does not apply. That
// is why prepare and finalize run here although no chunk does.
TEST(ChunkedPrefillTest, UnchunkedRunsNothingButStillPreparesTheCaches) {
  RecordingModel model;
  auto cache = std::make_shared<CountingCache>();
  auto mask = mx::ones({1, 20}, mx::int32);
  auto result =
      model.prepare(LMInput(mx::reshape(prompt(20), {1, 20}), mask), {cache}, std::nullopt,
                    PrefillParameters{.stepSize = 4, .chunking = Chunking::unchunked});
  EXPECT_TRUE(model.shapes.empty());
  EXPECT_EQ(result.tokens().tokens.shape(), (mx::Shape{1, 20}));
  EXPECT_EQ(result.tokens().mask->shape(), (mx::Shape{1, 20}));
  EXPECT_EQ(cache->prepared.size(), 1u);
  EXPECT_EQ(cache->finalized, 1);
}

// The start value 100 cannot be mistaken for a call count, so it shows that the caller's state
// reaches the first chunk. The second chunk must then get the 1 that the first call returned.
TEST(ChunkedPrefillTest, StateTravelsFromChunkToChunkAndProgressIsReported) {
  RecordingModel model;
  LMOutput::State start;
  start.set(kCalls, std::int64_t{100});
  std::vector<std::pair<int, int>> progress;
  PrefillParameters prefill{.stepSize = 512};
  // Must be able to outlive nothing but this call: the callback captures the local list by
  // reference.
  prefill.progress = [&](int processed, int total) { progress.emplace_back(processed, total); };
  model.prepare(LMInput(prompt(1000)), {}, start, prefill);
  ASSERT_EQ(model.states.size(), 2u);
  EXPECT_EQ(model.states[0], 100);
  EXPECT_EQ(model.states[1], 1);
  // Without caches every chunk is called with none.
  EXPECT_EQ(model.hadCache, (std::vector<bool>{false, false}));
  // The first number is the running total after each chunk, the second the full prompt length. It
  // ends at 999 because the last token is left to the caller.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{500, 1000}, {999, 1000}}));
}

// Nine tokens with a step of 2 would take four chunks. The stop comes during the first, which
// still completes, so the cache ends at offset 2.
TEST(ChunkedPrefillTest, CancellationDuringAChunkEndsBeforeTheNextOneAndFinalizes) {
  RecordingModel model;
  auto cache = std::make_shared<CountingCache>();
  std::stop_source source;
  model.onCall = [&] { source.request_stop(); };
  PrefillParameters prefill{.stepSize = 2};
  prefill.cancellation = source.get_token();
  EXPECT_THROW(
      model.prepare(LMInput(mx::reshape(prompt(9), {1, 9})), {cache}, std::nullopt, prefill),
      runtime::CancellationError);
  EXPECT_EQ(model.shapes.size(), 1u);
  EXPECT_EQ(cache->offset(), 2);
  // Finalize must run on the way out of the exception too, so that prepared caches are not left
  // half set up.
  EXPECT_EQ(cache->finalized, 1);
}

// A stop that comes while the layers of a chunk run ends the prefill inside that chunk: of its
// six layers, none begins after the one scheduled behind the layer that saw the stop.
TEST(ChunkedPrefillTest, CancellationWhileAChunksLayersRunEndsInsideThatChunk) {
  RecordingModel model;
  model.layers = std::make_shared<test_support::LayerRecord>(1);
  KVCacheList cache;
  for (int i = 0; i < 6; ++i) cache.push_back(std::make_shared<KVCacheSimple>());
  // Nine tokens with a step of 4 make two chunks of 4, so a second chunk would follow if the stop
  // were missed.
  PrefillParameters prefill{.stepSize = 4};
  prefill.cancellation = model.layers->token();
  EXPECT_THROW(model.prepare(LMInput(prompt(9)), cache, std::nullopt, prefill),
               runtime::CancellationError);
  EXPECT_EQ(model.shapes.size(), 1u);
  // An upper bound, since how far the layers get may depend on timing. Three of six is still few
  // enough to prove that the chunk was left partway.
  EXPECT_LE(model.layers->ran().size(), 3u);
  EXPECT_LE(model.layers->begunAfterStop(), 1);
}

}  // namespace
