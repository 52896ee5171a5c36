/*
 * Exercises the rules that decide, after a tool result, whether the next prompt can reuse the
 * cached tokens and from which position it must be prefilled. Two small builders make a turn and a
 * cache that together satisfy a rule, and the tests then alter single fields to see the decision
 * change or vanish. Control token ids come from a test tokenizer that receives its token list in
 * order, so the expected ids depend on that order. The closing test covers the step before a
 * decision: which rules a format gets for a tokenizer, and how many call frames a message history
 * should contain.
 */
#include "VantrelCommon/tools/ToolRestartRules.h"

#include <gtest/gtest.h>

#include "VantrelCommon/tools/ToolCallFormatTurns.h"
#include "test-support/ControlTokenizer.h"

namespace VantrelCommon {
namespace {

using Decision = PromptCacheReuseDecision;
using Tokens = std::vector<std::int64_t>;

// The id of "<|call|>" in the harmony token list of the last test, which checks the two against
// each other. Changing the order of that list changes this number.
constexpr std::int64_t kCall = 1004;

// The defaults describe a turn the rules accept: it continues after a tool result, one structured
// call is known, and no generated token is waiting to be committed. Tests then break one condition
// at a time.
PromptCacheTurn toolTurn(Tokens prompt, Tokens uncommitted = {}, int calls = 1) {
  PromptCacheTurn turn;
  turn.promptTokens = std::move(prompt);
  turn.isToolResultContinuation = true;
  turn.previousGenerationUncommittedTokens = std::move(uncommitted);
  turn.structuredToolCallCount = calls;
  return turn;
}

// Builds a cache that is in step with its tokens. No draft cache is declared here, although the
// draft flag says it matches, so a speculative test has to set hasDraftCache itself.
PromptCacheState cached(Tokens tokens) {
  PromptCacheState cache;
  // The size is read before the move below, since a moved-from vector no longer has a dependable
  // size.
  cache.processedTokenCount = static_cast<int>(tokens.size());
  cache.cachedTokens = std::move(tokens);
  cache.cacheMatchesTokens = true;
  cache.draftCacheMatches = true;
  return cache;
}

TEST(HarmonyToolRestartRule, KeepsTheCacheAfterToolCalls) {
  const HarmonyToolRestartRule rule(kCall);
  // The call token sits at index 2. A cut after it keeps 3 tokens, and a cut before it keeps 2;
  // the second argument of the expected decision is the complete token list in both cases.
  const Tokens prompt = {1, 2, kCall, 3, 4};
  // The call token is cached: prefill after it.
  EXPECT_EQ(rule.decide(toolTurn(prompt), cached({1, 2, kCall})),
            Decision::extendCachedPrefix(3, {1, 2, kCall, 3, 4}));
  // It was generated but not committed: prefill from it.
  EXPECT_EQ(rule.decide(toolTurn(prompt, {kCall}), cached({1, 2})),
            Decision::extendCachedPrefix(2, {1, 2, kCall, 3, 4}));
  // Speculative decoding without a draft cache in step.
  auto speculative = toolTurn(prompt);
  // With speculation on, the target cache is still reused, but the missing draft cache changes the
  // kind of decision.
  speculative.usesSpeculativeDecoding = true;
  EXPECT_EQ(rule.decide(speculative, cached({1, 2, kCall})),
            Decision::extendWithoutDraftCache(3, {1, 2, kCall, 3, 4}));
  // Same turn and tokens, now with a draft cache that matches, so the ordinary decision returns.
  auto withDraft = cached({1, 2, kCall});
  withDraft.hasDraftCache = true;
  EXPECT_EQ(rule.decide(speculative, withDraft),
            Decision::extendCachedPrefix(3, {1, 2, kCall, 3, 4}));
}

// Each case departs from an accepted turn and cache in one respect, so a failure points to one
// condition of the rule.
TEST(HarmonyToolRestartRule, Declines) {
  const HarmonyToolRestartRule rule(kCall);
  const Tokens prompt = {1, 2, kCall, 3, 4};
  const auto cache = cached({1, 2, kCall});
  auto notToolResult = toolTurn(prompt);
  notToolResult.isToolResultContinuation = false;
  auto media = toolTurn(prompt);
  media.carriesNewMedia = true;
  auto mask = toolTurn(prompt);
  mask.carriesAttentionMask = true;
  auto unknownCount = toolTurn(prompt);
  unknownCount.structuredToolCallCount.reset();
  // Keeps the tokens of the good cache and clears only the flag, which shows that equal tokens are
  // not enough when the cache is out of step with them.
  auto stale = cache;
  stale.cacheMatchesTokens = false;
  const struct {
    const char* name;
    PromptCacheTurn turn;
    PromptCacheState cache;
  } cases[] = {
      {"not after a tool result", notToolResult, cache},
      {"new media", media, cache},
      {"an attention mask", mask, cache},
      {"no known call count", unknownCount, cache},
      {"no calls", toolTurn(prompt, {}, 0), cache},
      {"another number of calls", toolTurn(prompt, {}, 2), cache},
      {"an empty cache", toolTurn(prompt), cached({})},
      {"a cache out of step", toolTurn(prompt), stale},
      {"other tokens left uncommitted", toolTurn(prompt, {kCall, 7}), cached({1, 2})},
      {"nothing after the cut", toolTurn({1, 2, kCall}), cache},
  };
  // An empty optional means the rule makes no decision. In the uncommitted case the tokens are the
  // call and 7, while the prompt has 3 after the call; in the last case prompt and cache are
  // equal, so nothing would be left to prefill.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rule.decide(c.turn, c.cache), std::nullopt);
  }
}

// By list order "<|eom|>" gets 1002 and "<|eot|>" gets 1003, the two ids the frame checks below
// expect.
std::shared_ptr<const test_support::ControlTokenizer> onyxTokenizer() {
  return std::make_shared<test_support::ControlTokenizer>(
      std::vector<std::string>{"<|start|>", "<|message|>", "<|eom|>", "<|eot|>"});
}

TEST(OnyxToolRestartRule, FindsToolFramesAndKeepsTheCache) {
  const auto tokenizer = onyxTokenizer();
  const auto rule = OnyxToolRestartRule::make(tokenizer);
  ASSERT_TRUE(rule);
  // Holds three assistant frames with a recipient. The one addressed to self is no tool call,
  // which leaves get_weather, closed by "<|eom|>", and f, closed by "<|eot|>".
  const auto prompt = tokenizer->encode(
      "<|start|>user<|message|>hi<|eot|><|start|>assistant to=self<|message|>x<|eom|>"
      "<|start|>assistant to=get_weather<|message|>{}<|eom|><|start|>assistant "
      "to=f<|message|>{}<|eot|><|start|>tool<|message|>sunny<|eot|>",
      false);
  // A position is the index of the token that closes a frame, not of the one that opens it.
  const auto positions = rule->toolFramePositions(prompt);
  ASSERT_EQ(positions.size(), 2U);
  EXPECT_EQ(prompt[positions[0]], 1002);
  EXPECT_EQ(prompt[positions[1]], 1003);

  // The cached history runs through the closing token of the second call, hence the extra 1 on the
  // end iterator.
  const Tokens history(prompt.begin(),
                       prompt.begin() + static_cast<std::ptrdiff_t>(positions[1]) + 1);
  auto expected = history;
  expected.insert(expected.end(), prompt.begin() + static_cast<std::ptrdiff_t>(positions[1]) + 1,
                  prompt.end());
  EXPECT_EQ(rule->decide(toolTurn(prompt, {}, 2), cached(history)),
            Decision::extendCachedPrefix(static_cast<int>(positions[1]) + 1, expected));
  // Drops the closing token from the cache. It is then supplied as uncommitted, so the cut moves
  // back by one and that token is prefilled again.
  const Tokens uncommitted(history.begin(), history.end() - 1);
  EXPECT_EQ(rule->decide(toolTurn(prompt, {1003}, 2), cached(uncommitted)),
            Decision::extendCachedPrefix(static_cast<int>(positions[1]), prompt));
  // The prompt has two tool frames, so a count of one is declined. The next check is declined
  // because 1002 is uncommitted where the prompt has 1003.
  EXPECT_EQ(rule->decide(toolTurn(prompt, {}, 1), cached(history)), std::nullopt);
  EXPECT_EQ(rule->decide(toolTurn(prompt, {1002}, 2), cached(uncommitted)), std::nullopt);
  // Without "<|eot|>" in the vocabulary no rule can be made.
  EXPECT_FALSE(OnyxToolRestartRule::make(std::make_shared<test_support::ControlTokenizer>(
      std::vector<std::string>{"<|start|>", "<|message|>", "<|eom|>"})));
}

TEST(ToolCallFormatTurns, RulesAndFrameCounts) {
  const auto harmony = std::make_shared<test_support::ControlTokenizer>(
      std::vector<std::string>{"<|start|>", "<|channel|>", "<|message|>", "<|end|>", "<|call|>",
                               "<|return|>", "<|constrain|>"});
  const auto gptRules = promptCacheReuseRules(ToolCallFormat::gptOSS, harmony);
  ASSERT_EQ(gptRules.size(), 1U);
  // The list holds rules through a base type, so the cast both checks the concrete rule and gives
  // access to its call token.
  const auto* restart = dynamic_cast<const HarmonyToolRestartRule*>(gptRules[0].get());
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->callToken, kCall);
  ASSERT_EQ(promptCacheReuseRules(ToolCallFormat::atem, onyxTokenizer()).size(), 1U);
  // Each format is paired with the other one's tokenizer, which lacks control tokens its rule
  // needs. The result is an empty list, not a failure.
  EXPECT_TRUE(promptCacheReuseRules(ToolCallFormat::atem, harmony).empty());
  EXPECT_TRUE(promptCacheReuseRules(ToolCallFormat::gptOSS, onyxTokenizer()).empty());

  const ToolCall call{{"f", {}}, std::nullopt};
  const std::vector<Chat::Message> messages = {
      Chat::Message::user("weather?"),
      Chat::Message::assistant("", {}, {}, std::vector<ToolCall>{call, call}),
      Chat::Message::toolResult("sunny", "1"),
      Chat::Message::assistant("", {}, {}, std::vector<ToolCall>{call}),
      Chat::Message::assistant("done"),
  };
  // One format counts single calls, 2 + 1 = 3. The other counts the assistant messages that carry
  // calls, which gives 2; the plain "done" message adds to neither.
  EXPECT_EQ(toolCallFrameCount(ToolCallFormat::atem, messages), 3);
  EXPECT_EQ(toolCallFrameCount(ToolCallFormat::gptOSS, messages), 2);
  // Walks the full format list, so a newly added format is held to zero frames and no rules until
  // it is excluded here.
  for (const auto format : allToolCallFormats) {
    if (format == ToolCallFormat::atem || format == ToolCallFormat::gptOSS) continue;
    EXPECT_EQ(toolCallFrameCount(format, messages), 0);
    EXPECT_TRUE(promptCacheReuseRules(format, harmony).empty());
  }
}

}  // namespace
}  // namespace VantrelCommon
