/*
 * Turns a query and a document into the token ids of one model call, held to an optional token
 * limit. The Qwen3 processor wraps both texts in a chat prompt and shortens only the part between
 * its fixed ends. The XLM-RoBERTa and BERT processors share encodePair, which resolves their
 * special tokens, encodes both texts and trims them as a pair; each then lays out the ids and
 * token types in its own way.
 */
#include "VantrelCommon/rerank/RerankerInputProcessors.h"

#include "VantrelCommon/rerank/RerankerError.h"

namespace VantrelCommon {
namespace {

using Ids = std::vector<std::int64_t>;

// Signed, so that subtracting a budget or limit can go below zero instead of wrapping around.
std::int64_t size(const Ids& ids) {
  return static_cast<std::int64_t>(ids.size());
}

void append(Ids& out, const Ids& ids) {
  out.insert(out.end(), ids.begin(), ids.end());
}

// The query and document ids held to limit - framing, or the limit's failure.
void fitPair(Ids& q, Ids& d, std::optional<std::int64_t> limit, std::int64_t framing,
             RerankTruncationPolicy truncation) {
  if (!limit) return;
  const std::int64_t budget = *limit - framing;
  // Applies under either truncation policy and before the lengths are looked at: limit 4 with
  // framing 4 leaves 0 and throws even for short texts.
  if (budget < 1) throw RerankerError::tokenLimitTooSmall(*limit, framing);
  if (size(q) + size(d) <= budget) return;
  if (truncation == RerankTruncationPolicy::error) {
    // Framing is added back so the reported length is comparable with the full limit.
    throw RerankerError::inputTooLong(size(q) + size(d) + framing, *limit);
  }
  truncateLongestFirst(q, d, budget);
}

// The framing ids resolved, then the query and document ids held to the limit.
struct FramedPair {
  std::int64_t open;
  std::int64_t close;
  Ids q;
  Ids d;
};

// framing must equal the number of special ids the caller later inserts; a smaller number would
// let the finished input exceed the limit.
FramedPair encodePair(const std::string& openToken, const std::string& closeToken,
                      const std::string& query, const std::string& document,
                      const Tokenizer& tokenizer, std::optional<std::int64_t> limit,
                      std::int64_t framing, RerankTruncationPolicy truncation) {
  // Braced initialization evaluates left to right, so an unresolvable opening token is reported
  // before the closing one and before any text is encoded.
  FramedPair pair{resolveSpecialTokenID(openToken, tokenizer),
                  resolveSpecialTokenID(closeToken, tokenizer), tokenizer.encode(query, false),
                  tokenizer.encode(document, false)};
  fitPair(pair.q, pair.d, limit, framing, truncation);
  return pair;
}

}  // namespace

// Tries the vocabulary first, then accepts an encoding of exactly one id; zero or several ids
// count as missing.
std::int64_t resolveSpecialTokenID(const std::string& token, const Tokenizer& tokenizer) {
  if (auto id = tokenizer.convertTokenToId(token)) return *id;
  const Ids ids = tokenizer.encode(token, false);
  if (ids.size() == 1) return ids[0];
  throw RerankerError::missingSpecialToken(token);
}

// Drops ids from the end of the longer list, the document on a tie. With 3 query ids, 5 document
// ids and budget 4, the document falls to 2, then the query to 2. The budget must not be negative,
// or the loop would pop from empty lists.
void truncateLongestFirst(Ids& q, Ids& d, std::int64_t budget) {
  for (std::int64_t excess = size(q) + size(d) - budget; excess > 0; --excess) {
    if (d.size() >= q.size() && !d.empty()) {
      d.pop_back();
    } else {
      q.pop_back();
    }
  }
}

RerankerInput Qwen3RerankerInputProcessor::encode(const std::string& query,
                                                  const std::string& document,
                                                  const Tokenizer& tokenizer,
                                                  std::optional<std::int64_t> maxInputTokens,
                                                  RerankTruncationPolicy truncation) const {
  static constexpr std::string_view prefix =
      "<|im_start|>system\nJudge whether the Document meets the requirements based on the Query "
      "and the Instruct provided. Note that the answer can only be \"yes\" or "
      "\"no\".<|im_end|>\n<|im_start|>user\n";
  static constexpr std::string_view suffix =
      "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  const std::string middle =
      "<Instruct>: " + instruction + "\n<Query>: " + query + "\n<Document>: " + document;
  // The three parts are encoded separately, so the cut below can only touch the middle and the
  // template's ends stay whole.
  const Ids p = tokenizer.encode(prefix, false);
  Ids m = tokenizer.encode(middle, false);
  const Ids s = tokenizer.encode(suffix, false);
  const std::int64_t total = size(p) + size(m) + size(s);
  if (maxInputTokens && total > *maxInputTokens) {
    if (truncation == RerankTruncationPolicy::error) {
      throw RerankerError::inputTooLong(total, *maxInputTokens);
    }
    const std::int64_t room = *maxInputTokens - (size(p) + size(s));
    if (room <= 0) throw RerankerError::tokenLimitTooSmall(*maxInputTokens, size(p) + size(s));
    // Keeps the leading ids, so the end of the document goes first and the query only when room is
    // very small. With 40 template ids, 80 middle ids and limit 100, room is 60 and 20 ids are
    // dropped.
    m.resize(static_cast<std::size_t>(room));
  }
  RerankerInput input;
  input.tokenIds = p;
  append(input.tokenIds, m);
  append(input.tokenIds, s);
  return input;
}

RerankerInput XLMRobertaRerankerInputProcessor::encode(const std::string& query,
                                                       const std::string& document,
                                                       const Tokenizer& tokenizer,
                                                       std::optional<std::int64_t> maxInputTokens,
                                                       RerankTruncationPolicy truncation) const {
  // The 4 counts bos, the two eos between the texts and the final eos.
  auto [bos, eos, q, d] =
      encodePair(bosToken, eosToken, query, document, tokenizer, maxInputTokens, 4, truncation);
  RerankerInput input;
  input.tokenIds.push_back(bos);
  append(input.tokenIds, q);
  input.tokenIds.insert(input.tokenIds.end(), {eos, eos});
  append(input.tokenIds, d);
  input.tokenIds.push_back(eos);
  // One type id per token, all 0, so query and document are not told apart by type.
  input.tokenTypeIds = Ids(input.tokenIds.size(), 0);
  return input;
}

RerankerInput BERTRerankerInputProcessor::encode(const std::string& query,
                                                 const std::string& document,
                                                 const Tokenizer& tokenizer,
                                                 std::optional<std::int64_t> maxInputTokens,
                                                 RerankTruncationPolicy truncation) const {
  // The 3 counts cls and the two sep.
  auto [cls, sep, q, d] =
      encodePair(clsToken, sepToken, query, document, tokenizer, maxInputTokens, 3, truncation);
  RerankerInput input;
  input.tokenIds.push_back(cls);
  append(input.tokenIds, q);
  input.tokenIds.push_back(sep);
  append(input.tokenIds, d);
  input.tokenIds.push_back(sep);
  // Type 0 covers cls, the query and the first sep; type 1 covers the document and the last sep.
  // With 2 query and 3 document ids that is 4 zeros and 4 ones, matching the 8 token ids.
  Ids types(q.size() + 2, 0);
  types.insert(types.end(), d.size() + 1, 1);
  input.tokenTypeIds = std::move(types);
  return input;
}

}  // namespace VantrelCommon
