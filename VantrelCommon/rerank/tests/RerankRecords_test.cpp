/*
 * Pins down the value types and helpers that the rerankers share: score ranges, score transforms,
 * document equality, number formatting and error texts. The checks are independent of each other
 * and need no model or tokenizer. Number formatting and error texts belong together, since the
 * messages print scores and ranges in the form the formatter table fixes.
 */
#include "VantrelCommon/rerank/RerankRecords.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "VantrelCommon/rerank/RerankerError.h"

namespace VantrelCommon {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RerankRecords, ScoreKindRanges) {
  EXPECT_EQ(validRange(RerankScoreKind::normalizedRelevance), (RerankScoreRange{0.0, 1.0}));
  EXPECT_EQ(validRange(RerankScoreKind::cosineSimilarity), (RerankScoreRange{-1.0, 1.0}));
  // Logits are unbounded, so there is no range to return; callers must handle the empty optional.
  EXPECT_FALSE(validRange(RerankScoreKind::logit).has_value());
}

TEST(RerankRecords, TransformsAndLogits) {
  EXPECT_EQ(apply(RerankerScoreTransform::sigmoid, 0.0), 0.5);
  // The true value falls short of 1 by about 4e-18, far less than the spacing of doubles near 1,
  // so this tolerance in effect demands exactly 1.0.
  EXPECT_NEAR(apply(RerankerScoreTransform::sigmoid, 40.0), 1.0, 1e-17);
  // exp(800) overflows a double to infinity. The result must still be a number and must not drop
  // below zero.
  const double low = apply(RerankerScoreTransform::sigmoid, -800.0);
  EXPECT_FALSE(std::isnan(low));
  EXPECT_GE(low, 0.0);
  EXPECT_EQ(apply(RerankerScoreTransform::sigmoid, kInf), 1.0);
  EXPECT_EQ(apply(RerankerScoreTransform::sigmoid, -kInf), 0.0);
  EXPECT_NEAR(apply(RerankerScoreTransform::sigmoid, 2.0), 0.8808, 1e-4);
  // Bits are compared because == cannot do it: NaN never equals itself, and -0.0 equals 0.0.
  // Identity must keep both the payload and the sign.
  for (double value : {kNaN, -0.0, 3.25, -kInf}) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(apply(RerankerScoreTransform::identity, value)),
              std::bit_cast<std::uint64_t>(value));
  }
  EXPECT_EQ((RerankerLogits{2.5, 0.5}.difference()), 2.0);
}

TEST(RerankRecords, DocumentsCompareMetadata) {
  RerankDocument a{"a", "text", {{"k", "1"}}};
  RerankDocument b{"a", "text", {{"k", "2"}}};
  // Same id and same text are not enough for equality; the differing metadata value alone
  // separates the two.
  EXPECT_NE(a, b);
  b.metadata = a.metadata;
  EXPECT_EQ(a, b);
}

TEST(RerankRecords, NumberFormatter) {
  // Whole numbers keep a ".0", so 1.0 does not print as "1". Exponent forms, infinities and NaN
  // get no such suffix, and an exponent has at least two digits, as in "1e-07". Other values print
  // without rounding noise (0.1 stays "0.1") yet keep the digits they need, as the 16-digit
  // sigmoid value shows.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},           {-1.0, "-1.0"},
      {1.0, "1.0"},           {0.25, "0.25"},
      {1.5, "1.5"},           {0.1, "0.1"},
      {1.2, "1.2"},           {1e-7, "1e-07"},
      {1e20, "1e+20"},        {kInf, "inf"},
      {-kInf, "-inf"},        {kNaN, "nan"},
      {123456.0, "123456.0"}, {0.8807970779778823, "0.8807970779778823"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(formatRerankNumber(value), text) << text;
}

TEST(RerankRecords, ErrorMessages) {
  const RerankScoreRange unit{0.0, 1.0};
  // The texts are compared in full, so a change of wording or number format shows up here.
  // Argument order matters where two counts meet: invalidScoreCount(3, 2) takes the expected count
  // first but prints "2 scores for 3 documents", and invalidResultOrder(0, 1) takes expected, then
  // received. A minimum score without a range gets the "must be finite" text, while NaN with a
  // range is reported as outside it.
  const std::pair<RerankerError, const char*> cases[] = {
      {RerankerError::emptyDocument(1), "Reranker document at index 1 must not be empty."},
      {RerankerError::duplicateDocumentID("a"), "Reranker document identifier 'a' is not unique."},
      {RerankerError::invalidTopK(0), "topK must be greater than zero, but received 0."},
      {RerankerError::invalidExecutionOption("maxBatchTokens", 0),
       "maxBatchTokens must be greater than zero, but received 0."},
      {RerankerError::invalidMinimumScore(1.5, unit),
       "minimumScore 1.5 is outside the valid range 0.0...1.0."},
      {RerankerError::invalidMinimumScore(kInf, std::nullopt),
       "minimumScore must be finite, but received inf."},
      {RerankerError::invalidMinimumScore(kNaN, RerankScoreRange{-1.0, 1.0}),
       "minimumScore nan is outside the valid range -1.0...1.0."},
      {RerankerError::inputTooLong(12, 10),
       "Reranker input contains 12 tokens, exceeding the 10-token limit."},
      {RerankerError::tooManyDocuments(3, 2),
       "Reranker received 3 documents, exceeding the limit of 2."},
      {RerankerError::invalidLogitShape({2, 3, 4}),
       "Reranker logits must have shape [batch, labels], but received [2, 3, 4]."},
      {RerankerError::invalidScoreCount(3, 2), "Reranker returned 2 scores for 3 documents."},
      {RerankerError::invalidResultIndex(5, 3),
       "Reranker returned document index 5 for a request containing 3 documents."},
      {RerankerError::duplicateResultIndex(0),
       "Reranker returned document index 0 more than once."},
      {RerankerError::invalidResultOrder(0, 1),
       "scores must preserve document order; expected index 0, received 1."},
      {RerankerError::nonFiniteScore(2, kNaN),
       "Reranker returned non-finite score nan for document 2."},
      {RerankerError::scoreOutOfRange(0, 1.2, unit),
       "Reranker score 1.2 for document 0 is outside 0.0...1.0."},
      {RerankerError::missingClassifierToken("yes"), "Unable to resolve classifier token 'yes'."},
      {RerankerError::classifierTokenIsNotSingleToken("yes", {9, 10}),
       "Classifier token 'yes' must encode to exactly one token, but encoded to [9, 10]."},
      {RerankerError::missingSpecialToken("[SEP]"),
       "Unable to resolve required special token '[SEP]'."},
      {RerankerError::truncatedRequiredToken("<|embed_token|>"),
       "Reranker prompt truncation removed required token '<|embed_token|>'."},
      {RerankerError::tokenLimitTooSmall(4, 4),
       "maxInputTokens (4) is too small for the reranker template (4 tokens)."},
      {RerankerError::unsupportedModel("Qwen3Model does not expose listwise reranker scores"),
       "Qwen3Model does not expose listwise reranker scores"},
      {RerankerError::emptyQuery(), "Reranker query must not be empty."},
      {RerankerError::thresholdUnsupported(),
       "minimumScore is unavailable for rerankers with unbounded logit scores."},
      {RerankerError::emptyPrompt(), "Reranker prompt is empty."},
  };
  for (const auto& [error, text] : cases) EXPECT_STREQ(error.what(), text);
}

}  // namespace
}  // namespace VantrelCommon
