/*
 * Checks that fusedRouterTopK and moeRouterTopK choose the right experts and weights. Scores are
 * built with MLX and routed, and the results are copied into flat host vectors, where row r starts
 * at r * experts for inputs and r * k for outputs. referenceTopK sorts the same row on the host;
 * the ordered kernel must match it slot by slot, while the fallback behind moeRouterTopK is
 * compared as a set. Further checks pin down which inputs the kernel takes, how bfloat16 sums
 * round, and which bad arguments throw or stop the process.
 */
#include "VantrelCommon/kernels/FusedRouterTopK.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "test-support/ArrayValues.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;

// Brute force: rank every expert by value (NaN first, the zero signs equal), ties by index as
// the order asks, take the first k; ascending lists them reversed.
std::vector<std::uint32_t> referenceTopK(const std::vector<float>& row, int k,
                                         FusedRouterTopKOrder order) {
  const bool descending = order == FusedRouterTopKOrder::descending;
  std::vector<std::uint32_t> idx(row.size());
  std::iota(idx.begin(), idx.end(), 0u);
  auto greater = [&](std::uint32_t a, std::uint32_t b) {
    const float va = row[a], vb = row[b];
    const bool na = std::isnan(va), nb = std::isnan(vb);
    // This must come before the comparison by value: > is false whenever one side is NaN, so a NaN
    // would otherwise count as equal to each number and std::sort would lack the consistent order
    // it requires. Two NaNs fall through to the index rule.
    if (na != nb) return na;
    if (!na && va != vb) return va > vb;
    return descending ? a < b : a > b;
  };
  std::sort(idx.begin(), idx.end(), greater);
  // Needs 0 <= k <= row.size(); a larger k would pad the list with zeros, which read as expert 0.
  idx.resize(static_cast<std::size_t>(k));
  if (!descending) std::reverse(idx.begin(), idx.end());
  return idx;
}

// Follows the precision of the type: neighbouring float16 values lie up to about 0.001 apart
// relative to their size, bfloat16 values up to about 0.008 (2^-7). Types other than float32 and
// float16 get the bfloat16 bound.
float tolerance(mx::Dtype dtype) {
  if (dtype == mx::float32) return 1e-6f;
  if (dtype == mx::float16) return 1e-3f;
  return 1e-2f;
}

struct TopKCase {
  int rows, experts, k;
  mx::Dtype dtype;
  bool normalize;
  FusedRouterTopKOrder order;
};

class FusedRouterTopKAgainstReference : public ::testing::TestWithParam<TopKCase> {};

TEST_P(FusedRouterTopKAgainstReference, MatchesBruteForce) {
  const auto c = GetParam();
  mx::random::seed(11);
  // Rounded to a coarse grid so that ties occur at every dtype.
  auto logits = mx::round(mx::random::normal({c.rows, c.experts}) * 8.0f) / 8.0f;
  auto values = mx::astype(mx::softmax(logits, -1), c.dtype);
  // The logits are multiples of 1/8, which bfloat16 with its 8 significant bits holds exactly up
  // to 32, so this cast keeps the ties and makes no new ones. Ranking uses these while the weights
  // come from the softmax, so weights taken from the wrong array would show.
  auto selection = mx::astype(logits, c.dtype);
  auto [inds, scores] = fusedRouterTopK(selection, values, c.k, c.normalize, c.order);
  ASSERT_EQ(inds.shape(), (mx::Shape{c.rows, c.k}));
  ASSERT_EQ(inds.dtype(), mx::uint32);
  ASSERT_EQ(scores.dtype(), c.dtype);
  const auto sel = test_support::floatValues(selection);
  const auto val = test_support::floatValues(values);
  const auto gotIdx = test_support::indexValues(inds);
  const auto gotScores = test_support::floatValues(scores);
  for (int r = 0; r < c.rows; ++r) {
    std::vector<float> row(sel.begin() + r * c.experts, sel.begin() + (r + 1) * c.experts);
    const auto want = referenceTopK(row, c.k, c.order);
    double sum = 0;
    for (int q = 0; q < c.k; ++q) sum += val[r * c.experts + want[q]];
    for (int q = 0; q < c.k; ++q) {
      // Exact, because the tie rules fix each slot. ASSERT leaves the test at the first wrong
      // index, since the score in that slot would then belong to another expert.
      ASSERT_EQ(gotIdx[r * c.k + q], want[q]) << "row " << r << " slot " << q;
      double expected = val[r * c.experts + want[q]];
      if (c.normalize) expected /= sum;
      EXPECT_NEAR(gotScores[r * c.k + q], expected, tolerance(c.dtype) * (1 + std::fabs(expected)))
          << "row " << r << " slot " << q;
    }
  }
}

// Where k equals experts (1024, 16 and 1) the choice is a full sort. The cases of 3, 5 and 600
// rows call fusedRouterTopK directly, which handles several rows even though
// supportsFusedRouterTopK turns down a shape such as {2, 64}.
INSTANTIATE_TEST_SUITE_P(
    Cases, FusedRouterTopKAgainstReference,
    ::testing::Values(TopKCase{1, 128, 8, mx::float32, true, FusedRouterTopKOrder::descending},
                      TopKCase{1, 128, 8, mx::float32, false, FusedRouterTopKOrder::ascending},
                      TopKCase{1, 1024, 1024, mx::float32, true, FusedRouterTopKOrder::descending},
                      TopKCase{1, 1024, 8, mx::bfloat16, true, FusedRouterTopKOrder::ascending},
                      TopKCase{1, 64, 6, mx::bfloat16, false, FusedRouterTopKOrder::descending},
                      TopKCase{1, 60, 4, mx::float16, true, FusedRouterTopKOrder::descending},
                      TopKCase{1, 1, 1, mx::float32, true, FusedRouterTopKOrder::ascending},
                      TopKCase{5, 32, 4, mx::bfloat16, true, FusedRouterTopKOrder::descending},
                      TopKCase{3, 16, 16, mx::float32, false, FusedRouterTopKOrder::ascending},
                      TopKCase{600, 64, 8, mx::bfloat16, true, FusedRouterTopKOrder::descending}));

// The normalizing sum is accumulated in bfloat16 in slot order (ascending order adds the
// smallest value first), and each weight is one rounded division by it.
TEST(FusedRouterTopK, Bfloat16NormalizationAccumulatesInSlotOrder) {
  mx::random::seed(17);
  const int rows = 256, E = 64, k = 8;
  auto scores = mx::astype(mx::softmax(mx::random::normal({rows, E}) * 3.0f, -1), mx::bfloat16);
  const auto s = test_support::floatValues(scores);
  for (auto order : {FusedRouterTopKOrder::ascending, FusedRouterTopKOrder::descending}) {
    auto [inds, weights] = fusedRouterTopK(scores, scores, k, true, order);
    const auto got = test_support::floatValues(weights);
    int differsFromFloatSum = 0;
    for (int r = 0; r < rows; ++r) {
      std::vector<float> row(s.begin() + r * E, s.begin() + (r + 1) * E);
      const auto slots = referenceTopK(row, k, order);
      mx::bfloat16_t acc(0.0f);
      float floatSum = 0.0f;
      for (int q = 0; q < k; ++q) {
        // The sum is rounded after each addition, so order matters: just above 1.0 bfloat16 values
        // are 1/128 apart, and adding 0.003 to 1.0 gives 1.0 again, while small values added first
        // can build up before the large one arrives.
        acc = mx::bfloat16_t(row[slots[q]] + static_cast<float>(acc));
        floatSum += row[slots[q]];
      }
      for (int q = 0; q < k; ++q) {
        const float want =
            static_cast<float>(mx::bfloat16_t(row[slots[q]] / static_cast<float>(acc)));
        ASSERT_EQ(got[r * k + q], want) << "row " << r << " slot " << q;
        // The weight if the sum were kept in float and rounded once at the end. Rows where it
        // differs from want are the ones that make the exact comparison above meaningful.
        const float viaFloat = static_cast<float>(
            mx::bfloat16_t(row[slots[q]] / static_cast<float>(mx::bfloat16_t(floatSum))));
        if (viaFloat != want) ++differsFromFloatSum;
      }
    }
    // The rows are such that the accumulation type shows in the result.
    EXPECT_GT(differsFromFloatSum, 0);
  }
}

TEST(FusedRouterTopK, TieRulesByOrder) {
  auto scores = mx::full({6}, 0.5f);
  auto [down, downScores] =
      fusedRouterTopK(scores, scores, 3, false, FusedRouterTopKOrder::descending);
  EXPECT_EQ(test_support::indexValues(down), (std::vector<std::uint32_t>{0, 1, 2}));
  auto [up, upScores] = fusedRouterTopK(scores, scores, 3, false, FusedRouterTopKOrder::ascending);
  // All six scores tie, so ascending order ranks experts 5, 4, 3 and lists them reversed as 3, 4,
  // 5. The order thus decides which tied experts are chosen, not just how they are listed.
  EXPECT_EQ(test_support::indexValues(up), (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(test_support::floatValues(upScores), (std::vector<float>{0.5f, 0.5f, 0.5f}));
}

TEST(FusedRouterTopK, ZeroSignsRankEqualAndNaNIsChosenFirst) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto zeros = mx::array({-0.0f, 0.0f, -1.0f});
  auto [z, zs] = fusedRouterTopK(zeros, zeros, 1, false, FusedRouterTopKOrder::descending);
  // If +0.0 ranked above -0.0, expert 1 would win; as equals they go to the lower index.
  EXPECT_EQ(test_support::indexValues(z), (std::vector<std::uint32_t>{0}));
  auto withNaN = mx::array({3.0f, nan, 1.0f, 2.0f});
  auto [n, ns] = fusedRouterTopK(withNaN, withNaN, 2, false, FusedRouterTopKOrder::descending);
  EXPECT_EQ(test_support::indexValues(n), (std::vector<std::uint32_t>{1, 0}));
}

TEST(FusedRouterTopK, NormalizedScoresSumToOne) {
  mx::random::seed(3);
  auto scores = mx::softmax(mx::random::normal({128}), -1);
  for (auto dtype : {mx::float32, mx::bfloat16}) {
    auto s = mx::astype(scores, dtype);
    auto [inds, weights] = moeRouterTopK(s, 8, true);
    auto w = test_support::floatValues(weights);
    EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 8 * tolerance(dtype));
  }
}

TEST(FusedRouterTopK, SupportTable) {
  struct Row {
    mx::Shape shape;
    mx::Dtype dtype;
    int k;
    bool supported;
  };
  // The rows sit around the limits: 1024 experts pass and 1025 do not, k runs from 1 to the number
  // of experts, leading axes must have length 1, and an empty shape is a scalar without an expert
  // axis.
  const std::vector<Row> rows{
      {{1024}, mx::float32, 1024, true},  {{1, 1024}, mx::bfloat16, 8, true},
      {{1, 1, 64}, mx::float16, 1, true}, {{1025}, mx::float32, 8, false},
      {{2, 64}, mx::float32, 8, false},   {{64}, mx::int32, 8, false},
      {{64}, mx::float64, 8, false},      {{64}, mx::complex64, 8, false},
      {{64}, mx::float32, 0, false},      {{64}, mx::float32, 65, false},
      {{}, mx::float32, 1, false},
  };
  for (const auto& row : rows) {
    auto scores = mx::zeros(row.shape, row.dtype);
    EXPECT_EQ(supportsFusedRouterTopK(scores, row.k), row.supported)
        << "shape size " << scores.size() << " dtype " << row.dtype << " k " << row.k;
  }
}

TEST(FusedRouterTopK, KernelServesOnlySingleRows) {
  // MLX arrays are lazy and keep the primitive that will compute them until evaluation drops it,
  // so the path taken has to be read from the result before anything evaluates it.
  auto producer = [](const mx::array& a) { return std::string(a.primitive().name()); };
  auto one = mx::softmax(mx::random::normal({1, 1024}), -1);
  EXPECT_EQ(producer(moeRouterTopK(one, 8, true).first), "RouterTopKNorm");
  auto wide = mx::softmax(mx::random::normal({1025}), -1);
  EXPECT_NE(producer(moeRouterTopK(wide, 8, true).first), "RouterTopKNorm");
  auto two = mx::softmax(mx::random::normal({2, 64}), -1);
  EXPECT_NE(producer(moeRouterTopK(two, 8, true).first), "RouterTopKNorm");
}

TEST(FusedRouterTopK, FallbackSelectsTheSameExpertsForSeveralRows) {
  mx::random::seed(5);
  auto scores = mx::softmax(mx::random::normal({4, 40}), -1);
  ASSERT_FALSE(supportsFusedRouterTopK(scores, 6));
  auto [inds, weights] = moeRouterTopK(scores, 6, true);
  ASSERT_EQ(inds.shape(), (mx::Shape{4, 6}));
  auto s = test_support::floatValues(scores);
  auto got = test_support::indexValues(inds);
  auto w = test_support::floatValues(weights);
  for (int r = 0; r < 4; ++r) {
    std::vector<float> row(s.begin() + r * 40, s.begin() + (r + 1) * 40);
    auto want = referenceTopK(row, 6, FusedRouterTopKOrder::descending);
    std::vector<std::uint32_t> have(got.begin() + r * 6, got.begin() + (r + 1) * 6);
    double sum = 0;
    for (auto i : want) sum += row[i];
    // Weight q belongs to the expert in slot q, so this has to run before have is sorted below.
    // The experts themselves are compared as a set, as the order of the fallback's slots is not
    // relied on.
    for (int q = 0; q < 6; ++q) EXPECT_NEAR(w[r * 6 + q], row[have[q]] / sum, 1e-6);
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want) << "row " << r;
  }
}

TEST(FusedRouterTopK, IntegerScoresTakeTheFallback) {
  auto scores = mx::array({5, 1, 9, 3}, mx::int32);
  auto [inds, values] = moeRouterTopK(scores, 2, false);
  auto got = test_support::indexValues(inds);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(values.dtype(), mx::int32);
}

TEST(FusedRouterTopK, Float64IsRefusedByTheKernel) {
  auto scores = mx::array({0.1, 0.7, 0.2}, mx::float64);
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the
          // exception and its type; without the rethrow it would report that nothing was thrown.
          fusedRouterTopK(scores, scores, 1, false, FusedRouterTopKOrder::descending);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "fusedRouterTopK: scores must be float16, bfloat16 or float32");
          throw;
        }
      },
      std::invalid_argument);
}

TEST(FusedRouterTopKDeathTest, BrokenArgumentsStopTheProcess) {
  auto a = mx::zeros({8});
  EXPECT_DEATH(fusedRouterTopK(a, mx::zeros({4}), 2, false, FusedRouterTopKOrder::ascending),
               "same shape and type");
  EXPECT_DEATH(fusedRouterTopK(a, a, 9, false, FusedRouterTopKOrder::ascending), "is not in");
  // k is measured against the last axis: 5 exceeds its 4 experts although the array has 8
  // elements.
  EXPECT_DEATH(moeRouterTopK(mx::zeros({2, 4}), 5, false), "exceeds");
}

}  // namespace
}  // namespace VantrelCommon
