/*
 * Checks how logits become tokens, in two stages: the filters that turn logits into
 * log-probabilities with dropped entries at minus infinity, and the samplers that pick a token per
 * row. The filters are compared with hand-worked cases and with a plain reference composition. The
 * random samplers are judged by a chi-square test of their draws against a softmax computed here
 * in double precision, and the greedy one against the framework's arg-max. Fixed seeds make the
 * statistical and random-input checks repeatable. Samplers carry random state that advances with
 * each draw, so the order of calls matters where sequences are compared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <limits>
#include <vector>

#include "VantrelCommon/generate/sampling/LogitSampler.h"
#include "VantrelCommon/generate/sampling/TokenDraw.h"
#include "support/ReferenceSampling.h"
#include "test-support/ArrayValues.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using test_support::floatValues;
using test_support::indexValues;

// The value that marks a filtered token. Comparing with it exactly is sound, because infinities
// compare equal to themselves and a kept token has a finite log-probability.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Shapes the values as one row of a batch, [1, V], so the vocabulary is the last axis.
mx::array logitsOf(const std::vector<float>& values) {
  return mx::array(values.data(), {1, static_cast<int>(values.size())}, mx::float32);
}

// The logarithms of probabilities that sum to one are already normalized, so the normalization
// inside the filter leaves them as they are, up to rounding, and the results can be compared with
// std::log of the inputs.
mx::array logProbabilities(const std::vector<float>& probabilities) {
  std::vector<float> logs;
  for (float p : probabilities) logs.push_back(std::log(p));
  return logitsOf(logs);
}

// Which entries survived (are not minus infinity).
std::vector<bool> survivors(const std::vector<float>& lp) {
  std::vector<bool> out;
  for (float v : lp) out.push_back(v != kNegInf);
  return out;
}

// One filter setting with its input and expected outcome; kept runs parallel to probabilities, in
// vocabulary order.
struct FilterCase {
  const char* name;
  std::vector<float> probabilities;
  TokenFilter filter;
  std::vector<bool> kept;
};

TEST(TokenFilterTest, FiltersKeepTheStatedTokens) {
  // Top-p keeps a token while the mass of the likelier ones is still below the limit, so the token
  // that crosses it stays: with 0.4/0.35/0.25 and 0.5, 0.4 falls short and 0.35 is kept too. In
  // the combined cases each filter narrows the one before. Top-p 0.7 leaves 0.3, 0.25 and 0.2, of
  // which top-k keeps two; top-p 0.8 leaves four, and min-p 0.7 then cuts below 0.7 * 0.3 = 0.21.
  const std::vector<FilterCase> cases = {
      {"top-p 0.5 of 0.6/0.3/0.1 keeps only 0.6",
       {0.6f, 0.3f, 0.1f},
       {.topP = 0.5f},
       {true, false, false}},
      {"top-p 0.5 of 0.4/0.35/0.25 keeps two",
       {0.4f, 0.35f, 0.25f},
       {.topP = 0.5f},
       {true, true, false}},
      {"top-p keeps the order of the vocabulary",
       {0.25f, 0.35f, 0.4f},
       {.topP = 0.5f},
       {false, true, true}},
      {"min-p 0.1 under a top of 0.5 drops below 0.05",
       {0.5f, 0.06f, 0.04f, 0.4f},
       {.minP = 0.1f},
       {true, true, false, true}},
      {"top-k 1 keeps the arg-max", {0.2f, 0.5f, 0.3f}, {.topK = 1}, {false, true, false}},
      {"top-k 2", {0.2f, 0.5f, 0.3f}, {.topK = 2}, {false, true, true}},
      {"top-k at the vocabulary size changes nothing",
       {0.2f, 0.5f, 0.3f},
       {.topK = 3},
       {true, true, true}},
      {"top-k beyond the vocabulary changes nothing",
       {0.2f, 0.5f, 0.3f},
       {.topK = 10},
       {true, true, true}},
      {"top-p then top-k",
       {0.3f, 0.25f, 0.2f, 0.15f, 0.1f},
       {.topP = 0.7f, .topK = 2},
       {true, true, false, false, false}},
      {"top-p then min-p",
       {0.3f, 0.25f, 0.2f, 0.15f, 0.1f},
       {.topP = 0.8f, .minP = 0.7f},
       {true, true, false, false, false}},
  };
  for (const auto& c : cases) {
    const auto lp =
        floatValues(filteredLogProbabilities(logProbabilities(c.probabilities), c.filter));
    EXPECT_EQ(survivors(lp), c.kept) << c.name;
    for (std::size_t i = 0; i < lp.size(); ++i) {
      // Survivors keep their log-probability from the full distribution; they are not rescaled to
      // sum to one again. Dropped entries were already checked above.
      if (c.kept[i]) {
        EXPECT_NEAR(lp[i], std::log(c.probabilities[i]), 1e-6) << c.name << " @" << i;
      }
    }
  }
}

TEST(TokenFilterTest, UnnormalizedLogitsAreNormalizedFirst) {
  // Logits 2, 1, 0 shifted by +7: the log-probabilities are those of softmax(2, 1, 0).
  const auto lp = floatValues(filteredLogProbabilities(logitsOf({9, 8, 7}), {.topK = 2}));
  // The shift by 7 cancels, so z is the log of the normalizing sum for 2, 1, 0, and dropping the
  // last token must not change it.
  const double z = std::log(std::exp(2.0) + std::exp(1.0) + 1.0);
  EXPECT_NEAR(lp[0], 2.0 - z, 1e-6);
  EXPECT_NEAR(lp[1], 1.0 - z, 1e-6);
  EXPECT_EQ(lp[2], kNegInf);
}

// The kernel against the plain array composition on seeded random logits, at a size where the
// gathering of candidates has to reach further than its first round. The large vocabularies
// get a head of likely tokens as a model's logits have: over a flat distribution the
// composition's float32 running sum is too coarse to place the top-p boundary.
TEST(TokenFilterTest, MatchesThePlainCompositionOnRandomLogits) {
  // Seeds the framework's global generator, which the normal and uniform draws below share, so
  // each run sees the same logits.
  mx::random::seed(20240611);
  const struct {
    int rows, vocabulary;
    float scale;
  } shapes[] = {{4, 1000, 3.0f}, {2, 32000, 1.0f}, {1, 152064, 2.0f}};
  const TokenFilter filters[] = {{.topP = 0.9f},
                                 {.topP = 0.5f, .minP = 0.05f},
                                 {.minP = 0.02f},
                                 {.topK = 1},
                                 {.topK = 50},
                                 {.topK = 5000},
                                 {.topP = 0.95f, .topK = 40},
                                 {.topP = 0.8f, .minP = 0.1f, .topK = 20}};
  for (const auto& shape : shapes) {
    mx::array logits = mx::random::normal({shape.rows, shape.vocabulary}) * mx::array(shape.scale);
    if (shape.vocabulary > 1000) {
      // Each entry joins the head with probability 200 / V, about 200 tokens per row, and is
      // raised by 10, a factor of e^10 in weight.
      const mx::array head = mx::less(mx::random::uniform({shape.rows, shape.vocabulary}),
                                      mx::array(200.0f / shape.vocabulary));
      logits = logits + mx::where(head, mx::array(10.0f), mx::array(0.0f));
    }
    // The log-probabilities in double precision: over 152k entries the composition's float32
    // logsumexp is off by a few 1e-4.
    const auto values = floatValues(logits);
    std::vector<double> lse(shape.rows);
    for (int r = 0; r < shape.rows; ++r) {
      // Taking the row maximum out before exponentiating keeps the exponents at or below zero, so
      // the sum cannot overflow; it is added back after the logarithm.
      double m = -INFINITY, sum = 0;
      for (int v = 0; v < shape.vocabulary; ++v)
        m = std::max<double>(m, values[r * shape.vocabulary + v]);
      for (int v = 0; v < shape.vocabulary; ++v)
        sum += std::exp(values[r * shape.vocabulary + v] - m);
      lse[r] = m + std::log(sum);
    }
    for (const auto& f : filters) {
      const auto fast = floatValues(filteredLogProbabilities(logits, f));
      const auto reference = floatValues(
          test_support::referenceFilteredLogProbabilities(logits, f.topP, f.minP, f.topK));
      ASSERT_EQ(fast.size(), reference.size());
      int kept = 0;
      for (std::size_t i = 0; i < fast.size(); ++i) {
        // Compares which tokens survive before their values. An assertion, not an expectation, so
        // the first mismatch ends the test instead of reporting thousands of entries.
        ASSERT_EQ(fast[i] == kNegInf, reference[i] == kNegInf)
            << "V " << shape.vocabulary << " topP " << f.topP.value_or(0) << " minP "
            << f.minP.value_or(0) << " topK " << f.topK.value_or(0) << " @" << i;
        if (fast[i] != kNegInf) {
          ++kept;
          // The values are flat in row order, so the division finds the row whose normalizer
          // applies.
          const std::size_t row = i / shape.vocabulary;
          ASSERT_NEAR(fast[i], values[i] - lse[row], 1e-5) << "@" << i;
        }
      }
      // Guards against a vacuous match in which both sides drop every token.
      EXPECT_GT(kept, 0);
    }
  }
}

TEST(TokenFilterTest, BFloat16AndStridedRowsReadLikeFloat32) {
  mx::random::seed(7);
  // The rounding to bfloat16 happens before the two paths part, and widening to float32 is exact.
  // Both therefore read equal numbers, and the results can be compared without a tolerance.
  const mx::array logits = mx::astype(mx::random::normal({3, 500}) * mx::array(2.0f), mx::bfloat16);
  const TokenFilter filter{.topP = 0.9f, .topK = 30};
  const auto fromBf16 = floatValues(filteredLogProbabilities(logits, filter));
  const auto fromF32 =
      floatValues(filteredLogProbabilities(mx::astype(logits, mx::float32), filter));
  EXPECT_EQ(fromBf16, fromF32);
  // The last position of [1, T, V] logits, taken without a copy.
  const mx::array sequence = mx::random::normal({1, 4, 64});
  const mx::array last = mx::take(sequence, 3, 1);
  // The reference row is rebuilt from the plain values, so it is contiguous in memory and differs
  // from the taken one only in layout.
  EXPECT_EQ(
      floatValues(filteredLogProbabilities(last, filter)),
      floatValues(filteredLogProbabilities(mx::array(floatValues(last).data(), {1, 64}), filter)));
}

// Pearson's statistic of observed counts against expected probabilities.
double chiSquare(const std::vector<int>& counts, const std::vector<double>& expected, int draws) {
  double statistic = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // A token with no expected probability would divide by zero below, so it adds nothing to the
    // statistic; it must simply never have been drawn.
    if (expected[i] == 0) {
      EXPECT_EQ(counts[i], 0) << "a filtered token was drawn: " << i;
      continue;
    }
    const double e = expected[i] * draws;
    statistic += (counts[i] - e) * (counts[i] - e) / e;
  }
  return statistic;
}

// The expected distribution: dropped tokens weigh zero and the rest are divided by their own sum.
// The exponentials are taken without removing the maximum first, which suits small logits such as
// 2.0 / 0.4 = 5 but would overflow on very large ones.
std::vector<double> softmax(const std::vector<float>& logits, double temperature,
                            const std::vector<bool>& kept) {
  std::vector<double> p(logits.size());
  double sum = 0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    p[i] = kept[i] ? std::exp(logits[i] / temperature) : 0;
    sum += p[i];
  }
  for (auto& v : p) v /= sum;
  return p;
}

std::vector<int> histogram(const mx::array& tokens, int vocabulary) {
  std::vector<int> counts(vocabulary);
  // at() makes a token outside the vocabulary throw instead of writing past the counts.
  for (auto t : indexValues(tokens)) counts.at(t)++;
  return counts;
}

TEST(SamplerTest, CategoricalDrawsFollowTheTemperedSoftmax) {
  const std::vector<float> logits = {1.0f, 0.5f, 0.0f, -0.5f, -1.0f, 2.0f, 0.1f, -3.0f};
  const int draws = 40000;
  // Repeats one row 40000 times, so a single sample call yields one independent draw per row.
  const mx::array rows = mx::broadcast_to(logitsOf(logits), {draws, 8});
  // 99.9 % quantile of chi-square with 7 degrees of freedom.
  constexpr double kCritical7 = 24.32;
  for (float temperature : {0.4f, 1.0f, 1.7f}) {
    CategoricalSampler sampler(temperature, 12345);
    const auto counts = histogram(sampler.sample(rows), 8);
    EXPECT_LT(chiSquare(counts, softmax(logits, temperature, std::vector<bool>(8, true)), draws),
              kCritical7)
        << "temperature " << temperature;
  }
}

TEST(SamplerTest, FilteredDrawsFollowTheRenormalizedSurvivors) {
  const std::vector<float> logits = {1.0f, 0.5f, 0.0f, -0.5f, -1.0f, 2.0f, 0.1f, -3.0f};
  const int draws = 40000;
  const mx::array rows = mx::broadcast_to(logitsOf(logits), {draws, 8});
  // top-k 4 keeps 2.0, 1.0, 0.5 and 0.1; 99.9 % quantile with 3 degrees of freedom.
  TopPSampler sampler(0.7f, 1.0f, 4, 0.0f, 99);
  // Four survivors leave three degrees of freedom, since their counts must add up to the number of
  // draws. Top-p 1 and min-p 0 leave top-k as the only active filter.
  const std::vector<bool> kept = {true, true, false, false, false, true, true, false};
  EXPECT_LT(chiSquare(histogram(sampler.sample(rows), 8), softmax(logits, 0.7, kept), draws),
            16.27);
}

TEST(SamplerTest, SeededSamplersRepeatAndUnseededOnesDiffer) {
  mx::random::seed(3);
  const mx::array logits = mx::random::normal({1, 1000});
  // Even through a const reference the sampler's random state advances, so 32 calls on the same
  // logits give a sequence, not one token repeated.
  auto drawSequence = [&](const LogitSampler& sampler) {
    std::vector<std::uint32_t> tokens;
    for (int i = 0; i < 32; ++i) tokens.push_back(indexValues(sampler.sample(logits))[0]);
    return tokens;
  };
  EXPECT_EQ(drawSequence(CategoricalSampler(1.0f, 42)), drawSequence(CategoricalSampler(1.0f, 42)));
  EXPECT_EQ(drawSequence(TopPSampler(1.0f, 0.9f, 0, 0, 42)),
            drawSequence(TopPSampler(1.0f, 0.9f, 0, 0, 42)));
  // With 1000 candidates and 32 draws, two unrelated sequences agree with negligible probability,
  // so inequality is a dependable check here and for the unseeded pair below.
  EXPECT_NE(drawSequence(CategoricalSampler(1.0f, 42)), drawSequence(CategoricalSampler(1.0f, 43)));
  EXPECT_NE(drawSequence(CategoricalSampler(1.0f, std::nullopt)),
            drawSequence(CategoricalSampler(1.0f, std::nullopt)));
  // Copies share one random state: they continue one sequence.
  CategoricalSampler original(1.0f, 42);
  // If the copy had its own state it would restart at the seed and repeat the first 32 tokens.
  // Sharing makes it deliver tokens 33 to 64, which is why the two halves joined must equal 64
  // draws from one fresh sampler.
  CategoricalSampler copy = original;
  auto first = drawSequence(original);
  auto continued = drawSequence(copy);
  EXPECT_NE(first, continued);
  CategoricalSampler fresh(1.0f, 42);
  auto both = drawSequence(fresh);
  auto more = drawSequence(fresh);
  both.insert(both.end(), more.begin(), more.end());
  first.insert(first.end(), continued.begin(), continued.end());
  EXPECT_EQ(first, both);
}

// The greedy sampler's own kernel picks what the framework's arg-max picks: the first of equal
// maxima (also across the kernel's blocks), infinities, NaN, every logits type and shape.
TEST(SamplerTest, GreedyTokensAreTheFrameworksArgMax) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::vector<float>> rows = {
      {0.5f, 3.0f, -1.0f, 3.0f},
      {kNegInf, kNegInf, kNegInf},
      {1.0f, inf, 2.0f, inf},
      {1.0f, nan, 5.0f, nan},
      {nan, 1.0f},
      {-2.0f},
      {kNegInf, -1e30f, kNegInf},
  };
  // Long rows: the maximum in a late block, tied with one in an earlier block, and NaN late.
  std::vector<float> longRow(1000);
  for (std::size_t i = 0; i < longRow.size(); ++i) longRow[i] = std::sin(0.37f * i);
  // The sine stays within 1, so 4.0 at 700 is the sole maximum of the first long row. The second
  // adds an equal value at 300, which must now win as the earlier one, and the third ends in NaN.
  longRow[700] = 4.0f;
  rows.push_back(longRow);
  longRow[300] = 4.0f;
  rows.push_back(longRow);
  longRow[999] = nan;
  rows.push_back(longRow);
  for (const auto& row : rows) {
    // The cast can change the row itself: -1e30 is beyond the range of float16 and becomes minus
    // infinity there, turning that row into a tie. The expected token is therefore computed from
    // the cast logits, not from the literals.
    for (mx::Dtype type : {mx::float32, mx::float16, mx::bfloat16}) {
      SCOPED_TRACE(::testing::Message() << "row of " << row.size() << ", type " << type);
      const mx::array logits = mx::astype(logitsOf(row), type);
      EXPECT_EQ(indexValues(ArgMaxSampler().sample(logits)), indexValues(mx::argmax(logits, -1)));
    }
  }
  // Shapes: one axis gives a scalar; [B, L, V] gives [B, L]; a strided view reads like a copy.
  const mx::array many = mx::random::normal({2, 3, 50}, mx::float32, mx::random::key(4));
  const mx::array tokens = ArgMaxSampler().sample(many);
  EXPECT_EQ(tokens.dtype(), mx::uint32);
  EXPECT_EQ(tokens.shape(), (mx::Shape{2, 3}));
  EXPECT_EQ(indexValues(tokens), indexValues(mx::argmax(many, -1)));
  // Swapping the last two axes gives [2, 50, 3], where neighbours along the last axis lie 50
  // elements apart in memory.
  const mx::array strided = mx::transpose(many, {0, 2, 1});
  EXPECT_EQ(indexValues(ArgMaxSampler().sample(strided)), indexValues(mx::argmax(strided, -1)));
  EXPECT_EQ(ArgMaxSampler().sample(mx::array({1.0f, 2.0f})).ndim(), 0u);
}

TEST(SamplerTest, ShapesTypesAndDegenerateRows) {
  // Argmax on the logits as they are, bfloat16 included.
  const mx::array bf16 = mx::astype(logitsOf({0.5f, 3.0f, -1.0f}), mx::bfloat16);
  EXPECT_EQ(indexValues(ArgMaxSampler().sample(bf16)), std::vector<std::uint32_t>{1});
  const auto token = CategoricalSampler(0.5f, 1).sample(bf16);
  EXPECT_EQ(token.dtype(), mx::uint32);
  EXPECT_EQ(token.shape(), mx::Shape{1});
  // A one-axis row gives a scalar, like the arg-max.
  EXPECT_EQ(CategoricalSampler(1.0f, 1).sample(mx::array({1.0f, 2.0f})).ndim(), 0u);
  // top-k 1 is the arg-max whatever the draw.
  TopPSampler greedy(1.0f, 1.0f, 1, 0.0f, 5);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(indexValues(greedy.sample(logitsOf({0.1f, 0.2f, 0.15f})))[0], 1u);
  }
  // A row without any weight and a row with NaN do not stop the draw.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(indexValues(CategoricalSampler(1.0f, 1).sample(logitsOf({kNegInf, kNegInf})))[0], 0u);
  // NaN takes no weight and minus infinity has none, so token 1 is the only one that can be drawn
  // and the result does not depend on the seed.
  EXPECT_EQ(indexValues(CategoricalSampler(1.0f, 1).sample(logitsOf({nan, 0.0f, kNegInf})))[0], 1u);
  EXPECT_EQ(indexValues(TopPSampler(1.0f, 0.5f, 0, 0, 1).sample(logitsOf({nan, 0.0f})))[0], 1u);
  // With an empty vocabulary there is no token to return, so the call is refused, unlike the
  // weightless row above, which yields token 0.
  EXPECT_THROW(CategoricalSampler(1.0f, 1).sample(mx::zeros({1, 0})), std::invalid_argument);
}

}  // namespace
}  // namespace VantrelCommon
