#pragma once

// Listwise scoring: the query and all documents in one prompt, one forward pass, one score per
// document from the model's hidden states at the markers.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "VantrelCommon/model/LanguageModel.h"
#include "VantrelCommon/rerank/RerankRecords.h"

namespace VantrelCommon {

class ModelContainer;

// A model that scores every document of one listwise prompt at once.
class ListwiseRerankerModel {
 public:
  virtual ~ListwiseRerankerModel() = default;
  // One score per document, in prompt order.
  virtual std::vector<double> score(const RerankerInput& input, std::int64_t documentCount) = 0;
};

// One score per document, in document order. Holds the container's exclusive access for the
// whole run; cancellation is checked once, before encoding.
std::vector<double> listwiseRerankerScores(ModelContainer& container, const std::string& query,
                                           const std::vector<std::string>& documents,
                                           const std::optional<std::string>& instruction,
                                           std::int64_t maxInputTokens,
                                           std::int64_t maximumDocuments,
                                           const RerankExecutionOptions& options,
                                           std::stop_token stop = {});

}  // namespace VantrelCommon
