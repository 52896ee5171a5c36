/*
 * Checks what the Tokenizer base class adds on top of its virtual methods: id lookups that go from
 * a token's text to its id, and short overloads that fill in default arguments. A stub supplies
 * the vocabulary and remembers the arguments that reach it, and the tests read those back.
 */
#include "VantrelCommon/generate/Tokenizer.h"

#include <gtest/gtest.h>

#include <map>

namespace VantrelCommon {
namespace {

// A vocabulary of named tokens; the end and unknown tokens are settable.
class NamedTokenizer : public Tokenizer {
 public:
  // std::less<> allows lookup by string_view without building a std::string.
  std::map<std::string, std::int64_t, std::less<>> vocabulary;
  std::optional<std::string> eos, unknown;
  // Unset means the method has not been called, which differs from a call with false. The fields
  // are mutable because the recorded methods are const.
  mutable std::optional<bool> lastSkipSpecial, lastAddSpecial;
  mutable bool sawTools = false, sawContext = false;

  std::vector<std::int64_t> encode(std::string_view, bool addSpecialTokens) const override {
    lastAddSpecial = addSpecialTokens;
    return {};
  }
  std::string decode(std::span<const std::int64_t>, bool skipSpecialTokens) const override {
    lastSkipSpecial = skipSpecialTokens;
    return {};
  }
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
    auto it = vocabulary.find(token);
    return it == vocabulary.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> convertIdToToken(std::int64_t) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return eos; }
  std::optional<std::string> unknownToken() const override { return unknown; }
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<MessageDictionary>&, const std::optional<std::vector<ToolSpec>>& tools,
      const std::optional<nlohmann::ordered_json>& context) const override {
    // Records whether tools were supplied, not whether there are any; an empty list counts as
    // supplied.
    sawTools = tools.has_value();
    sawContext = context.has_value();
    return {};
  }
};

TEST(TokenizerTest, EndAndUnknownIdsAreAbsentWithoutATokenOrItsId) {
  NamedTokenizer t;
  // The unknown token has id 0 on purpose: a lookup that took 0 for "absent" would fail below.
  t.vocabulary = {{"</s>", 2}, {"<unk>", 0}};
  EXPECT_EQ(t.eosTokenId(), std::nullopt);
  EXPECT_EQ(t.unknownTokenId(), std::nullopt);
  t.eos = "<|end|>";  // not in the vocabulary
  t.unknown = "<unk>";
  EXPECT_EQ(t.eosTokenId(), std::nullopt);
  EXPECT_EQ(t.unknownTokenId(), 0);
  t.eos = "</s>";
  EXPECT_EQ(t.eosTokenId(), 2);
}

TEST(TokenizerTest, ConveniencesAddSpecialTokensKeepThemInTextAndPassNoExtras) {
  NamedTokenizer t;
  // The overrides in NamedTokenizer hide the base overloads of the same name, so the short calls
  // would not compile on t itself.
  const Tokenizer& base = t;  // the conveniences are reached through the protocol
  (void)base.encode("x");
  EXPECT_EQ(t.lastAddSpecial, true);
  const std::int64_t ids[] = {1};
  (void)base.decode(ids);
  EXPECT_EQ(t.lastSkipSpecial, false);
  (void)base.applyChatTemplate({});
  EXPECT_FALSE(t.sawTools || t.sawContext);
  (void)base.applyChatTemplate({}, std::vector<ToolSpec>{});
  EXPECT_TRUE(t.sawTools);
  EXPECT_FALSE(t.sawContext);
}

TEST(TokenizerTest, MissingChatTemplateText) {
  EXPECT_STREQ(TokenizerError::missingChatTemplate().what(),
               "This tokenizer does not have a chat template.");
}

}  // namespace
}  // namespace VantrelCommon
