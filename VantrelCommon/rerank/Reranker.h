#pragma once

// The reranker interface with the operations every reranker gets on top of it (validation,
// ranking with threshold and count, the variants carrying document identifiers), and the
// ready-made reranker around a score function.

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "VantrelCommon/rerank/RerankRecords.h"

namespace VantrelCommon {

// Conformers say themselves whether scores() may be called concurrently.
class Reranker {
 public:
  virtual ~Reranker() = default;

  virtual std::string modelID() const = 0;
  virtual RerankScoreKind scoreKind() const = 0;
  // One result per document, in document order (result i has index i).
  virtual RerankResponse scores(const std::string& query, const std::vector<std::string>& documents,
                                const std::optional<std::string>& instruction,
                                const RerankExecutionOptions& options, std::stop_token stop) = 0;

  // Validated, scored, ranked, thresholded, then cut to topK.
  RerankResponse rerank(const RerankRequest& request, const RerankExecutionOptions& options,
                        std::stop_token stop = {});
  RerankResponse rerank(const std::string& query, const std::vector<std::string>& documents,
                        const std::optional<std::string>& instruction,
                        std::optional<std::int64_t> topK, std::optional<double> minimumScore,
                        const RerankExecutionOptions& options, std::stop_token stop = {});
  // Document order; identifiers must be unique.
  RerankDocumentsResponse scores(const std::string& query,
                                 const std::vector<RerankDocument>& documents,
                                 const std::optional<std::string>& instruction,
                                 const RerankExecutionOptions& options, std::stop_token stop = {});
  RerankDocumentsResponse rerank(const std::string& query,
                                 const std::vector<RerankDocument>& documents,
                                 const std::optional<std::string>& instruction,
                                 std::optional<std::int64_t> topK,
                                 std::optional<double> minimumScore,
                                 const RerankExecutionOptions& options, std::stop_token stop = {});
};

// Higher scores first, equal scores by ascending index.
std::vector<RerankResult> sortedByDescendingScore(const std::vector<RerankResult>& results);

// Throws the first RerankerError the request breaks.
void validateRerankRequest(const RerankRequest& request, const RerankExecutionOptions& options,
                           RerankScoreKind scoreKind);

// (query, documents, instruction, options, stop) to one score per document in document order.
using RerankScoreOperation = std::function<std::vector<double>(
    const std::string&, const std::vector<std::string>&, const std::optional<std::string>&,
    const RerankExecutionOptions&, std::stop_token)>;

// Immutable; scores() may be called from several threads at once when the operation allows it.
class RerankerContainer : public Reranker {
 public:
  RerankerContainer(std::string modelID, RerankScoreKind scoreKind,
                    RerankScoreOperation scoreOperation)
      : modelID_(std::move(modelID)),
        scoreKind_(scoreKind),
        scoreOperation_(std::move(scoreOperation)) {}

  std::string modelID() const override { return modelID_; }
  RerankScoreKind scoreKind() const override { return scoreKind_; }
  using Reranker::scores;
  RerankResponse scores(const std::string& query, const std::vector<std::string>& documents,
                        const std::optional<std::string>& instruction,
                        const RerankExecutionOptions& options, std::stop_token stop) override;

 private:
  const std::string modelID_;
  const RerankScoreKind scoreKind_;
  const RerankScoreOperation scoreOperation_;
};

}  // namespace VantrelCommon
