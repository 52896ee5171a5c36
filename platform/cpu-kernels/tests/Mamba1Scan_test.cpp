/*
 * Checks mamba1Scan against plainScan, a scalar loop in double precision that rounds only its
 * final results. Inputs draws one consistent set of random arguments, the reference is computed
 * from it once, and the kernel then runs on it under each usable instruction set. Further tests
 * split a sequence into chunks, pass inputs with another memory layout, and pass arguments for
 * which the scan must return an empty optional.
 */
#include "cpu-kernels/Mamba1Scan.h"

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

// The scan as a loop over the positions in double precision from the inputs' values: the state
// of each channel decays, takes in its input and is read out, position after position.
std::pair<mx::array, mx::array> plainScan(const mx::array& u, const mx::array& delta,
                                          const mx::array& a, const mx::array& b,
                                          const mx::array& c, const mx::array& d,
                                          const std::optional<mx::array>& state) {
  const int B = u.shape(0), T = u.shape(1), I = u.shape(2), N = a.shape(1);
  auto uv = test_support::floatValues(u), tv = test_support::floatValues(delta),
       av = test_support::floatValues(a), bv = test_support::floatValues(b),
       cv = test_support::floatValues(c), dv = test_support::floatValues(d);
  // Laid out as [B, I, N], one run of N cells per channel, and zero when no state is given. A
  // given state must hold as many values, since the copy below is bounded by this size.
  std::vector<double> s(static_cast<std::size_t>(B) * I * N, 0.0);
  if (state) {
    auto sv = test_support::floatValues(*state);
    for (std::size_t k = 0; k < s.size(); ++k) s[k] = sv[k];
  }
  std::vector<float> y(uv.size()), last(s.size());
  for (int bi = 0; bi < B; ++bi)
    for (int t = 0; t < T; ++t)
      for (int i = 0; i < I; ++i) {
        // Row-major place in [B, T, I]: with T 7 and I 12, batch 1, position 2, channel 3 is (7 +
        // 2) · 12 + 3 = 111.
        const std::size_t at = (static_cast<std::size_t>(bi) * T + t) * I + i;
        // b and c have no channel axis, so all channels of a position share the N values starting
        // here.
        const std::size_t bc = (static_cast<std::size_t>(bi) * T + t) * N;
        double acc = 0;
        for (int k = 0; k < N; ++k) {
          double& cell = s[(static_cast<std::size_t>(bi) * I + i) * N + k];
          // The right side reads the cell of the previous position, and the readout below takes
          // the new one. With delta 0.5, a −2, cell 1, u 3 and b 1 this gives exp(−1) · 1 + 0.5 ·
          // 3 · 1 ≈ 1.868.
          cell = std::exp(double(tv[at]) * av[i * N + k]) * cell +
                 double(tv[at]) * uv[at] * bv[bc + k];
          acc += cell * cv[bc + k];
        }
        y[at] = static_cast<float>(acc + double(dv[i]) * uv[at]);
      }
  // The state is narrowed only here, after the last position, so no float rounding builds up along
  // the sequence.
  for (std::size_t k = 0; k < s.size(); ++k) last[k] = static_cast<float>(s[k]);
  return {mx::astype(mx::array(y.data(), u.shape(), mx::float32), u.dtype()),
          mx::astype(mx::array(last.data(), {B, I, N}, mx::float32), u.dtype())};
}

// Stands in for the composition argument. It returns two arrays, as many as the scan has outputs,
// but both are its first input, so results taken from it would not pass for a scan.
std::vector<mx::array> unusedComposition(const std::vector<mx::array>& in) {
  return {in[0], in[0]};
}

// One matching set of arguments. The activations u, delta, b and c take the tested type, while a,
// d and the state stay float32 in every case.
struct Inputs {
  Inputs(int B, int T, int I, int N, mx::Dtype type, bool withState) {
    u = mx::astype(mx::random::normal({B, T, I}), type);
    delta = mx::astype(mx::random::uniform(0.01f, 1.5f, {B, T, I}), type);
    // Rates lie between about −4.48 and −0.37. With delta positive, exp(delta · a) stays below 1
    // and the state cannot grow without bound over long sequences.
    a = mx::negative(mx::exp(mx::random::uniform(-1.0f, 1.5f, {I, N})));
    b = mx::astype(mx::random::normal({B, T, N}), type);
    c = mx::astype(mx::random::normal({B, T, N}), type);
    d = mx::random::normal({I});
    if (withState) state = mx::random::normal({B, I, N});
  }
  // An mx::array has no default constructor, so scalars hold the places until the constructor body
  // assigns the real arrays.
  mx::array u = mx::array(0), delta = mx::array(0), a = mx::array(0), b = mx::array(0),
            c = mx::array(0), d = mx::array(0);
  std::optional<mx::array> state;
};

TEST(Mamba1Scan, MatchesAPlainLoopForAnyStateSizeChunkAndType) {
  mx::random::seed(21);
  struct Case {
    int B, T, I, N;
  };
  // State sizes below, at and past one vector; one position (a decoding step) and chunks.
  for (const Case k : {Case{1, 1, 8, 16}, Case{2, 7, 12, 16}, Case{1, 33, 6, 5}, Case{2, 4, 3, 48},
                       Case{1, 64, 40, 16}, Case{1, 3, 2, 1}}) {
    for (mx::Dtype type : {mx::float32, mx::bfloat16}) {
      for (bool withState : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "B " << k.B << " T " << k.T << " I " << k.I << " N "
                                          << k.N << " " << type << (withState ? " state" : ""));
        Inputs in(k.B, k.T, k.I, k.N, type, withState);
        // Computed outside the instruction set loop, as the reference does not depend on the
        // active set.
        auto [expectedY, expectedState] =
            plainScan(in.u, in.delta, in.a, in.b, in.c, in.d, in.state);
        forEachIsa([&](Isa) {
          auto scanned =
              mamba1Scan(in.u, in.delta, in.a, in.b, in.c, in.d, in.state, unusedComposition);
          // Guards the dereference below. A failure leaves only this lambda, so the remaining
          // instruction sets still run.
          ASSERT_TRUE(scanned.has_value());
          auto [y, last] = *scanned;
          EXPECT_EQ(y.dtype(), type);
          // The returned state has the activations' type, even where the state passed in was
          // float32.
          EXPECT_EQ(last.dtype(), type);
          // Sums that cancel to nearly zero need an absolute allowance. For an expected 2.0 the
          // limit is 1.4e-4 in float32 and 0.09 in bfloat16.
          const float atol = type == mx::float32 ? 1e-4f : 0.05f;
          EXPECT_TRUE(allClose(last, expectedState, testing::relativeTolerance(type), atol));
          EXPECT_TRUE(allClose(y, expectedY, testing::relativeTolerance(type), atol));
        });
      }
    }
  }
}

// Two chunks carrying the state between them give what one chunk gives.
TEST(Mamba1Scan, ChunksCarryingTheStateEqualOneChunk) {
  mx::random::seed(22);
  Inputs in(2, 10, 9, 16, mx::float32, false);
  // Cuts positions begin to end, end excluded, from a [B, T, ...] array. The rates a and the
  // vector d have no position axis and go whole to every chunk.
  auto part = [](const mx::array& x, int begin, int end) {
    return mx::slice(x, {0, begin, 0}, {x.shape(0), end, x.shape(2)});
  };
  forEachIsa([&](Isa) {
    auto [whole, wholeState] =
        *mamba1Scan(in.u, in.delta, in.a, in.b, in.c, in.d, std::nullopt, unusedComposition);
    auto [first, firstState] =
        *mamba1Scan(part(in.u, 0, 4), part(in.delta, 0, 4), in.a, part(in.b, 0, 4),
                    part(in.c, 0, 4), in.d, std::nullopt, unusedComposition);
    // Positions 4 to 9 start from firstState; with no state they would start from zeros and differ
    // from the whole scan.
    auto [second, secondState] =
        *mamba1Scan(part(in.u, 4, 10), part(in.delta, 4, 10), in.a, part(in.b, 4, 10),
                    part(in.c, 4, 10), in.d, firstState, unusedComposition);
    EXPECT_TRUE(allClose(mx::concatenate({first, second}, 1), whole, 1e-5f, 1e-5f));
    EXPECT_TRUE(allClose(secondState, wholeState, 1e-5f, 1e-5f));
  });
}

// The reference and the kernel get equal values, but c reaches both as a transposed view.
TEST(Mamba1Scan, StridedInputsGiveTheSameScan) {
  mx::random::seed(23);
  Inputs in(1, 6, 8, 16, mx::float32, true);
  // The two swaps cancel, so shape and values are those of in.u and the reference can read in.u
  // itself. The same holds for a.
  auto u = mx::swapaxes(mx::swapaxes(in.u, 1, 2), 1, 2);
  // Neighbouring state values of one position lie 6 elements apart in memory, so reading them as a
  // contiguous run would pick up other positions.
  auto c = mx::swapaxes(mx::random::normal({1, 16, 6}), 1, 2);  // [1, 6, 16] strided
  auto a = mx::transpose(mx::transpose(in.a));
  auto [expectedY, expectedState] = plainScan(in.u, in.delta, in.a, in.b, c, in.d, in.state);
  forEachIsa([&](Isa) {
    auto [y, last] = *mamba1Scan(u, in.delta, a, in.b, c, in.d, in.state, unusedComposition);
    EXPECT_TRUE(allClose(y, expectedY, 2e-5f, 1e-4f));
    EXPECT_TRUE(allClose(last, expectedState, 2e-5f, 1e-4f));
  });
}

// The first call is accepted, which ties each refusal below to what that call changes.
TEST(Mamba1Scan, ArgumentsItDoesNotCoverGiveNothing) {
  Inputs in(1, 2, 4, 8, mx::float32, true);
  EXPECT_TRUE(mamba1Scan(in.u, in.delta, in.a, in.b, in.c, in.d, in.state, unusedComposition));
  // Mixed activation types, a state of another size, rates of another width, too large a state,
  // an integer input, no positions.
  EXPECT_FALSE(mamba1Scan(in.u, mx::astype(in.delta, mx::bfloat16), in.a, in.b, in.c, in.d,
                          in.state, unusedComposition));
  EXPECT_FALSE(
      mamba1Scan(in.u, in.delta, in.a, in.b, in.c, in.d, mx::zeros({1, 4, 9}), unusedComposition));
  EXPECT_FALSE(
      mamba1Scan(in.u, in.delta, mx::zeros({4, 9}), in.b, in.c, in.d, in.state, unusedComposition));
  // b and c are widened along with a and the state is left out, so the size 300 is the only ground
  // for refusal.
  EXPECT_FALSE(mamba1Scan(in.u, in.delta, mx::zeros({4, 300}), mx::zeros({1, 2, 300}),
                          mx::zeros({1, 2, 300}), in.d, std::nullopt, unusedComposition));
  EXPECT_FALSE(mamba1Scan(mx::zeros({1, 2, 4}, mx::int32), in.delta, in.a, in.b, in.c, in.d,
                          in.state, unusedComposition));
  // The position axis is 0 in u, delta, b and c alike, so the shapes still agree with each other.
  EXPECT_FALSE(mamba1Scan(mx::zeros({1, 0, 4}), mx::zeros({1, 0, 4}), in.a, mx::zeros({1, 0, 8}),
                          mx::zeros({1, 0, 8}), in.d, std::nullopt, unusedComposition));
}

}  // namespace
}  // namespace cpu_kernels
