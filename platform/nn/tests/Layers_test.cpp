/*
 * Checks the layers against results worked out a second way: plain matrix products, the
 * framework's own dequantization, or loops over float values. Random inputs come from a seed that
 * the fixture sets before each test. Most array comparisons go through expectClose, while dtypes,
 * shapes and stored biases are checked directly.
 */
#include "nn/Layers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "nn/KernelQuantization.h"
#include "test-support/ArrayValues.h"

namespace {

namespace mx = mlx::core;

// The margin is tol·(1 + |expected|): close to absolute near zero and relative for large values,
// so tol 1e-4 allows 1e-3 at an expected 9. A tol of 0 asks for equal values. A failed assertion
// leaves only this helper, and the calling test goes on.
void expectClose(const mx::array& actual, const mx::array& expected, float tol) {
  ASSERT_EQ(actual.shape(), expected.shape());
  auto a = test_support::floatValues(actual);
  auto e = test_support::floatValues(expected);
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i], e[i], tol * (1.0f + std::fabs(e[i]))) << "at index " << i;
  }
}

class LayersTest : public ::testing::Test {
 protected:
  // Reseeding makes the random values independent of which tests ran before.
  void SetUp() override { mx::random::seed(7); }
};

TEST_F(LayersTest, LinearAndQuantizedLinear) {
  auto linear = std::make_shared<nn::Linear>(64, 16);
  auto x = mx::random::normal({3, 64});
  expectClose((*linear)(x), mx::add(mx::matmul(x, mx::transpose(linear->weight)), *linear->bias),
              1e-5f);
  EXPECT_EQ(linear->shape(), (std::pair<int, int>{16, 64}));

  for (auto mode : {nn::QuantizationMode::Affine, nn::QuantizationMode::Mxfp4}) {
    // Group size and bit width depend on the mode, so they come from its default spec.
    auto spec = nn::defaultQuantizationSpec(mode);
    auto q = nn::QuantizedLinear::from(*linear, spec.groupSize, spec.bits, mode);
    EXPECT_EQ(q->shape(), linear->shape());
    // Multiplying by the dequantized weight takes the quantization error out of the comparison,
    // which allows a tight tolerance. The distance to the float layer is bounded separately below.
    auto reference = mx::add(mx::matmul(x, mx::transpose(q->dequantizedWeight())), *linear->bias);
    expectClose((*q)(x), reference, 1e-4f);
    // The quantization error itself stays small against the float layer.
    auto err = mx::max(mx::abs(mx::subtract((*q)(x), (*linear)(x)))).item<float>();
    EXPECT_LT(err, 0.5f) << nn::quantizationModeName(mode);
    EXPECT_EQ(q->biases.has_value(), mode == nn::QuantizationMode::Affine);
  }
}

// Groups of 16, which only the kernels multiply: the unpacking agrees with the framework's
// packing (a group-16 matrix whose neighbouring groups share their scale and bias is the group-32
// one; signed codes are those with bias −2^(bits − 1)·scale), the layer's signed quantization
// stays within half a step and stores no biases, and its product is x·Wᵀ (+ bias, + residual)
// with its dequantized weight W for the vector rows (1 to 16), the blocked rows beyond,
// half-precision inputs, and the gradient through the composition.
TEST_F(LayersTest, QuantizedLinearInGroupsOf16) {
  for (int bits : {6, 8}) {
    SCOPED_TRACE(bits);
    // A row of 288 makes 9 groups of 32 or 18 groups of 16, and fills whole words at both widths:
    // 54 at 6 bits, 72 at 8.
    auto framework = mx::quantize(mx::random::normal({24, 288}), 32, bits, "affine");
    // Repeating along axis 1 turns the 9 values of a row into 18, one for each group of 16.
    auto shared = [](const mx::array& a) { return mx::repeat(a, 2, 1); };
    expectClose(
        nn::affineDequantize(framework[0], shared(framework[1]), shared(framework[2]), 16, bits),
        mx::dequantize(framework[0], framework[1], framework[2], 32, bits), 1e-6f);
    // At 8 bits the bias is −128·scale, so a code c stands for (c − 128)·scale. At 6 bits it is
    // −32·scale.
    const mx::array offsets =
        mx::multiply(framework[1], mx::array(-static_cast<float>(1 << (bits - 1))));
    expectClose(nn::affineDequantize(framework[0], shared(framework[1]), std::nullopt, 16, bits),
                mx::dequantize(framework[0], framework[1], offsets, 32, bits), 1e-6f);

    auto linear = std::make_shared<nn::Linear>(288, 24);
    auto q = nn::QuantizedLinear::from(*linear, 16, bits);
    ASSERT_EQ(q->scales.shape(), (mx::Shape{24, 18}));
    EXPECT_FALSE(q->biases);
    const mx::array w = q->dequantizedWeight();
    // Spreads each scale over its 16 columns, giving every weight its own step. The extra 1e-3 of
    // a step leaves room for float rounding.
    const mx::array step = mx::repeat(q->scales, 16, 1);
    EXPECT_TRUE(mx::all(mx::less_equal(mx::abs(mx::subtract(w, linear->weight)),
                                       mx::multiply(step, mx::array(0.5f + 1e-3f))))
                    .item<bool>());
    for (int rows : {1, 3, 7, 16, 40}) {
      auto x = mx::random::normal({rows, 288});
      auto reference = mx::add(mx::matmul(x, mx::transpose(w)), *linear->bias);
      expectClose((*q)(x), reference, 1e-4f);
      auto residual = mx::random::normal({rows, 24});
      expectClose(q->withResidual(x, residual), mx::add(residual, reference), 1e-4f);
      auto half = (*q)(mx::astype(x, mx::bfloat16));
      // The input is bfloat16 but the scales are float32, and the result takes the wider type.
      EXPECT_EQ(half.dtype(), mx::float32);
      // The reference rounds x to bfloat16 and back, so both sides multiply the same rounded
      // input.
      expectClose(half,
                  mx::add(mx::matmul(mx::astype(mx::astype(x, mx::bfloat16), mx::float32),
                                     mx::transpose(w)),
                          *linear->bias),
                  1e-4f);
      auto cotangent = mx::random::normal({rows, 24});
      auto [outputs, gradients] = mx::vjp(
          [&](const std::vector<mx::array>& in) { return std::vector<mx::array>{(*q)(in[0])}; },
          {x}, {cotangent});
      // For y = x·Wᵀ + bias the gradient over x is cotangent·W, and the bias drops out.
      expectClose(gradients[0], mx::matmul(cotangent, w), 1e-4f);
    }
  }
}

// The combined call must equal the plain call followed by an addition, for a single row and for
// several, in the float and the quantized layer.
TEST_F(LayersTest, ProjectionWithResidualIsTheSum) {
  auto linear = std::make_shared<nn::Linear>(64, 16);
  auto quantized = nn::QuantizedLinear::from(*linear, 32, 4);
  for (int rows : {1, 7}) {
    auto x = mx::random::normal({rows, 64});
    auto residual = mx::random::normal({rows, 16});
    expectClose(linear->withResidual(x, residual), mx::add(residual, (*linear)(x)), 1e-5f);
    expectClose(quantized->withResidual(x, residual), mx::add(residual, (*quantized)(x)), 1e-5f);
  }
}

TEST_F(LayersTest, HalfPrecisionQuantizedLinearAccumulatesInFloat32) {
  // Wide rows show an accumulation in half precision at once: its error grows with the row.
  auto x = mx::random::normal({4, 2048});
  // The factor 0.05 keeps the outputs moderate: a sum of 2048 such products has a spread of about
  // 0.05·√2048 ≈ 2.3.
  auto weight = mx::multiply(mx::random::normal({64, 2048}), mx::array(0.05f));
  for (auto dtype : {mx::bfloat16, mx::float16}) {
    auto linear = std::make_shared<nn::Linear>(2048, 64, false);
    // Replaced before the conversion below, which quantizes whatever weight the layer holds then.
    linear->weight = mx::astype(weight, dtype);
    auto q = nn::QuantizedLinear::from(*linear, 64, 4);
    auto xh = mx::astype(x, dtype);
    // Scales and biases are widened first, so the reference weight is not itself rounded to the
    // half type.
    auto wide = mx::dequantize(q->weight, mx::astype(q->scales, mx::float32),
                               mx::astype(*q->biases, mx::float32), 64, 4);
    auto reference = mx::matmul(mx::astype(xh, mx::float32), mx::transpose(wide));
    auto y = (*q)(xh);
    EXPECT_EQ(y.dtype(), dtype);
    // One rounding of the result to the half type, nothing more.
    expectClose(y, reference, 1e-2f);
  }
}

TEST_F(LayersTest, EmbeddingAndQuantizedEmbeddingAsOutputHead) {
  auto e = std::make_shared<nn::Embedding>(32, 64);
  // Covers the first and last rows of the table, and one id twice.
  auto ids = mx::array({3, 0, 31, 3}, {2, 2}, mx::int32);
  auto rows = (*e)(ids);
  EXPECT_EQ(rows.shape(), (mx::Shape{2, 2, 64}));
  // The first row of ids is {3, 0}. A lookup only copies, so the values must match exactly.
  expectClose(mx::take(rows, mx::array(0), 0), mx::take(e->weight, mx::array({3, 0}), 0), 0);
  auto h = mx::random::normal({1, 5, 64});
  expectClose(e->asLinear(h), mx::matmul(h, mx::transpose(e->weight)), 1e-5f);

  auto q = nn::QuantizedEmbedding::from(*e, 32, 8);
  auto dequantized = mx::dequantize(q->weight, q->scales, q->biases, 32, 8);
  // The reference dequantizes the whole table and then gathers, while the layer may do so in
  // another order. The flattened ids are shaped back to [2, 2] afterwards.
  expectClose((*q)(ids), mx::reshape(mx::take(dequantized, mx::flatten(ids), 0), {2, 2, 64}),
              1e-6f);
  // As an output head the same table multiplies from the other side, h·Wᵀ.
  expectClose(q->asLinear(h), mx::matmul(h, mx::transpose(dequantized)), 1e-4f);
}

// An id outside the table (as a tokenizer with more ids than the model has rows hands in)
// gives a row of zeros, in every id type and through every gather of the layers.
TEST_F(LayersTest, IdsOutsideTheTableGiveRowsOfZeros) {
  auto e = std::make_shared<nn::Embedding>(8, 64);
  // The float layer comes first and a quantized one for each mode follows, so a failure message's
  // layer number tells which it was.
  std::vector<std::shared_ptr<nn::Embedding>> layers{e};
  for (auto mode : {nn::QuantizationMode::Affine, nn::QuantizationMode::Mxfp4}) {
    auto spec = nn::defaultQuantizationSpec(mode);
    layers.push_back(nn::QuantizedEmbedding::from(*e, spec.groupSize, spec.bits, mode));
  }
  // 8 is the first id past the table. The value −1 stays negative in the signed types and wraps in
  // the unsigned ones, to 65535 in uint16 for example, which is outside as well. All the values
  // fit in int8.
  const std::vector<int> values{5, 8, -1, 100, 0, 7};
  const std::vector<bool> inside{true, false, false, false, true, true};
  for (auto dtype : {mx::int32, mx::int64, mx::uint32, mx::int8, mx::uint16}) {
    auto ids = mx::astype(mx::array(values.data(), {2, 3}, mx::int32), dtype);
    for (std::size_t l = 0; l < layers.size(); ++l) {
      auto rows = (*layers[l])(ids);
      ASSERT_EQ(rows.shape(), (mx::Shape{2, 3, 64})) << l;
      auto flat = mx::reshape(rows, {6, 64});
      for (int i = 0; i < 6; ++i) {
        auto row = mx::take(flat, mx::array(i), 0);
        if (inside[i]) {
          // The expected row comes from the same layer asked for a single int32 id, so this checks
          // the id types and the batching, not the table's contents.
          expectClose(row, (*layers[l])(mx::array(values[i])), 1e-6f);
        } else {
          // Exactly zero is required, since a row blanked after dequantization has no rounding
          // left.
          EXPECT_EQ(mx::max(mx::abs(mx::astype(row, mx::float32))).item<float>(), 0.0f)
              << "layer " << l << ", id " << values[i];
        }
      }
    }
  }
}

TEST_F(LayersTest, Norms) {
  auto x = mx::random::normal({2, 3, 8});
  nn::RMSNorm rms(8, 1e-5f);
  rms.weight = mx::random::normal({8});
  // Root mean square normalization divides by √(mean(x²) + eps) without subtracting the mean.
  auto ms = mx::mean(mx::square(x), -1, true);
  expectClose(rms(x),
              mx::multiply(mx::multiply(x, mx::rsqrt(mx::add(ms, mx::array(1e-5f)))), rms.weight),
              1e-5f);

  auto mean = mx::mean(x, -1, true);
  // The variance divides by the count, 8 here, not by one less.
  auto var = mx::var(x, -1, true);
  auto normalized = mx::divide(mx::subtract(x, mean), mx::sqrt(mx::add(var, mx::array(1e-5f))));
  nn::LayerNorm plain(8, 1e-5f, false);
  // Without the affine part the layer has nothing to train or load.
  EXPECT_TRUE(plain.parameters().empty());
  expectClose(plain(x), normalized, 1e-5f);
  nn::LayerNorm affine(8, 1e-5f, true, true);
  affine.weight = mx::random::normal({8});
  affine.bias = mx::random::normal({8});
  expectClose(affine(x), mx::add(mx::multiply(normalized, *affine.weight), *affine.bias), 1e-5f);
  nn::LayerNorm noBias(8, 1e-5f, true, false);
  EXPECT_FALSE(noBias.bias.has_value());
}

TEST_F(LayersTest, Conv1dGroupsAndDepthwise) {
  struct Case {
    int in, out, kernel, groups, padding;
  };
  // The cases are an ordinary convolution, a depthwise one with one channel per group, and one
  // with two groups and more outputs than inputs.
  for (auto c : {Case{4, 6, 3, 1, 0}, Case{4, 4, 3, 4, 2}, Case{4, 6, 2, 2, 1}}) {
    nn::Conv1d conv(c.in, c.out, c.kernel, 1, c.padding, 1, c.groups, true);
    conv.bias = mx::random::normal({c.out});
    auto x = mx::random::normal({1, 7, c.in});
    auto y = conv(x);
    // Plain reference: out[t, o] = b[o] + Σ_k Σ_j w[o, k, j] · xpad[t + k, g(o)·(in/g) + j].
    auto xp = test_support::floatValues(mx::pad(x, {{0, 0}, {c.padding, c.padding}, {0, 0}}));
    auto w = test_support::floatValues(conv.weight);
    auto b = test_support::floatValues(*conv.bias);
    // This length holds for stride and dilation 1. The second case gives 7 + 2·2 − 3 + 1 = 9.
    const int length = 7 + 2 * c.padding - c.kernel + 1;
    const int inPerGroup = c.in / c.groups, outPerGroup = c.out / c.groups;
    ASSERT_EQ(y.shape(), (mx::Shape{1, length, c.out}));
    auto got = test_support::floatValues(y);
    for (int t = 0; t < length; ++t) {
      for (int o = 0; o < c.out; ++o) {
        float s = b[o];
        // With 6 outputs in 2 groups, output 4 falls in group 4 / 3 = 1 and reads input channels 2
        // and 3.
        const int g = o / outPerGroup;
        for (int k = 0; k < c.kernel; ++k) {
          for (int j = 0; j < inPerGroup; ++j) {
            // The weight is laid out [out, kernel, in/groups] and the input [length, in]. The
            // batch holds one sequence, so it needs no index.
            s += w[(o * c.kernel + k) * inPerGroup + j] * xp[(t + k) * c.in + g * inPerGroup + j];
          }
        }
        ASSERT_NEAR(got[t * c.out + o], s, 1e-4f) << "t " << t << " o " << o;
      }
    }
  }
}

// Rotation written from the formula: pairs (i, i + d/2), or (2i, 2i + 1) when traditional,
// rotated by (offset + position) · scale · base^(-2i/d).
mx::array referenceRope(const mx::array& x, int dims, bool traditional, float base, float scale,
                        const std::vector<int>& offsets) {
  auto v = test_support::floatValues(x);
  const auto& s = x.shape();
  const int B = s[0], L = s[s.size() - 2], D = s.back();
  // Counts the axes between batch and length as one: a shape [2, 3, 5, 16] gives 480 / (2·5·16) =
  // 3.
  const int rows = static_cast<int>(x.size()) / (B * L * D);
  // Starting from a copy leaves the features beyond dims unrotated.
  std::vector<float> out = v;
  for (int b = 0; b < B; ++b) {
    for (int r = 0; r < rows; ++r) {
      for (int l = 0; l < L; ++l) {
        float* row = out.data() + ((b * rows + r) * L + l) * D;
        // Reads from the untouched values, because row[a] is overwritten before row[c] is computed
        // from the same pair.
        const float* in = v.data() + ((b * rows + r) * L + l) * D;
        const float pos = static_cast<float>(offsets[b] + l) * scale;
        for (int i = 0; i < dims / 2; ++i) {
          const double theta = pos * std::pow(static_cast<double>(base), -2.0 * i / dims);
          const int a = traditional ? 2 * i : i;
          // For dims 12 and i = 1 the pair is (2, 3) when traditional, else (1, 7).
          const int c = traditional ? 2 * i + 1 : i + dims / 2;
          row[a] = static_cast<float>(in[a] * std::cos(theta) - in[c] * std::sin(theta));
          row[c] = static_cast<float>(in[a] * std::sin(theta) + in[c] * std::cos(theta));
        }
      }
    }
  }
  return mx::array(out.data(), s, mx::float32);
}

TEST_F(LayersTest, RoPEMatchesTheFormula) {
  auto x = mx::random::normal({2, 3, 5, 16});
  for (bool traditional : {false, true}) {
    // Rotates 12 of the 16 features, so the ones passed through are compared too.
    nn::RoPE rope(12, traditional, 500.0f, 0.5f);
    // A single offset must act like the same offset given for both sequences.
    expectClose(rope(x, 4), referenceRope(x, 12, traditional, 500.0f, 0.5f, {4, 4}), 1e-4f);
    auto perSequence = rope(x, mx::array({2, 9}, mx::int32));
    expectClose(perSequence, referenceRope(x, 12, traditional, 500.0f, 0.5f, {2, 9}), 1e-4f);
  }
}

TEST_F(LayersTest, DropoutOnlyWhileTraining) {
  nn::Dropout dropout(0.25f);
  auto x = mx::ones({200, 100});
  // No call to train comes first, so this relies on a new layer being in training mode.
  auto y = test_support::floatValues(dropout(x));
  int zeros = 0;
  for (float v : y) {
    if (v == 0.0f) {
      ++zeros;
    } else {
      // Survivors are scaled by 1 / (1 − 0.25), which keeps the expected value at 1.
      ASSERT_NEAR(v, 1.0f / 0.75f, 1e-6f);
    }
  }
  // Over 20000 draws the fraction of zeros has a deviation of about 0.003, so 0.02 leaves a wide
  // margin.
  EXPECT_NEAR(zeros / 20000.0, 0.25, 0.02);
  dropout.train(false);
  expectClose(dropout(x), x, 0);
}

TEST_F(LayersTest, ActivationsMatchTheirFormulas) {
  // Takes points on both sides of zero and zero itself, where relu and its square change form.
  const std::vector<float> xs = {-3.0f, -1.0f, -0.25f, 0.0f, 0.5f, 2.0f, 6.0f};
  auto x = mx::array(xs.data(), {7}, mx::float32);
  struct Case {
    const char* name;
    std::function<mx::array(const mx::array&)> f;
    std::function<double(double)> ref;
  };
  // √(2/π) ≈ 0.798 is the factor inside the tanh form of gelu.
  const double k = std::sqrt(2.0 / std::numbers::pi);
  std::vector<Case> cases = {
      {"sigmoid", nn::sigmoid, [](double v) { return 1 / (1 + std::exp(-v)); }},
      {"silu", nn::silu, [](double v) { return v / (1 + std::exp(-v)); }},
      {"relu", nn::relu, [](double v) { return std::max(v, 0.0); }},
      {"reluSquared", nn::reluSquared, [](double v) { return v > 0 ? v * v : 0.0; }},
      {"gelu", nn::gelu, [](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }},
      {"geluApproximate", nn::geluApproximate,
       [&](double v) { return 0.5 * v * (1 + std::tanh(k * (v + 0.044715 * v * v * v))); }},
      {"geluFastApproximate", nn::geluFastApproximate,
       [](double v) { return v / (1 + std::exp(-1.702 * v)); }},
      {"softplus", nn::softplus, [](double v) { return std::log1p(std::exp(v)); }},
      {"tanh", nn::tanh, [](double v) { return std::tanh(v); }},
  };
  for (const auto& c : cases) {
    auto got = test_support::floatValues(c.f(x));
    for (std::size_t i = 0; i < xs.size(); ++i) {
      EXPECT_NEAR(got[i], c.ref(xs[i]), 1e-5) << c.name << " at " << xs[i];
    }
  }
  // Scalars keep the input's dtype.
  auto half = mx::astype(x, mx::bfloat16);
  for (const auto& c : cases) EXPECT_EQ(c.f(half).dtype(), mx::bfloat16) << c.name;
  nn::GELU tanhGelu(nn::GELU::Approximation::tanh);
  // Both paths must give equal values, not merely close ones.
  expectClose(tanhGelu(x), nn::geluApproximate(x), 0);
}

TEST_F(LayersTest, CrossEntropy) {
  auto logits = mx::array({1.0f, 2.0f, 0.5f, -1.0f, 0.0f, 3.0f}, {2, 3});
  auto targets = mx::array({1, 2}, mx::int32);
  auto lse = [](std::vector<double> v) {
    double s = 0;
    for (double x : v) s += std::exp(x);
    return std::log(s);
  };
  // The loss of a row is the log of its summed exponentials less the target's logit: about 2.464 −
  // 2 = 0.464 for the first row and 3.066 − 3 = 0.066 for the second.
  const double l0 = lse({1, 2, 0.5}) - 2, l1 = lse({-1, 0, 3}) - 3;
  auto none = test_support::floatValues(nn::crossEntropy(logits, targets));
  EXPECT_NEAR(none[0], l0, 1e-5);
  EXPECT_NEAR(none[1], l1, 1e-5);
  EXPECT_NEAR(
      nn::crossEntropy(logits, targets, std::nullopt, -1, 0, nn::LossReduction::mean).item<float>(),
      (l0 + l1) / 2, 1e-5);
  // The zero weight removes the second row, so the sum is twice the first loss.
  auto weighted =
      nn::crossEntropy(logits, targets, mx::array({2.0f, 0.0f}), -1, 0, nn::LossReduction::sum);
  EXPECT_NEAR(weighted.item<float>(), 2 * l0, 1e-5);
  // Probabilities equal to one-hot targets give the same loss.
  auto oneHot = mx::array({0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f}, {2, 3});
  expectClose(nn::crossEntropy(logits, oneHot), nn::crossEntropy(logits, targets), 1e-6f);
  // Label smoothing s: (1 - s)·(lse - score) + s·(lse - mean logit).
  auto smoothed =
      test_support::floatValues(nn::crossEntropy(logits, targets, std::nullopt, -1, 0.1f));
  // The logits of the first row add up to 3.5, so their mean is 3.5 / 3. The result is about
  // 0.9·0.464 + 0.1·1.298 = 0.548.
  EXPECT_NEAR(smoothed[0], 0.9 * l0 + 0.1 * (lse({1, 2, 0.5}) - 3.5 / 3), 1e-5);
  // Logits of shape [2, 3] have axes 0 and 1, so axis 2 must be refused.
  EXPECT_THROW(nn::crossEntropy(logits, targets, std::nullopt, 2), std::invalid_argument);
}

}  // namespace
