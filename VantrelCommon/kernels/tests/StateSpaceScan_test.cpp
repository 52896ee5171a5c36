// The chunked scan and its one-step kernel against the plain recurrence of ssm_reference.py
// (float64 numpy, position after position), and against each other.

#include "VantrelCommon/kernels/StateSpaceScan.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "TestPaths.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;

// The file is opened on the first call and its arrays stay in a function-local static, so the
// references that golden hands out remain valid for the rest of the run.
const std::unordered_map<std::string, mx::array>& goldens() {
  static const auto arrays =
      mx::load_safetensors((std::filesystem::path(kSourceDir) / "VantrelCommon" / "kernels" /
                            "tests" / "ssm_goldens.safetensors")
                               .string())
          .first;
  return arrays;
}

// A name absent from the file throws std::out_of_range.
const mx::array& golden(const std::string& name) {
  return goldens().at(name);
}

// Compares in float32 so that bfloat16 and float32 results can be mixed. The subtraction
// broadcasts, so a shape mismatch may go unnoticed here.
float maxDifference(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::astype(a, mx::float32) - mx::astype(b, mx::float32))).item<float>();
}

// Cuts the half-open range [begin, end) from axis 1 and keeps the other axes whole.
mx::array positions(const mx::array& a, int begin, int end) {
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[1] = begin;
  stop[1] = end;
  return mx::slice(a, start, stop);
}

// Keeps the batch axis at length 1, so the result can be fed back into the scan as a batch of one.
mx::array row(const mx::array& a, int b) {
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[0] = b;
  stop[0] = b + 1;
  return mx::slice(a, start, stop);
}

// The golden inputs at positions [begin, end), from the given state (the golden's own by
// default).
SSMInputs inputs(int begin = 0, int end = 300, std::optional<mx::array> state = golden("state")) {
  // Only x, B, C and dt are cut by position; A_log, D and dt_bias are handed over whole for any
  // range.
  SSMInputs in{positions(golden("x"), begin, end),
               golden("A_log"),
               positions(golden("B"), begin, end),
               positions(golden("C"), begin, end),
               golden("D"),
               positions(golden("dt"), begin, end),
               golden("dt_bias"),
               std::move(state)};
  in.timeStepLimit = {0.001f, 4.0f};
  return in;
}

TEST(StateSpaceScanTest, ThreeHundredPositionsMatchThePlainRecurrence) {
  // 256 + 44 positions: the second chunk starts from the state the first left.
  auto [y, state] = ssmAttn(inputs());
  // The goldens were computed in float64, so agreement is within a tolerance and not exact.
  EXPECT_LT(maxDifference(y, golden("full.y")), 1e-4f);
  EXPECT_LT(maxDifference(state, golden("full.state")), 1e-4f);
}

TEST(StateSpaceScanTest, AnySplitOfThePromptGivesTheSameOutputsAndState) {
  auto [whole, wholeState] = ssmAttn(inputs());
  // 256 falls on the chunk boundary and 100 inside a chunk. A split at 1 leaves one position in
  // the first part; at 299 the second part is a single step with a state.
  for (int split : {1, 100, 256, 299}) {
    SCOPED_TRACE(split);
    auto [first, mid] = ssmAttn(inputs(0, split));
    auto [second, state] = ssmUpdate(inputs(split, 300, mid));
    EXPECT_LT(maxDifference(mx::concatenate({first, second}, 1), whole), 1e-5f);
    EXPECT_LT(maxDifference(state, wholeState), 1e-5f);
  }
  // A chunk length other than 256 changes nothing either.
  auto in = inputs();
  // 300 = 42 · 7 + 6, so the last chunk is also a short one.
  in.step = 7;
  auto [y, state] = ssmAttn(in);
  EXPECT_LT(maxDifference(y, whole), 1e-5f);
  EXPECT_LT(maxDifference(state, wholeState), 1e-5f);
}

TEST(StateSpaceScanTest, OneStepWithAStateTakesTheKernelAndMatchesTheScan) {
  auto [prefix, state] = ssmAttn(inputs(0, 299));
  auto step = inputs(299, 300, state);
  auto [y, next] = ssmUpdate(step);
  // Must come before anything evaluates y, because evaluation detaches an array from its
  // primitive.
  ASSERT_TRUE(y.has_primitive());
  EXPECT_EQ(std::string(y.primitive().name()), "CpuSsmStep");
  auto [ys, nexts] = ssmAttn(step);
  EXPECT_LT(maxDifference(y, ys), 1e-5f);
  EXPECT_LT(maxDifference(next, nexts), 1e-5f);
  EXPECT_LT(maxDifference(y, positions(golden("full.y"), 299, 300)), 1e-4f);

  // A bfloat16 state comes back bfloat16, the float32 result rounded once; y keeps x's type.
  step.state = mx::astype(state, mx::bfloat16);
  auto [yb, nextb] = ssmUpdate(step);
  EXPECT_EQ(nextb.dtype(), mx::bfloat16);
  EXPECT_EQ(yb.dtype(), mx::float32);
  auto [ybs, nextbs] = ssmAttn(step);
  EXPECT_EQ(nextbs.dtype(), mx::bfloat16);
  // Each result is rounded to bfloat16, so a tiny float32 difference can end on neighbouring
  // bfloat16 values; hence the wider tolerance.
  EXPECT_LT(maxDifference(nextb, nextbs), 1e-2f);
  EXPECT_LT(maxDifference(yb, ybs), 1e-3f);
}

TEST(StateSpaceScanTest, OnePositionWithoutAStateIsScannedAndYieldsOne) {
  auto in = inputs(0, 1, std::nullopt);
  auto [y, state] = ssmUpdate(in);
  EXPECT_EQ(state.shape(), (mx::Shape{2, 4, 8, 48}));
  // An absent state has to mean zeros, so an explicit zero state must give the same result.
  auto fromZero = inputs(0, 1, mx::zeros({2, 4, 8, 48}));
  auto [y0, state0] = ssmAttn(fromZero);
  EXPECT_LT(maxDifference(y, y0), 1e-6f);
  EXPECT_LT(maxDifference(state, state0), 1e-6f);
}

TEST(StateSpaceScanTest, ARaggedBatchEqualsItsRowsAlone) {
  // Row 1 ends after 100 positions: its padded tail neither decays nor feeds its state.
  auto in = inputs();
  in.lengths = mx::array({300, 100});
  auto [y, state] = ssmAttn(in);
  EXPECT_LT(maxDifference(state, golden("ragged.state")), 1e-4f);
  // Only the first 100 outputs of row 1 are compared; what the padded tail yields is left open.
  EXPECT_LT(
      maxDifference(positions(row(y, 1), 0, 100), positions(row(golden("ragged.y"), 1), 0, 100)),
      1e-4f);
  EXPECT_LT(maxDifference(row(y, 0), row(golden("full.y"), 0)), 1e-4f);
  // The same through a mask, and a row alone.
  auto masked = inputs();
  // Comparing positions [1, 300] with lengths [2, 1] broadcasts to [2, 300]; row 1 is true for
  // positions 0 to 99.
  masked.mask =
      mx::less(mx::expand_dims(mx::arange(300), 0), mx::reshape(mx::array({300, 100}), {2, 1}));
  auto [ym, statem] = ssmAttn(masked);
  EXPECT_LT(maxDifference(statem, state), 1e-5f);
  SSMInputs alone{row(positions(golden("x"), 0, 100), 1),
                  golden("A_log"),
                  row(positions(golden("B"), 0, 100), 1),
                  row(positions(golden("C"), 0, 100), 1),
                  golden("D"),
                  row(positions(golden("dt"), 0, 100), 1),
                  golden("dt_bias"),
                  row(golden("state"), 1)};
  // Repeats the limits that inputs() sets, since this struct is built by hand and other limits
  // would change the step sizes.
  alone.timeStepLimit = {0.001f, 4.0f};
  auto [ya, statea] = ssmAttn(alone);
  EXPECT_LT(maxDifference(statea, row(state, 1)), 1e-5f);
  EXPECT_LT(maxDifference(ya, positions(row(y, 1), 0, 100)), 1e-5f);
}

TEST(StateSpaceScanTest, ARowWithNoPositionsLeftKeepsItsState) {
  // Remaining length exactly 0 and below 0: held, on the scan and on the kernel step.
  for (int length : {0, -3}) {
    SCOPED_TRACE(length);
    // An end of 1 is a single step with a state; an end of 20 goes through the scan.
    for (int end : {1, 20}) {
      auto in = inputs(0, end);
      in.lengths = mx::array({end, length});
      auto [y, state] = ssmUpdate(in);
      // The held row must be exactly unchanged, not merely close, while row 0 must move, which
      // shows that the call did advance the batch.
      EXPECT_EQ(maxDifference(row(state, 1), row(golden("state"), 1)), 0.0f);
      EXPECT_GT(maxDifference(row(state, 0), row(golden("state"), 0)), 0.0f);
    }
  }
}

TEST(StateSpaceScanTest, TheDefaultLimitLeavesStepSizesUnclipped) {
  auto dt = mx::array({-30.0f, 0.0f, 5.0f, 80.0f});
  auto limited = computeDt(dt, mx::zeros({4}), {0.0f, __builtin_inff()});
  auto plain = mx::logaddexp(dt, mx::array(0.0f));
  EXPECT_EQ(maxDifference(limited, plain), 0.0f);
  // ln(1 + e^dt) gives about 9e-14, 0.693, 5.007 and 80 here, so the limits turn the four into
  // 0.5, 0.693, 2 and 2.
  auto clipped = computeDt(dt, mx::zeros({4}), {0.5f, 2.0f});
  EXPECT_TRUE(
      mx::array_equal(clipped, mx::clip(plain, mx::array(0.5f), mx::array(2.0f))).item<bool>());
}

TEST(StateSpaceScanTest, SegsumSumsStrictlyBelowTheDiagonalAndMasksPaddedPairs) {
  auto x = mx::reshape(mx::array({1.0f, 2.0f, 4.0f}), {1, 1, 3});
  // Entry (i, j) below the diagonal is the sum of x[j + 1] to x[i]: (2, 0) is 2 + 4 = 6 and (2, 1)
  // is 4. The first element enters no sum.
  auto s = segsum(x);
  auto expected =
      mx::reshape(mx::array({0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 6.0f, 4.0f, 0.0f}), {1, 1, 3, 3});
  EXPECT_TRUE(mx::array_equal(s, expected).item<bool>());
  // A pair with a masked position becomes -inf. The masked 2 also drops out of the sums that span
  // it, so (2, 0) falls from 6 to 4.
  auto masked = segsum(x, mx::array({true, false, true}, {1, 3}));
  const float inf = __builtin_inff();
  auto expectedMasked =
      mx::reshape(mx::array({0.0f, -inf, 0.0f, -inf, -inf, -inf, 4.0f, -inf, 0.0f}), {1, 1, 3, 3});
  EXPECT_TRUE(mx::array_equal(masked, expectedMasked).item<bool>());
}

TEST(StateSpaceScanTest, NoPositionsAndNoStateIsAnError) {
  // With neither positions nor a state there is nothing to derive a final state from, and the call
  // throws.
  auto in = inputs(0, 0, std::nullopt);
  EXPECT_THROW(ssmAttn(in), std::invalid_argument);
}

}  // namespace
}  // namespace VantrelCommon
