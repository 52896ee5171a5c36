/*
 * Gives every reranker failure a machine-readable Kind next to its text. New errors are made
 * through the static functions, because the constructor that takes a Kind is private; this keeps
 * each Kind tied to its own wording. Callers can branch on kind() instead of parsing what().
 */
#pragma once

// The one error type of the rerankers; what() is the message callers see. Numbers in the
// messages: integers in decimal, doubles by formatRerankNumber, ranges as lower...upper.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/rerank/RerankRecords.h"

namespace VantrelCommon {

// The shortest decimal text that reads back to the value, ".0" on integral values, exponent form
// for very large or small magnitudes; "inf", "-inf", "nan" for non-finite values.
std::string formatRerankNumber(double value);

// Deriving from std::runtime_error lets general handlers for std::exception catch these errors
// too, at the price of losing access to kind().
class RerankerError : public std::runtime_error {
 public:
  // Each enumerator shares its name with the static function that produces it, so a new failure
  // needs an entry here, a declaration below and a definition with its message.
  enum class Kind {
    emptyDocument,
    duplicateDocumentID,
    invalidTopK,
    invalidExecutionOption,
    invalidMinimumScore,
    inputTooLong,
    tooManyDocuments,
    invalidLogitShape,
    invalidScoreCount,
    invalidResultIndex,
    duplicateResultIndex,
    invalidResultOrder,
    nonFiniteScore,
    scoreOutOfRange,
    missingClassifierToken,
    classifierTokenIsNotSingleToken,
    missingSpecialToken,
    truncatedRequiredToken,
    tokenLimitTooSmall,
    unsupportedModel,
    emptyQuery,
    thresholdUnsupported,
    emptyPrompt,
  };

  static RerankerError emptyDocument(std::int64_t index);
  static RerankerError duplicateDocumentID(const std::string& identifier);
  static RerankerError invalidTopK(std::int64_t value);
  static RerankerError invalidExecutionOption(const std::string& name, std::int64_t value);
  // Pass an empty validRange for score kinds without bounds; it changes the message, not the Kind.
  static RerankerError invalidMinimumScore(double value,
                                           const std::optional<RerankScoreRange>& validRange);
  static RerankerError inputTooLong(std::int64_t actual, std::int64_t maximum);
  static RerankerError tooManyDocuments(std::int64_t actual, std::int64_t maximum);
  static RerankerError invalidLogitShape(const std::vector<std::int64_t>& shape);
  // In the count and order errors the expected value goes first, whereas the length and document
  // limits take the actual value first.
  static RerankerError invalidScoreCount(std::int64_t expected, std::int64_t actual);
  static RerankerError invalidResultIndex(std::int64_t index, std::int64_t documentCount);
  static RerankerError duplicateResultIndex(std::int64_t index);
  static RerankerError invalidResultOrder(std::int64_t expected, std::int64_t actual);
  static RerankerError nonFiniteScore(std::int64_t index, double score);
  static RerankerError scoreOutOfRange(std::int64_t index, double score,
                                       const RerankScoreRange& range);
  static RerankerError missingClassifierToken(const std::string& token);
  static RerankerError classifierTokenIsNotSingleToken(const std::string& token,
                                                       const std::vector<std::int64_t>& ids);
  static RerankerError missingSpecialToken(const std::string& token);
  static RerankerError truncatedRequiredToken(const std::string& token);
  static RerankerError tokenLimitTooSmall(std::int64_t maxInputTokens,
                                          std::int64_t requiredTemplateTokens);
  static RerankerError unsupportedModel(const std::string& message);
  static RerankerError emptyQuery();
  static RerankerError thresholdUnsupported();
  static RerankerError emptyPrompt();

  Kind kind() const { return kind_; }

 private:
  // The base class keeps its own copy of the message, so the temporary strings built by the static
  // functions may end with the call.
  RerankerError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

}  // namespace VantrelCommon
