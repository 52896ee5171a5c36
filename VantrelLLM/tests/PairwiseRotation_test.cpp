/*
 * Checks a channel rotation that scales the input's channels and then turns pairs of them by given
 * angles, round after round, inside fixed-size groups. Expected results come from a fixture file,
 * from small cases worked by hand, and from comparing the module with itself. Tests that need
 * loaded parameters go through loadedRotation, which puts them in the module and then prepares the
 * cosines, sines, packed pairs and scales that rotate uses; a new theta has no effect until that
 * preparation is run again. The remaining tests cover kernel selection and the refusal of bad
 * sizes, widths and types.
 */
#include "VantrelLLM/paroquant/PairwiseRotation.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "VantrelLLM/paroquant/RotationGeometry.h"
#include "VantrelLLM/paroquant/RotationKernel.h"
#include "cpu-kernels/Isa.h"
#include "test-support/ArrayValues.h"

namespace VantrelLLM {
namespace {

namespace mx = mlx::core;

// Runs body once per instruction set this machine runs, then restores the best.
template <class Body>
void forEachIsa(Body&& body) {
  // A fatal assertion in body only returns from body, so the loop goes on to the next instruction
  // set and the line after it still runs. MLX is lazy, so body has to evaluate its arrays itself;
  // otherwise the work could run after the setting has changed.
  for (const auto isa : cpu_kernels::usableIsas()) {
    SCOPED_TRACE(cpu_kernels::isaName(isa));
    cpu_kernels::setActiveIsa(isa);
    body();
  }
  // The active instruction set outlives this call, so without this line later tests would run on
  // whichever one came last.
  cpu_kernels::setActiveIsa(cpu_kernels::detectedIsa());
}

// Units in the last place of e in the element type (for |e| below the normal range, the
// smallest normal's).
float ulp(float e, mx::Dtype dtype) {
  // Stored mantissa bits: 23 for float32, 10 for float16, 7 for bfloat16.
  const int mantissa = dtype == mx::float32 ? 23 : dtype == mx::float16 ? 10 : 7;
  // bfloat16 has the exponent range of float32, so only float16 needs its own lower limit.
  const int minExponent = dtype == mx::float16 ? -14 : -126;
  int exponent = 0;
  std::frexp(e, &exponent);
  // frexp gives a fraction in [0.5, 1), so its exponent is one above the usual one. For e = 1 it
  // returns 1, and a float16 unit is 2^(0 - 10).
  return std::ldexp(1.0f, std::max(exponent - 1, minExponent) - mantissa);
}

::testing::AssertionResult withinOneUlp(const mx::array& actual, const mx::array& expected,
                                        mx::Dtype dtype) {
  // The loop indexes both value lists by the length of the first, so the shapes must agree
  // beforehand.
  if (actual.shape() != expected.shape()) return ::testing::AssertionFailure() << "shapes differ";
  const auto a = test_support::floatValues(actual);
  const auto e = test_support::floatValues(expected);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Written as a negated <= so that a NaN on either side counts as a failure; a plain > would
    // let it pass.
    if (!(std::fabs(a[i] - e[i]) <= ulp(e[i], dtype)))
      return ::testing::AssertionFailure() << "index " << i << ": " << a[i] << " vs " << e[i];
  }
  return ::testing::AssertionSuccess();
}

// Builds a module, sets its three parameters by name and prepares the derived arrays. The order
// matters: preparing before the update would leave rotate working with the old parameters.
std::shared_ptr<PairwiseRotation> loadedRotation(int dims, int groupSize, int krot,
                                                 const mx::array& theta, const mx::array& pairs,
                                                 const mx::array& scales) {
  auto rotation = std::make_shared<PairwiseRotation>(dims, groupSize, krot);
  rotation->update(nn::ModuleParameters::unflattened(std::vector<std::pair<std::string, mx::array>>{
      {"theta", theta}, {"pairs", pairs}, {"channel_scales", scales}}));
  auto derived = rotation->prepareDerivedRotationState();
  mx::eval(derived);
  return rotation;
}

// Looks up one fixture array. The file is read on the first call and kept for later ones, and an
// unknown name throws from at().
mx::array golden(const std::string& name) {
  static const auto tensors =
      mx::load_safetensors(std::string(kSourceDir) +
                           "/VantrelLLM/tests/fixtures/paroquant-rotation-golden.safetensors")
          .first;
  return tensors.at(name);
}

// The text is part of the fixture key as well as the trace label, as in "x_g128_r5_float16", so it
// must match the fixture's spelling.
const std::vector<std::pair<std::string, mx::Dtype>> kTypes = {
    {"float32", mx::float32}, {"float16", mx::float16}, {"bfloat16", mx::bfloat16}};

// The kernel given the reference's own coefficients: the same float32 arithmetic, so within
// one unit of the element type's last place (in practice equal).
TEST(PairwiseRotationTest, KernelMatchesTheNumpyReferenceAtEveryInstructionSet) {
  for (int G : {128, 64}) {
    const std::string g = "_g" + std::to_string(G);
    auto words = packRotationPairs(golden("pairs" + g), G);
    for (int rows : {1, 5}) {
      for (const auto& [name, dtype] : kTypes) {
        SCOPED_TRACE("G " + std::to_string(G) + ", rows " + std::to_string(rows) + ", " + name);
        const std::string key = g + "_r" + std::to_string(rows) + "_" + name;
        auto x = mx::astype(golden("x" + key), dtype);
        forEachIsa([&] {
          // Passing the fixture's cosines and sines keeps the framework's own trigonometry out of
          // this comparison, which is what allows so tight a tolerance.
          auto y = applyPairwiseRotation(x, golden("cos" + g), golden("sin" + g), words,
                                         golden("channel_scales" + g), G, 8);
          EXPECT_EQ(y.dtype(), dtype);
          EXPECT_TRUE(withinOneUlp(y, golden("out" + key), dtype));
        });
      }
    }
  }
}

// Through the module: its derived cosines and sines are the framework's (within a unit of the
// last place of the correctly rounded ones), which the eight rounds carry into the result.
TEST(PairwiseRotationTest, ModuleMatchesTheNumpyReferenceFromItsParameters) {
  for (int G : {128, 64}) {
    const std::string g = "_g" + std::to_string(G);
    auto rotation = loadedRotation(256, G, 8, golden("theta" + g), golden("pairs" + g),
                                   golden("channel_scales" + g));
    // loadedRotation has already prepared the module; this second call is made for the arrays it
    // returns, cosines first and sines second.
    auto derived = rotation->prepareDerivedRotationState();
    EXPECT_TRUE(withinOneUlp(derived[0], golden("cos" + g), mx::float32));
    EXPECT_TRUE(withinOneUlp(derived[1], golden("sin" + g), mx::float32));
    for (int rows : {1, 5}) {
      for (const auto& [name, dtype] : kTypes) {
        SCOPED_TRACE("G " + std::to_string(G) + ", rows " + std::to_string(rows) + ", " + name);
        const std::string key = g + "_r" + std::to_string(rows) + "_" + name;
        auto y = rotation->rotate(mx::astype(golden("x" + key), dtype));
        // The tolerances are relative, then absolute. The 16-bit types get 1e-2 because their
        // rounding adds up over the rounds.
        EXPECT_TRUE(mx::allclose(y, golden("out" + key), dtype == mx::float32 ? 1e-5 : 1e-2, 1e-5)
                        .item<bool>());
      }
    }
  }
}

// One round, one group of 4 channels, slots (i0, j0) and (i1, j1).
std::shared_ptr<PairwiseRotation> twoSlotRotation(std::vector<float> angles,
                                                  std::vector<std::int16_t> pairs) {
  // A round takes two angles and four channel indexes, so four angles mean K = 2, with theta
  // shaped {2, 2} and pairs {2, 4}.
  const int K = static_cast<int>(angles.size()) / 2;
  return loadedRotation(4, 4, K, mx::array(angles.data(), {K, 2}),
                        mx::array(pairs.data(), {K, 4}, mx::int16), mx::ones({1, 4}));
}

TEST(PairwiseRotationTest, TurnsEachPairByItsAngleRoundAfterRound) {
  const float pi = 3.14159265358979f;
  auto x = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4});
  forEachIsa([&] {
    // pi/2 on (0, 2): out[0] = x[2], out[2] = -x[0]; the second slot (1, 3) at angle 0.
    auto swap = twoSlotRotation({pi / 2, 0.0f}, {0, 2, 1, 3});
    EXPECT_TRUE(
        mx::allclose(swap->rotate(x), mx::array({3.0f, 2.0f, -1.0f, 4.0f}, {1, 4}), 0.0, 1e-6)
            .item<bool>());
    // Two rounds on the same pairs add their angles.
    auto twice = twoSlotRotation({0.3f, -0.4f, 0.5f, 1.1f}, {3, 1, 0, 2, 3, 1, 0, 2});
    // The sums per slot: 0.3 + 0.5 = 0.8 on (3, 1) and -0.4 + 1.1 = 0.7 on (0, 2).
    auto once = twoSlotRotation({0.8f, 0.7f}, {3, 1, 0, 2});
    EXPECT_TRUE(mx::allclose(twice->rotate(x), once->rotate(x), 0.0, 1e-5).item<bool>());
  });
}

TEST(PairwiseRotationTest, ScalesTheChannelsBeforeTheFirstRound) {
  const float pi = 3.14159265358979f;
  std::vector<float> angles = {pi / 2, 0.0f};
  std::vector<std::int16_t> pairs = {0, 1, 2, 3};
  auto rotation = loadedRotation(4, 4, 1, mx::array(angles.data(), {1, 2}),
                                 mx::array(pairs.data(), {1, 4}, mx::int16),
                                 mx::array({2.0f, 10.0f, 1.0f, 0.5f}, {1, 4}));
  auto y = rotation->rotate(mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 4}));
  // Scaling gives 2, 20, 3, 2, and the quarter turn on (0, 1) makes that 20, -2, 3, 2. Scaling
  // after the turn would give 4, -10, 3, 2 instead.
  EXPECT_TRUE(
      mx::allclose(y, mx::array({20.0f, -2.0f, 3.0f, 2.0f}, {1, 4}), 0.0, 1e-5).item<bool>());
}

TEST(PairwiseRotationTest, KeepsTheShapeAndRotatesEveryRowOnItsOwn) {
  mx::random::seed(3);
  auto theta = mx::random::uniform(-3.0f, 3.0f, {2, 64});
  // Each round gets its own permutation of the 128 channels, so within a round a channel belongs
  // to exactly one pair.
  auto pairs = mx::astype(
      mx::concatenate({mx::random::permutation(128), mx::random::permutation(128)}), mx::int16);
  auto rotation =
      loadedRotation(128, 128, 2, theta, mx::reshape(pairs, {2, 128}), mx::ones({1, 128}));
  auto x = mx::random::normal({2, 3, 128});
  auto y = rotation->rotate(x);
  EXPECT_EQ(y.shape(), x.shape());
  for (int b = 0; b < 2; ++b) {
    for (int r = 0; r < 3; ++r) {
      auto row = mx::reshape(mx::slice(x, {b, r, 0}, {b + 1, r + 1, 128}), {1, 128});
      auto alone = rotation->rotate(row);
      // The comparison is exact: a row must give the same bits alone as among the six rotated
      // together.
      EXPECT_TRUE(mx::array_equal(
                      alone, mx::reshape(mx::slice(y, {b, r, 0}, {b + 1, r + 1, 128}), {1, 128}))
                      .item<bool>());
    }
  }
}

TEST(PairwiseRotationTest, AFreshModuleReturnsItsInputAndIsNeverTrainable) {
  PairwiseRotation rotation(256, 64, 8);
  // A round has one angle per pair, 256 / 2 = 128, and two indexes per angle, hence 256 entries in
  // pairs.
  EXPECT_EQ(rotation.theta.shape(), (mx::Shape{8, 128}));
  EXPECT_EQ(rotation.theta.dtype(), mx::float32);
  EXPECT_EQ(rotation.pairs.shape(), (mx::Shape{8, 256}));
  EXPECT_EQ(rotation.pairs.dtype(), mx::int16);
  EXPECT_EQ(rotation.channelScales.shape(), (mx::Shape{1, 256}));
  // The derived arrays must not show up as parameters; only theta, pairs and the scales do.
  EXPECT_EQ(rotation.parameters().flattened().size(), 3u);
  EXPECT_TRUE(rotation.trainableParameters().flattened().empty());
  for (mx::Dtype dtype : {mx::float16, mx::bfloat16, mx::float32}) {
    auto x = mx::astype(mx::random::normal({3, 256}, mx::float32, 0.0f, 1.0f, mx::random::key(4)),
                        dtype);
    // No preparation is called here, so a new module must be usable as constructed, and its result
    // must equal the input exactly.
    forEachIsa([&] { EXPECT_TRUE(mx::array_equal(rotation.rotate(x), x).item<bool>()); });
  }
}

TEST(PairwiseRotationTest, PreparingDerivesTheKernelsArraysAndLoadingAloneDoesNot) {
  // Two groups of four channels. The second group's indexes again run from 0 to 3, so they count
  // from the start of the group.
  std::vector<std::int16_t> pairs = {1, 3, 0, 2, 2, 0, 3, 1};
  auto rotation =
      loadedRotation(8, 4, 1, mx::full({1, 4}, 0.25f), mx::array(pairs.data(), {1, 8}, mx::int16),
                     mx::full({1, 8}, 2.0f));
  auto derived = rotation->prepareDerivedRotationState();
  ASSERT_EQ(derived.size(), 4u);
  EXPECT_TRUE(mx::allclose(derived[0], mx::full({1, 4}, std::cos(0.25f))).item<bool>());
  EXPECT_TRUE(mx::allclose(derived[1], mx::full({1, 4}, std::sin(0.25f))).item<bool>());
  EXPECT_EQ(derived[2].dtype(), mx::int32);
  // A word holds the pair's first index in the low 16 bits and the second in the high 16, so (1,
  // 3) becomes 1 + 3 * 65536 = 196609.
  EXPECT_EQ(test_support::indexValues(derived[2]),
            (std::vector<std::uint32_t>{1 | 3 << 16, 0 | 2 << 16, 2 | 0 << 16, 3 | 1 << 16}));
  EXPECT_EQ(derived[3].shape(), (mx::Shape{8}));

  auto x = mx::random::normal({2, 8}, mx::float32, 0.0f, 1.0f, mx::random::key(5));
  auto before = rotation->rotate(x);
  rotation->update(nn::ModuleParameters::unflattened(
      std::vector<std::pair<std::string, mx::array>>{{"theta", mx::full({1, 4}, 1.5f)}}));
  // Theta is now 1.5, yet the result stays that of 0.25, because rotate reads the prepared arrays.
  EXPECT_TRUE(mx::array_equal(rotation->rotate(x), before).item<bool>());
  rotation->prepareDerivedRotationState();
  EXPECT_FALSE(mx::allclose(rotation->rotate(x), before).item<bool>());
}

TEST(PairwiseRotationTest, PicksTheKernelByRowsGroupSizeRoundsAndType) {
  struct Case {
    int rows, G, K;
    mx::Dtype dtype;
    const char* name;
  };
  // Group size 128 has names without a group part, while 64 and 2048 get the generic form that
  // states it. Five rows still expect the r4 name.
  const std::vector<Case> cases = {
      {1, 128, 8, mx::float16, "paro_rotate_r1_k8_half"},
      {4, 64, 8, mx::bfloat16, "paro_rotate_generic_r4_g64_k8_bfloat16_t"},
      {5, 128, 2, mx::float32, "paro_rotate_r4_k2_float"},
      {1, 2048, 1, mx::float32, "paro_rotate_generic_r1_g2048_k1_float"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairwiseRotation rotation(2048, c.G, c.K);
    auto x = mx::astype(mx::ones({c.rows, 2048}), c.dtype);
    auto y = rotation.rotate(x);
    auto flat = mx::reshape(x, {c.rows, 2048});
    // The name is read from a fresh result, since MLX drops an array's primitive once it has been
    // evaluated. The two-dimensional input is there so that the last operation is the kernel
    // itself and not a reshape.
    EXPECT_STREQ(rotation.rotate(flat).primitive().name(), c.name);
    EXPECT_TRUE(mx::array_equal(y, x).item<bool>());
    EXPECT_EQ(rotationKernel(c.rows > 1 ? 4 : 1, c.G, c.K, c.dtype)->name(), c.name);
  }
  const RotationKernelKey a{4, 64, 8, mx::bfloat16}, b{4, 64, 8, mx::float16};
  EXPECT_FALSE(a == b);
  // Asking twice with the same key must give the same kernel, not a second one.
  EXPECT_EQ(rotationKernel(4, 64, 8, mx::bfloat16), rotationKernel(4, 64, 8, mx::bfloat16));
}

TEST(PairwiseRotationTest, AnInputWithoutRowsIsReturnedWithoutAKernel) {
  // No other test here uses group size 32 with three rounds, so a kernel requested by this call
  // would raise the count.
  PairwiseRotation rotation(96, 32, 3);
  const std::size_t kernels = rotationKernelCount();
  auto x = mx::zeros({2, 0, 96}, mx::bfloat16);
  auto y = rotation.rotate(x);
  EXPECT_EQ(y.shape(), x.shape());
  EXPECT_EQ(y.dtype(), mx::bfloat16);
  EXPECT_EQ(rotationKernelCount(), kernels);
}

TEST(PairwiseRotationTest, AnInputOfAnotherWidthIsRefused) {
  PairwiseRotation rotation(128, 64, 1);
  // 64 is a whole group, but the width must equal dims, not just be a multiple of the group size.
  EXPECT_THROW(rotation.rotate(mx::zeros({2, 64})), std::invalid_argument);
}

TEST(PairwiseRotationTest, GeometryTextsNameTheFirstFailingRule) {
  struct Case {
    std::int64_t dims, groupSize, krot;
    const char* text;
  };
  // The first case breaks two rules, krot 0 and group size 3, and must report krot. In the 4096
  // case dims is a multiple of the group size, so only the upper limit can fail.
  const std::vector<Case> cases = {
      {128, 3, 0, "krot must be >= 1 (got 0)"},
      {128, 64, -2, "krot must be >= 1 (got -2)"},
      {128, 3, 1, "groupSize must be even and >= 2 (got 3)"},
      {128, 0, 1, "groupSize must be even and >= 2 (got 0)"},
      {8192, 4096, 1, "groupSize must be <= 2048 (got 4096)"},
      {100, 64, 8, "dims must be a positive multiple of groupSize (got dims 100, groupSize 64)"},
      {32, 64, 8, "dims must be a positive multiple of groupSize (got dims 32, groupSize 64)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rotationGeometryError(c.dims, c.groupSize, c.krot),
              std::optional<std::string>(c.text));
  }
  EXPECT_EQ(rotationGeometryError(2048, 2048, 1), std::nullopt);
  EXPECT_EQ(rotationGeometryError(256, 128, 8), std::nullopt);
  EXPECT_EQ(rotationSizeError(std::int64_t{1} << 32, 8),
            std::optional<std::string>("dims must be <= 2147483647 (got 4294967296)"));
  EXPECT_EQ(rotationSizeError(128, std::int64_t{1} << 31),
            std::optional<std::string>("krot must be <= 2147483647 (got 2147483648)"));
  // The size check looks at the int range alone: this odd dims passes here although it is a
  // multiple of no even group size.
  EXPECT_EQ(rotationSizeError(2147483647, 2147483647), std::nullopt);
}

TEST(PairwiseRotationDeathTest, AnInvalidGeometryStopsTheConstructorWithItsText) {
  // The expected text is a regular expression, so its parentheses are escaped.
  EXPECT_DEATH(PairwiseRotation(100, 64, 8),
               "dims must be a positive multiple of groupSize \\(got dims 100, groupSize 64\\)");
  EXPECT_DEATH(PairwiseRotation(128, 64, 0), "krot must be >= 1 \\(got 0\\)");
  // The loader refuses such activations first (checkRotationElementType).
  PairwiseRotation rotation(128, 64, 1);
  // The width matches dims, so the element type is the only thing left to refuse.
  EXPECT_DEATH(rotation.rotate(mx::zeros({1, 128}, mx::float64)),
               "pairwise rotation: unsupported activation type float64");
}

}  // namespace
}  // namespace VantrelLLM
