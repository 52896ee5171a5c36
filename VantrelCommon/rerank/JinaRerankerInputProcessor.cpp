/*
 * Builds one prompt holding the query and all documents, and shortens the documents when the token
 * limit demands it. Marker texts are stripped from the query and documents first, so that those
 * inserted by the prompt stand at known places. If the full prompt is too long, a binary search
 * over a shared character cap re-encodes the prompt until the largest fitting cap is found. The
 * final ids are then checked for their markers and returned together with the marker ids.
 */
#include "VantrelCommon/rerank/JinaRerankerInputProcessor.h"

#include <algorithm>

#include "VantrelCommon/rerank/RerankerError.h"
#include "VantrelCommon/rerank/RerankerInputProcessors.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

using Ids = std::vector<std::int64_t>;

// Removes every occurrence of the needle; true when something was removed.
bool removeAll(std::string& text, const std::string& needle) {
  // An empty needle matches at every position and erases nothing, so the loop below would never
  // end.
  if (needle.empty()) return false;
  bool removed = false;
  // The search resumes at the erase position and does not look back, so a needle formed across the
  // joint is left for the caller's next round.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
    text.erase(at, needle.size());
    removed = true;
  }
  return removed;
}

// The first `cap` characters of the text (the whole text when shorter).
std::string prefixCharacters(const std::string& text, std::size_t cap) {
  const auto boundaries = unicode::graphemeBoundaries(text);
  // There is one more boundary than there are characters, and boundaries[cap] is the byte offset
  // where character number cap ends.
  if (boundaries.size() - 1 <= cap) return text;
  return text.substr(0, boundaries[cap]);
}

}  // namespace

std::string JinaRerankerInputProcessor::withoutMarkers(std::string text) const {
  bool removed = true;
  while (removed) {
    removed = removeAll(text, queryEmbedToken);
    // The call stands left of the || so that it runs even if the first removal succeeded. With
    // "<|rerank_<|embed_token|>token|>", this line joins a query marker that the next round
    // removes. Each removal shortens the text, so the loop ends.
    removed = removeAll(text, documentEmbedToken) || removed;
  }
  return text;
}

std::string JinaRerankerInputProcessor::prompt(const std::string& query,
                                               const std::vector<std::string>& documents) const {
  std::string out =
      "<|im_start|>system\nYou are a search relevance expert who can determine a ranking of the "
      "passages based on how relevant they are to the query. If the query is a question, how "
      "relevant a passage is depends on how well it answers the question. If not, try to analyze "
      "the intent of the query and assess how well each passage satisfies the intent. If an "
      "instruction is provided, you should follow the instruction when determining the "
      "ranking.<|im_end|>\n<|im_start|>user\nI will provide you with ";
  out += std::to_string(documents.size());
  out +=
      " passages, each indicated by a numerical identifier. Rank the passages based on their "
      "relevance to query: ";
  out += query + "\n";
  if (instruction) out += "<instruct>\n" + *instruction + "\n</instruct>\n";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (i > 0) out += "\n";
    out += "<passage id=\"" + std::to_string(i) + "\">\n" + documents[i] + documentEmbedToken +
           "\n</passage>";
  }
  // The query appears a second time after the passages, and only this copy carries the marker.
  out += "\n<query>\n" + query + queryEmbedToken +
         "\n</query><|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  return out;
}

RerankerInput JinaRerankerInputProcessor::encode(const std::string& rawQuery,
                                                 const std::vector<std::string>& rawDocuments,
                                                 const Tokenizer& tokenizer,
                                                 std::optional<std::int64_t> maxInputTokens,
                                                 RerankTruncationPolicy truncation) const {
  const std::int64_t queryID = resolveSpecialTokenID(queryEmbedToken, tokenizer);
  const std::int64_t documentID = resolveSpecialTokenID(documentEmbedToken, tokenizer);
  const std::string query = withoutMarkers(rawQuery);
  std::vector<std::string> documents;
  documents.reserve(rawDocuments.size());
  for (const std::string& document : rawDocuments) documents.push_back(withoutMarkers(document));

  // The whole prompt is tokenized anew for each attempt, since tokens may span the border between
  // a document and the surrounding text.
  auto encodeWith = [&](const std::vector<std::string>& texts) {
    return tokenizer.encode(prompt(query, texts), false);
  };
  // Dereferences the limit, so it may be called only when one is set.
  auto fits = [&](const Ids& ids) {
    return static_cast<std::int64_t>(ids.size()) <= *maxInputTokens;
  };

  Ids ids = encodeWith(documents);
  if (maxInputTokens && !fits(ids)) {
    if (truncation == RerankTruncationPolicy::error) {
      throw RerankerError::inputTooLong(static_cast<std::int64_t>(ids.size()), *maxInputTokens);
    }
    // The largest common character cap whose prompt fits.
    ids = encodeWith(std::vector<std::string>(documents.size()));
    if (!fits(ids)) {
      throw RerankerError::tokenLimitTooSmall(*maxInputTokens,
                                              static_cast<std::int64_t>(ids.size()));
    }
    std::int64_t longest = 0;
    for (const std::string& document : documents) {
      longest = std::max(longest, static_cast<std::int64_t>(unicode::graphemeCount(document)));
    }
    std::int64_t low = 0;
    std::int64_t high = longest;
    // With a longest document of 10 characters and room for a cap of 6, the probes are 5 (fits), 8
    // (too long), 6 (fits) and 7 (too long). Only fitting probes replace ids, so the result stays
    // within the limit even if token counts do not grow evenly with the cap.
    while (low <= high) {
      const std::int64_t mid = low + (high - low) / 2;
      std::vector<std::string> cut;
      cut.reserve(documents.size());
      for (const std::string& document : documents) {
        cut.push_back(prefixCharacters(document, static_cast<std::size_t>(mid)));
      }
      Ids probe = encodeWith(cut);
      if (fits(probe)) {
        low = mid + 1;
        ids = std::move(probe);
      } else {
        high = mid - 1;
      }
    }
  }
  if (std::find(ids.begin(), ids.end(), queryID) == ids.end()) {
    throw RerankerError::truncatedRequiredToken(queryEmbedToken);
  }
  // The count must match exactly, so a surplus marker is rejected as well as a lost one.
  if (std::count(ids.begin(), ids.end(), documentID) !=
      static_cast<std::ptrdiff_t>(documents.size())) {
    throw RerankerError::truncatedRequiredToken(documentEmbedToken);
  }
  RerankerInput input;
  input.tokenIds = std::move(ids);
  input.markerTokenIds = RerankerMarkerTokenIds{queryID, documentID};
  return input;
}

}  // namespace VantrelCommon
