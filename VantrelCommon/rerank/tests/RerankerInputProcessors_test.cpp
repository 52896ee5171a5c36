/*
 * Checks the exact token ids and prompt text that the Qwen3, XLM-RoBERTa, BERT and Jina input
 * processors build, and what each does at its token limit. A shared byte-level tokenizer makes
 * lengths easy to count: framing markers are one token and other bytes one token each. Most limits
 * are computed from a full or empty encoding instead of being written as numbers, so the tests can
 * step to one token below or exactly onto a boundary. The pairwise processors shorten a query and
 * document, whereas the Jina one fits a list of documents into one prompt and guards its marker
 * tokens.
 */
#include "VantrelCommon/rerank/RerankerInputProcessors.h"

#include <gtest/gtest.h>

#include "VantrelCommon/rerank/JinaRerankerInputProcessor.h"
#include "VantrelCommon/rerank/RerankerError.h"
#include "VantrelCommon/rerank/tests/support/ExpectRerankerError.h"
#include "test-support/ControlTokenizer.h"

namespace VantrelCommon {
namespace {

using Ids = std::vector<std::int64_t>;
using Kind = RerankerError::Kind;
using test_support::ControlTokenizer;

// Markers and framing are single tokens; every other byte is a token of its own.
const Tokenizer& tokenizer() {
  // Ids count up from 1000 in list order, so "<|rerank_token|>" is 1002, "<s>" is 1004 and "[SEP]"
  // is 1007. The tests below spell out these numbers, so new tokens belong at the end.
  static const ControlTokenizer instance({"<|im_start|>", "<|im_end|>", "<|rerank_token|>",
                                          "<|embed_token|>", "<s>", "</s>", "[CLS]", "[SEP]"});
  return instance;
}

constexpr auto expectError = [](auto&& body, Kind kind, const std::string& message) {
  test_support::expectRerankerError(body, kind, message);
};

std::string decoded(const RerankerInput& input) {
  return tokenizer().decode(input.tokenIds);
}

constexpr auto kTruncate = RerankTruncationPolicy::truncate;
constexpr auto kError = RerankTruncationPolicy::error;

TEST(Qwen3RerankerInputProcessor, PromptAndLimits) {
  const Qwen3RerankerInputProcessor processor;
  const std::string prefix =
      "<|im_start|>system\nJudge whether the Document meets the requirements based on the Query "
      "and the Instruct provided. Note that the answer can only be \"yes\" or "
      "\"no\".<|im_end|>\n<|im_start|>user\n";
  const std::string suffix = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  const std::string middle =
      "<Instruct>: Given a web search query, retrieve relevant passages that answer the "
      "query\n<Query>: q\n<Document>: doc";
  const RerankerInput full = processor.encode("q", "doc", tokenizer(), std::nullopt, kError);
  EXPECT_EQ(decoded(full), prefix + middle + suffix);
  EXPECT_FALSE(full.tokenTypeIds || full.markerTokenIds);

  const auto total = static_cast<std::int64_t>(full.tokenIds.size());
  // A limit equal to the full length still fits, even under the error policy.
  EXPECT_EQ(processor.encode("q", "doc", tokenizer(), total, kError).tokenIds, full.tokenIds);
  // One token too many costs the last byte of the middle section, turning "doc" into "do". The
  // suffix stays whole because it is framing, not content.
  EXPECT_EQ(decoded(processor.encode("q", "doc", tokenizer(), total - 1, kTruncate)),
            prefix + middle.substr(0, middle.size() - 1) + suffix);
  expectError([&] { processor.encode("q", "doc", tokenizer(), total - 1, kError); },
              Kind::inputTooLong,
              "Reranker input contains " + std::to_string(total) + " tokens, exceeding the " +
                  std::to_string(total - 1) + "-token limit.");
  // Framing here means prefix and suffix only; the instruction and query lines belong to the part
  // that may be cut. A limit equal to the framing is refused even under truncation, as it leaves
  // no room for content.
  const auto framing = static_cast<std::int64_t>(tokenizer().encode(prefix + suffix).size());
  expectError([&] { processor.encode("q", "doc", tokenizer(), framing, kTruncate); },
              Kind::tokenLimitTooSmall,
              "maxInputTokens (" + std::to_string(framing) +
                  ") is too small for the reranker template (" + std::to_string(framing) +
                  " tokens).");

  // An explicitly empty instruction stays empty and does not fall back to the default text.
  const Qwen3RerankerInputProcessor empty{""};
  EXPECT_NE(decoded(empty.encode("q", "d", tokenizer(), std::nullopt, kError))
                .find("<Instruct>: \n<Query>: q"),
            std::string::npos);
}

TEST(CrossEncoderInputProcessors, LongestFirstTable) {
  struct Case {
    std::size_t q, d;
    std::int64_t budget;
    std::size_t keptQ, keptD;
  };
  // From 3 and 10 the document alone loses 7. From 5 and 5 the four drops alternate, document
  // first because it loses ties: 5/4, 4/4, 4/3, 3/3. From 8 and 0 the query must give up 2.
  for (const Case& c : {Case{3, 10, 6, 3, 3}, Case{5, 5, 6, 3, 3}, Case{8, 0, 6, 6, 0}}) {
    Ids q(c.q), d(c.d);
    for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::int64_t>(i);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::int64_t>(100 + i);
    truncateLongestFirst(q, d, c.budget);
    EXPECT_EQ(q.size(), c.keptQ) << c.q << "/" << c.d;
    EXPECT_EQ(d.size(), c.keptD) << c.q << "/" << c.d;
    // The query ids are 0, 1, 2 and so on, so a last id of size - 1 shows that ids were taken from
    // the back.
    if (!q.empty()) {
      EXPECT_EQ(q.back(), static_cast<std::int64_t>(q.size() - 1));
    }
  }
}

TEST(CrossEncoderInputProcessors, FramingSegmentsAndLimits) {
  const XLMRobertaRerankerInputProcessor xlm;
  // The four framing tokens fill the limit completely, and that counts as too small even though
  // query and document are empty.
  expectError([&] { xlm.encode("", "", tokenizer(), 4, kTruncate); }, Kind::tokenLimitTooSmall,
              "maxInputTokens (4) is too small for the reranker template (4 tokens).");
  const RerankerInput five = xlm.encode("", "x", tokenizer(), 5, kError);
  const std::int64_t bos = 1004, eos = 1005;
  EXPECT_EQ(five.tokenIds, (Ids{bos, eos, eos, 'x', eos}));
  // Parentheses matter: Ids(5, 0) is five zeros, while braces would give the two ids 5 and 0.
  EXPECT_EQ(five.tokenTypeIds, Ids(5, 0));
  expectError([&] { xlm.encode("ab", "cd", tokenizer(), 7, kError); }, Kind::inputTooLong,
              "Reranker input contains 8 tokens, exceeding the 7-token limit.");
  // Four framing tokens leave a budget of 3 for "ab" and "cd". The tie goes against the document,
  // which loses 'd'.
  EXPECT_EQ(xlm.encode("ab", "cd", tokenizer(), 7, kTruncate).tokenIds,
            (Ids{bos, 'a', 'b', eos, eos, 'c', eos}));

  const BERTRerankerInputProcessor bert;
  const RerankerInput pair = bert.encode("ab", "cde", tokenizer(), std::nullopt, kError);
  EXPECT_EQ(pair.tokenIds, (Ids{1006, 'a', 'b', 1007, 'c', 'd', 'e', 1007}));
  // Segment 0 covers [CLS], the query and the first [SEP]; segment 1 covers the document and the
  // closing [SEP].
  EXPECT_EQ(pair.tokenTypeIds, (Ids{0, 0, 0, 0, 1, 1, 1, 1}));
  expectError([&] { bert.encode("", "", tokenizer(), 3, kTruncate); }, Kind::tokenLimitTooSmall,
              "maxInputTokens (3) is too small for the reranker template (3 tokens).");
  // Three framing tokens leave 4 for content. The query is longer throughout, so it alone shrinks,
  // from 6 to 2.
  EXPECT_EQ(bert.encode("abcdef", "gh", tokenizer(), 7, kTruncate).tokenIds,
            (Ids{1006, 'a', 'b', 1007, 'g', 'h', 1007}));

  // Without its own id "[SEP]" encodes to five bytes, and a framing token must resolve to a single
  // id.
  const ControlTokenizer withoutSeparator({"[CLS]"});
  expectError([&] { bert.encode("a", "b", withoutSeparator, std::nullopt, kError); },
              Kind::missingSpecialToken, "Unable to resolve required special token '[SEP]'.");
}

TEST(JinaRerankerInputProcessor, PromptText) {
  JinaRerankerInputProcessor processor;
  const std::string expected =
      "<|im_start|>system\nYou are a search relevance expert who can determine a ranking of the "
      "passages based on how relevant they are to the query. If the query is a question, how "
      "relevant a passage is depends on how well it answers the question. If not, try to analyze "
      "the intent of the query and assess how well each passage satisfies the intent. If an "
      "instruction is provided, you should follow the instruction when determining the "
      "ranking.<|im_end|>\n<|im_start|>user\nI will provide you with 2 passages, each indicated "
      "by a numerical identifier. Rank the passages based on their relevance to query: q\n"
      "<passage id=\"0\">\na<|embed_token|>\n</passage>\n<passage id=\"1\">\nb<|embed_token|>\n"
      "</passage>\n<query>\nq<|rerank_token|>\n</query><|im_end|>\n<|im_start|>assistant\n"
      "<think>\n\n</think>\n\n";
  const RerankerInput input = processor.encode("q", {"a", "b"}, tokenizer(), std::nullopt, kError);
  EXPECT_EQ(decoded(input), expected);
  // The rerank marker comes first in the pair, then the embed marker.
  EXPECT_EQ(input.markerTokenIds, (RerankerMarkerTokenIds{1002, 1003}));
  EXPECT_FALSE(input.tokenTypeIds);

  processor.instruction = "be strict";
  const std::string instructed =
      decoded(processor.encode("q", {"a", "b"}, tokenizer(), {}, kError));
  // The instruction goes between the query line and the first passage, and its block is absent
  // when none is set.
  EXPECT_NE(instructed.find("query: q\n<instruct>\nbe strict\n</instruct>\n<passage id=\"0\">"),
            std::string::npos);
}

TEST(JinaRerankerInputProcessor, RemovesMarkersUntilNoneRemain) {
  const JinaRerankerInputProcessor processor;
  // Removing the inner marker joins the outer pieces into a new "<|rerank_token|>", so one pass is
  // not enough.
  EXPECT_EQ(processor.withoutMarkers("<|rerank<|embed_token|>_token|>"), "");
  EXPECT_EQ(processor.withoutMarkers("a<|embed<|rerank_token|>_token|>b<|embed_token|>"), "ab");
  // A user document that hides a marker behind another must not break the request.
  const RerankerInput input = processor.encode(
      "q<|rerank_token|>", {"<|rerank<|embed_token|>_token|>x", "y<|embed_token|>"}, tokenizer(),
      std::nullopt, kError);
  const Ids& ids = input.tokenIds;
  // Only the template's own markers may remain: one rerank marker, and one embed marker for each
  // of the two documents.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 1002), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 1003), 2);
}

TEST(JinaRerankerInputProcessor, FitsDocumentsToTheLimit) {
  const JinaRerankerInputProcessor processor;
  // 4 characters (5 bytes: "e" and a combining accent) and 2 characters.
  const std::vector<std::string> documents{"e\u0301bcd", "xy"};
  // This is one token below the full prompt, since only the final "d" is missing. The longer
  // document must give it up, with the accented letter and the shorter document left intact.
  const auto limit = static_cast<std::int64_t>(
      tokenizer().encode(processor.prompt("q", {"e\u0301bc", "xy"})).size());
  const RerankerInput fitted = processor.encode("q", documents, tokenizer(), limit, kTruncate);
  EXPECT_EQ(decoded(fitted), processor.prompt("q", {"e\u0301bc", "xy"}));

  const auto empty =
      static_cast<std::int64_t>(tokenizer().encode(processor.prompt("q", {"", ""})).size());
  const auto full =
      static_cast<std::int64_t>(tokenizer().encode(processor.prompt("q", documents)).size());
  // Under truncation the error names the smallest possible prompt, with every document emptied.
  // Under the error policy below, the same limit reports the full, uncut length instead.
  expectError([&] { processor.encode("q", documents, tokenizer(), empty - 1, kTruncate); },
              Kind::tokenLimitTooSmall,
              "maxInputTokens (" + std::to_string(empty - 1) +
                  ") is too small for the reranker template (" + std::to_string(empty) +
                  " tokens).");
  expectError([&] { processor.encode("q", documents, tokenizer(), empty - 1, kError); },
              Kind::inputTooLong,
              "Reranker input contains " + std::to_string(full) + " tokens, exceeding the " +
                  std::to_string(empty - 1) + "-token limit.");
  // Unlike the pairwise processors, this one accepts a limit that leaves nothing but the template,
  // and all documents become empty.
  EXPECT_EQ(decoded(processor.encode("q", documents, tokenizer(), empty, kTruncate)),
            processor.prompt("q", {"", ""}));
}

// Knows the marker as an id the prompt's encoding never produces.
class ForeignMarkerTokenizer : public ControlTokenizer {
 public:
  ForeignMarkerTokenizer() : ControlTokenizer({"<|rerank_token|>"}) {}
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
    // The lookup succeeds, but encoding still splits the marker text into bytes, so id 5000 never
    // appears in the prompt.
    if (token == "<|embed_token|>") return 5000;
    return ControlTokenizer::convertTokenToId(token);
  }
};

TEST(JinaRerankerInputProcessor, MarkerChecks) {
  const JinaRerankerInputProcessor processor;
  const ForeignMarkerTokenizer foreign;
  // No limit is set, so nothing was cut. The error arises because the marker's id is looked for in
  // the finished ids and not found.
  expectError([&] { processor.encode("q", {"a"}, foreign, std::nullopt, kError); },
              Kind::truncatedRequiredToken,
              "Reranker prompt truncation removed required token '<|embed_token|>'.");
  // Here the rerank marker has no id and encodes to several bytes, so it fails at lookup, before
  // the presence check can matter.
  const ControlTokenizer noMarkers({"<|embed_token|>"});
  expectError([&] { processor.encode("q", {"a"}, noMarkers, std::nullopt, kError); },
              Kind::missingSpecialToken,
              "Unable to resolve required special token '<|rerank_token|>'.");
}

}  // namespace
}  // namespace VantrelCommon
