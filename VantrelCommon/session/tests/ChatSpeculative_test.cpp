// Speculative rounds of a chat session: the draft model, its loading, the memory budget and the
// pairing of the draft cache with the main cache.

#include <gtest/gtest.h>

#include <limits>

#include "VantrelCommon/session/ChatSession.h"
#include "support/ChatFixtures.h"
#include "support/ChatTurns.h"

namespace VantrelCommon {
namespace {

using test_support::ChatMLTokenizer;
using test_support::ScriptedChatModel;
// Serves as size, limit and headroom in turn, so that adding even 1 more byte leaves the signed
// 64-bit range.
constexpr auto kLargest = std::numeric_limits<std::int64_t>::max();

// Temperature 0 takes the likeliest token at each step, so the texts of two sessions can be
// compared for equality. The default of 12 tokens has room for the longest scripted reply: "%hree"
// is five tokens plus the end token.
GenerateParameters greedy(int maxTokens = 12) {
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = maxTokens;
  return parameters;
}

// One reply for each prompt of chat(): the model picks by the number of assistant headers in its
// prefix, so the second turn writes the second reply. The letter in place of "%" depends on the
// tokens before the header, so equal replies also speak for equal histories.
std::shared_ptr<ModelContainer> scripted() {
  return test_support::scriptedContainer(std::make_shared<ScriptedChatModel>(
      ScriptedChatModel::Options{.replies = {"%ne", "%wo", "%hree"}}));
}

// All prompts go to the same session, so each later round builds on the turns before it and on
// what the session kept from them.
std::vector<std::string> chat(ChatSession& session) {
  std::vector<std::string> replies;
  for (const std::string prompt : {"one", "two", "three"})
    replies.push_back(session.respond(prompt));
  return replies;
}

TEST(SpeculativeDecodingConfig, SourcesAndLoader) {
  const auto container = scripted();
  const SpeculativeDecodingConfig loaded(container, 3);
  EXPECT_EQ(loaded.draftModel(), container);
  // A model that is already loaded carries no estimate; only the deferred form is given one.
  EXPECT_FALSE(loaded.estimatedDraftModelBytes());
  EXPECT_EQ(loaded.loadDraftModel(), container);
  int calls = 0;
  // The estimate of -5 is raised to 0, and building the config does not run the loader.
  const SpeculativeDecodingConfig deferred(-5, 2, std::nullopt, [&] {
    ++calls;
    return container;
  });
  EXPECT_EQ(deferred.estimatedDraftModelBytes(), 0);
  EXPECT_FALSE(deferred.draftModel());
  deferred.loadDraftModel();
  deferred.loadDraftModel();
  // The config does not keep what the loader returns: two calls load twice. Loading once per
  // conversation is therefore up to the session, which the deferred test below checks.
  EXPECT_EQ(calls, 2);
}

TEST(SpeculativeDecodingConfig, BudgetSumsSaturate) {
  using Action = SpeculativeDecodingMemoryAction;
  // A budget is exceeded when main, draft and additional bytes together are strictly above the
  // limit: 40 + 50 + 10 = 100 fits a limit of 100, while 40 + 50 + 11 = 101 does not. Without a
  // limit no sum is too large.
  const struct {
    std::optional<std::int64_t> limit;
    std::int64_t additional, main, draft;
    bool exceeded;
  } cases[] = {
      {std::nullopt, 0, kLargest, kLargest, false},
      {100, 10, 40, 50, false},
      {100, 11, 40, 50, true},
      {100, 0, -7, 100, false},  // a negative size counts as 0
      // Sums beyond 64 bits exceed even the largest limit.
      {kLargest, 0, 1, kLargest, true},
      {kLargest, kLargest, 0, 1, true},
  };
  for (const auto& c : cases) {
    const SpeculativeDecodingMemoryPolicy policy{c.limit, c.additional, Action::fail};
    EXPECT_EQ(exceededSpeculativeBudget(policy, c.main, c.draft).has_value(), c.exceeded)
        << c.additional << " " << c.main << " " << c.draft;
  }
}

// A draft model equal to the main model leaves greedy replies as they are, turn after turn.
TEST(ChatSpeculative, ADraftEqualToTheMainModelGivesThePlainReplies) {
  const auto tokenizer = std::make_shared<ChatMLTokenizer>();
  const auto decoder = test_support::tinyDecoder(
      test_support::TinyLlama::Options{.vocabulary = ChatMLTokenizer::vocabulary, .seed = 3});
  // Each call makes a new container around the same decoder object, so draft and main model share
  // their weights and their greedy choices agree.
  auto container = [&] { return test_support::scriptedContainer(decoder, tokenizer); };
  const auto model = container();
  ChatSession plain(model, std::string("hi"), {.generateParameters = greedy()});
  ChatSession speculative(model, std::string("hi"),
                          {.speculativeDecoding = SpeculativeDecodingConfig(container(), 3),
                           .generateParameters = greedy()});
  // Both sessions must get every prompt, or their histories would differ from the second turn on
  // and the texts could no longer be compared.
  for (const std::string prompt : {"one", "two", "three"}) {
    const auto expected = plain.respond(prompt);
    const auto turn = test_support::detailsTurn(speculative, prompt);
    EXPECT_EQ(turn.text, expected) << prompt;
    // Must be an ASSERT, since the next check dereferences the record.
    ASSERT_TRUE(turn.info);
    // Every turn decodes speculatively.
    ASSERT_TRUE(turn.info->speculativeDecodingTelemetry) << prompt;
  }
}

TEST(ChatSpeculative, BudgetsOverTheEstimateNeverCallTheLoader) {
  const auto model = scripted();
  ChatSession plain(model, std::nullopt, {.generateParameters = greedy()});
  const auto expected = plain.respond("one");
  int calls = 0;
  // The counter is captured by reference, so copies of the loader held by both configs add to the
  // same number.
  auto loader = [&] {
    ++calls;
    return scripted();
  };
  // The estimate and the additional byte overflow the sum, which counts as over the largest
  // limit.
  const auto config = [&](SpeculativeDecodingMemoryAction action) {
    return SpeculativeDecodingConfig(kLargest, 2,
                                     SpeculativeDecodingMemoryPolicy{kLargest, 1, action}, loader);
  };
  ChatSession fallback(
      model, std::nullopt,
      {.speculativeDecoding = config(SpeculativeDecodingMemoryAction::fallbackToDefault),
       .generateParameters = greedy()});
  // Falling back means an ordinary round: the caller gets the plain reply and no error.
  EXPECT_EQ(fallback.respond("one"), expected);
  ChatSession failing(model, std::nullopt,
                      {.speculativeDecoding = config(SpeculativeDecodingMemoryAction::fail),
                       .generateParameters = greedy()});
  try {
    failing.respond("one");
    FAIL() << "no error";
  } catch (const SpeculativeDecodingMemoryError& error) {
    // The evaluation reports the estimate as the draft size, because the decision falls before
    // there is a real model to weigh.
    EXPECT_EQ(error.evaluation.draftModelBytes, kLargest);
    EXPECT_EQ(error.evaluation.limitBytes, kLargest);
  }
  // Checked after both sessions, so it covers the fallback and the failing action alike.
  EXPECT_EQ(calls, 0);
}

TEST(ChatSpeculative, ADeferredDraftModelIsLoadedOnceUnlessItsRealSizeIsOverTheLimit) {
  const auto model = scripted();
  ChatSession plain(model, std::nullopt, {.generateParameters = greedy()});
  const auto expected = chat(plain);
  // Used below as a limit that the main model fills exactly: with an estimate of 0 the sum is
  // still within it, and a draft that weighs anything at all is over.
  const std::int64_t mainBytes = SpeculativeDecodingMemoryPolicy::modelWeightBytes(
      *model->perform([](ModelContext& context) { return context.model; }));
  // The field loads is the number of loader calls expected over the three prompts of chat(). An
  // accepted draft is kept, giving 1; one turned down after loading is not, giving one load per
  // round, so 3.
  const struct {
    const char* name;
    std::optional<SpeculativeDecodingMemoryPolicy> policy;
    int loads;
  } cases[] = {
      {"no budget", std::nullopt, 1},
      {"no limit", SpeculativeDecodingMemoryPolicy{std::nullopt, kLargest, {}}, 1},
      // The estimate fits, the real draft model does not: every round loads it again.
      {"real size over the limit",
       SpeculativeDecodingMemoryPolicy{mainBytes, -1,
                                       SpeculativeDecodingMemoryAction::fallbackToDefault},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // A draft that never generates may weigh something.
    const auto draft =
        c.loads > 1
            ? test_support::scriptedContainer(test_support::tinyDecoder(
                  test_support::TinyLlama::Options{.vocabulary = ChatMLTokenizer::vocabulary}))
            : test_support::scriptedContainer(std::make_shared<ScriptedChatModel>(
                  ScriptedChatModel::Options{.replies = {"%ne", "%wo", "%hree"}}));
    // The estimate of 0 lets the first check pass in each case, so the loader runs and the outcome
    // depends on the size of the loaded model.
    ChatSession session(model, std::nullopt,
                        {.speculativeDecoding = SpeculativeDecodingConfig(0, 2, c.policy,
                                                                          [&] {
                                                                            ++calls;
                                                                            return draft;
                                                                          }),
                         .generateParameters = greedy()});
    // The replies must be the plain ones whether the draft takes part or is turned down after
    // loading.
    EXPECT_EQ(chat(session), expected);
    EXPECT_EQ(calls, c.loads);
  }
}

}  // namespace
}  // namespace VantrelCommon
