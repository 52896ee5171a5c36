#pragma once

// Pairwise input processors: one query and one document become the token ids of one model
// input, framed as the model family expects, held to an optional token limit. Encodings never
// add the tokenizer's own special tokens; the processors write their framing themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/generate/Tokenizer.h"
#include "VantrelCommon/rerank/RerankRecords.h"

namespace VantrelCommon {

// Implementations are plain values; encode() may be called from any thread.
class RerankerInputProcessor {
 public:
  virtual ~RerankerInputProcessor() = default;
  // An absent limit means no limit.
  virtual RerankerInput encode(const std::string& query, const std::string& document,
                               const Tokenizer& tokenizer,
                               std::optional<std::int64_t> maxInputTokens,
                               RerankTruncationPolicy truncation) const = 0;
};

// The token's id, or the one id its text encodes to; else missingSpecialToken.
std::int64_t resolveSpecialTokenID(const std::string& token, const Tokenizer& tokenizer);

inline constexpr std::string_view kDefaultRerankInstruction =
    "Given a web search query, retrieve relevant passages that answer the query";

// The chat prompt of Qwen3 causal rerankers, asking for a "yes" or "no" judgement.
struct Qwen3RerankerInputProcessor : RerankerInputProcessor {
  std::string instruction{kDefaultRerankInstruction};

  Qwen3RerankerInputProcessor() = default;
  explicit Qwen3RerankerInputProcessor(std::string instruction)
      : instruction(std::move(instruction)) {}
  RerankerInput encode(const std::string& query, const std::string& document,
                       const Tokenizer& tokenizer, std::optional<std::int64_t> maxInputTokens,
                       RerankTruncationPolicy truncation) const override;
};

// <s> query </s></s> document </s>, all segment ids 0.
struct XLMRobertaRerankerInputProcessor : RerankerInputProcessor {
  std::string bosToken = "<s>";
  std::string eosToken = "</s>";

  RerankerInput encode(const std::string& query, const std::string& document,
                       const Tokenizer& tokenizer, std::optional<std::int64_t> maxInputTokens,
                       RerankTruncationPolicy truncation) const override;
};

// [CLS] query [SEP] document [SEP], segment 0 then 1.
struct BERTRerankerInputProcessor : RerankerInputProcessor {
  std::string clsToken = "[CLS]";
  std::string sepToken = "[SEP]";

  RerankerInput encode(const std::string& query, const std::string& document,
                       const Tokenizer& tokenizer, std::optional<std::int64_t> maxInputTokens,
                       RerankTruncationPolicy truncation) const override;
};

// Drops ids from the back of the longer side (the document on ties) until |q| + |d| <= budget.
void truncateLongestFirst(std::vector<std::int64_t>& q, std::vector<std::int64_t>& d,
                          std::int64_t budget);

}  // namespace VantrelCommon
