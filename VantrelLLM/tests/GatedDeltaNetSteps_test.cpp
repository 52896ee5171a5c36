// The steps the gated DeltaNet layers share: the causal convolution over the carried window,
// the gated norm, the shape limits, and the core from convolution input to recurrence, which
// must not depend on how a prompt is cut into calls.

#include "VantrelLLM/GatedDeltaNetSteps.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <string>
#include <vector>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelLLM/Qwen3NextRMSNormGated.h"
#include "support/TinyDecoders.h"
#include "test-support/ArrayValues.h"

using namespace VantrelLLM;

namespace {

// Checks each shared step against an independent reference: plain loops for the convolution,
// composed MLX operations for the norm, and one whole call for the core cut into chunks. Random
// inputs come from explicit keys, so every run sees the same numbers and a different seed gives a
// different array. The chunked tests carry the state themselves, passing the window (and for the
// core the recurrent state) of one result into the next call. Outputs are compared within a
// tolerance, carried windows exactly.
mx::array randomArray(const mx::Shape& shape, std::uint64_t seed, float scale = 1.0f) {
  return mx::multiply(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed)),
                      mx::array(scale));
}

// out[t] = sum_j w[j] · input[t + j] over window ++ x, by plain loops in float32.
std::vector<float> loopConvolution(const mx::array& window, const mx::array& x,
                                   const mx::array& weight) {
  // Joined on the time axis, each batch has n = S + K - 1 rows, so row t + j of batch b starts at
  // (b * n + t + j) * C in the flat values.
  auto all = test_support::floatValues(mx::concatenate({window, x}, 1));
  auto w = test_support::floatValues(weight);
  const int B = x.shape(0), S = x.shape(1), C = x.shape(2), K = weight.shape(1);
  const int n = S + K - 1;
  std::vector<float> out;
  for (int b = 0; b < B; ++b)
    for (int t = 0; t < S; ++t)
      for (int c = 0; c < C; ++c) {
        float sum = 0;
        // The weight is laid out {C, K, 1}, hence c * K + j. With K = 4, t = 0 reads the three
        // window rows and x[0], and t = S - 1 ends on the last row, so no output looks ahead.
        for (int j = 0; j < K; ++j) sum += w[c * K + j] * all[(b * n + t + j) * C + c];
        out.push_back(sum);
      }
  return out;
}

TEST(GatedDeltaNetStepsTest, ConvolutionFollowsTheWindowInEveryTypeAndCut) {
  const int C = 6, K = 4;
  const auto weight = randomArray({C, K, 1}, 1);
  const auto x = randomArray({2, 5, C}, 2);
  const auto window = randomArray({2, K - 1, C}, 3);
  for (auto dtype : {mx::float32, mx::float16, mx::bfloat16}) {
    SCOPED_TRACE(std::to_string(static_cast<int>(dtype.val())));
    // Half-precision rounding is far coarser than float32's, so those types get a wider bound.
    const float tolerance = dtype == mx::float32 ? 1e-5f : 3e-2f;
    // Only the input and the window are cast. The weight stays float32, and the output must still
    // come back in the input's type.
    const auto xt = mx::astype(x, dtype), wt = mx::astype(window, dtype);
    auto [out, next] = causalConvolution(wt, xt, weight);
    EXPECT_EQ(out.dtype(), dtype);
    EXPECT_EQ(next.shape(), (mx::Shape{2, K - 1, C}));
    const auto expected = loopConvolution(wt, xt, weight);
    const auto got = test_support::floatValues(out);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], tolerance) << i;
    // One token at a time carries the window on to the same outputs and the same last window.
    auto carried = wt;
    std::vector<mx::array> steps;
    for (int t = 0; t < 5; ++t) {
      // A one-token slice is shorter than the window of K - 1 = 3 rows, so the new window has to
      // keep two rows of the old one.
      auto [o, w] = causalConvolution(carried, mx::slice(xt, {0, t, 0}, {2, t + 1, C}), weight);
      steps.push_back(o);
      carried = w;
    }
    EXPECT_LE(llmtest::maxAbsDifference(mx::concatenate(steps, 1), out), tolerance);
    // The window holds copied inputs and no arithmetic, so even the half types must agree exactly.
    EXPECT_EQ(llmtest::maxAbsDifference(carried, next), 0.0f);
  }
}

TEST(GatedDeltaNetStepsTest, GatedNormMultipliesBySiluOfTheGate) {
  Qwen3NextRMSNormGated norm(8, 1e-6f);
  // A random weight makes a norm that ignored its weight fail.
  norm.weight = randomArray({8}, 4);
  const auto y = randomArray({2, 3, 8}, 5), gate = randomArray({2, 3, 8}, 6);
  const auto plain = mx::fast::rms_norm(y, norm.weight, 1e-6f);
  EXPECT_LE(llmtest::maxAbsDifference(norm(y, std::nullopt), plain), 1e-6f);
  // SiLU written out as g * sigmoid(g), so the reference does not lean on the norm's own gate
  // code.
  const auto gated = mx::multiply(plain, mx::multiply(gate, mx::sigmoid(gate)));
  EXPECT_LE(llmtest::maxAbsDifference(norm(y, gate), gated), 1e-5f);
  const auto half = norm(mx::astype(y, mx::float16), mx::astype(gate, mx::float16));
  EXPECT_EQ(half.dtype(), mx::float16);
  EXPECT_LE(llmtest::maxAbsDifference(half, gated), 2e-2f);
}

TEST(GatedDeltaNetStepsTest, ShapesOutsideTheLimitsAreRefused) {
  struct Case {
    GatedDeltaNetShape shape;
    std::string problem;
  };
  // The shape's fields run key heads, value heads, key head width, value head width, kernel size.
  // In the last case 65536 * 65536 = 2^32, more than a 32-bit int holds.
  const std::vector<Case> cases = {
      {{2, 3, 8, 8, 4},
       "linear_num_value_heads (3) must be a multiple of linear_num_key_heads (2)"},
      {{2, 4, 8, 8, 1}, "linear_conv_kernel_dim must be between 2 and 4096, got 1"},
      {{0, 4, 8, 8, 4}, "linear_num_key_heads must be at least 1, got 0"},
      {{2, 4, 0, 8, 4}, "linear_key_head_dim must be at least 1, got 0"},
      {{1, 1, 1 << 16, 1 << 16, 4}, "the linear attention heads are too large"},
  };
  for (const auto& c : cases) {
    try {
      checkGatedDeltaNetShape(c.shape, "Ctx");
      ADD_FAILURE() << c.problem;
    } catch (const VantrelCommon::ModelFactoryError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid model configuration: Ctx: " + c.problem);
    }
  }
  // A kernel of 2 is the smallest accepted, the edge next to the refused 1.
  EXPECT_NO_THROW(checkGatedDeltaNetShape({2, 4, 8, 8, 2}, "Ctx"));
}

TEST(GatedDeltaNetStepsTest, CoreInChunksEqualsOneCall) {
  const GatedDeltaNetShape shape{2, 4, 32, 8, 4};
  const int B = 2, S = 7;
  const auto mixed = randomArray({B, S, shape.convDim()}, 7);
  // One b and one a per value head and time step.
  const auto b = randomArray({B, S, 4}, 8), a = randomArray({B, S, 4}, 9);
  const auto aLog = randomArray({4}, 10, 0.5f), dtBias = randomArray({4}, 11, 0.5f);
  const auto weight = randomArray({shape.convDim(), 4, 1}, 12, 0.5f);
  const auto start = zeroConvolutionWindow(shape, B, mx::float32);
  for (bool kernel : {true, false}) {
    auto whole = gatedDeltaNetCore(shape, mixed, b, a, aLog, dtBias, weight, start, std::nullopt,
                                   std::nullopt, kernel);
    EXPECT_EQ(whole.state.dtype(), mx::float32);
    EXPECT_EQ(whole.state.shape(), (mx::Shape{B, 4, 8, 32}));
    auto window = start;
    // Left empty for the first chunk, just as the whole call gets no state.
    std::optional<mx::array> state;
    std::vector<mx::array> ys;
    // The cuts are 3, 1 and 3 steps long: as long as the window of 3 rows, then shorter than it.
    for (auto [from, to] : std::vector<std::pair<int, int>>{{0, 3}, {3, 4}, {4, 7}}) {
      auto cut = [&](const mx::array& t) {
        mx::Shape lo(t.ndim(), 0), hi = t.shape();
        lo[1] = from;
        hi[1] = to;
        return mx::slice(t, lo, hi);
      };
      auto part = gatedDeltaNetCore(shape, cut(mixed), cut(b), cut(a), aLog, dtBias, weight, window,
                                    state, std::nullopt, kernel);
      ys.push_back(part.y);
      window = part.window;
      state = part.state;
    }
    EXPECT_LE(llmtest::maxAbsDifference(mx::concatenate(ys, 1), whole.y), 1e-5f);
    EXPECT_LE(llmtest::maxAbsDifference(*state, whole.state), 1e-5f);
    EXPECT_EQ(llmtest::maxAbsDifference(window, whole.window), 0.0f);
  }
}

}  // namespace
