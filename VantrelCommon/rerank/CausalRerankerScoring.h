#pragma once

// Scoring documents with a causal model's yes/no judgement: every document is encoded in the
// Qwen3 reranker prompt, the encodings are sorted by length and packed into batches under a
// document count and a padded-token budget, and each score is sigmoid(logit "yes" - logit "no")
// at the document's last prompt position.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "VantrelCommon/rerank/RerankRecords.h"

namespace VantrelCommon {

class ModelContainer;

struct EncodedCausalDocument {
  std::int64_t index;
  RerankerInput input;
};

// Greedy packing of documents in the given order: a document joins the open batch while the
// batch has room for one more and the padded size (widest × count) stays within maxBatchTokens.
std::vector<std::vector<EncodedCausalDocument>> makeCausalBatches(
    const std::vector<EncodedCausalDocument>& documents, std::int64_t maxBatchSize,
    std::int64_t maxBatchTokens);

// One score in 0...1 per document, in document order. Holds the container's exclusive access
// for the whole run; cancellation is checked before each encoding and before each batch.
std::vector<double> causalRerankerScores(ModelContainer& container, const std::string& query,
                                         const std::vector<std::string>& documents,
                                         const std::optional<std::string>& instruction,
                                         std::int64_t maxInputTokens,
                                         const RerankExecutionOptions& options,
                                         std::stop_token stop = {});

}  // namespace VantrelCommon
