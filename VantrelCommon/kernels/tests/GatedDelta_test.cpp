/*
 * Checks gatedDeltaUpdate, which runs a gated recurrence over T steps and carries one Dv by Dk
 * memory matrix per batch entry and value head. makeInputs draws reproducible inputs, reference
 * replays the recurrence in double on host copies of them, and expectClose compares both the
 * outputs and the final state. The last argument of gatedDeltaUpdate allows the kernel; several
 * checks run the same inputs with it on and off, because the kernel and the array fallback must
 * agree on masks, a missing state and zero steps. The rest cover path selection, refused shapes
 * and the fallback's gradient.
 */
#include "VantrelCommon/kernels/GatedDelta.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test-support/ArrayValues.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;

// q and k are [B, T, Hk, Dk], v is [B, T, Hv, Dv], a and b are [B, T, Hv], and aLog and dtBias
// hold one number per value head. state is [B, Hv, Dv, Dk]; mask is [B, T] with true for real
// steps.
struct Inputs {
  mx::array q, k, v, a, b, aLog, dtBias;
  std::optional<mx::array> state;
  std::optional<mx::array> mask;
};

Inputs makeInputs(int B, int T, int Hk, int Hv, int Dk, int Dv, mx::Dtype dtype, bool withState,
                  bool withMask) {
  // Reseeding on each call makes equal arguments give equal inputs. state and mask are drawn last,
  // so asking for them leaves the other arrays as they were.
  mx::random::seed(21);
  // Scales the last axis to length 1. With a unit key, a write moves the memory's answer to that
  // key from kvMem toward v by the share beta, so it does not overshoot.
  auto unit = [&](mx::Shape shape) {
    auto x = mx::random::normal(shape);
    return mx::astype(x / mx::sqrt(mx::sum(x * x, -1, true)), dtype);
  };
  Inputs in{unit({B, T, Hk, Dk}),
            unit({B, T, Hk, Dk}),
            mx::astype(mx::random::normal({B, T, Hv, Dv}), dtype),
            mx::astype(mx::random::normal({B, T, Hv}), dtype),
            mx::astype(mx::random::normal({B, T, Hv}), dtype),
            mx::random::uniform(-1.0f, 0.5f, {Hv}),
            mx::random::uniform(-0.5f, 0.5f, {Hv}),
            std::nullopt,
            std::nullopt};
  if (withState) in.state = mx::random::normal({B, Hv, Dv, Dk}) * 0.1f;
  if (withMask) in.mask = mx::random::bernoulli(0.7f, {B, T});
  return in;
}

// The recurrence written out step by step from its formulas, in double.
struct Reference {
  std::vector<double> y;      // [B, T, Hv, Dv]
  std::vector<double> state;  // [B, Hv, Dv, Dk]
};

// sigmoid(b) is computed in b's element type before it is widened.
double roundTo(mx::Dtype dtype, double x) {
  if (dtype == mx::bfloat16) return static_cast<float>(mx::bfloat16_t(static_cast<float>(x)));
  if (dtype == mx::float16) return static_cast<float>(mx::float16_t(static_cast<float>(x)));
  return static_cast<float>(x);
}

Reference reference(const Inputs& in) {
  const auto dtype = in.b.dtype();
  const int B = in.q.shape(0), T = in.q.shape(1), Hk = in.q.shape(2), Dk = in.q.shape(3);
  const int Hv = in.v.shape(2), Dv = in.v.shape(3);
  auto q = test_support::floatValues(in.q), k = test_support::floatValues(in.k),
       v = test_support::floatValues(in.v), a = test_support::floatValues(in.a),
       b = test_support::floatValues(in.b), aLog = test_support::floatValues(in.aLog),
       dtBias = test_support::floatValues(in.dtBias);
  std::vector<float> mask =
      in.mask ? test_support::floatValues(*in.mask) : std::vector<float>(B * T, 1.0f);
  Reference r;
  r.state.assign(static_cast<std::size_t>(B) * Hv * Dv * Dk, 0.0);
  if (in.state) {
    auto s = test_support::floatValues(*in.state);
    r.state.assign(s.begin(), s.end());
  }
  r.y.assign(static_cast<std::size_t>(B) * T * Hv * Dv, 0.0);
  for (int bb = 0; bb < B; ++bb) {
    for (int h = 0; h < Hv; ++h) {
      // Hv must be a multiple of Hk, as consecutive value heads share a key head: with Hv 4 and Hk
      // 2, heads 0 and 1 use key head 0, heads 2 and 3 use key head 1. Fewer value heads than key
      // heads would divide by zero.
      const int hk = h / (Hv / Hk);
      double* S = &r.state[(static_cast<std::size_t>(bb) * Hv + h) * Dv * Dk];
      for (int t = 0; t < T; ++t) {
        // Skips the decay as well as the write; y keeps the 0 it was assigned above.
        if (mask[bb * T + t] == 0.0f) continue;
        // Flat position of [bb, t, h]; v and y use the same number times Dv. With T 5 and Hv 4,
        // entry [1, 2, 3] is (5 + 2) * 4 + 3 = 31.
        const std::size_t gi = (static_cast<std::size_t>(bb) * T + t) * Hv + h;
        const double x = static_cast<double>(a[gi]) + dtBias[h];
        // Equals log(1 + exp(x)) without its overflow: for x = 1000 exp(x) is infinite in double,
        // while this form gives 0 + 1000.
        const double softplus = std::log1p(std::exp(-std::fabs(x))) + std::max(x, 0.0);
        // The decay lies between 0 and 1 and falls as x or aLog grows: x = 0 and aLog = 0 give
        // softplus 0.693 and g = 0.5.
        const double g = std::exp(-std::exp(static_cast<double>(aLog[h])) * softplus);
        const double beta = roundTo(dtype, 1.0 / (1.0 + std::exp(-static_cast<double>(b[gi]))));
        const float* kt = &k[((static_cast<std::size_t>(bb) * T + t) * Hk + hk) * Dk];
        const float* qt = &q[((static_cast<std::size_t>(bb) * T + t) * Hk + hk) * Dk];
        for (int dv = 0; dv < Dv; ++dv) {
          double* row = S + static_cast<std::size_t>(dv) * Dk;
          double kvMem = 0;
          for (int i = 0; i < Dk; ++i) kvMem += row[i] * g * kt[i];
          // With a unit key, v = 1, kvMem = 0.2 and beta = 0.5, delta is 0.4 and the memory then
          // answers 0.6 for the same key, halfway to v.
          const double delta = (v[gi * Dv + dv] - kvMem) * beta;
          double out = 0;
          for (int i = 0; i < Dk; ++i) {
            // Decay and write come before the read in the next line, so the output of a step
            // already contains what that step stored. kvMem was summed in a loop of its own
            // because it needs the whole row before this change.
            row[i] = row[i] * g + kt[i] * delta;
            out += row[i] * qt[i];
          }
          r.y[gi * Dv + dv] = out;
        }
      }
    }
  }
  return r;
}

void expectClose(const std::vector<float>& got, const std::vector<double>& want, double tol,
                 const char* what) {
  // A failed ASSERT returns from this helper only, so the caller still goes on to compare the
  // state after a mismatch in y.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << what << " at index " << i;
  }
}

struct DeltaCase {
  int B, T, Hk, Hv, Dk, Dv;
  mx::Dtype dtype;
  bool withState, withMask, useKernel;
};

class GatedDeltaAgainstReference : public ::testing::TestWithParam<DeltaCase> {};

TEST_P(GatedDeltaAgainstReference, MatchesTheRecurrence) {
  const auto c = GetParam();
  auto in = makeInputs(c.B, c.T, c.Hk, c.Hv, c.Dk, c.Dv, c.dtype, c.withState, c.withMask);
  auto [y, state] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state,
                                     in.mask, c.useKernel);
  ASSERT_EQ(y.shape(), (mx::Shape{c.B, c.T, c.Hv, c.Dv}));
  ASSERT_EQ(y.dtype(), c.dtype);
  ASSERT_EQ(state.shape(), (mx::Shape{c.B, c.Hv, c.Dv, c.Dk}));
  ASSERT_EQ(state.dtype(), mx::float32);
  const auto want = reference(in);
  // bfloat16 inputs are exact in float32; y is rounded to bfloat16 once at the end.
  const double yTol = c.dtype == mx::float32 ? 1e-5 : 1e-2;
  expectClose(test_support::floatValues(y), want.y, yTol, "y");
  expectClose(test_support::floatValues(state), want.state, c.dtype == mx::float32 ? 1e-5 : 1e-4,
              "state");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatedDeltaAgainstReference,
    ::testing::Values(
        // Dk multiple of 32 with the kernel allowed: kernel path.
        DeltaCase{2, 5, 2, 4, 64, 16, mx::float32, true, false, true},
        DeltaCase{1, 1, 1, 2, 32, 8, mx::float32, false, false, true},
        DeltaCase{2, 6, 1, 2, 64, 12, mx::float32, true, true, true},
        DeltaCase{1, 4, 2, 2, 32, 8, mx::bfloat16, true, true, true},
        // Fallback: Dk not a multiple of 32, or the kernel not allowed; 17 steps = two chunks.
        DeltaCase{2, 5, 2, 4, 48, 16, mx::float32, true, false, true},
        DeltaCase{1, 17, 1, 2, 64, 8, mx::float32, true, false, false},
        DeltaCase{2, 17, 2, 4, 16, 4, mx::float32, false, true, false},
        DeltaCase{1, 3, 1, 1, 16, 8, mx::bfloat16, true, true, false}));

std::string producer(const mx::array& a) {
  return a.has_primitive() ? a.primitive().name() : "none";
}

TEST(GatedDelta, KernelSelection) {
  struct Row {
    bool useKernel;
    int Dk;
    int maskRank;  // 0: none
    const char* producer;
  };
  for (const auto& row : std::vector<Row>{{true, 64, 0, "GatedDeltaStep"},
                                          {true, 32, 2, "GatedDeltaStepMask"},
                                          {true, 48, 0, "Concatenate"},
                                          {false, 64, 0, "Concatenate"},
                                          {true, 64, 3, "Concatenate"}}) {
    // 17 steps make two chunks in the fallback, so its y is a Concatenate and can be told from a
    // kernel's output by name.
    auto in = makeInputs(1, 17, 1, 2, row.Dk, 4, mx::float32, false, false);
    if (row.maskRank == 2) in.mask = mx::ones({1, 17}, mx::bool_);
    if (row.maskRank == 3) in.mask = mx::ones({1, 17, 2}, mx::bool_);
    auto [y, state] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias,
                                       std::nullopt, in.mask, row.useKernel);
    EXPECT_EQ(producer(y), row.producer)
        << "useKernel " << row.useKernel << " Dk " << row.Dk << " mask rank " << row.maskRank;
  }
}

TEST(GatedDelta, KernelAndFallbackAgree) {
  auto in = makeInputs(1, 20, 2, 4, 64, 16, mx::float32, true, true);
  auto [yk, sk] =
      gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask, true);
  auto [yf, sf] =
      gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask, false);
  EXPECT_TRUE(mx::allclose(yk, yf, 1e-5, 1e-5).item<bool>());
  EXPECT_TRUE(mx::allclose(sk, sf, 1e-5, 1e-5).item<bool>());
}

// A masked-out step yields 0 and leaves the state as it was, on both paths.
TEST(GatedDelta, MaskedStepOutputsZeroAndKeepsTheState) {
  auto in = makeInputs(1, 3, 1, 1, 32, 4, mx::float32, true, false);
  in.mask = mx::array({true, false, true}, {1, 3});
  // Cuts step t out of an array of any rank that has a time axis (axis 1), keeping that axis with
  // length 1 so that pick can join steps again.
  auto oneStep = [](const mx::array& x, int t) {
    mx::Shape start(x.ndim(), 0);
    mx::Shape stop = x.shape();
    start[1] = t;
    stop[1] = t + 1;
    return mx::slice(x, start, stop);
  };
  for (bool useKernel : {true, false}) {
    auto [y, state] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state,
                                       in.mask, useKernel);
    auto y1 = test_support::floatValues(oneStep(y, 1));
    for (float value : y1) EXPECT_EQ(value, 0.0f) << "useKernel " << useKernel;
    // Steps 0 and 2 alone give the same final state.
    auto pick = [&](const mx::array& x) {
      return mx::concatenate({oneStep(x, 0), oneStep(x, 2)}, 1);
    };
    auto [y2, state2] = gatedDeltaUpdate(pick(in.q), pick(in.k), pick(in.v), pick(in.a), pick(in.b),
                                         in.aLog, in.dtBias, in.state, std::nullopt, useKernel);
    EXPECT_TRUE(mx::allclose(state, state2, 1e-6, 1e-6).item<bool>()) << "useKernel " << useKernel;
    // With step 1 left out, the old step 2 is step 1 of the shorter run.
    EXPECT_TRUE(mx::allclose(oneStep(y, 2), oneStep(y2, 1), 1e-6, 1e-6).item<bool>());
  }
}

// A mask of numbers counts every nonzero step as real, on both paths.
TEST(GatedDelta, NumericMaskActsAsItsTruthValue) {
  auto in = makeInputs(1, 3, 1, 2, 32, 4, mx::float32, true, false);
  auto boolMask = mx::array({true, false, true}, {1, 3});
  // The 2.0 tells a truth test from a multiplication: used as a factor it would scale that step,
  // and the exact comparison below would fail.
  auto floatMask = mx::array({1.0f, 0.0f, 2.0f}, {1, 3});
  for (bool useKernel : {true, false}) {
    auto [yb, sb] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state,
                                     boolMask, useKernel);
    auto [yf, sf] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state,
                                     floatMask, useKernel);
    EXPECT_TRUE(mx::array_equal(yb, yf).item<bool>()) << "useKernel " << useKernel;
    EXPECT_TRUE(mx::array_equal(sb, sf).item<bool>()) << "useKernel " << useKernel;
  }
}

TEST(GatedDelta, MissingStateEqualsZeroStateAndBfloat16StateIsWidened) {
  auto in = makeInputs(1, 2, 1, 2, 32, 8, mx::float32, false, false);
  for (bool useKernel : {true, false}) {
    auto [y0, s0] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, std::nullopt,
                                     std::nullopt, useKernel);
    auto zero = mx::zeros({1, 2, 8, 32}, mx::bfloat16);
    auto [y1, s1] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, zero,
                                     std::nullopt, useKernel);
    EXPECT_EQ(s1.dtype(), mx::float32);
    EXPECT_TRUE(mx::array_equal(y0, y1).item<bool>());
    EXPECT_TRUE(mx::array_equal(s0, s1).item<bool>());
  }
}

TEST(GatedDelta, FallbackAcceptsPerHeadMasksAndKeyAxisGates) {
  auto in = makeInputs(1, 4, 1, 2, 32, 4, mx::float32, true, false);
  // A per-head mask [B, T, Hv] that is the same for both heads equals the [B, T] mask.
  auto mask2 = mx::array({true, false, true, true}, {1, 4});
  auto mask3 = mx::broadcast_to(mx::expand_dims(mask2, -1), {1, 4, 2});
  auto [y2, s2] =
      gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, mask2, true);
  // The rank 3 mask leads to the fallback even though the kernel is allowed, while mask2 takes the
  // kernel, so this also compares the two paths and needs a tolerance.
  auto [y3, s3] =
      gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state, mask3, true);
  EXPECT_TRUE(mx::allclose(y2, y3, 1e-5, 1e-5).item<bool>());
  EXPECT_TRUE(mx::allclose(s2, s3, 1e-5, 1e-5).item<bool>());
  // A gate with a key axis, constant along it, equals the per-head gate.
  auto aKey = mx::broadcast_to(mx::expand_dims(in.a, -1), {1, 4, 2, 32});
  // aLog and dtBias get a trailing axis of length 1, [Hv, 1], so that they broadcast over the key
  // axis; as [2] they would be lined up with its 32 entries and not fit.
  auto [yg, sg] = gatedDeltaUpdate(in.q, in.k, in.v, aKey, in.b, mx::expand_dims(in.aLog, -1),
                                   mx::expand_dims(in.dtBias, -1), in.state, std::nullopt, true);
  auto [yp, sp] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state,
                                   std::nullopt, true);
  EXPECT_TRUE(mx::allclose(yg, yp, 1e-5, 1e-5).item<bool>());
  EXPECT_TRUE(mx::allclose(sg, sp, 1e-5, 1e-5).item<bool>());
}

TEST(GatedDelta, KernelPathRefusesInconsistentShapes) {
  auto in = makeInputs(1, 2, 1, 2, 32, 8, mx::float32, false, false);
  auto wrongState = mx::zeros({1, 2, 8, 16});
  EXPECT_THROW(
      {
        try {
          gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, wrongState,
                           std::nullopt, true);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(),
                       "gatedDeltaUpdate: state has shape [1, 2, 8, 16], expected [1, 2, 8, 32]");
          throw;
        }
      },
      std::invalid_argument);
}

TEST(GatedDelta, ZeroStepsKeepTheState) {
  auto in = makeInputs(1, 0, 1, 2, 32, 4, mx::float32, true, false);
  for (bool useKernel : {true, false}) {
    auto [y, state] = gatedDeltaUpdate(in.q, in.k, in.v, in.a, in.b, in.aLog, in.dtBias, in.state,
                                       std::nullopt, useKernel);
    // With T = 0, y has an empty time axis, and the state has to come back exactly as given.
    EXPECT_EQ(y.shape(), (mx::Shape{1, 0, 2, 4}));
    EXPECT_TRUE(mx::array_equal(state, *in.state).item<bool>()) << "useKernel " << useKernel;
  }
}

// The array path is differentiable; its gradient matches a central difference.
TEST(GatedDelta, FallbackGradientMatchesFiniteDifference) {
  auto in = makeInputs(1, 3, 1, 1, 8, 2, mx::float32, true, true);
  auto loss = [&](const mx::array& v) {
    auto [y, state] =
        gatedDeltaUpdate(in.q, in.k, v, in.a, in.b, in.aLog, in.dtBias, in.state, in.mask, false);
    return mx::sum(y) + mx::sum(state);
  };
  auto grad = mx::grad([&](const mx::array& v) { return loss(v); })(in.v);
  // The loss is linear in v, since the gates, keys and queries do not depend on it, so a step this
  // large adds no truncation error and keeps float32 rounding small in the quotient.
  const float eps = 1e-2f;
  auto bump = mx::zeros(in.v.shape());
  // Sets flat element 1 to eps, so the quotient estimates the derivative for that element alone.
  // The update has shape {1, 1}: one index, then a slice of length 1.
  bump = mx::scatter(mx::reshape(bump, {-1}), mx::array({1}), mx::array({eps}, {1, 1}), 0);
  bump = mx::reshape(bump, in.v.shape());
  auto numeric = (loss(in.v + bump) - loss(in.v - bump)) / (2 * eps);
  EXPECT_NEAR(test_support::floatValues(grad)[1], numeric.item<float>(), 1e-2);
}

TEST(GatedDeltaDeathTest, FallbackStopsOnUnsupportedGateRank) {
  auto in = makeInputs(1, 2, 1, 1, 16, 4, mx::float32, false, false);
  // The fallback meets this gate one step at a time, so the message shows the shape without the
  // time axis: [1, 2, 1, 16, 2] becomes [1, 1, 16, 2].
  auto a5 = mx::zeros({1, 2, 1, 16, 2});
  EXPECT_DEATH(
      {
        auto out = gatedDeltaUpdate(in.q, in.k, in.v, a5, in.b, in.aLog, in.dtBias, std::nullopt,
                                    std::nullopt, false);
        mx::eval(out.first);
      },
      "Unsupported gating shape \\[1, 1, 16, 2\\]");
}

}  // namespace
}  // namespace VantrelCommon
