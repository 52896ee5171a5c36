/*
 * Checks the figures and records that a generation leaves behind, and the set of token ids that
 * may end one. The first tests pin the number format, then the rates and summary text built on it,
 * for both the completion info and the full result. Expected summaries are compared character for
 * character, so a change of spacing or rounding fails here. The last test gathers end tokens from
 * three sources, the given ids, the tokenizer and extra texts, using a small tokenizer that only
 * looks up a map.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "VantrelCommon/generate/EndTokens.h"
#include "VantrelCommon/generate/GenerateCompletionInfo.h"
#include "VantrelCommon/generate/GenerateResult.h"
#include "VantrelCommon/generate/TokenGeneration.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using ::testing::UnorderedElementsAre;

TEST(CompletionInfoTest, SummaryNumbersAreTheSameEverywhere) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{3.0, "3"},
               {12.5, "12.5"},
               {0.25, "0.25"},
               {1234.5678, "1234.568"},
               {0.0004, "0"},
               {-0.0004, "0"},
               {1e6, "1000000"},
               {2.0005, "2.001"},
               {-7.25, "-7.25"},
               {std::numeric_limits<double>::infinity(), "inf"},
               {-std::numeric_limits<double>::infinity(), "-inf"},
               {std::numeric_limits<double>::quiet_NaN(), "nan"}};
  for (const auto& c : cases) EXPECT_EQ(summaryNumber(c.value), c.text) << c.value;
}

TEST(CompletionInfoTest, SummaryAndRates) {
  // The values are chosen for exact rates: 30 tokens in 0.5s is 60 per second, and 20 tokens in 4s
  // is 5 per second.
  GenerateCompletionInfo info{.promptTokenCount = 30,
                              .generationTokenCount = 20,
                              .promptTime = 0.5,
                              .generateTime = 4.0,
                              .stopReason = GenerateStopReason::length};
  EXPECT_EQ(info.summary(),
            "Prompt:     30 tokens, 60 tokens/s, 0.5s\n"
            "Generation: 20 tokens, 5 tokens/s, 4s");
  // With no cached tokens the efficiency is 0, and the summary above has no Cache line.
  EXPECT_EQ(info.cacheEfficiency(), 0.0);

  // promptTokenCount excludes the cached tokens, so the total is 30 + 10 = 40 and the efficiency
  // 10 / 40 = 0.25. The Cache line now joins the summary.
  info.cachedPromptTokenCount = 10;
  EXPECT_EQ(info.totalPromptTokenCount(), 40);
  EXPECT_EQ(info.cacheEfficiency(), 0.25);
  // The prompt rate counts the prefilled tokens only.
  EXPECT_EQ(info.promptTokensPerSecond(), 60.0);
  EXPECT_EQ(info.summary(),
            "Prompt:     30 tokens, 60 tokens/s, 0.5s\n"
            "Generation: 20 tokens, 5 tokens/s, 4s\n"
            "Cache:      10/40 prompt tokens reused, 25% efficiency");

  // Zero times give the division's own values.
  const GenerateCompletionInfo none;
  // Here 0 tokens over 0 seconds is 0 / 0, which is nan in floating point, and the summary prints
  // it as it stands.
  EXPECT_EQ(none.summary(),
            "Prompt:     0 tokens, nan tokens/s, 0s\nGeneration: 0 tokens, nan tokens/s, 0s");
  // generateTime stays at its default of zero, so 3 / 0 gives infinity.
  EXPECT_EQ(GenerateCompletionInfo{.generationTokenCount = 3}.tokensPerSecond(),
            std::numeric_limits<double>::infinity());
}

TEST(CompletionInfoTest, ResultReadsItsPrompt) {
  // The prompt array holds int32 values, while promptTokenIds() returns them widened to int64. The
  // summary rates follow from its length and the times: 3 / 0.3 prints as 10 and 2 / 0.5 as 4.
  const GenerateResult result{.inputText = LMInput::Text(mx::array({5, 6, 7}, mx::int32)),
                              .tokenIds = {1, 2},
                              .output = "hi",
                              .promptTime = 0.3,
                              .generateTime = 0.5};
  EXPECT_EQ(result.promptTokenIds(), (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_EQ(result.promptTokens(), result.promptTokenIds());
  EXPECT_EQ(result.promptTokenCount(), 3);
  EXPECT_EQ(result.generationTokenCount(), 2);
  EXPECT_EQ(result.summary(),
            "Prompt:     3 tokens, 10 tokens/s, 0.3s\nGeneration: 2 tokens, 4 tokens/s, 0.5s");
}

// A TokenGeneration is either a token or the closing info, and the accessor for the other case
// comes back empty, so callers can test either one.
TEST(CompletionInfoTest, TokenGenerationCases) {
  const auto token = TokenGeneration::token(7);
  EXPECT_EQ(token.token(), 7);
  EXPECT_FALSE(token.info());
  const auto info = TokenGeneration::info(GenerateCompletionInfo{.generationTokenCount = 1});
  EXPECT_FALSE(info.token());
  EXPECT_EQ(info.info()->generationTokenCount, 1);
  // Passing nullopt starts a new list; passing the list back appends to it, so a stream can be
  // folded step by step with its order kept.
  auto list = TokenGeneration::collect(std::nullopt, token);
  EXPECT_EQ(list.size(), 1u);
  list = TokenGeneration::collect(list, info);
  EXPECT_EQ(list, (std::vector<TokenGeneration>{token, info}));
}

// Only the text-to-id lookup, the end token and the unknown token give real answers; encoding,
// decoding and templates return empty values. The end-token tests therefore pass only if ids are
// found by looking texts up.
class VocabularyTokenizer : public Tokenizer {
 public:
  // The transparent comparator std::less<> lets find() take a string_view without building a
  // std::string.
  std::map<std::string, std::int64_t, std::less<>> ids;
  std::optional<std::string> eos;

  std::vector<std::int64_t> encode(std::string_view, bool) const override { return {}; }
  std::string decode(std::span<const std::int64_t>, bool) const override { return {}; }
  std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
    auto it = ids.find(token);
    // A missing text gives nullopt rather than 0, since 0 is a real id here, that of "<unk>".
    return it == ids.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> convertIdToToken(std::int64_t) const override { return {}; }
  std::optional<std::string> bosToken() const override { return {}; }
  std::optional<std::string> eosToken() const override { return eos; }
  std::optional<std::string> unknownToken() const override { return "<unk>"; }
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<MessageDictionary>&, const std::optional<std::vector<ToolSpec>>&,
      const std::optional<nlohmann::ordered_json>&) const override {
    return {};
  }
};

TEST(EndTokensTest, ConfigurationTokenizerAndExtraTexts) {
  VocabularyTokenizer tokenizer;
  tokenizer.ids = {{"</s>", 2}, {"<|im_end|>", 7}, {"<unk>", 0}};
  tokenizer.eos = "</s>";
  // The given id 2 and the tokenizer's "</s>" are the same token and appear once; a text the
  // tokenizer does not know is skipped without an error.
  EXPECT_THAT(endTokenIDs(std::set<int>{2}, std::set<std::string>{"<|unknown|>"}, tokenizer),
              UnorderedElementsAre(2));
  // Each source adds one id: 5 is given directly, 2 comes from the tokenizer's end token and 7
  // from the extra text.
  EXPECT_THAT(endTokenIDs(std::set<int>{5}, std::set<std::string>{"<|im_end|>"}, tokenizer),
              UnorderedElementsAre(2, 5, 7));
  // The unknown token is never an end token.
  VocabularyTokenizer bare;
  // This tokenizer has no end token, and although "<unk>" resolves to id 0, the set stays empty.
  bare.ids = {{"<unk>", 0}};
  EXPECT_TRUE(endTokenIDs(std::set<int>{}, std::set<std::string>{}, bare).empty());
  // A model configuration contributes its ids and its extra end-token texts.
  auto configuration = ModelConfiguration::fromDirectory(
      "/models/org/model", {.extraEOSTokens = {"<|im_end|>"}, .eosTokenIds = {5}});
  EXPECT_THAT(endTokenIDs(configuration, tokenizer), UnorderedElementsAre(2, 5, 7));
}

}  // namespace
}  // namespace VantrelCommon
