/*
 * Compares rmsNorm and layerNorm with MLX's own fast normalizations, over several widths, element
 * types and sets of optional parameters. Each call also receives a composition, built here from
 * the framework's function with the same eps and parameters. The main comparisons repeat under
 * each usable instruction set; the type promotion and gradient tests run once, on whichever set is
 * active.
 */
#include "cpu-kernels/Normalization.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "KernelCheck.h"

namespace cpu_kernels {
namespace {

namespace mx = mlx::core;
using testing::allClose;
using testing::forEachIsa;

// The input list holds x and then the weight if there is one, so its length alone tells the two
// forms apart.
Composition fastRmsNorm(float eps) {
  return [eps](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{
        mx::fast::rms_norm(in[0], in.size() > 1 ? std::optional(in[1]) : std::nullopt, eps)};
  };
}

// A list of two could be x with a weight or x with a bias, so the flags must say which parameters
// were passed.
Composition fastLayerNorm(float eps, bool hasWeight, bool hasBias) {
  return [=](const std::vector<mx::array>& in) {
    std::optional<mx::array> w, b;
    if (hasWeight) w = in[1];
    // The bias follows the weight when there is one, and otherwise takes its place at index 1.
    if (hasBias) b = in[hasWeight ? 2 : 1];
    return std::vector<mx::array>{mx::fast::layer_norm(in[0], w, b, eps)};
  };
}

// Each width runs with and without a weight. Scaling x by 3 puts the root mean square of wide rows
// near 3, so the division clearly changes the values.
TEST(Normalization, RmsNormMatchesTheFrameworkForOddWidthsAndTypes) {
  mx::random::seed(3);
  for (int D : {1, 7, 64, 576, 1000}) {
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16, mx::float16}) {
      SCOPED_TRACE(::testing::Message() << "D " << D << " dtype " << dtype);
      auto x = mx::astype(mx::multiply(mx::random::normal({3, 5, D}), mx::array(3.0f)), dtype);
      auto w = mx::astype(mx::random::normal({D}), dtype);
      const float eps = 1e-5f;
      forEachIsa([&](Isa) {
        auto y = rmsNorm(x, w, eps, fastRmsNorm(eps));
        ASSERT_TRUE(y.has_value());
        auto expected = mx::fast::rms_norm(x, w, eps);
        EXPECT_EQ(y->dtype(), expected.dtype());
        EXPECT_TRUE(allClose(*y, expected, testing::relativeTolerance(dtype), 1e-5f));
        auto plain = rmsNorm(x, std::nullopt, eps, fastRmsNorm(eps));
        EXPECT_TRUE(allClose(*plain, mx::fast::rms_norm(x, std::nullopt, eps),
                             testing::relativeTolerance(dtype), 1e-5f));
      });
    }
  }
}

// The result takes the wider type of the two. The 1e-5 tolerance also shows that it was not
// rounded to bfloat16 on the way, which alone can cost about 2e-3 relative.
TEST(Normalization, RmsNormOfAFloat32WeightOverHalfInputsGivesFloat32) {
  auto x = mx::astype(mx::random::normal({2, 48}), mx::bfloat16);
  auto w = mx::random::normal({48});
  auto y = rmsNorm(x, w, 1e-6f, fastRmsNorm(1e-6f));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->dtype(), mx::float32);
  EXPECT_TRUE(allClose(*y, mx::fast::rms_norm(x, w, 1e-6f), 1e-5f, 1e-5f));
}

TEST(Normalization, LayerNormMatchesTheFrameworkWithAndWithoutParameters) {
  mx::random::seed(4);
  for (int D : {3, 33, 512}) {
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
      SCOPED_TRACE(::testing::Message() << "D " << D << " dtype " << dtype);
      // An offset mean, so that subtracting it matters.
      auto x = mx::astype(mx::add(mx::random::normal({4, D}), mx::array(5.0f)), dtype);
      auto w = mx::astype(mx::random::normal({D}), dtype);
      auto b = mx::astype(mx::random::normal({D}), dtype);
      forEachIsa([&](Isa) {
        // Form 0 has no parameters, form 1 the weight only, form 2 weight and bias.
        for (int form = 0; form < 3; ++form) {
          std::optional<mx::array> weight = form >= 1 ? std::optional(w) : std::nullopt;
          std::optional<mx::array> bias = form == 2 ? std::optional(b) : std::nullopt;
          auto y = layerNorm(x, weight, bias, 1e-5f,
                             fastLayerNorm(1e-5f, weight.has_value(), bias.has_value()));
          ASSERT_TRUE(y.has_value());
          EXPECT_TRUE(allClose(*y, mx::fast::layer_norm(x, weight, bias, 1e-5f),
                               testing::relativeTolerance(dtype), 2e-5f))
              << "form " << form;
        }
      });
    }
  }
}

// Covers rows with gaps between them, then differentiates through the kernel with respect to both
// x and the weight.
TEST(Normalization, ReadsStridedRowsAndGivesTheFrameworkGradient) {
  auto base = mx::random::normal({6, 40});
  auto x = mx::slice(base, {0, 4}, {6, 36});  // rows 40 apart, 32 wide
  auto w = mx::random::normal({32});
  auto y = rmsNorm(x, w, 1e-5f, fastRmsNorm(1e-5f));
  ASSERT_TRUE(y.has_value());
  EXPECT_TRUE(allClose(*y, mx::fast::rms_norm(x, w, 1e-5f), 1e-5f, 1e-6f));
  // Summing to a scalar lets a single cotangent of 1 give the whole gradient. The eps must equal
  // the reference's, or the gradients would differ for that reason.
  auto loss = [](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{mx::sum(*rmsNorm(in[0], in[1], 1e-5f, fastRmsNorm(1e-5f)))};
  };
  auto reference = [](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{mx::sum(mx::fast::rms_norm(in[0], in[1], 1e-5f))};
  };
  auto grads = mx::vjp(loss, {x, w}, {mx::array(1.0f)}).second;
  auto expected = mx::vjp(reference, {x, w}, {mx::array(1.0f)}).second;
  // Gradients come back in the order of the primals, x first and then the weight.
  EXPECT_TRUE(allClose(grads[0], expected[0], 1e-5f, 1e-6f));
  EXPECT_TRUE(allClose(grads[1], expected[1], 1e-5f, 1e-6f));
}

}  // namespace
}  // namespace cpu_kernels
