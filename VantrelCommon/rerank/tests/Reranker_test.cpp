/*
 * Checks the model-independent half of reranking: request validation, scoring through a
 * RerankerContainer, checks on the response, and ranking. Fixed supplies a container whose scoring
 * function returns preset values and counts its calls, so a test can tell whether a request was
 * stopped before scoring. Canned skips the container and returns a ready-made response, which lets
 * malformed metadata and indices reach the checks inside rerank. The tests show the order of
 * control: validate, score, check the response, then sort, filter and cut.
 */
#include "VantrelCommon/rerank/Reranker.h"

#include <gtest/gtest.h>

#include <limits>

#include "VantrelCommon/rerank/RerankerError.h"
#include "VantrelCommon/rerank/tests/support/ExpectRerankerError.h"
#include "runtime/Cancellation.h"

namespace VantrelCommon {
namespace {

using Kind = RerankerError::Kind;
// In order, the fields are maximum batch size, maximum batch tokens, prefill step size and
// truncation policy.
const RerankExecutionOptions kOptions{4, 64, 16, RerankTruncationPolicy::truncate};

constexpr auto expectError = [](auto&& body, Kind kind, const std::string& message) {
  test_support::expectRerankerError(body, kind, message);
};

// A container returning fixed scores, counting its calls.
struct Fixed {
  std::vector<double> values;
  int calls = 0;
  RerankerContainer container(RerankScoreKind kind = RerankScoreKind::normalizedRelevance) {
    return RerankerContainer(
        "model", kind,
        [this](const std::string&, const std::vector<std::string>&,
               const std::optional<std::string>&, const RerankExecutionOptions&, std::stop_token) {
          ++calls;
          return values;
        });
  }
};

// A conformer that returns whatever response it is given.
class Canned : public Reranker {
 public:
  explicit Canned(RerankResponse response) : response_(std::move(response)) {}
  std::string modelID() const override { return "model"; }
  RerankScoreKind scoreKind() const override { return RerankScoreKind::normalizedRelevance; }
  using Reranker::scores;
  RerankResponse scores(const std::string&, const std::vector<std::string>&,
                        const std::optional<std::string>&, const RerankExecutionOptions&,
                        std::stop_token) override {
    return response_;
  }

 private:
  RerankResponse response_;
};

std::vector<std::int64_t> indices(const std::vector<RerankResult>& results) {
  std::vector<std::int64_t> out;
  for (const auto& r : results) out.push_back(r.index);
  return out;
}

TEST(Reranker, RequestValidationTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    RerankRequest request;
    RerankExecutionOptions options;
    RerankScoreKind kind;
    Kind error;
    std::string message;
  };
  const auto normalized = RerankScoreKind::normalizedRelevance;
  // Request fields are query, documents, instruction, topK and minimumScore. Whitespace counts as
  // empty, and the first offending document is named: "  " at index 1, not "" at index 2. With
  // batch size and prefill step both 0, the batch size is reported. For logits a finite threshold
  // is unsupported, but an infinite one is reported as not finite instead. For bounded kinds NaN
  // counts as outside the range.
  const Case cases[] = {
      {{" \n ", {}, {}, {}, {}},
       kOptions,
       normalized,
       Kind::emptyQuery,
       "Reranker query must not be empty."},
      {{"q", {"a", "  ", ""}, {}, {}, {}},
       kOptions,
       normalized,
       Kind::emptyDocument,
       "Reranker document at index 1 must not be empty."},
      {{"q", {"a"}, {}, 0, {}},
       kOptions,
       normalized,
       Kind::invalidTopK,
       "topK must be greater than zero, but received 0."},
      {{"q", {"a"}, {}, {}, {}},
       {0, 64, 0, RerankTruncationPolicy::truncate},
       normalized,
       Kind::invalidExecutionOption,
       "maxBatchSize must be greater than zero, but received 0."},
      {{"q", {"a"}, {}, {}, {}},
       {1, 0, 1, RerankTruncationPolicy::truncate},
       normalized,
       Kind::invalidExecutionOption,
       "maxBatchTokens must be greater than zero, but received 0."},
      {{"q", {"a"}, {}, {}, {}},
       {1, 1, -3, RerankTruncationPolicy::error},
       normalized,
       Kind::invalidExecutionOption,
       "prefillStepSize must be greater than zero, but received -3."},
      {{"q", {"a"}, {}, {}, 0.5},
       kOptions,
       RerankScoreKind::logit,
       Kind::thresholdUnsupported,
       "minimumScore is unavailable for rerankers with unbounded logit scores."},
      {{"q", {"a"}, {}, {}, nan},
       kOptions,
       RerankScoreKind::cosineSimilarity,
       Kind::invalidMinimumScore,
       "minimumScore nan is outside the valid range -1.0...1.0."},
      {{"q", {"a"}, {}, {}, std::numeric_limits<double>::infinity()},
       kOptions,
       RerankScoreKind::logit,
       Kind::invalidMinimumScore,
       "minimumScore must be finite, but received inf."},
      {{"q", {"a"}, {}, {}, -0.5},
       kOptions,
       normalized,
       Kind::invalidMinimumScore,
       "minimumScore -0.5 is outside the valid range 0.0...1.0."},
      {{"q", {"a"}, {}, {}, 1.5},
       kOptions,
       normalized,
       Kind::invalidMinimumScore,
       "minimumScore 1.5 is outside the valid range 0.0...1.0."},
  };
  for (const Case& c : cases) {
    expectError([&] { validateRerankRequest(c.request, c.options, c.kind); }, c.error, c.message);
  }
  // Must not throw: a request without documents is valid, and a threshold equal to the lower bound
  // is inside the range.
  validateRerankRequest({"q", {}, {}, {}, -1.0}, kOptions, RerankScoreKind::cosineSimilarity);
}

TEST(Reranker, RanksWithThresholdThenCount) {
  Fixed fixed{{0.5, 0.9, 0.5}};
  auto reranker = fixed.container();
  // Documents 0 and 2 tie at 0.5 and keep their original order behind document 1.
  EXPECT_EQ(indices(reranker.rerank("q", {"a", "b", "c"}, {}, {}, {}, kOptions).results),
            (std::vector<std::int64_t>{1, 0, 2}));
  // A topK above the number of documents returns them all.
  EXPECT_EQ(indices(reranker.rerank("q", {"a", "b", "c"}, {}, 10, {}, kOptions).results),
            (std::vector<std::int64_t>{1, 0, 2}));
  fixed.values = {0.5, 0.9, 0.7};
  // Document 0 with 0.5 falls below both thresholds. The second one equals document 2's score,
  // which shows that the bound is inclusive.
  for (double threshold : {0.6, 0.7}) {
    EXPECT_EQ(indices(reranker.rerank("q", {"a", "b", "c"}, {}, 2, threshold, kOptions).results),
              (std::vector<std::int64_t>{1, 2}));
  }
  const auto input = std::vector<RerankResult>{{0, 0.5}, {1, 0.9}, {2, 0.5}};
  EXPECT_EQ(indices(sortedByDescendingScore(input)), (std::vector<std::int64_t>{1, 0, 2}));
  EXPECT_EQ(input[0].index, 0);
}

TEST(Reranker, ContainerChecksScores) {
  Fixed fixed{{}};
  auto reranker = fixed.container();
  // The vector type is spelled out because scores also accepts RerankDocument lists, and bare
  // braces would not choose between them. An empty list returns before the scoring function runs.
  EXPECT_TRUE(reranker.scores("q", std::vector<std::string>{}, {}, kOptions, {}).results.empty());
  EXPECT_EQ(fixed.calls, 0);
  fixed.values = {0.1, 0.2};
  const std::vector<std::string> three{"a", "b", "c"};
  expectError([&] { reranker.scores("q", three, {}, kOptions, {}); }, Kind::invalidScoreCount,
              "Reranker returned 2 scores for 3 documents.");
  fixed.values = {0.1, 1.2, 0.3};
  expectError([&] { reranker.scores("q", three, {}, kOptions, {}); }, Kind::scoreOutOfRange,
              "Reranker score 1.2 for document 1 is outside 0.0...1.0.");
  fixed.values = {0.1, 0.2, std::numeric_limits<double>::quiet_NaN()};
  // NaN gets its own error rather than the out-of-range one, and the message names the document.
  expectError([&] { reranker.scores("q", three, {}, kOptions, {}); }, Kind::nonFiniteScore,
              "Reranker returned non-finite score nan for document 2.");
  // The values -3.0 and 7.0 would fail the 0 to 1 range above, but logits have no range, so finite
  // values pass unchanged.
  fixed.values = {-3.0, 7.0, 0.0};
  auto logits = fixed.container(RerankScoreKind::logit);
  EXPECT_EQ(logits.scores("q", three, {}, kOptions, {}).results[1].score, 7.0);

  std::stop_source stop;
  stop.request_stop();
  // Earlier checks raised the count, so it is reset. The token is already stopped, and the zero
  // afterwards shows that cancellation is tested before scoring starts.
  fixed.calls = 0;
  EXPECT_THROW(reranker.scores("q", three, {}, kOptions, stop.get_token()),
               runtime::CancellationError);
  EXPECT_EQ(fixed.calls, 0);
}

TEST(Reranker, ResponseChecks) {
  const std::vector<std::string> two{"a", "b"};
  const auto normalized = RerankScoreKind::normalizedRelevance;
  expectError(
      [&] {
        Canned({"other", normalized, {{0, 0.1}, {1, 0.2}}}).rerank("q", two, {}, {}, {}, kOptions);
      },
      Kind::unsupportedModel, "Reranker response metadata does not match the loaded model.");
  // Both indices are valid and distinct, so only their order is at fault.
  expectError(
      [&] {
        Canned({"model", normalized, {{1, 0.1}, {0, 0.2}}}).rerank("q", two, {}, {}, {}, kOptions);
      },
      Kind::invalidResultOrder,
      "scores must preserve document order; expected index 0, received 1.");
  // The second result breaks the order too, since index 1 is due there, but the repeated index is
  // what gets reported.
  expectError(
      [&] {
        Canned({"model", normalized, {{0, 0.1}, {0, 0.2}}}).rerank("q", two, {}, {}, {}, kOptions);
      },
      Kind::duplicateResultIndex, "Reranker returned document index 0 more than once.");
  // With two documents the highest index is 1. Index 2 is also out of order, yet the range error
  // takes precedence.
  expectError(
      [&] {
        Canned({"model", normalized, {{0, 0.1}, {2, 0.2}}}).rerank("q", two, {}, {}, {}, kOptions);
      },
      Kind::invalidResultIndex,
      "Reranker returned document index 2 for a request containing 2 documents.");
}

TEST(Reranker, DocumentVariants) {
  Fixed fixed{{0.2, 0.8}};
  auto reranker = fixed.container();
  const std::vector<RerankDocument> documents{{"a", "first", {{"k", "v"}}}, {"b", "second", {}}};
  const auto scored = reranker.scores("q", documents, {}, kOptions);
  ASSERT_EQ(scored.results.size(), 2u);
  // Each result carries the whole document back, metadata included.
  EXPECT_EQ(scored.results[0].document, documents[0]);
  const auto ranked = reranker.rerank("q", documents, {}, 1, {}, kOptions);
  ASSERT_EQ(ranked.results.size(), 1u);
  EXPECT_EQ(ranked.results[0].document.id, "b");
  // The index still refers to the position in the request, not to the rank, so the best result has
  // index 1.
  EXPECT_EQ(ranked.results[0].index, 1);

  fixed.calls = 0;
  // Identifiers alone decide uniqueness; the two "a" documents have different texts. Both entry
  // points reject the list before any scoring, as the zero count confirms.
  const std::vector<RerankDocument> repeated{{"a", "x", {}}, {"b", "y", {}}, {"a", "z", {}}};
  expectError([&] { reranker.scores("q", repeated, {}, kOptions); }, Kind::duplicateDocumentID,
              "Reranker document identifier 'a' is not unique.");
  expectError([&] { reranker.rerank("q", repeated, {}, {}, {}, kOptions); },
              Kind::duplicateDocumentID, "Reranker document identifier 'a' is not unique.");
  EXPECT_EQ(fixed.calls, 0);
}

}  // namespace
}  // namespace VantrelCommon
