#include "VantrelCommon/generate/stream/ThinkingBudget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "VantrelCommon/generate/GenerationComponents.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "support/FakeLanguageModel.h"
#include "support/PieceTokenizer.h"
#include "test-support/ArrayValues.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using test_support::PieceTokenizer;
using ::testing::ElementsAre;
using Kind = ThinkingBudgetError::Kind;
using StateKind = ThinkingBudgetProcessor::State::Kind;

// The delimiters span two tokens each ("<th" "ink>", "</th" "ink>"); the transition is
// " So:" + "</think>" + "\n".
std::shared_ptr<PieceTokenizer> makeTokenizer() {
  return std::make_shared<PieceTokenizer>(
      std::vector<std::string>{"<th", "ink>", "</th", " So:", "\n"});
}

ReasoningConfig reasoning() {
  return ReasoningConfig{.startDelimiter = "<think>",
                         .endDelimiter = "</think>",
                         .implicitEndDelimiters = {"</think>"},
                         .budgetTransition = ReasoningBudgetTransition{" So:", "\n"}};
}

template <class F>
ThinkingBudgetError caught(F&& f) {
  try {
    f();
  } catch (const ThinkingBudgetError& error) {
    return error;
  }
  ADD_FAILURE() << "no ThinkingBudgetError";
  return ThinkingBudgetError::unsupportedReasoningProtocol();
}

TEST(ThinkingBudgetTest, ConfigurationAndPlanErrors) {
  const auto negative = caught([] { ThinkingBudgetConfiguration(-1, -2); });
  EXPECT_EQ(negative, ThinkingBudgetError::invalidMaximumTokenCount(-1));
  EXPECT_STREQ(negative.what(),
               "Thinking budget maximumTokenCount must be non-negative; received -1.");
  EXPECT_EQ(caught([] { ThinkingBudgetConfiguration(1, -2); }).kind(),
            Kind::invalidMinimumAnswerTokenCount);

  auto t = makeTokenizer();
  ReasoningConfig noTransition = reasoning();
  noTransition.budgetTransition.reset();
  const auto unsupported =
      caught([&] { ThinkingBudgetPlan::make(ThinkingBudgetConfiguration(4), noTransition, t); });
  EXPECT_EQ(unsupported.kind(), Kind::unsupportedReasoningProtocol);
  EXPECT_STREQ(unsupported.what(),
               "This model's reasoning protocol does not declare a safe budget transition. "
               "Supply ThinkingBudgetConfiguration.transitionOverride to opt in explicitly.");
  // The immediate override forces the end delimiter alone.
  const auto immediate = ThinkingBudgetPlan::make(
      ThinkingBudgetConfiguration(4, 0, ReasoningBudgetTransition::immediate()), noTransition, t);
  EXPECT_EQ(immediate.forcedTransitionTokenIDs,
            (std::vector<std::int64_t>{t->id("</th"), t->id("ink>")}));

  ReasoningConfig empty = reasoning();
  empty.startDelimiter = "";
  const auto boundary =
      caught([&] { ThinkingBudgetPlan::make(ThinkingBudgetConfiguration(4), empty, t); });
  EXPECT_EQ(boundary, ThinkingBudgetError::unencodableBoundary(""));
  EXPECT_STREQ(boundary.what(), "The tokenizer could not encode reasoning boundary \"\".");
  // The text is quoted as a JSON string literal.
  EXPECT_STREQ(ThinkingBudgetError::unencodableTransition("a\"b\\c\nd\x01</e>").what(),
               "The tokenizer could not encode thinking-budget transition "
               "\"a\\\"b\\\\c\\nd\\u0001</e>\".");

  class NegativeIds final : public PieceTokenizer {
   public:
    NegativeIds() : PieceTokenizer({}) {}
    std::vector<std::int64_t> encode(std::string_view, bool) const override { return {3, -5, -6}; }
  };
  const auto invalid = caught([&] {
    ThinkingBudgetPlan::make(ThinkingBudgetConfiguration(4), reasoning(),
                             std::make_shared<NegativeIds>());
  });
  EXPECT_EQ(invalid, ThinkingBudgetError::invalidTokenID(-5));
  EXPECT_STREQ(invalid.what(), "The tokenizer produced invalid thinking-budget token ID -5.");
}

TEST(ThinkingBudgetTest, PlanEncodesEachDelimiterOnce) {
  auto t = makeTokenizer();
  const auto plan = ThinkingBudgetPlan::make(ThinkingBudgetConfiguration(4), reasoning(), t);
  EXPECT_EQ(plan.startTokenIDs, (std::vector<std::int64_t>{t->id("<th"), t->id("ink>")}));
  // The implicit end delimiter encodes like the end delimiter: one entry.
  ASSERT_EQ(plan.endTokenSequences.size(), 1u);
  EXPECT_EQ(plan.forcedTransitionTokenIDs,
            (std::vector<std::int64_t>{t->id(" So:"), t->id("</th"), t->id("ink>"), t->id("\n")}));
  EXPECT_EQ(plan.exactTrackingWindow, 6);
}

// Drives a processor the way a token iterator does: the prompt, then per step process() and
// didSample() with the sampled token; `pick` chooses the token from the processed logits (the
// forced or only allowed one when there is exactly one).
struct Driver {
  explicit Driver(int budget, std::shared_ptr<PieceTokenizer> t = makeTokenizer())
      : tokenizer(t),
        processor(ThinkingBudgetConfiguration(budget), reasoning(), t,
                  [this](const ThinkingBudgetDiagnostic& d) { diagnostics.push_back(d); }) {}

  void prompt(const std::string& text) {
    const auto ids = tokenizer->encode(text, false);
    std::vector<std::int32_t> narrow(ids.begin(), ids.end());
    processor.prompt(mx::array(narrow.data(), {static_cast<int>(narrow.size())}, mx::int32));
  }
  // The ids the processed logits leave open.
  std::vector<std::int64_t> open() {
    const mx::array logits = processor.process(mx::zeros({1, tokenizer->vocabularySize()}));
    const auto values = test_support::floatValues(logits);
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i] > -1e30f) ids.push_back(static_cast<std::int64_t>(i));
    }
    return ids;
  }
  // One step: returns what was open, samples `token`.
  std::vector<std::int64_t> step(std::int64_t token) {
    auto ids = open();
    processor.didSample(mx::array({static_cast<std::uint32_t>(token)}, {1}));
    return ids;
  }
  // Steps with the one open token while the logits are restricted to one.
  std::vector<std::int64_t> followForcing() {
    std::vector<std::int64_t> forced;
    for (auto ids = open(); ids.size() == 1; ids = open()) {
      forced.push_back(ids[0]);
      step(ids[0]);
    }
    return forced;
  }

  std::shared_ptr<PieceTokenizer> tokenizer;
  std::vector<ThinkingBudgetDiagnostic> diagnostics;
  ThinkingBudgetProcessor processor;
};

TEST(ThinkingBudgetTest, ABudgetOfZeroForcesRightAfterAnOpenStart) {
  Driver d(0);
  d.prompt("Question<think>");
  EXPECT_EQ(d.processor.state().kind, StateKind::forcing);
  const auto& t = *d.tokenizer;
  EXPECT_THAT(d.followForcing(), ElementsAre(t.id(" So:"), t.id("</th"), t.id("ink>"), t.id("\n")));
  EXPECT_EQ(d.processor.state().kind, StateKind::finished);
  EXPECT_EQ(d.open().size(), static_cast<std::size_t>(t.vocabularySize()));
  EXPECT_TRUE(d.diagnostics.empty());

  // Outside reasoning a zero budget waits for the start.
  Driver outside(0);
  outside.prompt("Question");
  EXPECT_EQ(outside.processor.state().kind, StateKind::observing);
  outside.step(t.id("<th"));
  outside.step(t.id("ink>"));
  EXPECT_EQ(outside.processor.state().kind, StateKind::forcing);
}

TEST(ThinkingBudgetTest, TheModelsOwnEndInsideTheLastTokensIsLedThrough) {
  Driver d(10);
  d.prompt("Q<think>");
  const auto& t = *d.tokenizer;
  for (int i = 0; i < 9; ++i) d.step('a');
  EXPECT_EQ(d.processor.reasoningTokenCount(), 9);
  // The first token of the end delimiter: it is not counted while it may be one.
  d.step(t.id("</th"));
  EXPECT_EQ(d.processor.reasoningTokenCount(), 9);
  EXPECT_THAT(d.step(t.id("ink>")), ElementsAre(t.id("ink>")));
  EXPECT_EQ(d.processor.state().kind, StateKind::finished);
  EXPECT_TRUE(d.diagnostics.empty());
  EXPECT_FALSE(d.processor.didStandDown());
}

TEST(ThinkingBudgetTest, ASpentBudgetLetsTheCharacterFinishThenForces) {
  const auto shared = makeTokenizer();
  const auto& t = *shared;
  // "é" is two bytes: the budget of 3 is spent on its first byte.
  Driver d(3);
  d.prompt("Q<think>");
  d.step('a');
  d.step('b');
  d.step(0xC3);
  EXPECT_EQ(d.processor.state().kind, StateKind::completingUnicode);
  // Unchanged logits while the character completes.
  EXPECT_EQ(d.step(0xA9).size(), static_cast<std::size_t>(t.vocabularySize()));
  EXPECT_EQ(d.processor.state().kind, StateKind::forcing);
  EXPECT_THAT(d.followForcing(), ElementsAre(t.id(" So:"), t.id("</th"), t.id("ink>"), t.id("\n")));
  EXPECT_EQ(d.processor.state().kind, StateKind::finished);

  // A character that stays incomplete for three more tokens ends enforcement.
  Driver stuck(3);
  stuck.prompt("Q<think>");
  for (std::int64_t token : {std::int64_t{'a'}, std::int64_t{'b'}, std::int64_t{0xE2}})
    stuck.step(token);
  EXPECT_EQ(stuck.processor.state().kind, StateKind::completingUnicode);
  stuck.step(0x82);
  stuck.step(0xE2);
  EXPECT_TRUE(stuck.diagnostics.empty());
  EXPECT_EQ(stuck.processor.state(),
            (ThinkingBudgetProcessor::State{StateKind::completingUnicode, 2}));
  stuck.step(0xE2);
  EXPECT_THAT(stuck.diagnostics,
              ElementsAre(ThinkingBudgetDiagnostic::unicodeBoundaryCompletionFailed(3)));
  EXPECT_TRUE(stuck.processor.didStandDown());
}

TEST(ThinkingBudgetTest, ContradictingTheForcedTokenStandsDown) {
  Driver d(2);
  d.prompt("Q<think>");
  const auto& t = *d.tokenizer;
  d.step('a');
  d.step('b');
  ASSERT_EQ(d.processor.state().kind, StateKind::forcing);
  EXPECT_THAT(d.step('z'), ElementsAre(t.id(" So:")));
  EXPECT_THAT(d.diagnostics,
              ElementsAre(ThinkingBudgetDiagnostic::enforcementDisabled({t.id(" So:")}, 'z')));
  EXPECT_TRUE(d.processor.didStandDown());
  EXPECT_EQ(d.open().size(), static_cast<std::size_t>(t.vocabularySize()));

  // A new prompt starts observing again; the flag stays.
  d.prompt("Q2<think>");
  EXPECT_EQ(d.processor.state().kind, StateKind::observing);
  EXPECT_TRUE(d.processor.didStandDown());
}

TEST(ThinkingBudgetTest, MaskingOutsideTheVocabularyLeavesTheLogits) {
  const mx::array logits = mx::array({1.0f, 2.0f, 3.0f}, {1, 3});
  EXPECT_EQ(test_support::floatValues(maskLogitsToTokens(logits, {5}, false)),
            (std::vector<float>{1, 2, 3}));
  const float low = std::numeric_limits<float>::lowest();
  EXPECT_EQ(test_support::floatValues(maskLogitsToTokens(logits, {1}, false)),
            (std::vector<float>{low, 0, low}));
  EXPECT_EQ(test_support::floatValues(maskLogitsToTokens(logits, {2, 0}, true)),
            (std::vector<float>{1, low, 3}));
  const mx::array half = mx::astype(logits, mx::float16);
  EXPECT_EQ(maskLogitsToTokens(half, {1}, false).dtype(), mx::float16);
  EXPECT_EQ(test_support::floatValues(maskLogitsToTokens(half, {1}, false))[0], -65504.0f);
}

TEST(ThinkingBudgetTest, ComponentsRefuseTooSmallATokenLimit) {
  auto t = makeTokenizer();
  // A transition of 20 tokens (18 bytes and the two-token end delimiter).
  ReasoningConfig config = reasoning();
  config.budgetTransition = ReasoningBudgetTransition{std::string(18, 'x'), ""};
  const auto components = GenerationComponents{}.applyingThinkingBudget(
      ThinkingBudgetConfiguration(100, 50), config, t);
  const auto refused = caught([&] { components.validate(GenerateParameters{.maxTokens = 172}); });
  EXPECT_EQ(refused, ThinkingBudgetError::insufficientGenerationTokenLimit(173, 172));
  EXPECT_STREQ(refused.what(),
               "Thinking budget requires maxTokens >= 173 to leave room for the budget, "
               "Unicode/protocol headroom and answer reserve; received 172.");
  EXPECT_NO_THROW(components.validate(GenerateParameters{.maxTokens = 173}));
  EXPECT_NO_THROW(components.validate(GenerateParameters{}));

  // Each generation gets a fresh processor.
  auto first = components.logitProcessor(GenerateParameters{});
  auto second = components.logitProcessor(GenerateParameters{});
  ASSERT_TRUE(dynamic_cast<ThinkingBudgetProcessor*>(first.get()));
  EXPECT_NE(first.get(), second.get());

  EXPECT_EQ(caught([&] {
              GenerationComponents{}.applyingThinkingBudget(
                  ThinkingBudgetConfiguration(std::numeric_limits<int>::max() - 2), config, t);
            }).kind(),
            Kind::generationTokenRequirementOverflow);
}

// Through the token iterator: the validator runs at construction, and the processor forces the
// transition into what the model generates once the budget is spent.
TEST(ThinkingBudgetTest, ForcesTheTransitionThroughTheTokenIterator) {
  auto t = makeTokenizer();
  const auto components =
      GenerationComponents{}.applyingThinkingBudget(ThinkingBudgetConfiguration(3), reasoning(), t);
  // The model's next token is the last one plus one.
  auto model = std::make_shared<test_support::FakeLanguageModel>(
      test_support::FakeLanguageModel::Options{.vocabulary = t->vocabularySize()});
  const auto ids = t->encode("Q<think>a", false);
  std::vector<std::int32_t> narrow(ids.begin(), ids.end());
  const mx::array prompt(narrow.data(), {static_cast<int>(narrow.size())}, mx::int32);
  EXPECT_THROW(TokenIterator(prompt, model, std::nullopt,
                             GenerateParameters{.maxTokens = 9, .temperature = 0}, components),
               ThinkingBudgetError);

  TokenIterator iterator(prompt, model, std::nullopt,
                         GenerateParameters{.maxTokens = 12, .temperature = 0}, components);
  std::vector<std::int64_t> tokens;
  while (auto token = iterator.next()) tokens.push_back(*token);
  // The budget is spent on "d"; after the forced transition the model goes on (past the last
  // id it wraps to 0).
  EXPECT_THAT(tokens, ElementsAre('b', 'c', 'd', t->id(" So:"), t->id("</th"), t->id("ink>"),
                                  t->id("\n"), 0, 1, 2, 3, 4));
}

}  // namespace
}  // namespace VantrelCommon
