// Reasoning: the ready-made configurations, template switches, splitting text into reasoning and
// answer, prompts that leave the model inside reasoning, and the model-id heuristic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VantrelCommon/generate/stream/QwenReasoningProtocol.h"
#include "VantrelCommon/generate/stream/ReasoningConfig.h"
#include "VantrelCommon/generate/stream/ReasoningEventEmitter.h"

namespace VantrelCommon {
namespace {

using Segment = ReasoningEventEmitter::Segment;
using Segments = std::vector<Segment>;

// R and A build the expected segments, so a test can list a whole output in order and compare kind
// and text together.
Segment R(std::string text) {
  return Segment::reasoning(std::move(text));
}
Segment A(std::string text) {
  return Segment::response(std::move(text));
}

// Joins the segments of successive process calls in call order. It does not call finalize, so text
// the emitter still holds back as a possible delimiter is missing from the result.
Segments feed(ReasoningEventEmitter& emitter, const std::vector<std::string>& pieces) {
  Segments out;
  for (const auto& piece : pieces) {
    for (auto& segment : emitter.process(piece)) out.push_back(std::move(segment));
  }
  return out;
}

// Splits by byte, not by character, which is enough for the ASCII text it is given here. A
// multi-byte UTF-8 character would be cut into invalid pieces.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

// The line breaks around the thought and before the answer are there on purpose: what becomes of
// them depends on how the text is cut into pieces.
const std::string kThought = "<think>\nplan\n</think>\n\nAnswer";

TEST(ReasoningTest, ReadyMadeConfigurations) {
  const auto& think = ReasoningConfig::thinkTagsWithEnableThinking();
  EXPECT_EQ(think.startDelimiter, "<think>");
  EXPECT_EQ(think.endDelimiter, "</think>");
  EXPECT_EQ(think.promptStrategy, ReasoningPromptStrategy::templateFlag("enable_thinking", true));
  EXPECT_TRUE(think.isSpecialToken);
  EXPECT_TRUE(think.implicitEndDelimiters.empty());

  const auto& always = ReasoningConfig::alwaysOnThinking();
  EXPECT_EQ(always.promptStrategy, ReasoningPromptStrategy::alwaysOn());
  EXPECT_FALSE(always.isSpecialToken);

  EXPECT_EQ(QwenReasoningProtocol::tagged().implicitEndDelimiters,
            std::vector<std::string>{"<tool_call>"});
  EXPECT_EQ(QwenReasoningProtocol::tagged().budgetTransition, std::nullopt);
  const auto& qwen3 = QwenReasoningProtocol::qwen3();
  // Stops the test here when the transition is absent, because the next checks dereference it.
  ASSERT_TRUE(qwen3.budgetTransition);
  EXPECT_EQ(qwen3.budgetTransition->beforeEndDelimiter,
            "\n\n Considering the limited time by the user, I have to give the solution based on "
            "the thinking directly now.\n");
  EXPECT_EQ(qwen3.budgetTransition->afterEndDelimiter, "\n\n");
  EXPECT_TRUE(qwen3.isSpecialToken);
}

TEST(ReasoningTest, TemplateSwitchAndTheThinkingOffPath) {
  const auto flag = ReasoningPromptStrategy::templateFlag("enable_thinking", true);
  // With no explicit choice the flag falls back to its default of true; an explicit value replaces
  // the default, as the false below shows.
  EXPECT_EQ(flag.additionalContext(std::nullopt),
            (nlohmann::ordered_json{{"enable_thinking", true}}));
  EXPECT_EQ(flag.additionalContext(false), (nlohmann::ordered_json{{"enable_thinking", false}}));
  // Neither strategy has a template variable to set, so leaving the choice open and asking for
  // reasoning both give no context. Asking for it to be off cannot be honoured and throws, for
  // none() as well as for alwaysOn().
  for (const auto& strategy :
       {ReasoningPromptStrategy::alwaysOn(), ReasoningPromptStrategy::none()}) {
    EXPECT_EQ(strategy.additionalContext(std::nullopt), std::nullopt);
    EXPECT_EQ(strategy.additionalContext(true), std::nullopt);
    try {
      strategy.additionalContext(false);
      // Reached only if the call above returns; without it a missing exception would let the test
      // pass unnoticed.
      ADD_FAILURE() << "switching off an always-on model must fail";
    } catch (const ReasoningError& error) {
      EXPECT_EQ(error.kind(), ReasoningError::Kind::cannotDisableReasoning);
    }
  }
}

TEST(ReasoningTest, OnePieceSplitsIntoReasoningAndAnswer) {
  ReasoningEventEmitter emitter(QwenReasoningProtocol::tagged(), false);
  // In one piece both line breaks around "plan" and the blank line before "Answer" are dropped,
  // since the emitter sees the delimiters together with the whitespace next to them.
  EXPECT_EQ(feed(emitter, {kThought}), (Segments{R("plan"), A("Answer")}));
  EXPECT_TRUE(emitter.hasClosedReasoning());
  EXPECT_FALSE(emitter.inside());
}

TEST(ReasoningTest, CharacterByCharacterHoldsOnlyPossibleDelimiters) {
  ReasoningEventEmitter emitter(QwenReasoningProtocol::tagged(), false);
  // The line break after the start delimiter is still dropped, but the one before the end
  // delimiter now comes out as reasoning. Fed alone it cannot begin a delimiter, so it is released
  // before the "<" arrives. The characters of the delimiters themselves are held until they are
  // complete and yield no segment.
  EXPECT_EQ(feed(emitter, characters(kThought)),
            (Segments{R("p"), R("l"), R("a"), R("n"), R("\n"), A("A"), A("n"), A("s"), A("w"),
                      A("e"), A("r")}));
}

TEST(ReasoningTest, PrimedInsideAndImplicitEnds) {
  {
    // The second argument starts the emitter inside reasoning, as after a prompt that already ends
    // with the start delimiter, so the text before "</think>" counts as reasoning without a start
    // delimiter in the output.
    ReasoningEventEmitter emitter(QwenReasoningProtocol::tagged(), true);
    EXPECT_EQ(feed(emitter, {"plan</think>ok"}), (Segments{R("plan"), A("ok")}));
  }
  {
    // The tool call ends the reasoning and stays in the answer.
    ReasoningEventEmitter emitter(QwenReasoningProtocol::tagged(), true);
    EXPECT_EQ(feed(emitter, {"plan <tool_call>{}"}), (Segments{R("plan"), A("<tool_call>{}")}));
    EXPECT_TRUE(emitter.hasClosedReasoning());
  }
  {
    // Whitespace alone after the end produces nothing; the answer loses its leading space.
    ReasoningEventEmitter emitter(ReasoningConfig::thinkTagsWithEnableThinking(), true);
    EXPECT_EQ(feed(emitter, {"x</think>", " \n", "  y z"}), (Segments{R("x"), A("y z")}));
  }
  {
    // A second reasoning section after the first one closed.
    ReasoningEventEmitter emitter(ReasoningConfig::alwaysOnThinking(), false);
    EXPECT_EQ(feed(emitter, {"<think>a</think>b<think>c</think>d"}),
              (Segments{R("a"), A("b"), R("c"), A("d")}));
  }
}

TEST(ReasoningTest, DelimitersMatchWholeCanonicallyEquivalentCharacters) {
  // A copy of the ready-made configuration, so changing the delimiter stays local to this test.
  ReasoningConfig accented = ReasoningConfig::alwaysOnThinking();
  accented.endDelimiter = "</pens\u00e9e>";  // precomposed
  ReasoningEventEmitter emitter(accented, true);
  // Decomposed in the output: still the delimiter.
  EXPECT_EQ(feed(emitter, {"idea</pense\u0301e>done"}), (Segments{R("idea"), A("done")}));

  // "<think>" followed by a combining mark is another character, not the delimiter.
  ReasoningEventEmitter plain(ReasoningConfig::alwaysOnThinking(), false);
  EXPECT_EQ(feed(plain, {"<think>\u0301 x"}), (Segments{A("<think>\u0301 x")}));
}

TEST(ReasoningTest, AHeldBackPrefixIsReleasedAtTheEnd) {
  ReasoningEventEmitter emitter(QwenReasoningProtocol::tagged(), true);
  // "</thi" could still grow into "</think>" and is held back. The space before it goes out
  // untrimmed, because no delimiter has been confirmed after it.
  EXPECT_EQ(feed(emitter, {"thinking </thi"}), (Segments{R("thinking ")}));
  EXPECT_EQ(emitter.pendingPrefix(), "</thi");
  EXPECT_EQ(emitter.finalize(), (Segments{R("</thi")}));
  // The first finalize empties the held text, so a second call must not hand it out again.
  EXPECT_EQ(emitter.finalize(), Segments{});
}

TEST(ReasoningTest, PromptEndsInsideReasoning) {
  const auto& think = ReasoningConfig::thinkTagsWithEnableThinking();
  EXPECT_TRUE(
      ReasoningEventEmitter::promptEndsInsideReasoning("<|im_start|>assistant\n<think>\n", think));
  EXPECT_FALSE(ReasoningEventEmitter::promptEndsInsideReasoning("<think>\n\n</think>\n\n", think));
  EXPECT_FALSE(ReasoningEventEmitter::promptEndsInsideReasoning("assistant\n", think));
  // What counts is the last section: the first one is closed, the second is open and has text
  // after it, so the prompt still ends inside reasoning.
  EXPECT_TRUE(ReasoningEventEmitter::promptEndsInsideReasoning("<think></think> <think> a", think));
  // An implicit end closes the section in a prompt just as the end delimiter does.
  EXPECT_FALSE(ReasoningEventEmitter::promptEndsInsideReasoning("<think> a <tool_call>",
                                                                QwenReasoningProtocol::tagged()));
  ReasoningConfig noStart = think;
  // An empty start delimiter can open nothing, so the answer is false whatever the prompt holds.
  noStart.startDelimiter.clear();
  EXPECT_FALSE(ReasoningEventEmitter::promptEndsInsideReasoning("<think>", noStart));
  ReasoningConfig noEnd = think;
  // With an empty end delimiter the literal "</think>" is ordinary text, and the section opened
  // before it stays open.
  noEnd.endDelimiter.clear();
  EXPECT_TRUE(ReasoningEventEmitter::promptEndsInsideReasoning("<think> a </think>", noEnd));
}

TEST(ReasoningTest, LikelyReasoningModels) {
  EXPECT_TRUE(ReasoningHeuristics::isLikelyReasoningModel("Qwen/Qwen3-8B"));
  EXPECT_TRUE(ReasoningHeuristics::isLikelyReasoningModel("DeepSeek-R1-Distill-Llama-8B"));
  // A Llama name alone is not enough, as the last id shows; here the R1 part makes the difference,
  // with an owner prefix in front of the name.
  EXPECT_TRUE(ReasoningHeuristics::isLikelyReasoningModel("org/Llama-R1-Distill"));
  EXPECT_FALSE(ReasoningHeuristics::isLikelyReasoningModel("Llama-3.2-1B"));
}

}  // namespace
}  // namespace VantrelCommon
