#pragma once

// Rerankers score documents against a query and rank them. This folder holds the value records
// every reranker operation speaks in, the error texts callers see, the reranker interface with
// its validation and ranking, the input processors and the causal scorer. Not for: the model
// architectures themselves (the listwise model lives beside Qwen3 in VantrelLLM).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace VantrelCommon {

// A closed range of scores, both bounds included.
struct RerankScoreRange {
  double lower;
  double upper;
  bool contains(double value) const { return lower <= value && value <= upper; }
  bool operator==(const RerankScoreRange&) const = default;
};

enum class RerankScoreKind { normalizedRelevance, cosineSimilarity, logit };

// 0.0...1.0, -1.0...1.0, or none for unbounded logits.
std::optional<RerankScoreRange> validRange(RerankScoreKind kind);

enum class RerankTruncationPolicy { truncate, error };

struct RerankExecutionOptions {
  std::int64_t maxBatchSize;
  std::int64_t maxBatchTokens;
  std::int64_t prefillStepSize;
  RerankTruncationPolicy truncation;
};

struct RerankRequest {
  std::string query;
  std::vector<std::string> documents;
  std::optional<std::string> instruction;
  std::optional<std::int64_t> topK;
  std::optional<double> minimumScore;
};

struct RerankDocument {
  std::string id;
  std::string text;
  std::map<std::string, std::string> metadata;
  bool operator==(const RerankDocument&) const = default;
};

struct RerankResult {
  std::int64_t index;
  double score;
};

struct RerankResponse {
  std::string modelID;
  RerankScoreKind scoreKind;
  std::vector<RerankResult> results;
};

struct RerankedDocument {
  std::int64_t index;
  RerankDocument document;
  double score;
};

struct RerankDocumentsResponse {
  std::string modelID;
  RerankScoreKind scoreKind;
  std::vector<RerankedDocument> results;
};

// The ids of the marker closing the query and of the marker closing every document.
struct RerankerMarkerTokenIds {
  std::int64_t query;
  std::int64_t document;
  bool operator==(const RerankerMarkerTokenIds&) const = default;
};

// The encoded input of one model call.
struct RerankerInput {
  std::vector<std::int64_t> tokenIds;
  std::optional<std::vector<std::int64_t>> tokenTypeIds;
  std::optional<RerankerMarkerTokenIds> markerTokenIds;
};

enum class RerankerScoreTransform { identity, sigmoid };

// The transform applied to a value; sigmoid never overflows on either side.
double apply(RerankerScoreTransform transform, double value);

struct RerankerLogits {
  double trueLogit;
  double falseLogit;
  double difference() const { return trueLogit - falseLogit; }
};

}  // namespace VantrelCommon
