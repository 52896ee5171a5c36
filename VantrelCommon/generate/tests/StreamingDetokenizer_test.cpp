// Streaming detokenization: held-back partial characters, empty pieces, line restarts and
// tokenizers that rewrite earlier text.
#include "VantrelCommon/generate/stream/StreamingDetokenizer.h"

#include <gtest/gtest.h>

#include <functional>

#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

// Tokens are byte strings; decoding joins them, reads incomplete UTF-8 as U+FFFD like the
// tokenizer library, drops one leading space (as word-start vocabularies do) and may rewrite.
class ByteTokenizer : public Tokenizer {
 public:
  std::vector<std::string> tokens;
  std::function<std::string(std::string)> rewrite = [](std::string text) { return text; };

  std::vector<std::int64_t> encode(std::string_view, bool) const override { return {}; }
  std::string decode(std::span<const std::int64_t> ids, bool) const override {
    std::string text;
    for (std::int64_t id : ids) text += tokens.at(static_cast<std::size_t>(id));
    if (text.starts_with(' ')) text = text.substr(1);
    return rewrite(unicode::repairUtf8(text));
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view) const override { return {}; }
  std::optional<std::string> convertIdToToken(std::int64_t) const override { return {}; }
  std::optional<std::string> bosToken() const override { return {}; }
  std::optional<std::string> eosToken() const override { return {}; }
  std::optional<std::string> unknownToken() const override { return {}; }
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<MessageDictionary>&, const std::optional<std::vector<ToolSpec>>&,
      const std::optional<nlohmann::ordered_json>&) const override {
    throw TokenizerError::missingChatTemplate();
  }
};

std::vector<std::optional<std::string>> pieces(std::shared_ptr<ByteTokenizer> tokenizer,
                                               const std::vector<std::int64_t>& ids) {
  NaiveStreamingDetokenizer detokenizer(tokenizer);
  std::vector<std::optional<std::string>> out;
  for (std::int64_t id : ids) {
    detokenizer.append(id);
    out.push_back(detokenizer.next());
  }
  return out;
}

using Pieces = std::vector<std::optional<std::string>>;

}  // namespace

TEST(NaiveStreamingDetokenizer, SplitCharacterIsHeldBackUntilComplete) {
  auto tokenizer = std::make_shared<ByteTokenizer>();
  // "é" is C3 A9; the emoji is four bytes over two tokens.
  tokenizer->tokens = {"caf", "\xC3", "\xA9", "!", "\xF0\x9F", "\x98\x80", ""};
  EXPECT_EQ(pieces(tokenizer, {0, 1, 2, 3, 4, 5, 6}),
            (Pieces{"caf", std::nullopt, "\xC3\xA9", "!", std::nullopt, "\xF0\x9F\x98\x80", ""}));
}

TEST(NaiveStreamingDetokenizer, LineFeedRestartsTheSegmentFromTheLastToken) {
  auto tokenizer = std::make_shared<ByteTokenizer>();
  tokenizer->tokens = {" hi", "\n", " there", " you"};
  // Decoded alone, " there" would lose its space; after the line it is decoded behind "\n".
  EXPECT_EQ(pieces(tokenizer, {0, 1, 2, 3}), (Pieces{"hi", "\n", " there", " you"}));
}

TEST(NaiveStreamingDetokenizer, RewrittenTextStartsAtTheFirstChangedCharacter) {
  auto tokenizer = std::make_shared<ByteTokenizer>();
  tokenizer->tokens = {"ba", "~", "d"};
  tokenizer->rewrite = [](std::string text) {
    const auto at = text.find("a~");
    return at == std::string::npos ? text : text.substr(0, at) + "\xC3\xA3" + text.substr(at + 2);
  };
  EXPECT_EQ(pieces(tokenizer, {0, 1, 2}), (Pieces{"ba", "\xC3\xA3", "d"}));
}

// What next() holds back at the end of the stream used to be lost.
TEST(NaiveStreamingDetokenizer, FlushGivesWhatIsStillHeldBackAtTheEnd) {
  auto tokenizer = std::make_shared<ByteTokenizer>();
  tokenizer->tokens = {"ok ", "\xE2\x82", "\n"};
  NaiveStreamingDetokenizer detokenizer(tokenizer);
  EXPECT_EQ(detokenizer.flush(), std::nullopt);
  detokenizer.append(0);
  EXPECT_EQ(detokenizer.next(), "ok ");
  EXPECT_EQ(detokenizer.flush(), std::nullopt);
  detokenizer.append(1);  // two bytes of the three of the euro sign
  EXPECT_EQ(detokenizer.next(), std::nullopt);
  EXPECT_EQ(detokenizer.flush(), "\xEF\xBF\xBD");
  EXPECT_EQ(detokenizer.flush(), std::nullopt);
}

}  // namespace VantrelCommon
