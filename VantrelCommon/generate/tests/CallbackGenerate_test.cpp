// The callback forms: end tokens, the unknown token, the limit and the callback's stop.
#include "VantrelCommon/generate/CallbackGenerate.h"

#include <gtest/gtest.h>

#include "VantrelCommon/generate/tests/support/ScriptedGeneration.h"

namespace VantrelCommon {
namespace {

using test_support::PieceTokenizer;

// "</s>" (256) is the end token, "<unk>" (257) the unknown token, "<|end|>" (259) a piece.
class UnknownTokenizer : public PieceTokenizer {
 public:
  // The order of the list fixes the ids the tests use: the three pieces take 256, 257 and 258 in
  // turn, so kEnd, kUnknown and kPiece must move with any change here.
  UnknownTokenizer() : PieceTokenizer({"</s>", "<unk>", "<|end|>"}, "</s>") {}
  // Naming the unknown token lets generate() look up its id; StopReasons depends on this to end at
  // kUnknown.
  std::optional<std::string> unknownToken() const override { return "<unk>"; }
};

constexpr std::int64_t kEnd = 256;
constexpr std::int64_t kUnknown = 257;
constexpr std::int64_t kPiece = 258;
// Temperature 0 selects the argmax sampler, so each run follows its script with no randomness.
const GenerateParameters kGreedy{.temperature = 0};

struct Scripted {
  std::shared_ptr<UnknownTokenizer> tokenizer = std::make_shared<UnknownTokenizer>();
  // Each call builds a new model from its own script, while the tokenizer is shared, so one
  // Scripted can serve several runs in a test. The 259 is one more than the highest id, kPiece.
  ModelContext context(std::vector<std::int64_t> script) const {
    return test_support::scriptedContext(test_support::scriptedModel(std::move(script), 259),
                                         tokenizer);
  }
};

// An end token is dropped before the callback or the result sees it, so a script that begins with
// one yields no calls and no ids. The prompt was still processed, which is why its three tokens
// and a positive prompt time are reported.
TEST(CallbackGenerateTest, AnEndTokenAtOnceCallsNothing) {
  const Scripted run;
  int calls = 0;
  const auto result = generate(test_support::scriptedPrompt(), kGreedy, run.context({kEnd}),
                               [&](const std::vector<std::int64_t>&) {
                                 ++calls;
                                 return GenerateDisposition::more;
                               });
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(result.tokenIds.empty());
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.promptTokenCount(), 3);
  EXPECT_GT(result.promptTime, 0);
}

// Covers both callback shapes; the parameter type of the lambda, a token list or a single token,
// picks the form of generate().
TEST(CallbackGenerateTest, TheListCallbackSeesEveryTokenAndCanStop) {
  const Scripted run;
  std::vector<std::size_t> seen;
  const auto result =
      generate(test_support::scriptedPrompt(), kGreedy, run.context({'x', 'y', 'z', 'w', kEnd}),
               [&](const std::vector<std::int64_t>& tokens) {
                 // The list holds everything generated so far rather than just the newest token,
                 // so its size grows 1, 2, 3 until the callback stops the run.
                 seen.push_back(tokens.size());
                 return tokens.size() == 3 ? GenerateDisposition::stop : GenerateDisposition::more;
               });
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3}));
  // The token on which the callback answers stop is kept: 'z' is in the ids and the output, while
  // 'w' is never delivered.
  EXPECT_EQ(result.tokenIds, (std::vector<std::int64_t>{'x', 'y', 'z'}));
  EXPECT_EQ(result.output, "xyz");

  // This script needs no end token because the callback stops at 'y'. That token counts too,
  // giving 2, and a stop by the callback is reported as cancelled, not as stop.
  const auto info =
      generate(test_support::scriptedPrompt(), kGreedy, run.context({'x', 'y', 'z'}),
               [&](std::int64_t token) {
                 return token == 'y' ? GenerateDisposition::stop : GenerateDisposition::more;
               });
  EXPECT_EQ(info.stopReason, GenerateStopReason::cancelled);
  EXPECT_EQ(info.generationTokenCount, 2);
}

TEST(CallbackGenerateTest, StopReasons) {
  const Scripted run;
  const auto more = [](std::int64_t) { return GenerateDisposition::more; };
  GenerateParameters limited = kGreedy;
  limited.maxTokens = 5;
  // The script holds one token but five are generated, so the scripted model goes on past the end
  // of its script with tokens that do not end the run. Only maxTokens can stop it here.
  const auto length = generate(test_support::scriptedPrompt(), limited, run.context({'q'}), more);
  EXPECT_EQ(length.stopReason, GenerateStopReason::length);
  EXPECT_EQ(length.generationTokenCount, 5);

  // The unknown token ends generation though it is no end token of the configuration.
  const auto unknown =
      generate(test_support::scriptedPrompt(), kGreedy, run.context({'q', kUnknown}), more);
  EXPECT_EQ(unknown.stopReason, GenerateStopReason::stop);
  // Only 'q' is counted; the unknown token that ended the run is left out, as an end token would
  // be.
  EXPECT_EQ(unknown.generationTokenCount, 1);
  EXPECT_EQ(unknown.promptTokenCount, 3);
  EXPECT_EQ(unknown.cachedPromptTokenCount, 0);
}

TEST(CallbackGenerateTest, PromptTokensStopOnlyAtTheTokenizersEndAndTheExtraOnes) {
  const Scripted run;
  const auto collect = [](const std::vector<std::int64_t>&) { return GenerateDisposition::more; };
  const std::vector<std::int64_t> prompt{'a', 'a', 'a'};
  // "<|end|>" ends generation only when named as an extra end token.
  const std::vector<std::int64_t> script{'o', 'k', kPiece, 'x', kEnd};
  // Without extra end tokens kPiece is ordinary output and appears as its text, and the run goes
  // on through 'x' to kEnd.
  const auto plain = generate(prompt, kGreedy, test_support::scriptedModel(script, 259),
                              run.tokenizer, std::nullopt, collect);
  EXPECT_EQ(plain.output, "ok<|end|>x");
  const auto extra = generate(prompt, kGreedy, test_support::scriptedModel(script, 259),
                              run.tokenizer, std::set<std::string>{"<|end|>", "<none>"}, collect);
  EXPECT_EQ(extra.output, "ok");
  EXPECT_EQ(extra.tokenIds, (std::vector<std::int64_t>{'o', 'k'}));
}

}  // namespace
}  // namespace VantrelCommon
