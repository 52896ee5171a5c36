/*
 * Surrounds a model's raw per-document scores with request checks, response checks and ranking.
 * The request form of rerank() validates its input, calls the virtual scores(), checks that
 * response, and only then sorts, filters and cuts it. The RerankDocument overloads reduce the
 * records to plain texts, take the same path, and use each result's index to reattach the record.
 * RerankerContainer supplies scores() by running its stored function, so ranking through it checks
 * both the request and the scores twice.
 */
#include "VantrelCommon/rerank/Reranker.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "VantrelCommon/rerank/RerankerError.h"
#include "runtime/Cancellation.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

// Text made only of whitespace and newlines counts as empty, so " \n" is rejected like "".
bool isBlank(const std::string& text) {
  return unicode::trimmingWhitespaceAndNewlines(text).empty();
}

// Finite, and inside the kind's range when it has one.
void checkScore(std::int64_t index, double score, RerankScoreKind kind) {
  // Tested before the range because logits have no range to catch an infinity, and because NaN
  // would otherwise be reported as merely out of range.
  if (!std::isfinite(score)) throw RerankerError::nonFiniteScore(index, score);
  auto range = validRange(kind);
  if (range && !range->contains(score)) throw RerankerError::scoreOutOfRange(index, score, *range);
}

// Serves two shapes of response. With documentOrderRequired it demands one result per document
// with result i at index i, as scores() must return; without it, it accepts a ranked and possibly
// shortened list, as rerank() returns.
void validateRerankResponse(const RerankResponse& response, std::size_t documentCount,
                            const std::string& modelID, RerankScoreKind scoreKind,
                            bool documentOrderRequired) {
  if (response.modelID != modelID || response.scoreKind != scoreKind) {
    throw RerankerError::unsupportedModel(
        "Reranker response metadata does not match the loaded model.");
  }
  // Signed counts let the index comparisons below work on negative indices without conversion to
  // unsigned.
  const auto count = static_cast<std::int64_t>(documentCount);
  const auto resultCount = static_cast<std::int64_t>(response.results.size());
  // For 3 documents an ordered response needs exactly 3 results, while a ranked one may hold 0 to
  // 3, since the threshold and topK can drop some.
  if (documentOrderRequired ? resultCount != count : resultCount > count) {
    throw RerankerError::invalidScoreCount(count, resultCount);
  }
  std::set<std::int64_t> seen;
  for (std::int64_t i = 0; i < resultCount; ++i) {
    const RerankResult& result = response.results[static_cast<std::size_t>(i)];
    // withDocuments indexes the document vector without a check of its own and relies on this
    // bound.
    if (result.index < 0 || result.index >= count) {
      throw RerankerError::invalidResultIndex(result.index, count);
    }
    // Runs before the order test, so indices 0, 0 are reported as a duplicate and not as a wrong
    // order.
    if (!seen.insert(result.index).second) throw RerankerError::duplicateResultIndex(result.index);
    if (documentOrderRequired && result.index != i) {
      throw RerankerError::invalidResultOrder(i, result.index);
    }
    checkScore(result.index, result.score, scoreKind);
  }
}

// Compares identifiers as exact strings; two empty identifiers also count as duplicates.
void checkUniqueIdentifiers(const std::vector<RerankDocument>& documents) {
  std::set<std::string> seen;
  for (const RerankDocument& document : documents) {
    if (!seen.insert(document.id).second) throw RerankerError::duplicateDocumentID(document.id);
  }
}

std::vector<std::string> texts(const std::vector<RerankDocument>& documents) {
  std::vector<std::string> out;
  out.reserve(documents.size());
  for (const RerankDocument& document : documents) out.push_back(document.text);
  return out;
}

// Keeps the order of the response and copies each record out by result.index, so the response must
// already have passed validateRerankResponse against the same documents.
RerankDocumentsResponse withDocuments(const RerankResponse& response,
                                      const std::vector<RerankDocument>& documents) {
  RerankDocumentsResponse out{response.modelID, response.scoreKind, {}};
  out.results.reserve(response.results.size());
  for (const RerankResult& result : response.results) {
    out.results.push_back(
        {result.index, documents[static_cast<std::size_t>(result.index)], result.score});
  }
  return out;
}

}  // namespace

// Checks run in a fixed order: query, documents, topK, options, then minimumScore. An empty
// document list passes, and the option limits are checked even then.
void validateRerankRequest(const RerankRequest& request, const RerankExecutionOptions& options,
                           RerankScoreKind scoreKind) {
  if (isBlank(request.query)) throw RerankerError::emptyQuery();
  for (std::size_t i = 0; i < request.documents.size(); ++i) {
    if (isBlank(request.documents[i])) {
      throw RerankerError::emptyDocument(static_cast<std::int64_t>(i));
    }
  }
  if (request.topK && *request.topK <= 0) throw RerankerError::invalidTopK(*request.topK);
  if (options.maxBatchSize < 1) {
    throw RerankerError::invalidExecutionOption("maxBatchSize", options.maxBatchSize);
  }
  if (options.maxBatchTokens < 1) {
    throw RerankerError::invalidExecutionOption("maxBatchTokens", options.maxBatchTokens);
  }
  if (options.prefillStepSize < 1) {
    throw RerankerError::invalidExecutionOption("prefillStepSize", options.prefillStepSize);
  }
  if (!request.minimumScore) return;
  const double minimum = *request.minimumScore;
  const auto range = validRange(scoreKind);
  // Comes before the missing-range test, so a NaN threshold on a logit reranker is reported as an
  // invalid value, while a finite one such as 0.5 is reported as unsupported.
  if (!std::isfinite(minimum)) throw RerankerError::invalidMinimumScore(minimum, range);
  if (!range) throw RerankerError::thresholdUnsupported();
  if (!range->contains(minimum)) throw RerankerError::invalidMinimumScore(minimum, range);
}

// Works on a copy and leaves the input untouched. Scores must not be NaN, which would break the
// ordering std::stable_sort requires; rerank() sorts only after its response check has ruled that
// out.
std::vector<RerankResult> sortedByDescendingScore(const std::vector<RerankResult>& results) {
  std::vector<RerankResult> sorted = results;
  std::stable_sort(sorted.begin(), sorted.end(), [](const RerankResult& a, const RerankResult& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.index < b.index;
  });
  return sorted;
}

RerankResponse Reranker::rerank(const RerankRequest& request, const RerankExecutionOptions& options,
                                std::stop_token stop) {
  validateRerankRequest(request, options, scoreKind());
  RerankResponse response =
      scores(request.query, request.documents, request.instruction, options, stop);
  // The response comes from an overridable method, so it is verified before sorting hides the
  // original order.
  validateRerankResponse(response, request.documents.size(), modelID(), scoreKind(), true);
  std::vector<RerankResult> results = sortedByDescendingScore(response.results);
  if (request.minimumScore) {
    // The threshold is inclusive: a score equal to minimumScore stays. Filtering before the cut
    // means topK counts only results that passed; 0.9, 0.4, 0.7 with minimum 0.5 and topK 2 gives
    // 0.9, 0.7.
    std::erase_if(results, [&](const RerankResult& r) { return r.score < *request.minimumScore; });
  }
  // The size test keeps resize from padding the list with made-up results when topK exceeds what
  // is left. The cast is sound because validation has already refused topK below 1.
  if (request.topK && static_cast<std::size_t>(*request.topK) < results.size()) {
    results.resize(static_cast<std::size_t>(*request.topK));
  }
  return {response.modelID, response.scoreKind, std::move(results)};
}

RerankResponse Reranker::rerank(const std::string& query, const std::vector<std::string>& documents,
                                const std::optional<std::string>& instruction,
                                std::optional<std::int64_t> topK,
                                std::optional<double> minimumScore,
                                const RerankExecutionOptions& options, std::stop_token stop) {
  return rerank(RerankRequest{query, documents, instruction, topK, minimumScore}, options, stop);
}

RerankDocumentsResponse Reranker::scores(const std::string& query,
                                         const std::vector<RerankDocument>& documents,
                                         const std::optional<std::string>& instruction,
                                         const RerankExecutionOptions& options,
                                         std::stop_token stop) {
  // Done before scoring, so duplicate identifiers fail without a model call.
  checkUniqueIdentifiers(documents);
  RerankResponse response = scores(query, texts(documents), instruction, options, stop);
  validateRerankResponse(response, documents.size(), modelID(), scoreKind(), true);
  return withDocuments(response, documents);
}

RerankDocumentsResponse Reranker::rerank(const std::string& query,
                                         const std::vector<RerankDocument>& documents,
                                         const std::optional<std::string>& instruction,
                                         std::optional<std::int64_t> topK,
                                         std::optional<double> minimumScore,
                                         const RerankExecutionOptions& options,
                                         std::stop_token stop) {
  checkUniqueIdentifiers(documents);
  RerankResponse response =
      rerank(query, texts(documents), instruction, topK, minimumScore, options, stop);
  // Order is not required here because the list is already ranked and may be shorter than the
  // documents; indices still refer to the caller's document vector.
  validateRerankResponse(response, documents.size(), modelID(), scoreKind(), false);
  return withDocuments(response, documents);
}

RerankResponse RerankerContainer::scores(const std::string& query,
                                         const std::vector<std::string>& documents,
                                         const std::optional<std::string>& instruction,
                                         const RerankExecutionOptions& options,
                                         std::stop_token stop) {
  // topK and minimumScore are left unset because this method returns a score for every document;
  // rerank() applies both afterwards.
  validateRerankRequest(RerankRequest{query, documents, instruction, std::nullopt, std::nullopt},
                        options, scoreKind_);
  // Placed after validation, so a blank query or a bad option throws even without documents, while
  // a valid request returns no results and never runs the score function.
  if (documents.empty()) return {modelID_, scoreKind_, {}};
  // The only look at stop in this method; once the operation has started, reacting to a stop
  // request is up to the operation, which receives the token.
  runtime::checkCancellation(stop);
  const std::vector<double> values = scoreOperation_(query, documents, instruction, options, stop);
  // Must precede the loop, which treats position i as document i; a short or long vector would
  // pair scores with the wrong documents.
  if (values.size() != documents.size()) {
    throw RerankerError::invalidScoreCount(static_cast<std::int64_t>(documents.size()),
                                           static_cast<std::int64_t>(values.size()));
  }
  RerankResponse response{modelID_, scoreKind_, {}};
  response.results.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    checkScore(index, values[i], scoreKind_);
    response.results.push_back({index, values[i]});
  }
  return response;
}

}  // namespace VantrelCommon
