/*
 * Resizes small [B, C, H, W] arrays with the bicubic and nearest routines and compares the results
 * with expectations worked out on the CPU. The parameterized suite feeds seeded random input
 * through bicubicInterpolate and checks each element against a double-precision loop over the same
 * kernel formula. The other tests pin hand-derived values, result types, empty and degenerate
 * shapes, the thread group choice and the aborts on bad arguments. The loop and the hand-worked
 * corner share one cubic function, so changing its coefficient moves both expectations together.
 */
#include "VantrelCommon/kernels/InterpolationUtils.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <optional>
#include <vector>

#include "test-support/ArrayValues.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;

// Cubic convolution kernel with a = -0.5 (not torch's -0.75).
double cubic(double x) {
  // The kernel is even, so only the distance counts. It is 1 at distance 0 and 0 at distances 1
  // and 2, so an unscaled sample that lands exactly on a pixel returns that pixel. Between them,
  // cubic(0.25) = 0.8671875 and cubic(1.25) = -0.0703125.
  const double a = -0.5, u = std::fabs(x);
  if (u <= 1) return (a + 2) * u * u * u - (a + 3) * u * u + 1;
  if (u < 2) return a * u * u * u - 5 * a * u * u + 8 * a * u - 4 * a;
  return 0;
}

// Per output element, straight from the formulas: source coordinate, window, weights
// renormalized by their sum.
std::vector<double> referenceBicubic(const std::vector<float>& in, int B, int C, int Hin, int Win,
                                     int Hout, int Wout, bool align, double filterH,
                                     double filterW) {
  std::vector<double> out;
  // Derived from the expected filter scales, not from the antialias flag of the case: an
  // antialiased upsampling has scales of 1 and must equal the plain result.
  const bool aa = filterH != 1.0 || filterW != 1.0;
  for (int bc = 0; bc < B * C; ++bc) {
    for (int yo = 0; yo < Hout; ++yo) {
      for (int xo = 0; xo < Wout; ++xo) {
        double xi, yi;
        // Both axes switch mapping together. The test on both sides also keeps Wout - 1 and Hout -
        // 1 from being zero divisors.
        if (align && Wout > 1 && Hout > 1) {
          xi = xo * double(Win - 1) / (Wout - 1);
          yi = yo * double(Hin - 1) / (Hout - 1);
        } else {
          xi = (xo + 0.5) / Wout * Win - 0.5;
          yi = (yo + 0.5) / Hout * Hin - 0.5;
        }
        const double sh = aa ? 2.0 * filterH : 2.0, sw = aa ? 2.0 * filterW : 2.0;
        double sum = 0, weightSum = 0;
        // The window holds the integers in (yi - sh, yi + sh], cut to the image. For yi = -0.25
        // and sh = 2 that is -2 to 1, of which rows 0 and 1 remain.
        for (int y = std::max(0, int(std::floor(yi - sh)) + 1);
             y < std::min(Hin, int(std::floor(yi + sh)) + 1); ++y) {
          for (int x = std::max(0, int(std::floor(xi - sw)) + 1);
               x < std::min(Win, int(std::floor(xi + sw)) + 1); ++x) {
            const double w =
                cubic((y - yi) / (aa ? filterH : 1.0)) * cubic((x - xi) / (aa ? filterW : 1.0));
            sum += in[(bc * Hin + y) * Win + x] * w;
            weightSum += w;
          }
        }
        // Pixels cut off at the border leave a weight sum other than 1, such as 0.8671875 -
        // 0.0703125 = 0.796875 along one axis. A sum near zero is not divided by.
        out.push_back(weightSum > 1e-8 ? sum / weightSum : sum);
      }
    }
  }
  return out;
}

// One resize request with the shape it must produce. The cases fill it by position, so the field
// order matters.
struct BicubicCase {
  int B, C, Hin, Win;
  std::optional<InterpolationSize> size;
  std::optional<InterpolationScale> scale;
  bool align, antialias;
  int Hout, Wout;
  double filterH, filterW;  // the filter scales the reference must use
};

class BicubicAgainstReference : public ::testing::TestWithParam<BicubicCase> {};

TEST_P(BicubicAgainstReference, MatchesTheFormula) {
  const auto c = GetParam();
  mx::random::seed(2);
  auto x = mx::random::normal({c.B, c.C, c.Hin, c.Win});
  auto y = bicubicInterpolate(x, c.size, c.scale, c.align, c.antialias);
  // A wrong shape has to stop the test here, because the loop below indexes want by the size of
  // got.
  ASSERT_EQ(y.shape(), (mx::Shape{c.B, c.C, c.Hout, c.Wout}));
  auto got = test_support::floatValues(y);
  auto want = referenceBicubic(test_support::floatValues(x), c.B, c.C, c.Hin, c.Win, c.Hout, c.Wout,
                               c.align, c.filterH, c.filterW);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The tolerance is absolute near zero and grows with the value: a wanted 3 allows an error of
    // 4e-5.
    ASSERT_NEAR(got[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << "index " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BicubicAgainstReference,
    ::testing::Values(
        BicubicCase{1, 1, 2, 2, InterpolationSize{4, 4}, std::nullopt, false, false, 4, 4, 1, 1},
        BicubicCase{2, 3, 5, 7, std::nullopt, InterpolationScale{2, 1.5f}, false, false, 10, 10, 1,
                    1},
        BicubicCase{1, 2, 6, 5, InterpolationSize{9, 4}, std::nullopt, true, false, 9, 4, 1, 1},
        // Corner alignment needs both output sides above 1.
        BicubicCase{1, 1, 4, 6, InterpolationSize{1, 9}, std::nullopt, true, false, 1, 9, 1, 1},
        // Antialias has no effect when upsampling, and widens only the downsampled axis.
        BicubicCase{1, 1, 3, 4, std::nullopt, InterpolationScale{2, 2}, false, true, 6, 8, 1, 1},
        BicubicCase{1, 2, 8, 8, std::nullopt, InterpolationScale{0.5f, 1}, false, true, 4, 8, 2, 1},
        BicubicCase{1, 1, 12, 9, InterpolationSize{3, 3}, std::nullopt, false, true, 3, 3, 4, 3},
        // A size wins over a scale factor.
        BicubicCase{1, 1, 4, 4, InterpolationSize{3, 5}, InterpolationScale{4, 4}, false, false, 3,
                    5, 1, 1}));

TEST(BicubicInterpolate, HalfPixelMappingOfATwoByTwoInput) {
  auto x = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 1, 2, 2});
  auto y = test_support::floatValues(
      bicubicInterpolate(x, InterpolationSize{4, 4}, std::nullopt, false, false));
  // Output column 0 maps to source x = -0.25: window {0, 1} with weights cubic(0.25) and
  // cubic(1.25), renormalized; the same along y.
  const double w0 = cubic(0.25), w1 = cubic(1.25);
  // The negative w1 pushes the result below the smallest input: along is about 0.9118, second
  // about 2.9118 and corner about 0.7353.
  const double along = (1.0 * w0 + 2.0 * w1) / (w0 + w1);  // first row, along x
  const double second = (3.0 * w0 + 4.0 * w1) / (w0 + w1);
  const double corner = (along * w0 + second * w1) / (w0 + w1);
  EXPECT_NEAR(y[0], corner, 1e-6);
  // The input is point-symmetric about its centre (v + mirror = 5), and so is the output.
  EXPECT_NEAR(y[15], 4.0 - (corner - 1.0), 1e-6);
}

TEST(BicubicInterpolate, HalfPrecisionIsComputedInFloat32) {
  mx::random::seed(4);
  auto x = mx::random::normal({1, 2, 5, 5});
  auto h = mx::astype(x, mx::float16);
  auto yh = bicubicInterpolate(h, 1.6f, false, false);
  EXPECT_EQ(yh.dtype(), mx::float16);
  // Starts from h, not x, so both runs see the same already rounded input and must agree exactly
  // after the one final rounding.
  auto yf = bicubicInterpolate(mx::astype(h, mx::float32), 1.6f, false, false);
  EXPECT_TRUE(mx::array_equal(yh, mx::astype(yf, mx::float16)).item<bool>());
}

TEST(NearestInterpolate, RepeatsOrSkipsPixels) {
  auto x = mx::reshape(mx::arange(16.0f), {1, 1, 4, 4});
  auto up = test_support::floatValues(nearestInterpolate(x, 2.0f));
  ASSERT_EQ(up.size(), 64u);
  for (int y = 0; y < 8; ++y) {
    // The input value at (row, column) is row · 4 + column, so output (5, 3) must be 2 · 4 + 1 =
    // 9.
    for (int xo = 0; xo < 8; ++xo) EXPECT_EQ(up[y * 8 + xo], (y / 2) * 4 + xo / 2);
  }
  auto down = test_support::floatValues(nearestInterpolate(x, 0.5f));
  EXPECT_EQ(down, (std::vector<float>{0, 2, 8, 10}));
  // Columns follow the floor of xo · 4 / 3, giving 0, 1 and 2; rows are 0 and 2.
  auto sized =
      nearestInterpolate(mx::astype(x, mx::bfloat16), InterpolationSize{2, 3}, std::nullopt);
  EXPECT_EQ(sized.dtype(), mx::bfloat16);
  EXPECT_EQ(test_support::floatValues(sized), (std::vector<float>{0, 1, 2, 8, 9, 10}));
}

TEST(Interpolation, EmptyInputGivesZeros) {
  auto x = mx::zeros({1, 2, 0, 3});
  // With a height of 0 there is no pixel to read, yet the requested shape must come back, filled
  // with zeros.
  for (const auto& y :
       {nearestInterpolate(x, InterpolationSize{2, 2}, std::nullopt),
        bicubicInterpolate(x, InterpolationSize{2, 2}, std::nullopt, false, false)}) {
    ASSERT_EQ(y.shape(), (mx::Shape{1, 2, 2, 2}));
    EXPECT_EQ(test_support::floatValues(y), std::vector<float>(8, 0.0f));
  }
}

TEST(Interpolation, ScaledSidesTruncateTowardZero) {
  auto x = mx::ones({1, 1, 2, 3});
  // -0.25 · 2 = -0.5 and 0.5 · 3 = 1.5 truncate to 0 and 1.
  auto y = nearestInterpolate(x, std::nullopt, InterpolationScale{-0.25f, 0.5f});
  EXPECT_EQ(y.shape(), (mx::Shape{1, 1, 0, 1}));
  // 1.7 · 2 = 3.4 truncates to 3 and 0.5 · 3 = 1.5 to 1.
  auto b = bicubicInterpolate(x, std::nullopt, InterpolationScale{1.7f, 0.5f}, false, false);
  EXPECT_EQ(b.shape(), (mx::Shape{1, 1, 3, 1}));
}

TEST(InterpolationThreadGroup, ShapedAfterTheOutput) {
  struct Row {
    std::int64_t w, h;
    InterpolationThreadGroup group;
  };
  // Flat outputs get wide groups, tall ones get high groups, and square or empty ones get 32 x 32.
  // No group here exceeds 1024 threads.
  for (const auto& row : std::vector<Row>{{512, 1, {128, 8, 1}},
                                          {0, 5, {32, 32, 1}},
                                          {2048, 2048, {32, 32, 1}},
                                          {100, 3, {64, 8, 1}},
                                          {7, 300, {8, 128, 1}},
                                          {33, 33, {32, 32, 1}}}) {
    EXPECT_EQ(interpolationThreadGroup(row.w, row.h), row.group) << row.w << " x " << row.h;
  }
}

TEST(InterpolationDeathTest, MissingSizeOrBadInputStops) {
  auto x = mx::zeros({1, 1, 2, 2});
  EXPECT_DEATH(bicubicInterpolate(x, std::nullopt, std::nullopt, false, false),
               "Either size or scaleFactor must be specified");
  // The expected message is a regular expression, hence the escaped brackets.
  EXPECT_DEATH(nearestInterpolate(mx::zeros({2, 2, 2}), 2.0f), "must be \\[B, C, H, W\\]");
  EXPECT_DEATH(nearestInterpolate(x, 1e30f), "cannot be represented");
  // -1 · 2 = -2 is still negative after truncation, unlike the -0.25 · 2 above, which becomes a
  // side of 0.
  EXPECT_DEATH(nearestInterpolate(x, -1.0f), "cannot be represented");
}

}  // namespace
}  // namespace VantrelCommon
