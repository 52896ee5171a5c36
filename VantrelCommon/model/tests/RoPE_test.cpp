/*
 * Checks the rotary position layers, and the factory and validator that read a scaling dictionary,
 * against frequencies and rotations recomputed here from their formulas. The typical path is to
 * build a layer through initializeRope or a constructor, derive the expected period array by hand,
 * compare it with the layer's own, and then compare the rotated output with reference().
 * Magnitudes that scale the rotated features are checked the same way, through the factor
 * reference() applies first. The last tests pin which configurations are refused, with which error
 * type and text.
 */
#include "nn/RoPE.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "test-support/ArrayValues.h"

namespace {

namespace mx = mlx::core;
using VantrelCommon::ModelFactoryError;
using VantrelCommon::StringOrNumber;
using VantrelCommon::StringOrNumberMap;

// The tolerance grows with the expected value, tol × (1 + |expected|), because period arrays run
// from 1 into the thousands: at 1e-5 a period of 1 may be off by 0.00002 and one of 999 by 0.01. A
// tolerance of 0 demands equal values. The sizes are compared first because the loop indexes both
// vectors.
void expectClose(const mx::array& actual, const std::vector<float>& expected, float tol) {
  auto a = test_support::floatValues(actual);
  ASSERT_EQ(a.size(), expected.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i], expected[i], tol * (1.0f + std::fabs(expected[i]))) << "at index " << i;
  }
}

// The rotation written from its definition: feature pairs (i, i + d/2) (or (2i, 2i + 1) when
// traditional) of the first `dims` features rotated by angle position / period[i]; the features
// from `dims` on pass through. `period` is the layer's frequency array (base^(2i/d) for the
// plain layer), `pre` a factor applied to the rotated features first.
std::vector<float> reference(const mx::array& x, int dims, bool traditional,
                             const std::vector<float>& period, int offset, float pre = 1.0f) {
  auto v = test_support::floatValues(x);
  const int D = x.shape(-1), L = x.shape(-2);
  // All leading axes are folded into rows: the fixture's 1×2×4×16 input has 128 values, which
  // makes 128 / (4 × 16) = 2 rows.
  const int rows = static_cast<int>(x.size()) / (L * D);
  std::vector<float> out = v;
  for (int r = 0; r < rows; ++r) {
    for (int l = 0; l < L; ++l) {
      // Index of feature 0 at position l of row r: with L = 4 and D = 16, row 1 and position 2
      // start at (4 + 2) × 16 = 96.
      const int base = (r * L + l) * D;
      for (int i = 0; i < dims / 2; ++i) {
        // Computed in double so that the reference adds little rounding of its own to the
        // single-precision result it judges.
        const double theta = static_cast<double>(offset + l) / period[i];
        // With 16 dimensions, i = 1 pairs features 2 and 3 in the traditional layout and features
        // 1 and 9 otherwise.
        const int a = traditional ? 2 * i : i;
        const int b = traditional ? 2 * i + 1 : i + dims / 2;
        // Both inputs are read from the untouched copy before either output is written, since each
        // output needs both.
        const double xa = v[base + a] * pre, xb = v[base + b] * pre;
        out[base + a] = static_cast<float>(xa * std::cos(theta) - xb * std::sin(theta));
        out[base + b] = static_cast<float>(xa * std::sin(theta) + xb * std::cos(theta));
      }
    }
  }
  return out;
}

// Returns width / 2 periods, base^(i / divisor) for even i. Width and divisor are separate because
// a partly rotated layer has fewer periods while spacing its exponents over the full dimension.
// For base 10000 and 16 for both, the list starts 1, 3.162, 10.
std::vector<float> basePeriods(double base, int width, int divisor) {
  std::vector<float> out;
  for (int i = 0; i < width; i += 2)
    out.push_back(static_cast<float>(std::pow(base, double(i) / divisor)));
  return out;
}

// Lets the tests write a dictionary inline, also where an optional map is expected.
StringOrNumberMap dict(std::initializer_list<std::pair<const std::string, StringOrNumber>> items) {
  return StringOrNumberMap(items);
}

class RoPETest : public ::testing::Test {
 protected:
  void SetUp() override { mx::random::seed(5); }
  // Two heads, four positions, sixteen features. The four positions matter to the tests of context
  // limits: a call at offset o reaches position count o + 4, and the offsets there are chosen to
  // land exactly on a limit or one past it.
  mx::array x = mx::random::normal({1, 2, 4, 16});
};

TEST_F(RoPETest, DefaultAndLinearAreThePlainLayer) {
  auto plain = VantrelCommon::initializeRope(16, 10000.0f, false, std::nullopt, std::nullopt);
  auto rope = std::dynamic_pointer_cast<nn::RoPE>(plain);
  ASSERT_TRUE(rope);
  EXPECT_EQ(rope->scale, 1.0f);
  expectClose((*plain)(x, 3), reference(x, 16, false, basePeriods(10000, 16, 16), 3), 1e-4f);

  auto linear = std::dynamic_pointer_cast<nn::RoPE>(VantrelCommon::initializeRope(
      16, 10000.0f, true,
      dict({{"type", StringOrNumber::string("linear")}, {"factor", StringOrNumber::int_(4)}}),
      std::nullopt));
  ASSERT_TRUE(linear);
  // Linear scaling divides positions by the factor, so a factor of 4 is stored as a scale of 1/4.
  // Without a factor the scale stays 1.
  EXPECT_FLOAT_EQ(linear->scale, 0.25f);
  EXPECT_TRUE(linear->traditional);
  auto noFactor = std::dynamic_pointer_cast<nn::RoPE>(VantrelCommon::initializeRope(
      16, 10000.0f, false, dict({{"type", StringOrNumber::string("linear")}}), std::nullopt));
  EXPECT_EQ(noFactor->scale, 1.0f);
  // An integer "type" is no type: the factory serves the default layer.
  auto intType = VantrelCommon::initializeRope(
      16, 10000.0f, false,
      dict({{"type", StringOrNumber::int_(3)}, {"rope_type", StringOrNumber::string("llama3")}}),
      std::nullopt);
  // The valid "rope_type" beside it is not used as a fallback: had it been, this would be a
  // Llama3RoPE and the cast would fail.
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::RoPE>(intType));
  // For "mrope" the factory returns the plain layer. The section list is still checked, as
  // RefusalsAreTypedErrors shows with a list of two.
  auto mrope =
      VantrelCommon::initializeRope(16, 10000.0f, false,
                                    dict({{"type", StringOrNumber::string("mrope")},
                                          {"mrope_section", StringOrNumber::ints({2, 3, 3})}}),
                                    std::nullopt);
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::RoPE>(mrope));
}

TEST_F(RoPETest, Llama3SmoothsBetweenTheWavelengthBands) {
  // Just the factor is given, so the band limits below, 2048 and 8192, rest on the layer's
  // defaults for the entries left out.
  auto layer = VantrelCommon::initializeRope(
      16, 500000.0f, false,
      dict({{"rope_type", StringOrNumber::string("llama3")}, {"factor", StringOrNumber::int_(8)}}),
      std::nullopt);
  auto llama = std::dynamic_pointer_cast<VantrelCommon::Llama3RoPE>(layer);
  ASSERT_TRUE(llama);
  EXPECT_EQ(llama->maxPositionEmbeddings, 2048);
  // The large base spreads eight periods over all bands. Their wavelengths, 2π times the period,
  // run from 6.28 to several hundred thousand: the first four are kept, the fifth (about 4443) is
  // smoothed and the last three are scaled.
  auto periods = basePeriods(500000, 16, 16);
  std::vector<float> expected;
  int scaled = 0, kept = 0, smoothed = 0;
  for (float f : periods) {
    const double wavelength = 6.283185 * f;
    if (wavelength > 8192) {
      expected.push_back(f * 8);
      ++scaled;
    } else if (wavelength < 2048) {
      expected.push_back(f);
      ++kept;
    } else {
      // The blend meets both neighbours: at wavelength 8192 smooth is 0 and the period is
      // multiplied by 8, at 2048 it is 1 and the period is unchanged. For the fifth period, 707.1,
      // smooth is about 0.281, the divisor about 0.371 and the result about 1905.
      const double smooth = (8192 / wavelength - 1) / 3;
      expected.push_back(static_cast<float>(f / ((1 - smooth) / 8 + smooth)));
      ++smoothed;
    }
  }
  // These guard the test itself: with another base or width a band could be empty, and its formula
  // would go unchecked without any failure.
  EXPECT_GT(scaled, 0);
  EXPECT_GT(kept, 0);
  EXPECT_GT(smoothed, 0);
  expectClose(llama->freqs, expected, 1e-5f);
  expectClose((*layer)(x, 7), reference(x, 16, false, expected, 7), 1e-4f);
}

TEST_F(RoPETest, ProportionalRotatesThePartialSlices) {
  // Eight features more than the 128 the layer is built for, to show that the surplus passes
  // through.
  auto wide = mx::random::normal({1, 1, 3, 136});
  auto layer = VantrelCommon::initializeRope(
      128, 10000.0f, false,
      dict({{"type", StringOrNumber::string("proportional")},
            {"partial_rotary_factor", StringOrNumber::float_(0.25f)}}),
      std::nullopt);
  auto p = std::dynamic_pointer_cast<VantrelCommon::ProportionalRoPE>(layer);
  ASSERT_TRUE(p);
  // A quarter of 128 dimensions, which makes 16 pairs.
  EXPECT_EQ(p->rotatedDims, 32);
  auto out = test_support::floatValues((*layer)(wide, 2));
  auto in = test_support::floatValues(wide);
  // The exponents are spread over all 128 dimensions, not over the 32 that rotate, so the periods
  // grow more slowly than in a plain 32-dimension layer.
  auto periods = basePeriods(10000, 32, 128);
  for (int l = 0; l < 3; ++l) {
    const int row = l * 136;
    for (int i = 0; i < 16; ++i) {
      const double theta = (2.0 + l) / periods[i];
      // A feature's partner sits 64 places on, half of the full 128, so the rotated features form
      // two separate slices, 0 to 15 and 64 to 79.
      const double a = in[row + i], b = in[row + 64 + i];
      ASSERT_NEAR(out[row + i], a * std::cos(theta) - b * std::sin(theta), 1e-4) << i;
      ASSERT_NEAR(out[row + 64 + i], a * std::sin(theta) + b * std::cos(theta), 1e-4) << i;
    }
    // Samples of what must stay untouched: the rest of the first half (16, 40, 63), the rest of
    // the second (80, 127) and the surplus past 128. They are compared exactly because no
    // arithmetic should reach them.
    for (int j : {16, 40, 63, 80, 127, 128, 135}) ASSERT_EQ(out[row + j], in[row + j]) << j;
  }
}

TEST_F(RoPETest, YarnBlendsFrequenciesAndScales) {
  const int d = 16;
  const float s = 4.0f, base = 10000.0f;
  VantrelCommon::YarnRoPE yarn(d, false, 2048, base, s, 4096, 32.0f, 1.0f, 1.0f, 0.0f);
  // About 1.139 for a factor of 4.
  const double mscale = 0.1 * std::log(s) + 1.0;
  EXPECT_NEAR(yarn.mscale, mscale, 1e-6);
  // The limits of the ramp, as indices into the period array: unrounded they are about 2.62 and
  // 5.63, and rounding outward gives 2 and 6. The 32 and the 1 in the formulas are the constructor
  // arguments that follow 4096.
  double low = std::floor(d * std::log(4096 / (32 * 2 * 3.1415925)) / (2 * std::log(base)));
  double high = std::ceil(d * std::log(4096 / (1 * 2 * 3.1415925)) / (2 * std::log(base)));
  low = std::max(low, 0.0);
  high = std::min(high, d - 1.0);
  std::vector<float> expected;
  auto extra = basePeriods(base, d, d);
  for (int i = 0; i < d / 2; ++i) {
    // Up to index 2 the ramp is 0 and the period is kept; from index 6 it is 1 and the period is
    // multiplied by 4. Between them the two are blended harmonically: at index 4 the ramp is 0.5,
    // and 100 and 400 give 400 × 100 / (200 + 50) = 160.
    const double ramp = std::clamp((i - low) / (high - low), 0.0, 1.0);
    const double mask = 1 - ramp, inter = s * extra[i];
    expected.push_back(
        static_cast<float>(inter * extra[i] / (inter * mask + extra[i] * (1 - mask))));
  }
  expectClose(yarn.freqs, expected, 1e-5f);
  // The magnitude multiplies the rotated features, so it goes in as the reference's pre factor.
  expectClose(yarn(x, 1), reference(x, d, false, expected, 1, static_cast<float>(mscale)), 1e-4f);

  VantrelCommon::YarnRoPE unscaled(d, true, 2048, base, 1.0f);
  EXPECT_EQ(unscaled.mscale, 1.0f);
  // Takes the layer's own periods, so this checks the traditional pairing and the magnitude of 1
  // and leaves the frequencies to the comparison above.
  expectClose(unscaled(x, 0), reference(x, d, true, test_support::floatValues(unscaled.freqs), 0),
              1e-4f);
  // An odd width cannot be split into pairs, and a negative value in the place of the 32 above
  // would put a negative number under the logarithm. Both are refused on construction.
  EXPECT_THROW(VantrelCommon::YarnRoPE(15), ModelFactoryError);
  EXPECT_THROW(VantrelCommon::YarnRoPE(16, false, 2048, base, 2.0f, 4096, -1.0f),
               ModelFactoryError);
}

// "truncate": false (transformers' key) leaves the correction range unrounded; true or absent
// rounds it outward.
TEST_F(RoPETest, YarnTruncateChoosesTheCorrectionRange) {
  using S = StringOrNumber;
  const int d = 16;
  const double s = 4.0, base = 10000.0;
  // About 2.62 and 5.63 before rounding. Because neither is a whole number, the rounded and
  // unrounded ranges give different periods and the cases can be told apart: at index 3 the ramp
  // is 0.25 when rounded and about 0.13 when not.
  const double low = d * std::log(4096 / (32 * 2 * 3.1415925)) / (2 * std::log(base));
  const double high = d * std::log(4096 / (1 * 2 * 3.1415925)) / (2 * std::log(base));
  for (const auto& [truncate, rounded] : std::vector<std::pair<std::optional<bool>, bool>>{
           {std::nullopt, true}, {true, true}, {false, false}}) {
    SCOPED_TRACE(truncate ? (*truncate ? "true" : "false") : "absent");
    auto scaling = dict({{"rope_type", S::string("yarn")}, {"factor", S::float_(4)}});
    // Added only when the case has a value, so that a missing key is tested separately from an
    // explicit true.
    if (truncate) scaling.emplace("truncate", S::bool_(*truncate));
    auto rope = VantrelCommon::initializeRope(d, 10000.0f, false, scaling, std::nullopt);
    auto* yarn = dynamic_cast<VantrelCommon::YarnRoPE*>(rope.get());
    ASSERT_TRUE(yarn);
    // The limits are clamped to 0 and d − 1 after the optional rounding, in the same order as in
    // the test above.
    const double lo = std::max(rounded ? std::floor(low) : low, 0.0);
    const double hi = std::min(rounded ? std::ceil(high) : high, d - 1.0);
    std::vector<float> expected;
    auto extra = basePeriods(base, d, d);
    for (int i = 0; i < d / 2; ++i) {
      const double mask = 1 - std::clamp((i - lo) / (hi - lo), 0.0, 1.0), inter = s * extra[i];
      expected.push_back(
          static_cast<float>(inter * extra[i] / (inter * mask + extra[i] * (1 - mask))));
    }
    expectClose(yarn->freqs, expected, 1e-5f);
  }
}

// "attention_factor", when the dictionary gives one, is the magnitude of the rotated features
// whatever the factor and the mscale entries; without it the magnitude is derived as before.
TEST_F(RoPETest, YarnAttentionFactorReplacesTheDerivedMagnitude) {
  using S = StringOrNumber;
  // The last member is the magnitude expected of the built layer, whether given or derived.
  struct Case {
    const char* what;
    StringOrNumberMap scaling;
    double mscale;
  };
  // The given values differ from what would be derived, so ignoring the entry would show: a factor
  // of 1 alone would yield 1, not 0.75. The last case works out to about 1.369 / 1.184 = 1.156.
  // Integer and floating-point entries are both accepted.
  const std::vector<Case> cases = {
      {"given",
       dict({{"rope_type", S::string("yarn")},
             {"factor", S::float_(4)},
             {"attention_factor", S::float_(1.5f)}}),
       1.5},
      {"given over the mscale entries",
       dict({{"type", S::string("deepseek_yarn")},
             {"factor", S::int_(40)},
             {"mscale", S::float_(1)},
             {"mscale_all_dim", S::float_(0.5f)},
             {"attention_factor", S::int_(2)}}),
       2.0},
      {"given with a factor of 1",
       dict({{"rope_type", S::string("yarn")},
             {"factor", S::int_(1)},
             {"attention_factor", S::float_(0.75f)}}),
       0.75},
      {"derived from the factor",
       dict({{"rope_type", S::string("yarn")}, {"factor", S::float_(4)}}), 0.1 * std::log(4) + 1},
      {"derived from the mscale entries",
       dict({{"type", S::string("deepseek_yarn")},
             {"factor", S::int_(40)},
             {"mscale", S::float_(1)},
             {"mscale_all_dim", S::float_(0.5f)}}),
       (0.1 * std::log(40) + 1) / (0.05 * std::log(40) + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rope = VantrelCommon::initializeRope(16, 10000.0f, false, c.scaling, std::nullopt);
    auto* yarn = dynamic_cast<VantrelCommon::YarnRoPE*>(rope.get());
    ASSERT_TRUE(yarn);
    EXPECT_NEAR(yarn->mscale, c.mscale, 1e-6);
    // The layer's own periods serve as reference, which isolates the magnitude: an error in the
    // frequencies would not show here, but a magnitude that is stored and not applied would.
    expectClose((*rope)(x, 3),
                reference(x, 16, false, test_support::floatValues(yarn->freqs), 3,
                          static_cast<float>(c.mscale)),
                1e-4f);
  }
}

// Without "attention_factor" the YaRN magnitude is transformers' (_compute_yarn_parameters):
// with m(x) = 0.1 x ln(factor) + 1 (1 for a factor of at most 1), m(mscale) / m(mscale_all_dim)
// when both entries are given and non-zero, else m(1), whichever single entry is given.
TEST_F(RoPETest, YarnMagnitudeFollowsTheMScaleEntriesAsTransformers) {
  using S = StringOrNumber;
  const double ln4 = std::log(4.0), ln40 = std::log(40.0);
  // The entries hold just the mscale keys under test; the loop adds the type and the factor.
  struct Case {
    const char* what;
    float factor;
    StringOrNumberMap entries;
    double mscale;
  };
  // Equal entries cancel to 1 whatever their value, while a single entry is ignored in favour of
  // m(1), about 1.369 for a factor of 40. An explicit 0 counts as missing, which also keeps m(0) =
  // 1 out of the quotient.
  const std::vector<Case> cases = {
      {"neither entry", 4, {}, 0.1 * ln4 + 1},
      {"mscale alone", 4, {{"mscale", S::float_(0.707f)}}, 0.1 * ln4 + 1},
      {"mscale_all_dim alone", 4, {{"mscale_all_dim", S::float_(0.707f)}}, 0.1 * ln4 + 1},
      {"both 1 (DeepSeek-V3)", 40, {{"mscale", S::int_(1)}, {"mscale_all_dim", S::int_(1)}}, 1},
      {"both 0.707 (DeepSeek-V2)",
       40,
       {{"mscale", S::float_(0.707f)}, {"mscale_all_dim", S::float_(0.707f)}},
       1},
      {"both, unequal",
       40,
       {{"mscale", S::int_(1)}, {"mscale_all_dim", S::float_(0.5f)}},
       (0.1 * ln40 + 1) / (0.05 * ln40 + 1)},
      {"mscale 0", 40, {{"mscale", S::int_(0)}, {"mscale_all_dim", S::int_(1)}}, 0.1 * ln40 + 1},
      {"mscale_all_dim 0",
       40,
       {{"mscale", S::int_(1)}, {"mscale_all_dim", S::int_(0)}},
       0.1 * ln40 + 1},
      {"factor below 1", 0.5f, {{"mscale", S::int_(1)}, {"mscale_all_dim", S::float_(0.5f)}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Copied because the case is const and two more keys are needed.
    auto scaling = c.entries;
    scaling.emplace("type", S::string("yarn"));
    scaling.emplace("factor", S::float_(c.factor));
    auto rope = VantrelCommon::initializeRope(16, 10000.0f, false, scaling, std::nullopt);
    auto* yarn = dynamic_cast<VantrelCommon::YarnRoPE*>(rope.get());
    ASSERT_TRUE(yarn);
    EXPECT_NEAR(yarn->mscale, c.mscale, 1e-6);
  }
}

// "attention_factor" is LongRoPE's magnitude on both sides of the original context in place of
// sqrt(1 + ln(max / original) / ln(original)) (transformers' _compute_longrope_parameters).
TEST_F(RoPETest, LongRoPEAttentionFactorReplacesTheDerivedMagnitude) {
  using S = StringOrNumber;
  // Extends a context of 4096 to 131072, a ratio of 32. The short list has a single element where
  // 16 dimensions have eight periods: one value stands for all of them, while the long list spells
  // out all eight.
  auto longrope = [](std::optional<StringOrNumber> attentionFactor) {
    auto scaling = dict({{"type", S::string("longrope")},
                         {"original_max_position_embeddings", S::int_(4096)},
                         {"short_factor", S::floats({1.0f})},
                         {"long_factor", S::floats({1, 1, 1, 1, 2, 2, 2, 2})}});
    if (attentionFactor) scaling.emplace("attention_factor", *attentionFactor);
    return VantrelCommon::initializeRope(16, 10000.0f, false, scaling, 131072);
  };
  for (const auto& [given, expected] :
       std::vector<std::pair<std::optional<StringOrNumber>, double>>{
           {std::nullopt, std::sqrt(1 + std::log(32.0) / std::log(4096.0))},
           {S::float_(1.5f), 1.5},
           {S::int_(2), 2.0}}) {
    auto su = std::dynamic_pointer_cast<VantrelCommon::SuScaledRoPE>(longrope(given));
    ASSERT_TRUE(su);
    // Both sides are checked because the layer keeps separate magnitudes for calls within the
    // original context and calls past it, and the entry must replace both.
    EXPECT_NEAR(su->scale, expected, 1e-5);
    EXPECT_NEAR(su->shortScale, expected, 1e-5);
  }
  // A number written as text is refused like zero and a negative value; it is not parsed.
  for (const auto& bad : {S::float_(0), S::float_(-1), S::string("1.5")}) {
    try {
      longrope(bad);
      ADD_FAILURE() << "no error";
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid model configuration: LongRoPE attention_factor must be a positive, finite "
                "number");
    }
  }
}

TEST_F(RoPETest, DynamicNTKAlphaAndSuScaled) {
  VantrelCommon::DynamicNTKAlphaRoPE ntk(16, 10000.0f, 2.0f);
  // The base is raised once, at construction, by alpha^(d / (d − 2)): 2^(16/14) is about 2.208,
  // which gives a base of about 22082. From there on it behaves as a plain layer.
  const double effective = 10000.0 * std::pow(2.0, 16.0 / 14.0);
  auto periods = basePeriods(effective, 16, 16);
  expectClose(ntk.freqs, periods, 1e-5f);
  expectClose(ntk(x, 5), reference(x, 16, false, periods, 5), 1e-4f);

  std::vector<float> longFactor = {1, 1, 2, 2, 3, 3, 4, 4};
  VantrelCommon::SuScaledRoPE su(16, 10000.0f, 131072, 4096, {1.0f}, longFactor);
  // With a ratio of 32 over an original 4096, ln 32 / ln 4096 = 5/12, and the square root of 17/12
  // is 1.19024.
  EXPECT_NEAR(su.scale, std::sqrt(1 + std::log(32.0) / std::log(4096.0)), 1e-6);
  EXPECT_NEAR(su.scale, 1.19024, 1e-5);
  // A call that reaches the original context rotates with the short factors (here 1), one past
  // it with the long factors; without magnitudes the scale is the same on both sides.
  std::vector<float> shortFactor = {1, 1, 1, 1, 2, 2, 2, 2};
  // The tiny original context of 8 puts the switch within reach of a four-position input. The
  // derived magnitude is the square root of 1 + ln 8 / ln 8, about 1.414.
  VantrelCommon::SuScaledRoPE switching(16, 10000.0f, 64, 8, shortFactor, longFactor);
  auto shortPeriods = basePeriods(10000, 16, 16);
  auto longPeriods = shortPeriods;
  for (int i = 0; i < 8; ++i) {
    // The factors multiply periods, so a larger factor means a slower rotation.
    shortPeriods[i] *= shortFactor[i];
    longPeriods[i] *= longFactor[i];
  }
  // Offset 4 plus four positions reaches 8, still the original context; offset 5 reaches 9. The
  // choice is made once per call: at offset 5 the positions below 8 rotate with the long factors
  // too.
  expectClose(switching(x, 4), reference(x, 16, false, shortPeriods, 4, switching.scale), 1e-4f);
  expectClose(switching(x, 5), reference(x, 16, false, longPeriods, 5, switching.scale), 1e-4f);
  // Each side scales by its own magnitude (PhiMoE's short_mscale and long_mscale).
  VantrelCommon::SuScaledRoPE magnitudes(16, 10000.0f, 64, 8, shortFactor, longFactor, 1.1f, 1.4f);
  // With both magnitudes given nothing is derived: scale belongs to the long side and shortScale
  // to the short one.
  EXPECT_EQ(magnitudes.shortScale, 1.1f);
  EXPECT_EQ(magnitudes.scale, 1.4f);
  expectClose(magnitudes(x, 4), reference(x, 16, false, shortPeriods, 4, 1.1f), 1e-4f);
  expectClose(magnitudes(x, 5), reference(x, 16, false, longPeriods, 5, 1.4f), 1e-4f);
  // Per-sequence offsets: the largest decides for the batch.
  auto batch = mx::random::normal({2, 2, 4, 16});
  // Both sequences share one offset, so the call with a plain integer is a valid expectation for
  // the whole batch.
  expectClose(switching(batch, mx::array({4, 4}, mx::int32)),
              test_support::floatValues(switching(batch, 4)), 1e-5f);
  expectClose(switching(batch, mx::array({5, 5}, mx::int32)),
              test_support::floatValues(switching(batch, 5)), 1e-5f);
  // Reaches position count 6, far below 4096, so the short factor of 1 applies and the periods are
  // the plain ones. The magnitude is still applied.
  expectClose(su(x, 2), reference(x, 16, false, basePeriods(10000, 16, 16), 2, su.scale), 1e-4f);
  // A maximum below the original context extends nothing, so the scale is 1 and not the root of a
  // smaller number.
  VantrelCommon::SuScaledRoPE shortContext(16, 10000.0f, 2048, 4096);
  EXPECT_EQ(shortContext.scale, 1.0f);
  // A factor list must hold one value or one per pair, eight here. Two values are refused in the
  // long list and in the short one alike.
  EXPECT_THROW(VantrelCommon::SuScaledRoPE(16, 10000.0f, 131072, 4096, {1.0f}, {1.0f, 2.0f}),
               ModelFactoryError);
  EXPECT_THROW(VantrelCommon::SuScaledRoPE(16, 10000.0f, 131072, 4096, {1.0f, 2.0f}, {1.0f}),
               ModelFactoryError);
}

// Within max_position_embeddings the base stays; a call reaching n positions past it rotates at
// base × (factor × n / max − (factor − 1))^(d / (d − 2)), as transformers' "dynamic" scaling.
TEST_F(RoPETest, DynamicNTKGrowsTheBasePastTheMaximum) {
  using S = StringOrNumber;
  // The maximum of 6 is chosen so that the four-position input stays within it at offset 2 and
  // passes it at offset 3.
  auto layer = VantrelCommon::initializeRope(
      16, 10000.0f, false, dict({{"rope_type", S::string("dynamic")}, {"factor", S::int_(2)}}), 6);
  auto dynamic = std::dynamic_pointer_cast<VantrelCommon::DynamicNTKRoPE>(layer);
  ASSERT_TRUE(dynamic);
  // The argument is the number of positions a call reaches, not its offset. At exactly the maximum
  // the growth term is 2 × 6/6 − 1 = 1, so the base changes without a jump.
  EXPECT_EQ(dynamic->base(6), 10000.0f);
  expectClose((*dynamic)(x, 2), reference(x, 16, false, basePeriods(10000, 16, 16), 2), 1e-4f);
  // Offset 3 and 4 new positions reach 7.
  const double grown = 10000.0 * std::pow(2.0 * 7 / 6 - 1, 16.0 / 14.0);
  EXPECT_NEAR(dynamic->base(7), grown, grown * 1e-6);
  expectClose((*dynamic)(x, 3), reference(x, 16, false, basePeriods(grown, 16, 16), 3), 1e-4f);
  auto batch = mx::random::normal({2, 2, 4, 16});
  expectClose((*dynamic)(batch, mx::array({3, 3}, mx::int32)),
              test_support::floatValues((*dynamic)(batch, 3)), 1e-5f);
  auto unbounded =
      std::dynamic_pointer_cast<VantrelCommon::DynamicNTKRoPE>(VantrelCommon::initializeRope(
          16, 10000.0f, false, dict({{"type", S::string("dynamic")}}), std::nullopt));
  ASSERT_TRUE(unbounded);
  // With no maximum passed and no factor in the dictionary, the layer falls back to 2048 and 1.
  EXPECT_EQ(unbounded->maxPositionEmbeddings, 2048);
  EXPECT_EQ(unbounded->factor, 1.0f);
}

TEST_F(RoPETest, BothOffsetFormsAgree) {
  // One layer of each of four kinds, since a layer has separate entry points for an integer offset
  // and for an array of offsets, one per sequence.
  auto layers = std::vector<std::shared_ptr<nn::RoPELayer>>{
      VantrelCommon::initializeRope(16, 10000.0f, false, std::nullopt, std::nullopt),
      std::make_shared<VantrelCommon::YarnRoPE>(16, false, 2048, 10000.0f, 4.0f),
      std::make_shared<VantrelCommon::SuScaledRoPE>(16),
      std::make_shared<VantrelCommon::DynamicNTKAlphaRoPE>(16, 10000.0f, 3.0f)};
  auto batch = mx::random::normal({2, 2, 3, 16});
  for (auto& layer : layers) {
    auto perSequence = (*layer)(batch, mx::array({4, 4}, mx::int32));
    auto scalar = (*layer)(batch, 4);
    expectClose(perSequence, test_support::floatValues(scalar), 1e-5f);
    auto viaOffset =
        VantrelCommon::applyRotaryPosition(*layer, batch, VantrelCommon::RoPEOffset::scalar(4));
    // A tolerance of 0, because the helper should do no more than forward the offset to the layer.
    expectClose(viaOffset, test_support::floatValues(scalar), 0);
    // The cast gives the null pointer the cache's type and so selects that overload. Without a
    // cache the rotation starts at position 0.
    auto fromZero = VantrelCommon::applyRotaryPosition(
        *layer, batch, static_cast<VantrelCommon::KVCache*>(nullptr));
    expectClose(fromZero, test_support::floatValues((*layer)(batch, 0)), 0);
  }
}

// One validator call. An absent supported set means the validator's own default set, and the
// message is the part that follows the caller's field name.
struct ErrorCase {
  const char* name;
  StringOrNumberMap scaling;
  std::optional<std::set<std::string>> supported;
  const char* message;  // nullptr: valid
};

TEST(RoPEValidationTest, MessagesAndOrder) {
  using S = StringOrNumber;
  // The validator is stricter than initializeRope in places: an integer "type" is an error here
  // although the factory falls back to the plain layer, and "dynamic" is outside the default set
  // although the factory builds it. The longrope rows add one entry at a time, which fixes the
  // order in which missing entries are reported. A one-element list passes as a number and a
  // longer one does not.
  const std::vector<ErrorCase> cases = {
      {"type not a string", dict({{"type", S::int_(3)}, {"rope_type", S::string("linear")}}),
       std::nullopt, "type must be a string"},
      {"unsupported", dict({{"rope_type", S::string("dynamic")}}), std::nullopt,
       "unsupported type 'dynamic'"},
      {"yarn outside a set", dict({{"type", S::string("yarn")}}), std::set<std::string>{"default"},
       "unsupported type 'yarn'"},
      {"yarn by default", dict({{"type", S::string("yarn")}}), std::nullopt, nullptr},
      {"factor", dict({{"type", S::string("linear")}, {"factor", S::string("x")}}), std::nullopt,
       "factor must be numeric"},
      {"llama3 one-element list",
       dict({{"type", S::string("llama3")}, {"high_freq_factor", S::ints({4})}}), std::nullopt,
       nullptr},
      {"llama3 two-element list",
       dict({{"type", S::string("llama3")}, {"high_freq_factor", S::ints({4, 5})}}), std::nullopt,
       "high_freq_factor must be numeric"},
      {"llama3 string", dict({{"type", S::string("llama3")}, {"low_freq_factor", S::string("1")}}),
       std::nullopt, "low_freq_factor must be numeric"},
      {"longrope original", dict({{"type", S::string("longrope")}}), std::nullopt,
       "longrope requires original_max_position_embeddings"},
      {"longrope short",
       dict({{"type", S::string("longrope")}, {"original_max_position_embeddings", S::int_(4096)}}),
       std::nullopt, "longrope requires numeric short_factor"},
      {"longrope long",
       dict({{"type", S::string("longrope")},
             {"original_max_position_embeddings", S::int_(4096)},
             {"short_factor", S::floats({1.0f})}}),
       std::nullopt, "longrope requires numeric long_factor"},
      {"mrope float", dict({{"type", S::string("mrope")}, {"mrope_section", S::floats({1.5f})}}),
       std::nullopt, "mrope_section must be an array of integers"},
      {"mrope missing", dict({{"type", S::string("mrope")}}), std::nullopt,
       "mrope_section must be an array of integers"},
      {"mrope single", dict({{"type", S::string("mrope")}, {"mrope_section", S::int_(3)}}),
       std::nullopt, "mrope_section must contain three positive integers"},
      {"mrope zero", dict({{"type", S::string("mrope")}, {"mrope_section", S::ints({1, 0, 2})}}),
       std::nullopt, "mrope_section must contain three positive integers"},
      {"mrope valid",
       dict({{"type", S::string("mrope")}, {"mrope_section", S::ints({16, 24, 24})}}), std::nullopt,
       nullptr},
  };
  for (const auto& c : cases) {
    if (!c.message) {
      // A valid row has to be handled apart: the block below counts a call that returns as a
      // failure.
      EXPECT_NO_THROW(
          VantrelCommon::validateRoPEConfiguration(c.scaling, "Cfg.rope_scaling", c.supported))
          << c.name;
      continue;
    }
    try {
      VantrelCommon::validateRoPEConfiguration(c.scaling, "Cfg.rope_scaling", c.supported);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Kind::invalidConfiguration) << c.name;
      // The text must start with the name passed by the caller, so that a user can tell which
      // field of the configuration is wrong.
      EXPECT_EQ(std::string(e.what()),
                std::string("Invalid model configuration: Cfg.rope_scaling: ") + c.message)
          << c.name;
    }
  }
  // No dictionary at all is valid, and the supported set may be left out as well.
  EXPECT_NO_THROW(VantrelCommon::validateRoPEConfiguration(std::nullopt, "Cfg"));
}

TEST(RoPEFactoryTest, RefusalsAreTypedErrors) {
  using S = StringOrNumber;
  // The width is part of a case because some refusals depend on it and not on the dictionary.
  struct Case {
    std::optional<StringOrNumberMap> scaling;
    int dims;
    const char* message;
  };
  const std::vector<Case> cases = {
      {dict({{"type", S::string("ntk")}}), 16, "Unsupported RoPE type: ntk"},
      {dict({{"type", S::string("longrope")}}), 16,
       "longrope requires original_max_position_embeddings"},
      {dict({{"type", S::string("longrope")}, {"original_max_position_embeddings", S::int_(4096)}}),
       16, "longrope requires short_factor"},
      {dict({{"type", S::string("longrope")},
             {"original_max_position_embeddings", S::int_(4096)},
             {"short_factor", S::floats({1.0f})}}),
       16, "longrope requires long_factor"},
      {dict({{"type", S::string("mrope")}, {"mrope_section", S::ints({1, 2})}}), 16,
       "mrope_section must contain three positive integers"},
      // An unknown type is named before the width is looked at.
      {dict({{"type", S::string("ntk")}}), 15, "Unsupported RoPE type: ntk"},
      // fast::rope would refuse these widths only at the first forward pass, untyped.
      {std::nullopt, 15, "RoPE requires a positive, even number of dimensions, got 15"},
      {std::nullopt, 0, "RoPE requires a positive, even number of dimensions, got 0"},
      {dict({{"rope_type", S::string("llama3")}, {"factor", S::int_(8)}}), 15,
       "RoPE requires a positive, even number of dimensions, got 15"},
      // More rotated dimensions than dims would fail inside fast::rope at the first call.
      {dict({{"type", S::string("proportional")}, {"partial_rotary_factor", S::float_(2.0f)}}), 16,
       "ProportionalRoPE rotates at most 16 dimensions, got partial_rotary_factor × dims = 32"},
      // A magnitude that is no positive number would scale queries and keys to nothing, flip
      // them or make them NaN.
      {dict({{"type", S::string("yarn")}, {"attention_factor", S::string("1.5")}}), 16,
       "YaRN attention_factor must be a positive, finite number"},
      {dict({{"type", S::string("yarn")}, {"attention_factor", S::float_(0)}}), 16,
       "YaRN attention_factor must be a positive, finite number"},
      {dict({{"type", S::string("yarn")}, {"attention_factor", S::float_(-1.5f)}}), 16,
       "YaRN attention_factor must be a positive, finite number"},
      {dict({{"type", S::string("deepseek_yarn")},
             {"attention_factor", S::float_(std::numeric_limits<float>::infinity())}}),
       16, "YaRN attention_factor must be a positive, finite number"},
      {dict({{"type", S::string("yarn")}, {"truncate", S::string("false")}}), 16,
       "YaRN truncate must be true or false"},
      {dict({{"type", S::string("yarn")}, {"mscale", S::string("1")}}), 16,
       "YaRN mscale must be a finite number"},
      {dict({{"type", S::string("deepseek_yarn")},
             {"mscale_all_dim", S::float_(std::numeric_limits<float>::quiet_NaN())}}),
       16, "YaRN mscale_all_dim must be a finite number"},
      // An original maximum of 0 or 1 gives a NaN or infinite scale.
      {dict({{"type", S::string("longrope")},
             {"original_max_position_embeddings", S::int_(0)},
             {"short_factor", S::floats({1.0f})},
             {"long_factor", S::floats({1.0f})}}),
       16, "SuScaledRoPE requires original_max_position_embeddings above 1, got 0"},
  };
  for (const auto& c : cases) {
    try {
      // No input is ever rotated here: the refusal has to come while the layer is being built,
      // when the configuration can still be named as the cause.
      VantrelCommon::initializeRope(c.dims, 10000.0f, false, c.scaling, std::nullopt);
      ADD_FAILURE() << c.message << ": no error";
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Kind::invalidConfiguration) << c.message;
      EXPECT_EQ(std::string(e.what()), std::string("Invalid model configuration: ") + c.message);
    }
  }
  // A long mscale given directly makes the scale independent of the original maximum.
  VantrelCommon::SuScaledRoPE given(16, 10000.0f, 131072, 1, {1.0f}, {1.0f}, std::nullopt, 1.5f);
  // An original maximum of 1 would otherwise divide by ln 1 = 0.
  EXPECT_EQ(given.scale, 1.5f);
  // The width check holds for a scaled layer as well as for the plain one.
  EXPECT_THROW(VantrelCommon::initializeRope(15, 10000.0f, false,
                                             dict({{"type", S::string("yarn")}}), std::nullopt),
               ModelFactoryError);
  // An infinite factor has no meaningful number of rotated dimensions and must end in the same
  // typed error as one that is too large.
  EXPECT_THROW(
      VantrelCommon::initializeRope(
          16, 10000.0f, false,
          dict({{"type", S::string("proportional")},
                {"partial_rotary_factor", S::float_(std::numeric_limits<float>::infinity())}}),
          std::nullopt),
      ModelFactoryError);
  // No maximum is passed, yet the scale matches the one obtained from an explicit 131072 in the
  // LongRoPE test above, so the factory's fallback yields the same ratio of 32.
  auto longrope =
      VantrelCommon::initializeRope(16, 10000.0f, true,
                                    dict({{"type", S::string("longrope")},
                                          {"original_max_position_embeddings", S::int_(4096)},
                                          {"short_factor", S::floats({1.0f})},
                                          {"long_factor", S::floats({1, 1, 1, 1, 2, 2, 2, 2})}}),
                                    std::nullopt);
  auto su = std::dynamic_pointer_cast<VantrelCommon::SuScaledRoPE>(longrope);
  ASSERT_TRUE(su);
  EXPECT_NEAR(su->scale, 1.19024, 1e-5);
  EXPECT_EQ(su->originalMaxPositionEmbeddings, 4096);
  // A rope_theta at or below zero makes every frequency NaN or infinite: refused by the factory
  // with every scaling, and by the plain layer that architectures build themselves.
  for (const float base : {0.0f, -10000.0f, std::numeric_limits<float>::quiet_NaN()}) {
    for (const auto& scaling : std::vector<std::optional<StringOrNumberMap>>{
             std::nullopt, dict({{"rope_type", S::string("llama3")}, {"factor", S::int_(8)}}),
             dict({{"type", S::string("yarn")}})}) {
      try {
        VantrelCommon::initializeRope(16, base, false, scaling, std::nullopt);
        ADD_FAILURE() << base << ": no error";
      } catch (const ModelFactoryError& e) {
        EXPECT_EQ(e.kind(), ModelFactoryError::Kind::invalidConfiguration);
        // Searches for a fragment, because the text around it is not part of what this test fixes.
        EXPECT_NE(std::string(e.what()).find("positive, finite base (rope_theta)"),
                  std::string::npos)
            << e.what();
      }
    }
    // The plain layer reports the same condition with the standard exception, not
    // ModelFactoryError, so code that builds it directly must catch another type.
    EXPECT_THROW(nn::RoPE(16, false, base), std::invalid_argument) << base;
  }
}

}  // namespace
