#pragma once

// The listwise prompt of the Jina reranker: the query and every document in one chat prompt,
// each document closed by the document marker and the query by the query marker. Under a token
// limit every document is cut to a common number of leading characters (grapheme clusters);
// the query is never cut.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/rerank/RerankRecords.h"

namespace VantrelCommon {

class ListwiseRerankerInputProcessor {
 public:
  virtual ~ListwiseRerankerInputProcessor() = default;
  // An absent limit means no limit.
  virtual RerankerInput encode(const std::string& query, const std::vector<std::string>& documents,
                               const Tokenizer& tokenizer,
                               std::optional<std::int64_t> maxInputTokens,
                               RerankTruncationPolicy truncation) const = 0;
};

// A plain value; encode() may be called from any thread.
struct JinaRerankerInputProcessor : ListwiseRerankerInputProcessor {
  std::optional<std::string> instruction;
  std::string queryEmbedToken = "<|rerank_token|>";
  std::string documentEmbedToken = "<|embed_token|>";

  RerankerInput encode(const std::string& query, const std::vector<std::string>& documents,
                       const Tokenizer& tokenizer, std::optional<std::int64_t> maxInputTokens,
                       RerankTruncationPolicy truncation) const override;

  // The text with both marker texts removed until neither occurs (a removal can join the pieces
  // of a new marker, so one pass each is not enough).
  std::string withoutMarkers(std::string text) const;
  std::string prompt(const std::string& query, const std::vector<std::string>& documents) const;
};

}  // namespace VantrelCommon
