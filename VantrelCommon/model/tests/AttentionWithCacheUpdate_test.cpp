/*
 * Compares attentionWithCacheUpdate and the mask and quantization helpers with the same attention
 * computed another way: written out step by step, or done by MLX's fused kernel, over plain or
 * dequantized keys and values. Inputs are seeded random arrays laid out as batch, heads, positions
 * and width. Two fake caches count their calls to show which route was taken, without any real
 * compression. A call appends to the cache it is given, so masks and copies that depend on the
 * earlier state are made first and stored keys are read afterwards.
 */
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"

#include <gtest/gtest.h>

#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/tests/KVCacheTestSupport.h"
#include "VantrelCommon/model/GroupedQueryAttention.h"

using namespace VantrelCommon;
using namespace kvcachetest;

namespace {

// The explicit key makes the data depend on the seed alone, not on the order in which tests run;
// different seeds keep queries, keys and values unrelated.
mx::array rnd(mx::Shape shape, uint64_t seed) {
  return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
}

// Attention written out: repeat keys per query head, scores, mask, softmax, output.
mx::array referenceAttention(const mx::array& q, const mx::array& k, const mx::array& v,
                             float scale, const std::optional<mx::array>& mask, bool causal) {
  // Query heads must be a multiple of key heads: 32 over 8 gives 4, and each key head then serves
  // four neighbouring query heads.
  const int repeats = q.shape(1) / k.shape(1);
  mx::array kk = mx::repeat(k, repeats, 1);
  mx::array vv = mx::repeat(v, repeats, 1);
  mx::array scores = mx::matmul(mx::multiply(q, mx::array(scale)), mx::transpose(kk, {0, 1, 3, 2}));
  const int l = q.shape(2), s = k.shape(2);
  if (causal) {
    // The queries stand for the last l of s positions. With l = 3 and s = 5 the rows are 2, 3 and
    // 4, so the first query sees keys 0 to 2 and the last sees all five.
    mx::array rows = mx::expand_dims(mx::arange(s - l, s, mx::int32), 1);
    mx::array cols = mx::expand_dims(mx::arange(0, s, mx::int32), 0);
    scores = mx::where(mx::greater_equal(rows, cols), scores, mx::array(-1e30f));
  }
  // The mask is boolean, with true meaning visible. The fill is so low that softmax gives hidden
  // keys a weight of 0.
  if (mask) scores = mx::where(*mask, scores, mx::array(-1e30f));
  return mx::matmul(mx::softmax(scores, -1, true), vv);
}

void expectClose(const mx::array& actual, const mx::array& expected, float tolerance) {
  // The shapes must agree before the loop, which indexes both value lists by the length of the
  // first. A failed ASSERT leaves this helper, not the test that called it.
  ASSERT_EQ(actual.shape(), expected.shape());
  auto a = test_support::floatValues(actual);
  auto e = test_support::floatValues(expected);
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i], e[i], tolerance) << "index " << i;
  }
}

// Stand-ins for the compressed caches, recording which route was taken.
class FakeTurbo : public TurboQuantKVCacheInterface {
 public:
  bool compressed = false;
  int compressedCalls = 0;
  int updates = 0;
  bool isCompressed() const override { return compressed; }
  // Returning the queries unchanged is enough, since the routing tests look at the counters and
  // not at the result.
  mx::array compressedAttention(const mx::array& q, const mx::array&, const mx::array&, float,
                                const AttentionMaskMode&) override {
    ++compressedCalls;
    return q;
  }
  // Nothing is stored: the caller gets back just the keys and values of this call, so attention
  // after it covers the current chunk alone.
  std::pair<mx::array, mx::array> update(const mx::array& k, const mx::array& v) override {
    ++updates;
    return {k, v};
  }
  KVCachePtr copy() const override { return std::make_shared<FakeTurbo>(*this); }
};

class FakeVarianceNormalized : public VarianceNormalizedKVCacheInterface {
 public:
  int calls = 0;
  mx::array updateAndAttend(const mx::array& q, const mx::array&, const mx::array&, float,
                            const AttentionMaskMode&) override {
    ++calls;
    return q;
  }
  KVCachePtr copy() const override { return std::make_shared<FakeVarianceNormalized>(*this); }
};

}  // namespace

TEST(AttentionWithCacheUpdate, NoCacheIsTheFusedAttention) {
  // Four query heads over two key heads, so the grouped case is covered without a cache as well.
  auto q = rnd({1, 4, 3, 16}, 1), k = rnd({1, 2, 3, 16}, 2), v = rnd({1, 2, 3, 16}, 3);
  auto out = attentionWithCacheUpdate(q, k, v, nullptr, 0.25f, AttentionMaskMode::causal());
  expectClose(out, referenceAttention(q, k, v, 0.25f, std::nullopt, true), 1e-5f);
}

TEST(AttentionWithCacheUpdate, GrowingCacheAppendsOnceAndAttendsOverHistory) {
  KVCacheSimple cache;
  auto k0 = rnd({1, 2, 5, 16}, 4), v0 = rnd({1, 2, 5, 16}, 5);
  auto q0 = rnd({1, 8, 5, 16}, 6);
  attentionWithCacheUpdate(q0, k0, v0, &cache, 0.25f, cache.makeMask(5, std::nullopt, false));
  EXPECT_EQ(cache.offset(), 5);
  auto k1 = rnd({1, 2, 1, 16}, 7), v1 = rnd({1, 2, 1, 16}, 8), q1 = rnd({1, 8, 1, 16}, 9);
  // The mask has to be made before the call, while the cache still holds 5 positions; the call
  // itself appends the sixth.
  auto mask = cache.makeMask(1, std::nullopt, false);
  auto out = attentionWithCacheUpdate(q1, k1, v1, &cache, 0.25f, mask);
  EXPECT_EQ(cache.offset(), 6);
  auto allK = mx::concatenate({k0, k1}, 2), allV = mx::concatenate({v0, v1}, 2);
  // The reference needs no causal mask: the single query is the newest position and may see all
  // six keys. A second append of k1 would show in the offset above.
  expectClose(out, referenceAttention(q1, allK, allV, 0.25f, std::nullopt, false), 1e-5f);
}

TEST(AttentionWithCacheUpdate, RoutesByCacheKind) {
  auto q1 = rnd({1, 2, 1, 16}, 1), k1 = rnd({1, 2, 1, 16}, 2);
  auto q5 = rnd({1, 2, 5, 16}, 3), k5 = rnd({1, 2, 5, 16}, 4);
  FakeTurbo turbo;
  // A single query takes the compressed route although compressed is still false.
  attentionWithCacheUpdate(q1, k1, k1, &turbo, 1.0f, AttentionMaskMode::none());
  EXPECT_EQ(turbo.compressedCalls, 1);
  // Five positions on a cache that is not yet compressed go through update instead, so
  // compressedCalls stays at 1 until the flag is set below.
  attentionWithCacheUpdate(q5, k5, k5, &turbo, 1.0f, AttentionMaskMode::causal());
  EXPECT_EQ(turbo.updates, 1);
  turbo.compressed = true;
  attentionWithCacheUpdate(q5, k5, k5, &turbo, 1.0f, AttentionMaskMode::causal());
  EXPECT_EQ(turbo.compressedCalls, 2);
  EXPECT_FALSE(usesPlainAttentionCacheRoute(turbo));

  FakeVarianceNormalized varn;
  attentionWithCacheUpdate(q5, k5, k5, &varn, 1.0f, AttentionMaskMode::causal());
  EXPECT_EQ(varn.calls, 1);
  // It attends itself: a compiled trace of the ordinary route must not bypass that.
  EXPECT_FALSE(usesPlainAttentionCacheRoute(varn));

  // Group size 32 and 8 bits: the width of the keys, 64, has to be a multiple of the group size.
  QuantizedKVCache quantized(32, 8);
  EXPECT_FALSE(usesPlainAttentionCacheRoute(quantized));
  auto q64 = rnd({1, 4, 5, 64}, 5), k64 = rnd({1, 2, 5, 64}, 6);
  attentionWithCacheUpdate(q64, k64, k64, &quantized, 1.0f, AttentionMaskMode::causal());
  EXPECT_EQ(quantized.offset(), 5);
  EXPECT_TRUE(usesPlainAttentionCacheRoute(RotatingKVCache(8, 0, 256)));
}

// Quantized attention against dequantize-then-attend, over mask modes and head groupings.
TEST(AttentionWithCacheUpdate, QuantizedAttentionMatchesDequantizeThenAttend) {
  struct Case {
    int heads, kvHeads, queries, keys, bits;
    const char* mask;
  };
  // The cases cover 4, 1, 4 and 4 query heads per key head, both bit widths, and each kind of mask
  // mode.
  const std::vector<Case> cases = {{32, 8, 3, 10, 8, "causal"},
                                   {4, 4, 1, 7, 4, "none"},
                                   {8, 2, 2, 9, 4, "array"},
                                   {8, 2, 2, 9, 8, "arrays"}};
  uint64_t seed = 100;
  for (const auto& c : cases) {
    auto q = rnd({1, c.heads, c.queries, 64}, seed++);
    auto k = rnd({1, c.kvHeads, c.keys, 64}, seed++);
    auto v = rnd({1, c.kvHeads, c.keys, 64}, seed++);
    auto qk = mx::quantize(k, 64, c.bits, "affine");
    auto qv = mx::quantize(v, 64, c.bits, "affine");
    QuantizedTensor tk{qk[0], qk[1], qk[2]}, tv{qv[0], qv[1], qv[2]};
    auto dk = mx::dequantize(qk[0], qk[1], qk[2], 64, c.bits, "affine");
    auto dv = mx::dequantize(qv[0], qv[1], qv[2], 64, c.bits, "affine");
    std::string mode = c.mask;
    // The mask covers c.queries rows and c.keys columns; for 2 queries and 9 keys the offset is 7.
    // The last argument limits the window to 4 positions, so it differs from plain causal masking.
    auto boolMask = createCausalMask(c.queries, c.keys - c.queries, 4);
    AttentionMaskMode mask = mode == "causal" ? AttentionMaskMode::causal()
                             : mode == "none" ? AttentionMaskMode::none()
                             : mode == "array"
                                 ? AttentionMaskMode::array(boolMask)
                                 : AttentionMaskMode::arrays({boolMask, mx::zeros({1, 1})});
    auto out = quantizedScaledDotProductAttention(q, tk, tv, 0.125f, mask, 64, c.bits, "affine");
    EXPECT_EQ(out.shape(), (mx::Shape{1, c.heads, c.queries, 64}));
    std::optional<mx::array> refMask;
    if (mode == "array" || mode == "arrays") refMask = boolMask;
    expectClose(out, referenceAttention(q, dk, dv, 0.125f, refMask, mode == "causal"), 1e-4f);
  }
}

TEST(AttentionWithCacheUpdate, HalfPrecisionQuantizedAttentionKeepsFloat32Accuracy) {
  // Long histories make an accumulation in half precision visible in the scores.
  auto q = mx::astype(rnd({1, 8, 1, 128}, 300), mx::bfloat16);
  auto k = mx::astype(rnd({1, 2, 2048, 128}, 301), mx::bfloat16);
  auto v = mx::astype(rnd({1, 2, 2048, 128}, 302), mx::bfloat16);
  auto qk = mx::quantize(k, 64, 8, "affine");
  auto qv = mx::quantize(v, 64, 8, "affine");
  QuantizedTensor tk{qk[0], qk[1], qk[2]}, tv{qv[0], qv[1], qv[2]};
  // Scales and biases are widened before dequantizing, so the reference starts from the same
  // quantized data but is computed in float32 throughout.
  auto wide = [](const std::vector<mx::array>& p) {
    return mx::dequantize(p[0], mx::astype(p[1], mx::float32), mx::astype(p[2], mx::float32), 64, 8,
                          "affine");
  };
  auto out = quantizedScaledDotProductAttention(q, tk, tv, 0.088f, AttentionMaskMode::none(), 64, 8,
                                                "affine");
  // The result must come back in the type of the queries, even though its accuracy is held against
  // a float32 reference.
  EXPECT_EQ(out.dtype(), mx::bfloat16);
  expectClose(out,
              referenceAttention(mx::astype(q, mx::float32), wide(qk), wide(qv), 0.088f,
                                 std::nullopt, false),
              2e-2f);
}

TEST(AttentionWithCacheUpdate, GroupedQueryHelpers) {
  auto q = rnd({1, 32, 2, 16}, 1), k = rnd({1, 8, 5, 16}, 2), v = rnd({1, 8, 5, 12}, 3);
  // With 32 query heads and 8 key heads each key head is repeated 4 times in the reference; the
  // helper has to give the same scores in the same head order.
  auto scores = groupedQueryAttentionScores(q, k, 0.5f);
  EXPECT_EQ(scores.shape(), (mx::Shape{1, 32, 2, 5}));
  auto reference = mx::matmul(mx::multiply(q, mx::array(0.5f)),
                              mx::transpose(mx::repeat(k, 4, 1), {0, 1, 3, 2}));
  expectClose(scores, reference, 1e-5f);
  auto out = groupedQueryAttentionOutput(mx::softmax(scores, -1), v, 32);
  EXPECT_EQ(out.shape(), (mx::Shape{1, 32, 2, 12}));
  expectClose(out, mx::matmul(mx::softmax(scores, -1), mx::repeat(v, 4, 1)), 1e-5f);

  // The scores are 3 queries by 5 keys, flattened by rows. Row 0 sees keys 0 to 2, so value 2
  // stays and value 3 is masked; row 1 ends at value 9, masked; row 2 sees everything, so value 14
  // stays.
  auto causal = applyAttentionMaskMode(AttentionMaskMode::causal(), mx::zeros({3, 5}));
  auto values = test_support::floatValues(causal);
  const float lowest = -std::numeric_limits<float>::max();
  EXPECT_EQ(values[3], lowest);
  EXPECT_EQ(values[2], 0.0f);
  EXPECT_EQ(values[9], lowest);
  EXPECT_EQ(values[14], 0.0f);
  // Scores with a separate axis for the 4 repeats: a four-dimensional mask must broadcast over
  // them without changing their shape.
  auto additive = applyAttentionMask(mx::ones({1, 1, 3, 5}), mx::zeros({1, 2, 4, 3, 5}), 4);
  EXPECT_EQ(additive.shape(), (mx::Shape{1, 2, 4, 3, 5}));
  EXPECT_EQ(
      test_support::floatValues(applyAttentionMask(mx::array({false, true}), mx::zeros({2}), 1))[0],
      lowest);
  // An empty list of masks leaves the scores as they are.
  EXPECT_EQ(test_support::floatValues(
                applyAttentionMaskMode(AttentionMaskMode::arrays({}), mx::ones({2})))[0],
            1.0f);
}

TEST(AttentionWithCacheUpdate, BidirectionalMasks) {
  EXPECT_EQ(test_support::floatValues(createBidirectionalMask(2, 3, mx::float32)),
            std::vector<float>(6, 0.0f));
  // With 4 keys and a window of 4 no key is far enough from either query to be hidden.
  EXPECT_EQ(test_support::floatValues(createBidirectionalSlidingWindowMask(2, 4, 4, mx::float32)),
            std::vector<float>(8, 0.0f));
  // The window moves with the query: row i stands for key position i + 2.
  const float inf = std::numeric_limits<float>::infinity();
  auto mask = test_support::floatValues(createBidirectionalSlidingWindowMask(2, 4, 2, mx::float32));
  // Keys at a distance below 2 are visible. Row 0 is position 2 and sees keys 1 to 3; row 1 is
  // position 3 and sees keys 2 and 3.
  EXPECT_EQ(mask, (std::vector<float>{-inf, 0, 0, 0, -inf, -inf, 0, 0}));
  auto square =
      test_support::floatValues(createBidirectionalSlidingWindowMask(3, 3, 2, mx::float16));
  EXPECT_EQ(square, (std::vector<float>{0, 0, -inf, 0, 0, 0, -inf, 0, 0}));
}

// The cache route attends over the whole storage with the spare positions masked; it must give
// the attention over the valid positions for every mask mode.
TEST(AttentionWithCacheUpdate, QuantizedCacheRouteEqualsAttentionOverValidPositions) {
  uint64_t seed = 500;
  for (const char* mode : {"none", "causal", "bool", "additive"}) {
    QuantizedKVCache cache(64, 4);
    auto history = rnd({1, 2, 40, 64}, seed++);
    // The values are the keys times -0.5, so mixing up keys and values would change the result.
    cache.updateQuantized(history, mx::multiply(history, mx::array(-0.5f)));
    cache.trim(3);
    const int l = std::string(mode) == "none" ? 1 : 3;
    auto q = rnd({1, 8, l, 64}, seed++);
    auto k = rnd({1, 2, l, 64}, seed++), v = rnd({1, 2, l, 64}, seed++);
    // 40 positions less the 3 trimmed leave 37, so the call ends at 38 with one query and at 40
    // with three.
    const int total = 37 + l;
    AttentionMaskMode mask = AttentionMaskMode::none();
    if (std::string(mode) == "causal") mask = AttentionMaskMode::causal();
    if (std::string(mode) == "bool") mask = AttentionMaskMode::array(createCausalMask(l, 37, 8));
    if (std::string(mode) == "additive") {
      mask = AttentionMaskMode::array(
          mx::where(createCausalMask(l, 37, 16), mx::array(0.0f), mx::array(-1e9f)));
    }
    // The copy is taken before the attention call, which appends to cache; the copy then receives
    // the same keys and values once, through updateQuantized.
    auto copy = std::dynamic_pointer_cast<QuantizedKVCache>(cache.copy());
    auto out = attentionWithCacheUpdate(q, k, v, &cache, 0.125f, mask);
    ASSERT_EQ(cache.offset(), total);
    auto [qk, qv] = copy->updateQuantized(k, v);
    auto expected = quantizedScaledDotProductAttention(q, qk, qv, 0.125f, mask, 64, 4, "affine");
    SCOPED_TRACE(mode);
    expectClose(out, expected, 1e-5f);
  }
}

// Sinks reach every route: the kernels' fused attention (no cache, the growing cache) and the
// quantized cache (exactly sized and over its larger storage), each against the framework's
// composed attention with sinks over the same (dequantized) keys and values.
TEST(AttentionWithCacheUpdate, SinksApplyOnEveryRouteIncludingQuantizedCaches) {
  uint64_t seed = 700;
  // One sink for each of the 8 query heads, with differing values so that a mix-up between heads
  // is visible.
  auto sinks = mx::array({2.0f, -1.0f, 0.0f, 4.0f, 0.5f, -3.0f, 1.0f, 6.0f});
  auto dequantized = [](const QuantizedTensor& t) {
    return mx::dequantize(t.packed, t.scales, t.biases, 64, 8, "affine");
  };
  for (const char* mode : {"none", "causal"}) {
    const bool causal = std::string(mode) == "causal";
    const int l = causal ? 4 : 1;
    AttentionMaskMode mask = causal ? AttentionMaskMode::causal() : AttentionMaskMode::none();
    // The fused kernel takes its mask mode as text, and an empty text means no mask. The empty
    // braces in the calls below leave out the mask array so that sinks land in their own argument.
    const std::string fusedMode = causal ? "causal" : "";
    auto history = rnd({1, 2, 20, 64}, seed++);
    auto q = rnd({1, 8, l, 64}, seed++);
    auto k = rnd({1, 2, l, 64}, seed++), v = rnd({1, 2, l, 64}, seed++);
    SCOPED_TRACE(mode);

    auto none = attentionWithCacheUpdate(q, k, v, nullptr, 0.125f, mask, sinks);
    expectClose(none, mx::fast::scaled_dot_product_attention(q, k, v, 0.125f, fusedMode, {}, sinks),
                1e-5f);

    KVCacheSimple simple;
    simple.update(history, history);
    auto grown = attentionWithCacheUpdate(q, k, v, &simple, 0.125f, mask, sinks);
    auto allKeys = mx::concatenate({history, k}, 2), allValues = mx::concatenate({history, v}, 2);
    expectClose(
        grown,
        mx::fast::scaled_dot_product_attention(q, allKeys, allValues, 0.125f, fusedMode, {}, sinks),
        1e-5f);

    // Trimmed: the storage is longer than the valid positions (the whole-storage route); fresh:
    // exactly as long.
    for (bool trimmed : {true, false}) {
      SCOPED_TRACE(trimmed ? "larger storage" : "exact storage");
      QuantizedKVCache cache(64, 8);
      if (trimmed) {
        cache.updateQuantized(history, history);
        cache.trim(3);
      }
      auto out = attentionWithCacheUpdate(q, k, v, &cache, 0.125f, mask, sinks);
      // Read after the call, so the stored keys include the ones just appended.
      auto keys = dequantized(*cache.keys()), values = dequantized(*cache.values());
      // Cutting at the offset drops the spare storage. The trimmed cache ends at 18 or 21 valid
      // positions, the fresh one at 1 or 4.
      keys = mx::slice(keys, {0, 0, 0, 0}, {1, 2, cache.offset(), 64});
      values = mx::slice(values, {0, 0, 0, 0}, {1, 2, cache.offset(), 64});
      auto expected =
          mx::fast::scaled_dot_product_attention(q, keys, values, 0.125f, fusedMode, {}, sinks);
      expectClose(out, expected, 1e-4f);
      // Without the sinks the result is another one: they are not dropped.
      auto without = mx::fast::scaled_dot_product_attention(q, keys, values, 0.125f, fusedMode);
      // The gap has to exceed 1e-2, a hundred times the tolerance of the comparison above, so the
      // two results cannot both match by rounding.
      EXPECT_GT(mx::max(mx::abs(mx::subtract(out, without))).item<float>(), 1e-2f);
    }
  }
}

TEST(AttentionWithCacheUpdate, SinksWithACompressedTurboQuantCacheAreATypedError) {
  auto q = rnd({1, 2, 1, 16}, 1), k = rnd({1, 2, 1, 16}, 2);
  FakeTurbo turbo;
  // A single query would take the compressed route, which has no argument for sinks. The counter
  // below shows that the error comes before the cache is asked to attend.
  EXPECT_THROW(
      attentionWithCacheUpdate(q, k, k, &turbo, 1.0f, AttentionMaskMode::none(), mx::zeros({2})),
      KVCacheError);
  EXPECT_EQ(turbo.compressedCalls, 0);
  // A prompt chunk before compression stores the full keys and attends with the sinks.
  auto q5 = rnd({1, 2, 5, 16}, 3), k5 = rnd({1, 2, 5, 16}, 4);
  auto out = attentionWithCacheUpdate(q5, k5, k5, &turbo, 1.0f, AttentionMaskMode::causal(),
                                      mx::zeros({2}));
  // A count of 1 also shows that the rejected call did not update the cache.
  EXPECT_EQ(turbo.updates, 1);
  expectClose(
      out, mx::fast::scaled_dot_product_attention(q5, k5, k5, 1.0f, "causal", {}, mx::zeros({2})),
      1e-5f);
}
