/*
 * Feeds framed model output through an adapter token by token and compares the resulting events
 * with short text forms. The adapter is built in layers: a frame parser and a tool-call parser go
 * into a protocol decoder, which the adapter owns together with a stop-string filter. A frame's
 * recipient decides whether its body becomes reasoning, user text or a tool call. In the expected
 * events T marks reasoning, R user text, C a call, X a rejected call, E a protocol error and S a
 * stop. Parsing state lives in the adapter, so a test that needs a clean start builds a new one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "VantrelCommon/tools/channels/OnyxFrameParser.h"
#include "VantrelCommon/tools/channels/OnyxStreamAdapter.h"
#include "VantrelCommon/tools/parsers/ToolCallParserTable.h"
#include "support/ChannelStreams.h"
#include "support/StreamOutputs.h"
#include "test-support/ControlTokenizer.h"

namespace VantrelCommon {
namespace {

using ::testing::ElementsAre;

const std::vector<std::string> kControls = {"<|start|>", "<|message|>", "<|eom|>", "<|eot|>"};

std::shared_ptr<const Tokenizer> onyxTokenizer() {
  return std::make_shared<test_support::ControlTokenizer>(kControls);
}

// The static keeps one set alive for the whole run, so handing out a reference is fine. The
// minimum of 1 on days is what the strict test trips over with 0.
const ToolDefinitions& weatherTools() {
  static const ToolDefinitions tools{toolDefinition(
      "get_weather",
      R"({"type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer", "minimum": 1}}, "required": ["city", "days"]})")};
  return tools;
}

// The defaults give no stop strings and permissive validation. Ownership moves inward: the parser
// into the decoder, the decoder into the adapter, while the tokenizer stays shared with the
// caller.
std::unique_ptr<OnyxStreamAdapter> makeAdapter(
    const std::shared_ptr<const Tokenizer>& tokenizer, std::vector<std::string> stopStrings = {},
    ToolCallValidationPolicy validation = ToolCallValidationPolicy::permissive) {
  auto parser = OnyxFrameParser::make(tokenizer);
  EXPECT_TRUE(parser);
  OnyxProtocolDecoder decoder(std::move(*parser), tokenizer, createParser(ToolCallFormat::atem),
                              weatherTools(), validation);
  return std::make_unique<OnyxStreamAdapter>(std::move(decoder),
                                             StopStringFilter(std::move(stopStrings)),
                                             std::unordered_set<std::int64_t>{1002, 1003});
}

// The days value is spliced in as raw text, so a caller can produce a call that parses well but
// breaks the schema, such as days 0.
std::string atemCall(std::string_view name, std::string_view days = "3") {
  return "<atem:function_calls><atem:invoke name=\"" + std::string(name) +
         "\"><atem:parameter name=\"city\">Paris</atem:parameter><atem:parameter "
         "name=\"days\">" +
         std::string(days) + "</atem:parameter></atem:invoke></atem:function_calls>";
}

TEST(OnyxFrameParser, NeedsFourDistinctControlTokens) {
  EXPECT_TRUE(OnyxFrameParser::make(onyxTokenizer()));
  // Three of the four control tokens are present; without the fourth, make yields no parser.
  EXPECT_FALSE(OnyxFrameParser::make(std::make_shared<test_support::ControlTokenizer>(
      std::vector<std::string>{"<|start|>", "<|message|>", "<|eom|>"})));
}

// Generation begins inside a header whose assistant role is implied, which is why some inputs open
// with " to=self" or directly with the message token. After a bad header the frame is dropped and
// its body is reported as stray text, so the "user" case gives two errors. An interrupted user
// frame keeps the text already sent, whereas an interrupted tool frame yields an error and no
// call. A lone \xC3 starts a two-byte character that never finishes, so it is flushed as U+FFFD
// before the frame is closed.
TEST(OnyxStreamAdapter, FramesByRecipient) {
  const auto tokenizer = onyxTokenizer();
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> events;
  } cases[] = {
      {"reasoning first, with the implied role",
       " to=self<|message|>pondering<|eom|>",
       {"T:pondering"}},
      {"text for the user first", "<|message|>Hello<|eot|>", {"R:Hello"}},
      {"a header without the role",
       "<|start|>user<|message|>x<|eot|>",
       {"E:Invalid Onyx frame header: user", "E:Unexpected token between Onyx frames: x"}},
      {"an empty recipient",
       "<|start|>assistant to=<|message|>secret<|eot|>",
       {"E:Rejected Onyx frame with an empty recipient"}},
      {"a tool frame",
       "<|start|>assistant to=get_weather<|message|>" + atemCall("get_weather") + "<|eom|>",
       {"C:get_weather {\"city\":\"Paris\",\"days\":3}"}},
      {"a tool frame calling another function",
       "<|start|>assistant to=get_weather<|message|>" + atemCall("get_time") + "<|eom|>",
       {"E:Rejected Onyx tool frame for recipient get_weather"}},
      {"several tool frames",
       "<|message|>Checking.<|eom|><|start|>assistant to=get_weather<|message|>" +
           atemCall("get_weather") + "<|eom|><|start|>assistant to=get_weather<|message|>" +
           atemCall("get_weather", "5") + "<|eom|>",
       {"R:Checking.", "C:get_weather {\"city\":\"Paris\",\"days\":3}",
        "C:get_weather {\"city\":\"Paris\",\"days\":5}"}},
      {"a new frame in the middle of a user frame",
       "<|message|>Hel<|start|>assistant<|message|>lo<|eot|>",
       {"R:Hel", "E:Onyx user frame was interrupted by <|start|>", "R:lo"}},
      {"a new frame in the middle of a tool frame",
       "<|start|>assistant to=f<|message|>half<|start|>assistant<|message|>x<|eot|>",
       {"E:Onyx tool f frame was interrupted by <|start|>", "R:x"}},
      {"a new frame in the middle of a header",
       "<|start|>assistant to<|start|>",
       {"E:Onyx frame header was interrupted by <|start|>: assistant to"}},
      {"a header ended by the end token",
       "<|start|>assistant<|eot|>",
       {"E:Onyx frame header ended before <|message|>"}},
      {"the end inside a reasoning body",
       " to=self<|message|>still thinking",
       {"T:still thinking", "E:Incomplete Onyx reasoning frame at generation end"}},
      {"the end inside a header",
       "<|start|>assistant",
       {"E:Incomplete Onyx frame header at generation end: assistant"}},
      {"the end right after a start", "<|message|>a<|eot|><|start|>", {"R:a"}},
      {"a character cut at the end of a user frame", "<|message|>caf\xC3<|eot|>", {"R:caf\uFFFD"}},
      {"a character cut at the end of the stream",
       " to=self<|message|>hm\xC3",
       {"T:hm\uFFFD", "E:Incomplete Onyx reasoning frame at generation end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh adapter for each case keeps an unfinished frame from spilling into the next one.
    auto adapter = makeAdapter(tokenizer);
    const auto run = runChannel(*adapter, *tokenizer, c.text);
    EXPECT_EQ(run.events, c.events);
    for (const auto& event : run.raw) {
      if (event.kind() == TokenStreamEvent::Kind::toolCall) {
        // The id does not come from the model text, so its shape is checked instead of a fixed
        // value.
        EXPECT_TRUE(std::regex_match(*event.call().id, std::regex("call_[0-9a-f]{32}")));
      }
    }
  }
}

TEST(OnyxStreamAdapter, ReasoningFlagFollowsTheFrames) {
  const auto tokenizer = onyxTokenizer();
  auto adapter = makeAdapter(tokenizer);
  const TokenStreamEventSink sink = [](const TokenStreamEvent&) { return true; };
  std::vector<bool> inside;
  for (const auto token : tokenizer->encode(" to=self<|message|>ab<|eom|>", false)) {
    adapter->consume(token, sink);
    // The flag is read after the token is consumed, so it is already true at the message token and
    // already false at the closing eom.
    inside.push_back(adapter->isInsideReasoning());
  }
  // " to=self" (8 header tokens), message, a, b, eom
  EXPECT_THAT(inside, ElementsAre(false, false, false, false, false, false, false, false, true,
                                  true, true, false));
}

TEST(OnyxStreamAdapter, HeaderLengthIsBounded) {
  const auto tokenizer = onyxTokenizer();
  auto adapter = makeAdapter(tokenizer);
  // The role takes 9 tokens and each space one more: 9 + 55 = 64 is still accepted, and the start
  // token is not counted.
  const auto accepted = runChannel(*adapter, *tokenizer,
                                   "<|start|>assistant" + std::string(55, ' ') + "<|message|>ok");
  EXPECT_EQ(accepted.events.front(), "R:ok");  // 64 header tokens
  auto longer = makeAdapter(tokenizer);
  // With 56 spaces the header reaches 65 tokens and is abandoned. The message token is then stray,
  // and it alone is reported: the "ok" after it adds no further error.
  EXPECT_THAT(runChannel(*longer, *tokenizer,
                         "<|start|>assistant" + std::string(56, ' ') + "<|message|>ok<|eot|>")
                  .events,
              ElementsAre("E:Onyx frame header exceeded 64 tokens",
                          "E:Unexpected token between Onyx frames: <|message|>"));
}

TEST(OnyxStreamAdapter, StrictValidationAndStopStrings) {
  const auto tokenizer = onyxTokenizer();
  {
    auto adapter = makeAdapter(tokenizer, {}, ToolCallValidationPolicy::strict);
    const auto run = runChannel(
        *adapter, *tokenizer,
        "<|start|>assistant to=get_weather<|message|>" + atemCall("get_weather", "3") + "<|eom|>");
    EXPECT_THAT(run.events, ElementsAre("C:get_weather {\"city\":\"Paris\",\"days\":3}"));
    // Despite the variable's name both arguments are present; days is 0, below the declared
    // minimum. The same adapter is used again, which shows that the earlier valid call left it
    // ready for another frame.
    const auto missing = runChannel(
        *adapter, *tokenizer,
        "<|start|>assistant to=get_weather<|message|>" + atemCall("get_weather", "0") + "<|eom|>");
    // An assertion, not an expectation, because the next lines index raw[0] and must not run when
    // there is no event.
    ASSERT_THAT(missing.events, ElementsAre("X:invalid_arguments:get_weather"));
    EXPECT_EQ(missing.raw[0].rejection().detail, "arguments.days must be at least 1");
    EXPECT_EQ(missing.raw[0].rejection().format, ToolCallFormat::atem);
    // The accepted call before it does not count.
    EXPECT_EQ(adapter->rejectedToolCallCount(), 1);
  }
  {
    auto adapter = makeAdapter(tokenizer, {"END"});
    // "EN" could be the start of the stop string "END". The end of the user frame settles that it
    // is not, so the text is released in full, ahead of the tool call.
    const auto run = runChannel(*adapter, *tokenizer,
                                "<|message|>one EN<|eom|><|start|>"
                                "assistant to=get_weather<|message|>" +
                                    atemCall("get_weather") + "<|eom|>");
    EXPECT_THAT(run.events,
                ElementsAre("R:one EN", "C:get_weather {\"city\":\"Paris\",\"days\":3}"));
  }
  {
    auto adapter = makeAdapter(tokenizer, {"END"});
    // Here the stop string is complete: the text before it is sent, the string itself and " two"
    // are not, and the run reports that it did not finish.
    const auto run = runChannel(*adapter, *tokenizer, "<|message|>one END two");
    EXPECT_FALSE(run.finished);
    EXPECT_THAT(run.events, ElementsAre("R:one ", "S"));
  }
}

}  // namespace
}  // namespace VantrelCommon
