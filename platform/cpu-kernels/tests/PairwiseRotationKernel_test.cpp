/*
 * Compares the pairwise rotation kernel bit for bit with a scalar loop. randomState makes the pair
 * words, angles and scales, plainRotation applies them one slot at a time, and its result is the
 * expected array that pairwiseRotation has to equal at zero tolerance. The cases vary the shape,
 * element type, tile, thread count and memory layout of the input. Arguments outside the kernel's
 * range come back as an empty optional, which the last test looks for.
 */
#include "cpu-kernels/PairwiseRotationKernel.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "KernelCheck.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {
namespace {

namespace mx = mlx::core;
using testing::allClose;
using testing::forEachIsa;

// Random rotation state over D channels: every round of every group pairs a random permutation
// of its G channels.
struct State {
  // Low 16 bits hold the first channel of a pair, the bits above them the second, both counted
  // from the start of the group. Each run of G/2 slots belongs to one group.
  mx::array words = mx::array(0);  // [K, D/2] int32
  mx::array cosines = mx::array(0);
  mx::array sines = mx::array(0);
  // One factor per channel, shape [D], applied before the first round.
  mx::array scales = mx::array(0);
};

// G must be even and divide D, and its channel numbers must fit the 16-bit halves of a word. Equal
// arguments give an equal state.
State randomState(int D, int G, int K, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::int32_t> words;
  std::vector<int> order(G);
  for (int k = 0; k < K; ++k) {
    for (int g = 0; g < D / G; ++g) {
      std::iota(order.begin(), order.end(), 0);
      std::shuffle(order.begin(), order.end(), rng);
      // Channels 5 and 2 become 5 | 2 << 16 = 131077. Because order is a permutation, a channel
      // occurs in just one pair of a round, so the slots of a round can be worked in any order.
      for (int p = 0; p < G / 2; ++p) words.push_back(order[2 * p] | (order[2 * p + 1] << 16));
    }
  }
  const mx::Shape slots = {K, D / 2};
  auto key = mx::random::key(seed);
  auto theta = mx::random::uniform(-3.0f, 3.0f, slots, mx::float32, key);
  // Cosine and sine come from the same theta, so each slot is a true rotation. The scales use a
  // split key to be drawn independently of the angles.
  return {mx::array(words.data(), slots, mx::int32), mx::cos(theta), mx::sin(theta),
          mx::random::uniform(0.5f, 2.0f, {D}, mx::float32, mx::random::split(key).first)};
}

// The formula evaluated one slot at a time in float32, rounded once.
mx::array plainRotation(const mx::array& x, const State& s, int G) {
  // Half-precision inputs are widened here and stay float32 through all rounds; the only return to
  // their type is at the end.
  auto v = test_support::floatValues(x);
  auto words = test_support::indexValues(s.words);
  auto c = test_support::floatValues(s.cosines), sn = test_support::floatValues(s.sines);
  auto scales = test_support::floatValues(s.scales);
  const int rows = x.shape(0), D = x.shape(1), K = s.words.shape(0);
  for (int r = 0; r < rows; ++r) {
    float* row = v.data() + static_cast<std::size_t>(r) * D;
    for (int d = 0; d < D; ++d) row[d] *= scales[d];
    // Rounds have to run in order, since a later round pairs channels that earlier ones have
    // already changed.
    for (int k = 0; k < K; ++k) {
      for (int slot = 0; slot < D / 2; ++slot) {
        const std::size_t at = static_cast<std::size_t>(k) * (D / 2) + slot;
        // With G = 64, slot 40 falls in group 40 / 32 = 1, whose channels start at 64.
        const int g = slot / (G / 2);
        float& a = row[g * G + (words[at] & 0xFFFF)];
        float& b = row[g * G + (words[at] >> 16)];
        // a and b refer into the row, so all four products are taken before either is written;
        // otherwise the new a would leak into b.
        const float ac = a * c[at], bs = b * sn[at], bc = b * c[at], as = a * sn[at];
        const float na = ac + bs, nb = bc - as;
        a = na;
        b = nb;
      }
    }
  }
  return mx::astype(mx::array(v.data(), x.shape(), mx::float32), x.dtype());
}

TEST(PairwiseRotationKernel, EqualsTheFormulaAndTheCompositionForEveryTileGroupAndType) {
  struct Case {
    int rows, D, G, K, tile;
  };
  // Row counts such as 5 and 9 leave one row over after tiles of 4, and 3 rows do not fill a
  // single tile. G = D gives one group across the whole row.
  const std::vector<Case> cases = {
      {1, 512, 128, 8, 1}, {5, 512, 128, 8, 4}, {4, 256, 64, 3, 4},    {1, 128, 64, 8, 1},
      {9, 96, 2, 2, 4},    {3, 30, 6, 1, 4},    {2, 2048, 2048, 2, 4}, {1, 4096, 2048, 1, 1},
      {7, 384, 128, 8, 1},  // a single-row tile serves several rows too
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    const State s = randomState(c.D, c.G, c.K, seed++);
    for (mx::Dtype dtype : {mx::float32, mx::float16, mx::bfloat16}) {
      SCOPED_TRACE(::testing::Message()
                   << "rows " << c.rows << " D " << c.D << " G " << c.G << " K " << c.K << " tile "
                   << c.tile << " dtype " << dtype);
      auto x = mx::astype(
          mx::random::normal({c.rows, c.D}, mx::float32, 0.0f, 1.0f, mx::random::key(seed++)),
          dtype);
      auto expected = plainRotation(x, s, c.G);
      auto composed = composedPairwiseRotation(x, s.words, s.cosines, s.sines, s.scales, c.G);
      // The composition must match exactly too, so that a caller gets the same bits whether or not
      // the kernel takes the call.
      EXPECT_TRUE(allClose(composed, expected, 0.0f, 0.0f));
      forEachIsa([&](Isa) {
        auto y = pairwiseRotation(x, s.words, s.cosines, s.sines, s.scales, c.G, c.tile, "test");
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(y->dtype(), dtype);
        EXPECT_TRUE(allClose(*y, expected, 0.0f, 0.0f));
      });
    }
  }
}

TEST(PairwiseRotationKernel, GivesTheSameBitsWhateverTheTeamSplitsTheTilesInto) {
  // The 37 rows below make ten tiles of up to 4, the last with a single row, which 3 or 8 threads
  // cannot share evenly.
  const State s = randomState(1024, 128, 8, 30);
  auto x = mx::astype(mx::random::normal({37, 1024}, mx::float32, 0.0f, 1.0f, mx::random::key(31)),
                      mx::bfloat16);
  auto expected = plainRotation(x, s, 128);
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    WorkerTeam::shared().setThreads(threads);
    auto y = pairwiseRotation(x, s.words, s.cosines, s.sines, s.scales, 128, 4, "test");
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(allClose(*y, expected, 0.0f, 0.0f));
  }
  // The team is shared, so the last count of the loop would otherwise stay in force for later
  // tests in the process.
  WorkerTeam::shared().setThreads(0);
}

TEST(PairwiseRotationKernel, ReadsRowsOfAStridedViewAndNamesItsPrimitive) {
  const State s = randomState(128, 64, 2, 40);
  auto wide = mx::random::normal({3, 256}, mx::float32, 0.0f, 1.0f, mx::random::key(41));
  // Row 1 starts at element 64 + 256 = 320 of the buffer; stepping by the view's width of 128
  // would read from 192 instead.
  auto x = mx::slice(wide, {0, 64}, {3, 192});  // rows 256 elements apart
  forEachIsa([&](Isa) {
    auto y = pairwiseRotation(x, s.words, s.cosines, s.sines, s.scales, 64, 4, "paro_test");
    ASSERT_TRUE(y.has_value());
    EXPECT_STREQ(y->primitive().name(), "paro_test");
    EXPECT_TRUE(allClose(*y, plainRotation(mx::contiguous(x), s, 64), 0.0f, 0.0f));
  });
}

TEST(PairwiseRotationKernel, LeavesArgumentsItDoesNotCoverToTheCaller) {
  const State s = randomState(128, 64, 2, 50);
  auto x = mx::zeros({2, 128});
  auto run = [&](const mx::array& in, const mx::array& words, const mx::array& cosines,
                 const mx::array& scales, int G, int tile) {
    return pairwiseRotation(in, words, cosines, s.sines, scales, G, tile, "t").has_value();
  };
  // The accepted baseline: each refusal below changes one argument of this call, so that argument
  // is the cause.
  EXPECT_TRUE(run(x, s.words, s.cosines, s.scales, 64, 4));
  EXPECT_FALSE(run(mx::zeros({2, 128}, mx::int32), s.words, s.cosines, s.scales, 64, 4));
  EXPECT_FALSE(run(mx::zeros({0, 128}), s.words, s.cosines, s.scales, 64, 4));
  EXPECT_FALSE(run(mx::zeros({1, 2, 128}), s.words, s.cosines, s.scales, 64, 4));
  EXPECT_FALSE(run(x, s.words, s.cosines, s.scales, 96, 4));  // 128 not a multiple
  EXPECT_FALSE(run(x, s.words, s.cosines, s.scales, 64, 2));  // tile neither 1 nor 4
  EXPECT_FALSE(run(x, mx::astype(s.words, mx::int16), s.cosines, s.scales, 64, 4));
  EXPECT_FALSE(run(x, s.words, mx::astype(s.cosines, mx::float16), s.scales, 64, 4));
  // The same 128 scales, but with two dimensions instead of one.
  EXPECT_FALSE(run(x, s.words, s.cosines, mx::reshape(s.scales, {1, 128}), 64, 4));
}

}  // namespace
}  // namespace cpu_kernels
