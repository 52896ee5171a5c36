// What the engine needs of MLX's core operations, checked on this build.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "support_naive.h"

namespace mx = mlx::core;
using smoke::maxAbsDiff;

TEST(MlxOps, MatmulMatchesHandComputation) {
  auto a = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
  auto b = mx::array({5.0f, 6.0f, 7.0f, 8.0f}, {2, 2});
  auto c = mx::matmul(a, b);
  // The first row is 1*5 + 2*7 = 19 and 1*6 + 2*8 = 22. Integers this small are exact in float32,
  // so no tolerance is needed.
  EXPECT_EQ(maxAbsDiff(c, mx::array({19.0f, 22.0f, 43.0f, 50.0f}, {2, 2})), 0.0f);
}

// One row of the parameter table below: a quantization mode with its group size, bit width and
// allowed error.
struct QuantCase {
  std::string mode;
  int groupSize;
  int bits;
  float tolerance;  // largest error of a dequantized weight drawn from [-1, 1)
};

// Affine quantization may miss a weight by up to one quantization step of its group.
constexpr float affineStep(int bits) {
  // The weights span at most 2, divided into 2^bits - 1 steps: 2 bits give 2/3, 8 bits give 2/255,
  // about 0.0078.
  return 2.0f / float((1 << bits) - 1);
}

class MlxQuantize : public ::testing::TestWithParam<QuantCase> {};

TEST_P(MlxQuantize, RoundTripAndQuantizedMatmul) {
  const auto& c = GetParam();
  mx::random::seed(7);
  // The range must stay within [-1, 1), since the tolerances are sized for it, and the row length
  // of 256 must remain a multiple of every group size in the table.
  auto w = mx::random::uniform(-1.0f, 1.0f, {64, 256});
  auto x = mx::random::normal({3, 256});
  auto parts = mx::quantize(w, c.groupSize, c.bits, c.mode);
  std::optional<mx::array> biases;
  // Affine mode returns codes, scales and biases; the float modes return no biases, and the
  // optional then stays empty for the calls below.
  if (parts.size() == 3) biases = parts[2];
  auto wq = mx::dequantize(parts[0], parts[1], biases, c.groupSize, c.bits, c.mode);
  EXPECT_LT(maxAbsDiff(wq, w), c.tolerance) << c.mode << " bits " << c.bits;

  auto y = mx::quantized_matmul(x, parts[0], parts[1], biases, true, c.groupSize, c.bits, c.mode);
  // The reference uses the dequantized weights, not the originals, so quantization loss cancels
  // out and the much tighter 1e-3 bound measures the multiplication alone.
  auto reference = mx::matmul(x, mx::transpose(wq));
  EXPECT_LT(maxAbsDiff(y, reference), 1e-3f) << c.mode << " bits " << c.bits;
}

INSTANTIATE_TEST_SUITE_P(AffineAndFloatModes, MlxQuantize,
                         ::testing::Values(QuantCase{"affine", 64, 2, affineStep(2)},
                                           QuantCase{"affine", 64, 3, affineStep(3)},
                                           QuantCase{"affine", 64, 4, affineStep(4)},
                                           QuantCase{"affine", 64, 5, affineStep(5)},
                                           QuantCase{"affine", 64, 6, affineStep(6)},
                                           QuantCase{"affine", 64, 8, affineStep(8)},
                                           QuantCase{"affine", 32, 4, affineStep(4)},
                                           QuantCase{"affine", 128, 4, affineStep(4)},
                                           QuantCase{"mxfp4", 32, 4, 0.35f},
                                           QuantCase{"mxfp8", 32, 8, 0.13f},
                                           QuantCase{"nvfp4", 16, 4, 0.3f}),
                         [](const auto& info) {
                           // Builds names such as affine_g64_b2. They must be unique and use only
                           // letters, digits and underscores, or GoogleTest rejects them.
                           return info.param.mode + "_g" + std::to_string(info.param.groupSize) +
                                  "_b" + std::to_string(info.param.bits);
                         });

namespace {

// softmax(q k^T * scale + mask) v, with keys and values repeated over the query heads.
mx::array naiveAttention(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                         bool causal, const std::optional<mx::array>& sinks = std::nullopt) {
  int heads = q.shape(1), kvHeads = k.shape(1);
  // Each key/value head is repeated next to itself to serve a group of query heads: with 8 query
  // and 2 key heads, heads 0 to 3 use the first and 4 to 7 the second. The query count must be a
  // multiple of the key count.
  auto kr = mx::repeat(k, heads / kvHeads, 1);
  auto vr = mx::repeat(v, heads / kvHeads, 1);
  auto scores = mx::multiply(mx::matmul(q, mx::swapaxes(kr, -1, -2)), mx::array(scale));
  int lq = q.shape(2), lk = k.shape(2);
  if (causal) {
    // The queries line up with the last keys, as when earlier keys come from a cache. With 5
    // queries and 9 keys, query 0 sits at position 4 and sees keys 0 to 4, while query 4 sees all
    // 9.
    auto qi = mx::reshape(mx::add(mx::arange(lq), mx::array(lk - lq)), {lq, 1});
    auto ki = mx::reshape(mx::arange(lk), {1, lk});
    scores = mx::where(mx::greater_equal(qi, ki), scores, mx::array(-INFINITY));
  }
  if (sinks) {
    // One extra logit per head that takes probability mass but contributes no value.
    auto s = mx::broadcast_to(mx::reshape(*sinks, {1, heads, 1, 1}), {q.shape(0), heads, lq, 1});
    auto all = mx::concatenate({s, scores}, -1);
    auto p = mx::softmax(all, -1);
    // The sink column is dropped after the softmax, so the remaining weights sum to less than 1.
    // Dropping it before would cancel its effect.
    return mx::matmul(mx::slice(p, {0, 0, 0, 1}, p.shape()), vr);
  }
  return mx::matmul(mx::softmax(scores, -1), vr);
}

}  // namespace

TEST(MlxOps, ScaledDotProductAttentionMatchesNaive) {
  mx::random::seed(3);
  auto q = mx::random::normal({1, 8, 5, 64});
  auto k = mx::random::normal({1, 2, 9, 64});
  auto v = mx::random::normal({1, 2, 9, 64});
  // This is 1 / sqrt(64), the usual scale for heads of width 64.
  float scale = 1.0f / 8.0f;
  for (bool causal : {false, true}) {
    auto fast = mx::fast::scaled_dot_product_attention(q, k, v, scale, causal ? "causal" : "");
    EXPECT_LT(maxAbsDiff(fast, naiveAttention(q, k, v, scale, causal)), 1e-4f) << causal;
  }
  auto mask = mx::random::bernoulli(0.8f, {1, 1, 5, 9});
  // Sets the diagonal at offset 4, so query i can always see key i + 4. A row with no visible key
  // would be all -infinity and its softmax NaN.
  mask = mx::logical_or(mask, mx::eye(5, 9, 4, mx::bool_));
  auto masked = mx::fast::scaled_dot_product_attention(q, k, v, scale, "array", mask);
  // The attention is written out again because naiveAttention knows only the causal mask; the
  // repeat of 4 is 8 query heads over 2 key heads.
  auto scores =
      mx::multiply(mx::matmul(q, mx::swapaxes(mx::repeat(k, 4, 1), -1, -2)), mx::array(scale));
  scores = mx::where(mask, scores, mx::array(-INFINITY));
  auto reference = mx::matmul(mx::softmax(scores, -1), mx::repeat(v, 4, 1));
  EXPECT_LT(maxAbsDiff(masked, reference), 1e-4f);
}

TEST(MlxOps, ScaledDotProductAttentionWithSinks) {
  mx::random::seed(4);
  auto q = mx::random::normal({1, 4, 3, 32});
  auto k = mx::random::normal({1, 4, 6, 32});
  auto v = mx::random::normal({1, 4, 6, 32});
  // One sink logit for each of the 4 query heads.
  auto sinks = mx::random::normal({4});
  auto fast = mx::fast::scaled_dot_product_attention(q, k, v, 0.2f, "causal", std::nullopt, sinks);
  EXPECT_LT(maxAbsDiff(fast, naiveAttention(q, k, v, 0.2f, true, sinks)), 1e-4f);
}

TEST(MlxOps, FusedNormsAndRopeMatchComposition) {
  mx::random::seed(5);
  auto x = mx::random::normal({2, 3, 16});
  auto w = mx::random::normal({16});
  auto rms = mx::fast::rms_norm(x, w, 1e-5f);
  // The epsilon is added to the mean square inside the root, before the weight is applied.
  auto reference = mx::multiply(
      mx::multiply(x, mx::rsqrt(mx::add(mx::mean(mx::square(x), -1, true), mx::array(1e-5f)))), w);
  EXPECT_LT(maxAbsDiff(rms, reference), 1e-5f);

  // Rope takes the sequence on the second-last axis, so a head axis of 1 is inserted. The final
  // argument is the position offset, which makes the three positions 2, 3 and 4.
  auto roped = mx::fast::rope(mx::reshape(x, {2, 1, 3, 16}), 16, false, 10000.0f, 1.0f, 2);
  // Non-traditional rope rotates the first half against the second half.
  auto pos = mx::reshape(mx::astype(mx::add(mx::arange(3), mx::array(2)), mx::float32), {3, 1});
  // The frequencies are 10000^(-i/16) for i = 0, 2, up to 14: the first is 1, the second about
  // 0.316.
  auto inv = mx::power(
      mx::array(10000.0f),
      mx::negative(mx::divide(mx::astype(mx::arange(0, 16, 2), mx::float32), mx::array(16.0f))));
  // Positions down, frequencies across: the 3x8 angles broadcast over the batch of 2.
  auto theta = mx::multiply(pos, mx::reshape(inv, {1, 8}));
  auto x1 = mx::slice(x, {0, 0, 0}, {2, 3, 8});
  auto x2 = mx::slice(x, {0, 0, 8}, {2, 3, 16});
  auto c = mx::cos(theta), s = mx::sin(theta);
  auto expected = mx::concatenate({mx::subtract(mx::multiply(x1, c), mx::multiply(x2, s)),
                                   mx::add(mx::multiply(x1, s), mx::multiply(x2, c))},
                                  -1);
  EXPECT_LT(maxAbsDiff(mx::reshape(roped, {2, 3, 16}), expected), 1e-4f);
}
