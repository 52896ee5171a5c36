/*
 * Builds the message for each reranker failure and pairs it with its Kind. The named functions
 * return a finished error without throwing it, leaving the throw to the caller. They share a few
 * helpers, so integers, doubles, ranges and lists look the same in every message. Doubles go
 * through formatRerankNumber, which also copes with the NaN and infinite values that some of these
 * errors report.
 */
#include "VantrelCommon/rerank/RerankerError.h"

#include <cmath>

#include "json/Writer.h"

namespace VantrelCommon {
namespace {

std::string number(std::int64_t value) {
  return std::to_string(value);
}

// Both bounds go through formatRerankNumber, so 0 and 1 read as 0.0...1.0 and whole numbers keep
// their decimal part.
std::string range(const RerankScoreRange& range) {
  return formatRerankNumber(range.lower) + "..." + formatRerankNumber(range.upper);
}

// Writes ids or dimensions as [4, 3, 2]; an empty vector gives [].
std::string list(const std::vector<std::int64_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += number(values[i]);
  }
  return out + "]";
}

}  // namespace

std::string formatRerankNumber(double value) {
  // Non-finite values return early: JSON has no number for them, and a text such as "inf" has
  // neither a point nor an exponent, so the last step would turn it into "inf.0".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = json::formatDouble(value);
  // A text such as "2" becomes "2.0", while "0.5" and "1e+30" stay as they are because they
  // already hold a point or an exponent.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The index is zero-based, as validateRerankRequest counts it, so the first document is reported
// as index 0.
RerankerError RerankerError::emptyDocument(std::int64_t index) {
  return {Kind::emptyDocument,
          "Reranker document at index " + number(index) + " must not be empty."};
}
RerankerError RerankerError::duplicateDocumentID(const std::string& identifier) {
  return {Kind::duplicateDocumentID,
          "Reranker document identifier '" + identifier + "' is not unique."};
}
RerankerError RerankerError::invalidTopK(std::int64_t value) {
  return {Kind::invalidTopK, "topK must be greater than zero, but received " + number(value) + "."};
}
// The name goes into the message unchanged, which lets maxBatchSize, maxBatchTokens and
// prefillStepSize share one Kind; the text is what tells them apart.
RerankerError RerankerError::invalidExecutionOption(const std::string& name, std::int64_t value) {
  return {Kind::invalidExecutionOption,
          name + " must be greater than zero, but received " + number(value) + "."};
}
// The presence of a range picks the wording. A threshold of 2 for cosine similarity reads
// "minimumScore 2.0 is outside the valid range -1.0...1.0."; without a range the only complaint
// left is that the value is not finite. A NaN for a bounded kind also gets the range wording.
RerankerError RerankerError::invalidMinimumScore(
    double value, const std::optional<RerankScoreRange>& validRange) {
  if (validRange) {
    return {Kind::invalidMinimumScore, "minimumScore " + formatRerankNumber(value) +
                                           " is outside the valid range " + range(*validRange) +
                                           "."};
  }
  return {Kind::invalidMinimumScore,
          "minimumScore must be finite, but received " + formatRerankNumber(value) + "."};
}
// The input processors pass the full length here, framing or template tokens included, so that
// actual and maximum measure the same thing.
RerankerError RerankerError::inputTooLong(std::int64_t actual, std::int64_t maximum) {
  return {Kind::inputTooLong, "Reranker input contains " + number(actual) +
                                  " tokens, exceeding the " + number(maximum) + "-token limit."};
}
RerankerError RerankerError::tooManyDocuments(std::int64_t actual, std::int64_t maximum) {
  return {Kind::tooManyDocuments, "Reranker received " + number(actual) +
                                      " documents, exceeding the limit of " + number(maximum) +
                                      "."};
}
RerankerError RerankerError::invalidLogitShape(const std::vector<std::int64_t>& shape) {
  return {Kind::invalidLogitShape,
          "Reranker logits must have shape [batch, labels], but received " + list(shape) + "."};
}
// Expected comes first in the arguments but last in the message: (3, 2) reads "returned 2 scores
// for 3 documents". Both are plain integers, so swapped arguments would still compile.
RerankerError RerankerError::invalidScoreCount(std::int64_t expected, std::int64_t actual) {
  return {Kind::invalidScoreCount, "Reranker returned " + number(actual) + " scores for " +
                                       number(expected) + " documents."};
}
RerankerError RerankerError::invalidResultIndex(std::int64_t index, std::int64_t documentCount) {
  return {Kind::invalidResultIndex, "Reranker returned document index " + number(index) +
                                        " for a request containing " + number(documentCount) +
                                        " documents."};
}
RerankerError RerankerError::duplicateResultIndex(std::int64_t index) {
  return {Kind::duplicateResultIndex,
          "Reranker returned document index " + number(index) + " more than once."};
}
// Expected is the position in the response, actual the index found there: results 0, 2, 1 fail
// with expected 1, received 2.
RerankerError RerankerError::invalidResultOrder(std::int64_t expected, std::int64_t actual) {
  return {Kind::invalidResultOrder, "scores must preserve document order; expected index " +
                                        number(expected) + ", received " + number(actual) + "."};
}
RerankerError RerankerError::nonFiniteScore(std::int64_t index, double score) {
  return {Kind::nonFiniteScore, "Reranker returned non-finite score " + formatRerankNumber(score) +
                                    " for document " + number(index) + "."};
}
RerankerError RerankerError::scoreOutOfRange(std::int64_t index, double score,
                                             const RerankScoreRange& validRange) {
  return {Kind::scoreOutOfRange, "Reranker score " + formatRerankNumber(score) + " for document " +
                                     number(index) + " is outside " + range(validRange) + "."};
}
RerankerError RerankerError::missingClassifierToken(const std::string& token) {
  return {Kind::missingClassifierToken, "Unable to resolve classifier token '" + token + "'."};
}
// The ids show how the token was split; an empty list prints as [] and means the encoding produced
// nothing.
RerankerError RerankerError::classifierTokenIsNotSingleToken(const std::string& token,
                                                             const std::vector<std::int64_t>& ids) {
  return {Kind::classifierTokenIsNotSingleToken,
          "Classifier token '" + token + "' must encode to exactly one token, but encoded to " +
              list(ids) + "."};
}
RerankerError RerankerError::missingSpecialToken(const std::string& token) {
  return {Kind::missingSpecialToken, "Unable to resolve required special token '" + token + "'."};
}
RerankerError RerankerError::truncatedRequiredToken(const std::string& token) {
  return {Kind::truncatedRequiredToken,
          "Reranker prompt truncation removed required token '" + token + "'."};
}
// The second number is the fixed part that no truncation can remove: the prefix plus suffix for
// the Qwen3 template, the special tokens around a pair for the other processors.
RerankerError RerankerError::tokenLimitTooSmall(std::int64_t maxInputTokens,
                                                std::int64_t requiredTemplateTokens) {
  return {Kind::tokenLimitTooSmall, "maxInputTokens (" + number(maxInputTokens) +
                                        ") is too small for the reranker template (" +
                                        number(requiredTemplateTokens) + " tokens)."};
}
// The one function here that takes its whole message from the caller, so the wording has to be
// complete at the throw site.
RerankerError RerankerError::unsupportedModel(const std::string& message) {
  return {Kind::unsupportedModel, message};
}
RerankerError RerankerError::emptyQuery() {
  return {Kind::emptyQuery, "Reranker query must not be empty."};
}
// Thrown only for a finite threshold, since validateRerankRequest rejects non-finite ones first.
RerankerError RerankerError::thresholdUnsupported() {
  return {Kind::thresholdUnsupported,
          "minimumScore is unavailable for rerankers with unbounded logit scores."};
}
RerankerError RerankerError::emptyPrompt() {
  return {Kind::emptyPrompt, "Reranker prompt is empty."};
}

}  // namespace VantrelCommon
