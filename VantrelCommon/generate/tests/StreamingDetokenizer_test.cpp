#include "VantrelCommon/generate/StreamingDetokenizer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/PieceTokenizer.h"

namespace VantrelCommon {
namespace {

using test_support::PieceTokenizer;

TEST(NaiveStreamingDetokenizerTest, PiecesWithoutSplitCharacters) {
  auto tokenizer = std::make_shared<PieceTokenizer>(std::vector<std::string>{"<s>", " wor"});
  NaiveStreamingDetokenizer d(tokenizer);
  auto feed = [&](std::int64_t id) {
    d.append(id);
    return d.next();
  };
  EXPECT_EQ(feed('h'), "h");
  // A token that adds nothing gives an empty text, not absent.
  EXPECT_EQ(feed(tokenizer->id("<s>")), "<s>");
  EXPECT_EQ(feed(tokenizer->vocabularySize() + 7), "");
  // "é" split over two tokens: held back, then whole.
  EXPECT_EQ(feed(0xC3), std::nullopt);
  EXPECT_EQ(d.segmentTokens.size(), 4u);
  EXPECT_EQ(feed(0xA9), "\xC3\xA9");
  EXPECT_EQ(feed(tokenizer->id(" wor")), " wor");
}

TEST(NaiveStreamingDetokenizerTest, ALineFeedStartsANewSegmentFromItsToken) {
  auto tokenizer = std::make_shared<PieceTokenizer>(std::vector<std::string>{"a\n"});
  NaiveStreamingDetokenizer d(tokenizer);
  d.append('x');
  EXPECT_EQ(d.next(), "x");
  d.append(tokenizer->id("a\n"));
  EXPECT_EQ(d.next(), "a\n");
  EXPECT_EQ(d.segmentTokens, std::vector<std::int64_t>{tokenizer->id("a\n")});
  EXPECT_EQ(d.segment, "a\n");
  d.append('b');
  EXPECT_EQ(d.next(), "b");
  // A carriage return and line feed end in one character that is not a line feed.
  d.append('\r');
  d.append('\n');
  EXPECT_EQ(d.next(), "\r\n");
  EXPECT_EQ(d.segmentTokens.size(), 4u);
}

// A tokenizer that writes "a" as "A" once a "!" follows it.
class RewritingTokenizer final : public PieceTokenizer {
 public:
  RewritingTokenizer() : PieceTokenizer({}) {}
  std::string decode(std::span<const std::int64_t> ids, bool skip) const override {
    std::string text = PieceTokenizer::decode(ids, skip);
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == 'a' && text[i + 1] == '!') text[i] = 'A';
    }
    return text;
  }
};

TEST(NaiveStreamingDetokenizerTest, ARewrittenCharacterStartsTheNextPiece) {
  NaiveStreamingDetokenizer d(std::make_shared<RewritingTokenizer>());
  d.append('x');
  EXPECT_EQ(d.next(), "x");
  d.append('a');
  EXPECT_EQ(d.next(), "a");
  d.append('!');
  EXPECT_EQ(d.next(), "A!");
}

}  // namespace
}  // namespace VantrelCommon
