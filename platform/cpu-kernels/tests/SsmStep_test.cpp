/*
 * Compares one step of a state space model, as ssmStep computes it, with plainStep, a scalar
 * version in double precision. A step decays the state, adds the scaled input, and reads the
 * output from the new state plus a direct share of the input. Both the output and the new state
 * are checked, over several sizes, mixed element types and a strided state. Arguments the kernel
 * does not take must give an empty optional.
 */
#include "cpu-kernels/SsmStep.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <vector>

#include "KernelCheck.h"

namespace cpu_kernels {
namespace {

namespace mx = mlx::core;
using testing::allClose;
using testing::forEachIsa;

// The step in double precision from the inputs' values; the new state rounded to its type.
std::pair<mx::array, mx::array> plainStep(const mx::array& x, const mx::array& aLog,
                                          const mx::array& b, const mx::array& c,
                                          const mx::array& d, const mx::array& dt,
                                          const mx::array& state) {
  // x is [B, 1, H, Dh] and b and c are [B, 1, G, N], so dimension 1, the single position, is
  // skipped.
  const int B = x.shape(0), H = x.shape(2), Dh = x.shape(3), G = b.shape(2), N = b.shape(3);
  // Heads per group; G has to divide H for the group index below to hold.
  const int r = H / G;
  auto xv = test_support::floatValues(x), av = test_support::floatValues(aLog),
       bv = test_support::floatValues(b), cv = test_support::floatValues(c),
       dv = test_support::floatValues(d), tv = test_support::floatValues(dt),
       sv = test_support::floatValues(state);
  std::vector<float> out(xv.size()), next(sv.size());
  for (int i = 0; i < B; ++i)
    for (int h = 0; h < H; ++h) {
      const double step = tv[i * H + h];
      // exp(aLog) is positive, so with a positive step the decay stays between 0 and 1: aLog = 0
      // and step = 0.5 give exp(-0.5), about 0.607.
      const double dA = std::exp(-std::exp(double(av[h])) * step);
      // Counts groups through the whole batch. With H = 4 and G = 2, head 3 of sequence 1 gives (4
      // + 3) / 2 = 3, the second group of that sequence, so b and c need no separate batch offset.
      const int grp = (i * H + h) / r;
      for (int e = 0; e < Dh; ++e) {
        const std::size_t at = (static_cast<std::size_t>(i) * H + h) * Dh + e;
        double acc = 0;
        for (int k = 0; k < N; ++k) {
          // The old state is read from sv and the new one written to next, so the input arrays
          // stay as they were.
          const double fresh = dA * sv[at * N + k] + xv[at] * step * bv[grp * N + k];
          next[at * N + k] = static_cast<float>(fresh);
          // The output sums the state just computed, in double and before it is rounded for
          // storage.
          acc += fresh * cv[grp * N + k];
        }
        // d adds the input directly to the output, one factor per head.
        out[at] = static_cast<float>(acc + xv[at] * double(dv[h]));
      }
    }
  // The output takes the type of x, and the state keeps its own, which may differ.
  return {mx::astype(mx::array(out.data(), x.shape(), mx::float32), x.dtype()),
          mx::astype(mx::array(next.data(), state.shape(), mx::float32), state.dtype())};
}

// Returns arrays with the shapes and types of the two results, output like x and state like the
// old state, but without computing a step.
std::vector<mx::array> unusedComposition(const std::vector<mx::array>& in) {
  return {in[0], in[6]};
}

TEST(SsmStep, MatchesAPlainStepForAnyStateSizeGroupsAndTypes) {
  mx::random::seed(9);
  struct Case {
    int B, H, Dh, G, N;
  };
  // State sizes below, at and past one vector, not multiples of 32; enough rows to share.
  for (const Case k : {Case{1, 4, 8, 1, 32}, Case{2, 4, 8, 2, 48}, Case{2, 6, 5, 3, 5},
                       Case{1, 2, 3, 1, 1}, Case{2, 8, 64, 2, 128}}) {
    for (mx::Dtype xType : {mx::float32, mx::bfloat16}) {
      // The state's type varies independently of the input's, so all four pairings are run.
      for (mx::Dtype stateType : {mx::float32, mx::bfloat16}) {
        SCOPED_TRACE(::testing::Message() << "H " << k.H << " G " << k.G << " N " << k.N << " x "
                                          << xType << " state " << stateType);
        auto x = mx::astype(mx::random::normal({k.B, 1, k.H, k.Dh}), xType);
        // aLog, d and dt stay float32 in every case; only x, b, c and the state change type.
        auto aLog = mx::random::uniform(-1.0f, 1.0f, {k.H});
        auto b = mx::astype(mx::random::normal({k.B, 1, k.G, k.N}), xType);
        auto c = mx::astype(mx::random::normal({k.B, 1, k.G, k.N}), xType);
        auto d = mx::random::normal({k.H});
        // Step sizes are kept above zero so that the state decays.
        auto dt = mx::random::uniform(0.01f, 2.0f, {k.B, 1, k.H});
        auto state = mx::astype(mx::random::normal({k.B, k.H, k.Dh, k.N}), stateType);
        auto [expectedOut, expectedState] = plainStep(x, aLog, b, c, d, dt, state);
        forEachIsa([&](Isa) {
          auto stepped = ssmStep(x, aLog, b, c, d, dt, state, unusedComposition);
          ASSERT_TRUE(stepped.has_value());
          auto [out, next] = *stepped;
          EXPECT_EQ(out.dtype(), xType);
          EXPECT_EQ(next.dtype(), stateType);
          EXPECT_TRUE(allClose(next, expectedState, testing::relativeTolerance(stateType), 1e-5f));
          // The output sums N products: its error grows with them in the half types.
          EXPECT_TRUE(allClose(out, expectedOut, testing::relativeTolerance(xType),
                               xType == mx::float32 ? 1e-4f : 0.05f));
        });
      }
    }
  }
}

TEST(SsmStep, AStridedStateGivesTheSameStep) {
  mx::random::seed(10);
  // After the swap, neighbouring values along the state axis are 8 elements apart in memory, so
  // they cannot be loaded as one dense run.
  auto state = mx::swapaxes(mx::random::normal({1, 4, 48, 8}), 2, 3);  // [1, 4, 8, 48] strided
  auto x = mx::random::normal({1, 1, 4, 8});
  // With aLog zero and steps of 0.5 all heads decay alike, and d of ones adds x itself to the
  // output.
  auto aLog = mx::zeros({4});
  auto b = mx::random::normal({1, 1, 2, 48}), c = mx::random::normal({1, 1, 2, 48});
  auto d = mx::ones({4});
  auto dt = mx::full({1, 1, 4}, 0.5f);
  auto [expectedOut, expectedState] = plainStep(x, aLog, b, c, d, dt, state);
  forEachIsa([&](Isa) {
    auto [out, next] = *ssmStep(x, aLog, b, c, d, dt, state, unusedComposition);
    EXPECT_TRUE(allClose(next, expectedState, 2e-5f, 1e-5f));
    EXPECT_TRUE(allClose(out, expectedOut, 2e-5f, 1e-4f));
  });
}

TEST(SsmStep, ArgumentsItDoesNotCoverGiveNothing) {
  auto x = mx::zeros({1, 1, 4, 8});
  // Serves as both aLog and d, which have the same shape; b likewise stands for both b and c.
  auto h = mx::zeros({4});
  auto b = mx::zeros({1, 1, 2, 16});
  auto dt = mx::zeros({1, 1, 4});
  auto state = mx::zeros({1, 4, 8, 16});
  // Accepted as it is, so each refusal below follows from what that call changes.
  EXPECT_TRUE(ssmStep(x, h, b, b, h, dt, state, unusedComposition).has_value());
  // Two positions, groups that do not divide the heads, a state of another size, an integer
  // input, float16 step sizes.
  EXPECT_FALSE(ssmStep(mx::zeros({1, 2, 4, 8}), h, b, b, h, dt, state, unusedComposition));
  // b and c change together, so they still agree with each other and only the 3 groups against 4
  // heads are at odds.
  EXPECT_FALSE(ssmStep(x, h, mx::zeros({1, 1, 3, 16}), mx::zeros({1, 1, 3, 16}), h, dt, state,
                       unusedComposition));
  // 32 values per channel in the state against the 16 in b and c.
  EXPECT_FALSE(ssmStep(x, h, b, b, h, dt, mx::zeros({1, 4, 8, 32}), unusedComposition));
  EXPECT_FALSE(
      ssmStep(mx::zeros({1, 1, 4, 8}, mx::int32), h, b, b, h, dt, state, unusedComposition));
  EXPECT_FALSE(ssmStep(x, h, b, b, h, mx::astype(dt, mx::float16), state, unusedComposition));
}

}  // namespace
}  // namespace cpu_kernels
