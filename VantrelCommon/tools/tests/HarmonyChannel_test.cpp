/*
 * Feeds Harmony-framed output token by token through the frame parser, the router and the
 * stop-string filter, joined in one stream adapter, and checks the events that reach the sink.
 * runChannel encodes a text, runs it and gives the events as short strings: R is response text, T
 * reasoning, C a call, X a rejection and S a stop. An adapter carries state from token to token,
 * so each case builds a new one, while the tokenizer can be shared.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "VantrelCommon/tools/channels/HarmonyFrameParser.h"
#include "VantrelCommon/tools/channels/HarmonyOutputRouter.h"
#include "VantrelCommon/tools/channels/HarmonyStreamAdapter.h"
#include "support/ChannelStreams.h"
#include "support/StreamOutputs.h"
#include "test-support/ControlTokenizer.h"

namespace VantrelCommon {
namespace {

using ::testing::ElementsAre;

// The order matters: the tests expect id 1004 for "<|call|>" at index 4 and 1005 for "<|return|>"
// at index 5, and one test removes the last entry to lose "<|constrain|>".
const std::vector<std::string> kControls = {"<|start|>", "<|channel|>", "<|message|>",  "<|end|>",
                                            "<|call|>",  "<|return|>",  "<|constrain|>"};

std::shared_ptr<const Tokenizer> harmonyTokenizer() {
  return std::make_shared<test_support::ControlTokenizer>(kControls);
}

// The defaults let a test name only what it varies. Passing no tools does not silence calls: they
// then come out as undeclared_tool rejections.
std::unique_ptr<HarmonyStreamAdapter> makeAdapter(const std::shared_ptr<const Tokenizer>& tokenizer,
                                                  std::optional<ToolDefinitions> tools,
                                                  std::vector<std::string> stopStrings = {},
                                                  ToolCallPolicy policy = {}) {
  auto parser = HarmonyFrameParser::make(tokenizer);
  EXPECT_TRUE(parser);
  return std::make_unique<HarmonyStreamAdapter>(
      std::move(*parser), HarmonyOutputRouter(tokenizer, std::move(tools), policy),
      StopStringFilter(std::move(stopStrings)));
}

// The required city matters to the strict-policy case, where a call with empty arguments must be
// refused.
const ToolDefinitions& weatherTools() {
  static const ToolDefinitions tools{toolDefinition(
      "get_weather",
      R"({"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]})")};
  return tools;
}

// The frame is left open on purpose, so that each case can append the ending it tests.
const std::string kCallFrame =
    "<|start|>assistant<|channel|>commentary to=functions.get_weather <|constrain|>json"
    "<|message|>{\"city\": \"Paris\"}";

// The parser is made only if each of the seven markers is one token with an id of its own;
// otherwise make gives nothing.
TEST(HarmonyFrameParser, NeedsSevenDistinctControlTokens) {
  EXPECT_TRUE(HarmonyFrameParser::make(harmonyTokenizer()));
  auto missing = kControls;
  missing.pop_back();
  // "<|constrain|>" now encodes to many byte tokens.
  EXPECT_FALSE(HarmonyFrameParser::make(std::make_shared<test_support::ControlTokenizer>(missing)));

  // Gives "<|return|>" the id of "<|end|>". Every marker still resolves to a token, but the two
  // could not be told apart in the stream, so make must refuse.
  class SharedIDs : public test_support::ControlTokenizer {
   public:
    using ControlTokenizer::ControlTokenizer;
    std::optional<std::int64_t> convertTokenToId(std::string_view token) const override {
      if (token == "<|return|>") return ControlTokenizer::convertTokenToId("<|end|>");
      return ControlTokenizer::convertTokenToId(token);
    }
  };
  EXPECT_FALSE(HarmonyFrameParser::make(std::make_shared<SharedIDs>(kControls)));
  const auto stops = HarmonyFrameParser::stopTokenIDs(harmonyTokenizer());
  ASSERT_TRUE(stops);
  // These are "<|call|>" and "<|return|>". "<|end|>" is not among them because it closes a single
  // frame, after which the generation may go on, as from reasoning to the final answer.
  EXPECT_EQ(*stops, (std::unordered_set<std::int64_t>{1004, 1005}));
  EXPECT_EQ(HarmonyFrameParser::callTokenID(harmonyTokenizer()), 1004);
}

TEST(HarmonyHeader, ReadsChannelRecipientAndConstraint) {
  const auto header = HarmonyHeader::read(
      "<|start|>assistant<|channel|>commentary to=functions.get_weather <|constrain|>json");
  EXPECT_EQ(header.channel, HarmonyChannel::commentary);
  EXPECT_EQ(header.recipient, "functions.get_weather");
  EXPECT_EQ(header.constrain, "json");

  // A bare word after the channel is not a recipient, and "to=" counts only where a word begins,
  // so "xto=" gives none.
  EXPECT_EQ(HarmonyHeader::read("<|channel|>commentary json").recipient, std::nullopt);
  EXPECT_EQ(HarmonyHeader::read("<|channel|>commentary xto=functions.f").recipient, std::nullopt);
  EXPECT_EQ(HarmonyHeader::read("<|channel|>commentary to=functions.f").recipient, "functions.f");
  // The recipient may stand before the channel.
  const auto before = HarmonyHeader::read("<|start|>assistant to=functions.f<|channel|>commentary");
  EXPECT_EQ(before.recipient, "functions.f");
  EXPECT_EQ(before.channel, HarmonyChannel::commentary);
  // An unknown channel name gives the channel "other" but is kept in rawChannel. A header with no
  // channel also gives "other", and only its empty rawChannel tells the two apart.
  const auto other = HarmonyHeader::read("<|channel|>notes");
  EXPECT_EQ(other.channel, HarmonyChannel::other);
  EXPECT_EQ(other.rawChannel, "notes");
  EXPECT_EQ(HarmonyHeader::read("<|start|>assistant").channel, HarmonyChannel::other);
  EXPECT_EQ(HarmonyHeader::read("<|start|>assistant").rawChannel, std::nullopt);
}

TEST(HarmonyStreamAdapter, ReasoningAndFinalText) {
  const auto tokenizer = harmonyTokenizer();
  {
    auto adapter = makeAdapter(tokenizer, std::nullopt);
    std::vector<bool> inside;
    const TokenStreamEventSink sink = [](const TokenStreamEvent&) { return true; };
    // The state is read after each token, so every entry shows the effect of the token just
    // consumed: reasoning begins with "<|message|>", not with the channel name, and is over once
    // "<|end|>" is consumed.
    for (const auto token : tokenizer->encode("<|channel|>analysis<|message|>ab<|end|>c", false)) {
      adapter->consume(token, sink);
      inside.push_back(adapter->isInsideReasoning());
    }
    // channel, a, n, a, l, y, s, i, s, message, a, b, end, c
    EXPECT_THAT(inside, ElementsAre(false, false, false, false, false, false, false, false, false,
                                    true, true, true, false, false));
  }
  {
    auto adapter = makeAdapter(tokenizer, std::nullopt);
    EXPECT_THAT(
        runChannel(*adapter, *tokenizer, "<|channel|>analysis<|message|>Thinking hard<|end|>")
            .events,
        ElementsAre("T:Thinking hard"));
  }
  {
    auto adapter = makeAdapter(tokenizer, std::nullopt);
    const auto run = runChannel(*adapter, *tokenizer,
                                "<|start|>assistant<|channel|>final<|message|>Hi<|return|>");
    EXPECT_THAT(run.events, ElementsAre("R:Hi"));
    // The adapter has to see the stop tokens themselves, because the token that closes a frame
    // decides whether a call is accepted.
    EXPECT_TRUE(adapter->receivesStopTokens());
    EXPECT_EQ(adapter->additionalStopTokenIDs(), (std::unordered_set<std::int64_t>{1004, 1005}));
  }
  {
    // Text outside any frame is final text; a constraint token in a body is payload.
    auto adapter = makeAdapter(tokenizer, std::nullopt);
    EXPECT_THAT(runChannel(*adapter, *tokenizer, "Hello <|constrain|>there").events,
                ElementsAre("R:Hello <|constrain|>there"));
  }
  {
    // A multi-byte character split over tokens comes out whole.
    auto adapter = makeAdapter(tokenizer, std::nullopt);
    EXPECT_THAT(runChannel(*adapter, *tokenizer, "<|channel|>final<|message|>caf\u00e9").events,
                ElementsAre("R:caf\u00e9"));
  }
  {
    // A character cut off by the frame's end or the stream's end is not lost.
    auto adapter = makeAdapter(tokenizer, std::nullopt);
    // Byte C3 opens a two-byte character that never gets its second byte. It comes out as U+FFFD,
    // once when the frame ends and once when the stream ends, each time on the channel it belongs
    // to.
    EXPECT_THAT(
        runChannel(*adapter, *tokenizer, "<|channel|>analysis<|message|>a\xC3<|end|>b\xC3").events,
        ElementsAre("T:a\uFFFD", "R:b\uFFFD"));
  }
}

// A call is accepted only when "<|call|>" closes its frame. The same payload closed by "<|end|>"
// is malformed, and one cut short by a new header or by the end of generation is incomplete, even
// if its JSON is already whole.
TEST(HarmonyStreamAdapter, ToolCalls) {
  const auto tokenizer = harmonyTokenizer();
  {
    auto adapter = makeAdapter(tokenizer, weatherTools());
    // The same closed frame is sent twice, yet one call and no rejection are expected.
    const auto run =
        runChannel(*adapter, *tokenizer, kCallFrame + "<|call|>" + kCallFrame + "<|call|>");
    // The assertion must stop the test on failure, because the next line reads the first raw
    // event. The frame carries no id, so the one checked there is generated and only its shape can
    // be compared.
    ASSERT_THAT(run.events, ElementsAre("C:get_weather {\"city\":\"Paris\"}"));
    EXPECT_TRUE(std::regex_match(*run.raw[0].call().id, std::regex("call_[0-9a-f]{32}")));
    EXPECT_EQ(adapter->rejectedToolCallCount(), 0);
  }
  // An expected event reads X, reason, tool name, with the name left out when there is none. The
  // "functions." prefix is dropped from the reported name, while a recipient in another namespace
  // is reported whole, as in "browser.search".
  const struct {
    const char* name;
    std::string text;
    std::optional<ToolDefinitions> tools;
    std::vector<std::string> events;
  } cases[] = {
      {"ended by end", kCallFrame + "<|end|>", weatherTools(), {"X:malformed_syntax:get_weather"}},
      {"ended by the end of generation",
       kCallFrame,
       weatherTools(),
       {"X:incomplete_output:get_weather"}},
      {"cut short by a new header",
       kCallFrame + "<|start|>",
       weatherTools(),
       {"X:incomplete_output:get_weather"}},
      {"no function name",
       "<|channel|>commentary to=functions.<|message|>{}<|call|>",
       weatherTools(),
       {"X:missing_tool_name"}},
      // Calls that used to give nothing at all.
      {"another namespace",
       "<|channel|>commentary to=browser.search<|message|>{}<|call|>",
       weatherTools(),
       {"X:undeclared_tool:browser.search"}},
      {"another namespace, cut off",
       "<|channel|>commentary to=browser.search<|message|>{\"q\": ",
       weatherTools(),
       {"X:incomplete_output:browser.search"}},
      {"the stream ends after the call's header",
       "<|start|>assistant<|channel|>commentary to=functions.get_weather <|constrain|>json",
       weatherTools(),
       {"X:incomplete_output:get_weather"}},
      {"the header is ended by the call token",
       "<|channel|>commentary to=functions.get_weather<|call|>",
       weatherTools(),
       {"X:invalid_arguments:get_weather"}},
      {"arguments that are no object",
       "<|channel|>commentary to=functions.get_weather<|message|>[1]<|call|>",
       weatherTools(),
       {"X:invalid_arguments:get_weather"}},
      {"an undeclared tool",
       "<|channel|>commentary to=functions.other<|message|>{}<|call|>",
       weatherTools(),
       {"X:undeclared_tool:other"}},
      {"no tools at all", kCallFrame + "<|call|>", std::nullopt, {"X:undeclared_tool:get_weather"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = makeAdapter(tokenizer, c.tools);
    const auto run = runChannel(*adapter, *tokenizer, c.text);
    EXPECT_EQ(run.events, c.events);
    // Every row expects rejections and nothing else, so the number of expected events is also the
    // expected count, and rejection() may be called on each raw event below.
    EXPECT_EQ(adapter->rejectedToolCallCount(), static_cast<std::int64_t>(c.events.size()));
    for (const auto& event : run.raw) {
      EXPECT_EQ(event.rejection().format, ToolCallFormat::gptOSS);
      EXPECT_EQ(event.rejection().callID, std::nullopt);
    }
  }
  {
    auto adapter = makeAdapter(tokenizer, weatherTools());
    const auto run = runChannel(*adapter, *tokenizer, kCallFrame + "<|end|>");
    EXPECT_EQ(run.raw.at(0).rejection().detail, "The tool-call payload could not be parsed.");
    // The preview holds the message body alone, without the header or the control tokens.
    EXPECT_EQ(run.raw.at(0).rejection().rawTextPreview, "{\"city\": \"Paris\"}");
  }
  {
    // The empty object is well-formed and the tool is declared, so only the check against the
    // schema can refuse this call; the detail then names the path of the missing argument.
    const ToolCallPolicy strict{ToolCallRecoveryPolicy::conservative,
                                ToolCallValidationPolicy::strict};
    auto adapter = makeAdapter(tokenizer, weatherTools(), {}, strict);
    const auto run =
        runChannel(*adapter, *tokenizer,
                   "<|channel|>commentary to=functions.get_weather<|message|>{}<|call|>");
    ASSERT_THAT(run.events, ElementsAre("X:invalid_arguments:get_weather"));
    EXPECT_EQ(run.raw[0].rejection().detail, "arguments.city is required");
  }
}

TEST(HarmonyStreamAdapter, StopStrings) {
  const auto tokenizer = harmonyTokenizer();
  {
    auto adapter = makeAdapter(tokenizer, std::nullopt, {"STOP"});
    const auto run = runChannel(*adapter, *tokenizer, "<|channel|>final<|message|>abc STOP more");
    // The stop string ends the run early: the text before it is released, but neither the stop
    // string nor what follows it appears.
    EXPECT_FALSE(run.finished);
    EXPECT_THAT(run.events, ElementsAre("R:abc ", "S"));
  }
  {
    // Text the filter holds back comes out before a tool call.
    auto adapter = makeAdapter(tokenizer, weatherTools(), {"STOP"});
    // "ST" could be the start of "STOP", so the filter keeps it back. It must be released before
    // the call is emitted, or response text would arrive after a call it preceded.
    const auto run = runChannel(
        *adapter, *tokenizer, "<|channel|>final<|message|>see ST<|end|>" + kCallFrame + "<|call|>");
    EXPECT_THAT(run.events, ElementsAre("R:see ST", "C:get_weather {\"city\":\"Paris\"}"));
  }
  {
    // And at the end of generation.
    auto adapter = makeAdapter(tokenizer, std::nullopt, {"STOP"});
    EXPECT_THAT(runChannel(*adapter, *tokenizer, "<|channel|>final<|message|>end ST").events,
                ElementsAre("R:end ST"));
  }
  {
    // A sink that refuses stops the adapter at once.
    auto adapter = makeAdapter(tokenizer, std::nullopt);
    int calls = 0;
    // Refuses the first event and would accept later ones. An adapter that ignored the refusal
    // would therefore go on, and the count would pass 1.
    const TokenStreamEventSink refuse = [&](const TokenStreamEvent&) { return ++calls > 1; };
    bool answer = true;
    for (const auto token : tokenizer->encode("abc", false)) {
      // The answer must turn false on the very token whose event was refused, since the loop stops
      // there.
      answer = adapter->consume(token, refuse);
      if (!answer) break;
    }
    EXPECT_FALSE(answer);
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
}  // namespace VantrelCommon
