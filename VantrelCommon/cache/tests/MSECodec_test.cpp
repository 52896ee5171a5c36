/*
 * Checks the numbers behind the MSE codec: scalar codebooks with their decision boundaries, seeded
 * rotations, and the optional per-coordinate scale for keys. Results are compared with stored
 * golden arrays, with literal values, or with a property such as orthogonality. A codec is fixed
 * by dimension, bit count and seed, and equal arguments share one instance. Some expectations
 * depend on process-wide tables, so the order in which widths are first requested matters.
 */
#include "VantrelCommon/cache/MSECodec.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <string>

#include "VantrelCommon/kernels/tests/TurboGoldens.h"
#include "test-support/ArrayValues.h"

using namespace VantrelCommon;
namespace mx = mlx::core;
using test_support::floatValues;
using turbotest::golden;

namespace {

// Largest absolute difference between two vectors. Unequal sizes are recorded as a failure, but
// the loop still stops at the shorter one, so nothing is read past an end.
float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

}  // namespace

TEST(MSECodec, CodebooksFollowTheReferenceAndTheBuiltInTable) {
  auto c = floatValues(mseCodebook(128, 2));
  EXPECT_NEAR(c[0], -0.133020f, 1e-6f);
  EXPECT_NEAR(c[1], -0.039981f, 1e-6f);
  auto b = floatValues(mseBoundaries(128, 2));
  // Two bits give four levels and three boundaries between them. Each boundary is the midpoint of
  // its neighbours: (-0.133020 - 0.039981) / 2 = -0.0865, mirrored on the positive side around 0.
  ASSERT_EQ(b.size(), 3u);
  EXPECT_NEAR(b[0], -0.086500f, 1e-6f);
  EXPECT_NEAR(b[1], 0.0f, 1e-6f);
  EXPECT_NEAR(b[2], 0.086500f, 1e-6f);
  // The built-in entries stand for the construction, which follows the numpy reference.
  for (int dim : {64, 128, 256}) {
    for (int bits : {2, 3, 4}) {
      const std::string tag = std::to_string(dim) + "_" + std::to_string(bits);
      auto built = buildMSECodebook(dim, bits);
      // The table is held to 3e-5 of the construction and the construction to 1e-5 of the
      // reference. The boundaries get the looser bound as well.
      EXPECT_LT(maxDifference(floatValues(mseCodebook(dim, bits)), built), 3e-5f) << tag;
      EXPECT_LT(maxDifference(built, floatValues(golden("codebook_" + tag))), 1e-5f) << tag;
      EXPECT_LT(maxDifference(floatValues(mseBoundaries(dim, bits)),
                              floatValues(golden("boundaries_" + tag))),
                3e-5f)
          << tag;
    }
  }
  // Width 96 goes through buildMSECodebook on purpose: asking mseCodebook for it here would enter
  // it in the table that the next test expects to be without it.
  EXPECT_LT(maxDifference(buildMSECodebook(96, 3), floatValues(golden("codebook_96_3"))), 1e-5f);
  auto one = buildMSECodebook(128, 1);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_LT(maxDifference(one, floatValues(golden("codebook_128_1"))), 1e-5f);
  auto oneBoundary = floatValues(mseBoundaries(128, 1));
  ASSERT_EQ(oneBoundary.size(), 1u);
  EXPECT_NEAR(oneBoundary[0], 0.0f, 1e-4f);
  // Zero bits yield an empty codebook instead of a failure.
  EXPECT_TRUE(buildMSECodebook(128, 0).empty());
}

TEST(MSECodec, DimensionsNinetySixAndEightyAreKeptOthersRecomputed) {
  // This holds only while nothing in the process has asked mseCodebook for width 96; the first
  // request computes the entry and keeps it.
  EXPECT_FALSE(mseCodebookTableHas(96));
  mseCodebook(96, 3);
  EXPECT_TRUE(mseCodebookTableHas(96));
  EXPECT_LT(maxDifference(floatValues(mseCodebook(112, 2)), floatValues(golden("codebook_112_2"))),
            1e-5f);
  // Width 112 gives correct values too, but they are computed for the call and not stored.
  EXPECT_FALSE(mseCodebookTableHas(112));
}

TEST(MSECodec, RotationsAreOrthogonalAndCodecsShared) {
  EXPECT_EQ(floatValues(hadamardMatrix(8)), floatValues(golden("hadamard_8")));
  // 1024 is the largest width with the Walsh-Hadamard rotation.
  EXPECT_TRUE(MSECodec(1024, 2, 42).useWHT);
  // 128 is a power of two and uses the Walsh-Hadamard transform with random signs. 96 is not, so
  // it gets a dense rotation and has no signs.
  for (auto [dim, wht] : {std::pair{128, true}, {96, false}}) {
    auto codec = sharedMSECodec(dim, 4, 42);
    EXPECT_EQ(codec->useWHT, wht) << dim;
    EXPECT_EQ(codec->whtSigns.has_value(), wht) << dim;
    // For an orthogonal matrix the product with its transpose is the identity; the largest
    // deviation over all entries is what gets bounded.
    auto identity = floatValues(mx::matmul(codec->rotation, codec->rotationT));
    float worst = 0.0f;
    for (int i = 0; i < dim; ++i) {
      for (int j = 0; j < dim; ++j) {
        worst = std::max(worst, std::fabs(identity[i * dim + j] - (i == j ? 1.0f : 0.0f)));
      }
    }
    EXPECT_LT(worst, 2e-5f) << dim;
  }
  auto a = sharedMSECodec(128, 4, 42);
  // The pointers are compared, not the contents: the same three arguments must return the same
  // object, and another seed a different one.
  EXPECT_EQ(a, sharedMSECodec(128, 4, 42));
  auto b = sharedMSECodec(128, 4, 43);
  EXPECT_NE(a, b);
  EXPECT_NE(floatValues(*a->whtSigns), floatValues(*b->whtSigns));
  // A WHT codec's rotation is the normalised transform of the sign-flipped vector.
  auto signs = floatValues(*a->whtSigns);
  auto h = floatValues(hadamardMatrix(128));
  auto p = floatValues(a->rotation);
  // The strides sample the matrix, here rows 0, 37, 74 and 111. The sign is indexed by column
  // because it is applied to the input before the transform.
  for (int i = 0; i < 128; i += 37) {
    for (int j = 0; j < 128; j += 11) {
      EXPECT_NEAR(p[i * 128 + j], h[i * 128 + j] * signs[j] / std::sqrt(128.0f), 1e-7f);
    }
  }
}

TEST(MSECodec, SeededSignsAreTheStoredFormat) {
  // Stored codes keep only the seed: these signs are what every saved cache with seed 42 (keys)
  // and 43 (values) at head dimension 16 was encoded with.
  const std::vector<float> keys = {-1, -1, -1, 1, -1, 1, -1, -1, 1, -1, -1, 1, 1, 1, -1, -1};
  const std::vector<float> values = {-1, -1, 1, 1, 1, -1, 1, 1, -1, 1, 1, -1, 1, 1, -1, -1};
  EXPECT_EQ(floatValues(randomWHTSigns(16, 42)), keys);
  EXPECT_EQ(floatValues(randomWHTSigns(16, 43)), values);
  // Width 3 pins the dense rotation in the same way, with a tolerance because its entries are
  // computed in floating point.
  auto rotation = floatValues(randomOrthogonalRotation(3, 42));
  const std::vector<float> expected = {0.27858758f,  -0.79498333f, -0.53887880f,
                                       0.91207159f,  0.04322922f,  0.40774563f,
                                       -0.30085558f, -0.60508907f, 0.73712486f};
  ASSERT_EQ(rotation.size(), expected.size());
  for (size_t i = 0; i < rotation.size(); ++i) EXPECT_NEAR(rotation[i], expected[i], 1e-5f) << i;
}

TEST(MSECodec, NormalizeAndCalibrationScale) {
  auto codec = sharedMSECodec(64, 3, 42);
  // Dividing a zero vector by its norm would give NaN, which would spread through the rotation;
  // both outputs have to be exactly 0.
  auto [rotated, norms] = codec->normalizeAndRotate(mx::zeros({2, 64}));
  for (float v : floatValues(rotated)) EXPECT_EQ(v, 0.0f);
  for (float v : floatValues(norms)) EXPECT_EQ(v, 0.0f);
  // 31 vectors are too few.
  mx::array few = mx::random::normal({1, 1, 31, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(1));
  EXPECT_FALSE(turboKeyCalibScale(few, *codec));
  // Isotropic keys: uniform spread, no scale.
  mx::array uniform =
      mx::random::normal({1, 4, 512, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
  EXPECT_FALSE(turboKeyCalibScale(uniform, *codec));
  // Keys stretched along a few rotated directions get a scale, clipped to [0.25, 4].
  mx::array stretch = mx::ones({64});
  // Coordinates 0 to 3 get 30 times the spread of the other 60.
  stretch = mx::concatenate({mx::full({4}, 30.0f), mx::ones({60})});
  mx::array rotatedKeys = mx::multiply(
      mx::random::normal({1, 2, 256, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(3)), stretch);
  // Vectors are rows and enter the rotated space through rotationT, so multiplying by rotation
  // undoes that step and the codec sees the stretch on coordinates 0 to 3 again.
  mx::array keys = mx::matmul(rotatedKeys, codec->rotation);  // back out of the rotated space
  auto scale = turboKeyCalibScale(keys, *codec);
  ASSERT_TRUE(scale);
  auto s = floatValues(*scale);
  EXPECT_EQ(s.size(), 64u);
  // A stretched coordinate must get a scale clearly above 1; the limits 0.25 and 4 may themselves
  // be reached.
  EXPECT_GT(s[0], 1.5f);
  for (float v : s) {
    EXPECT_GE(v, 0.25f);
    EXPECT_LE(v, 4.0f);
  }
}
