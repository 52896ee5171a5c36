/*
 * Checks the path from streamed tool-call text in XML form to ToolCall values. A scanner splits a
 * function block into a name and raw parameter texts, makeToolCall turns those into typed
 * arguments with the help of the tool definitions, and two parsers wrap both steps for whole
 * frames and for the end of a stream. The last test covers the search for the end of a frame,
 * which must not be misled by a closing tag inside an argument. The parser objects are const and
 * shared between tests.
 */
#include <gtest/gtest.h>

#include "VantrelCommon/tools/parsers/Qwen35ToolCallParser.h"
#include "VantrelCommon/tools/parsers/QwenXMLFunctionCall.h"
#include "VantrelCommon/tools/parsers/ToolCallFrame.h"
#include "VantrelCommon/tools/parsers/XMLFunctionParser.h"
#include "support/DialectCases.h"
#include "support/Printers.h"

namespace VantrelCommon {
namespace {

using Calls = std::vector<ToolCall>;
using OptionalCall = std::optional<ToolCall>;
using Kind = QwenXMLPayloadScanner::ScanResult::Kind;

// White space is trimmed outside and inside the tags. Text after the end tag makes the result
// empty, whereas text without a leading start tag, or a call without configured tags, comes back
// as it was.
TEST(StripToolCallTags, Payloads) {
  const std::optional<std::string> start = "<tool_call>";
  const std::optional<std::string> end = "</tool_call>";
  EXPECT_EQ(stripToolCallTags("  <tool_call> X </tool_call> ", start, end), "X");
  EXPECT_EQ(stripToolCallTags("<tool_call>X</tool_call> tail", start, end), std::nullopt);
  EXPECT_EQ(stripToolCallTags("X", start, end), "X");
  EXPECT_EQ(stripToolCallTags("a <tool_call>X", start, end), "a <tool_call>X");
  EXPECT_EQ(stripToolCallTags("<tool_call>X</tool_call>", std::nullopt, std::nullopt),
            "<tool_call>X</tool_call>");
}

TEST(QwenXMLPayloadScanner, Scan) {
  // needMore means the text so far could still grow into a block, as "<func" can; "<fun_" can't,
  // and is malformed at 0. For a bad name the position is just past its ">": in "<function=get
  // weather>" that is 10 + 11 + 1 = 22. For stray text between parameters it is the first byte
  // that is not white space, here the x at 39.
  const struct {
    std::string text;
    // Lets a block end without "</function>", but not inside an open parameter: "<function=f>" and
    // a line feed are complete at 13, while an unclosed parameter value still needs more.
    bool acceptUnclosed;
    Kind kind;
    std::size_t position;  // malformed: where; complete: the end
  } cases[] = {
      {"", false, Kind::needMore, 0},
      {"<func", false, Kind::needMore, 0},
      {"<fun_", false, Kind::malformed, 0},
      {"x<function=f>", false, Kind::malformed, 0},
      {"<function=get weather></function>", false, Kind::malformed, 22},
      {"<function=>", false, Kind::malformed, 11},
      {"<function=f", false, Kind::needMore, 0},
      {"<function=f>\n", false, Kind::needMore, 0},
      {"<function=f>\n", true, Kind::complete, 13},
      {"<function=f></", false, Kind::needMore, 0},
      {"<function=f><parameter=a>1", true, Kind::needMore, 0},
      {"<function=f><parameter=a>1", false, Kind::needMore, 0},
      {"<function=f><parameter=a>1</parameter></function> tail", false, Kind::complete, 49},
      {"<function=f><parameter=a>1</parameter> x <parameter=b>2</parameter></function>", false,
       Kind::malformed, 39},
      {"<function=f><parameter=a b>1</parameter></function>", false, Kind::malformed, 27},
      {"<function=f><param", false, Kind::needMore, 0},
      {"<function=f><parameter=a", false, Kind::needMore, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = QwenXMLPayloadScanner::scan(c.text, c.acceptUnclosed);
    EXPECT_EQ(result.kind, c.kind);
    // The position is compared for these two kinds only; the zeros in the needMore rows are
    // placeholders.
    if (c.kind == Kind::malformed) {
      EXPECT_EQ(result.position, c.position);
    } else if (c.kind == Kind::complete) {
      EXPECT_EQ(result.payload.end, c.position);
    }
  }
  const auto block = QwenXMLPayloadScanner::scan(
      "<function=f>\n<parameter=a>\n1\n</parameter>\n<parameter=b><x> & </parameter>\n</function>",
      false);
  ASSERT_TRUE(block.isComplete());
  EXPECT_EQ(block.payload.name, "f");
  ASSERT_EQ(block.payload.parameters.size(), 2u);
  EXPECT_EQ(block.payload.parameters[0].name, "a");
  // The scanner keeps the line feeds around a value; removing them is left to makeToolCall.
  EXPECT_EQ(block.payload.parameters[0].value, "\n1\n");
  // Angle brackets and ampersands in a value are plain text, neither nested markup nor entities.
  EXPECT_EQ(block.payload.parameters[1].value, "<x> & ");
}

// Only one line feed goes from each end, so two on each side leave one. A carriage return and line
// feed pair is kept whole even at the end, where the last byte is a line feed. A lone line feed
// gives an empty string.
TEST(MakeToolCall, ValuesLoseOneLineFeedAtEachEndAndFollowTheSchema) {
  const auto tools = makeTool("f", R"({"n": {"type": "integer"}, "s": {"type": "string"}})");
  const std::vector<QwenXMLPayloadScanner::Parameter> parameters = {
      {"n", "\n42\n"}, {"s", "\n\ntext\n\n"}, {"u", "\r\nraw\r\n"}, {"s2", "\n"}};
  EXPECT_EQ(makeToolCall("f", parameters, tools),
            makeCall("f", R"({"n": 42, "s": "\ntext\n", "u": "\r\nraw\r\n", "s2": ""})"));
  // A repeated parameter keeps its last value, and without definitions "7" stays a string.
  EXPECT_EQ(makeToolCall("f", {{"n", "42"}, {"n", "7"}}, std::nullopt),
            makeCall("f", R"({"n": "7"})"));
}

const XMLFunctionParser xmlFunction("<tool_call>", "</tool_call>");
const Qwen35ToolCallParser qwen35("<tool_call>", "</tool_call>");

const char* const weatherFrame =
    "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
    "<parameter=days>\n3\n</parameter>\n</function>\n</tool_call>";

// The parser takes the function name as it finds it: any_name is accepted though the tools declare
// only get_weather. It also accepts a block without tags, but refuses a JSON payload, an unclosed
// parameter and text after the block or the frame.
TEST(XMLFunctionParser, Parse) {
  const auto tools = makeTool("get_weather", R"({"days": {"type": "integer"}})");
  const struct {
    std::string content;
    OptionalCall expected;
  } cases[] = {
      {weatherFrame, makeCall("get_weather", R"({"city": "Paris", "days": 3})")},
      {"<tool_call><function=any_name></function></tool_call>", makeCall("any_name")},
      {"<function=f><parameter=a>1</parameter></function>", makeCall("f", R"({"a": "1"})")},
      {std::string(weatherFrame).append(" more"), std::nullopt},
      {"<tool_call><function=f></function> x</tool_call>", std::nullopt},
      {"<tool_call><function=f><parameter=a>1</tool_call>", std::nullopt},
      {"<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(xmlFunction.parse(c.content, tools), c.expected);
  }
}

// Once tools are declared, a call to an undeclared one is refused; a missing or empty list lifts
// that check. The XML parser has no such check, as the last expectation shows.
TEST(Qwen35ToolCallParser, ParseRequiresADeclaredTool) {
  const auto tools = makeTool("get_weather", R"({"days": {"type": "integer"}})");
  const std::string json = "<tool_call>\n{\"name\": \"other\", \"arguments\": {}}\n</tool_call>";
  EXPECT_EQ(qwen35.parse(weatherFrame, tools),
            makeCall("get_weather", R"({"city": "Paris", "days": 3})"));
  EXPECT_EQ(qwen35.parse(json, tools), std::nullopt);
  EXPECT_EQ(qwen35.parse(json, std::nullopt), makeCall("other"));
  EXPECT_EQ(qwen35.parse(json, ToolDefinitions{}), makeCall("other"));
  // A JSON payload wrapped in one extra pair of braces is still read as a call.
  EXPECT_EQ(qwen35.parse("<tool_call>{{\"name\": \"get_weather\", \"arguments\": {}}}</tool_call>",
                         tools),
            makeCall("get_weather"));
  EXPECT_EQ(qwen35.parse("<tool_call>get_weather</tool_call>", tools), std::nullopt);
  EXPECT_EQ(xmlFunction.parse("<tool_call><function=other></function></tool_call>", tools),
            makeCall("other"));
}

TEST(XMLToolCallParsers, EndOfStream) {
  const auto tools = makeTool("f", R"({})");
  const std::string f =
      "<tool_call>\n<function=f>\n<parameter=a>\n1\n</parameter>\n</function>\n"
      "</tool_call>";
  const std::string g = "<tool_call><function=g></function></tool_call>";
  const std::string json = "<tool_call>{\"name\": \"f\", \"arguments\": {\"b\": 2}}</tool_call>";
  EXPECT_EQ(xmlFunction.parseEOS(f + "\n" + g, std::nullopt),
            (Calls{makeCall("f", R"({"a": "1"})"), makeCall("g")}));
  // An end tag followed by prose, or a block followed by other text, is skipped.
  EXPECT_EQ(xmlFunction.parseEOS(f + " and so on " + g, std::nullopt), Calls{makeCall("g")});
  EXPECT_EQ(xmlFunction.parseEOS("<tool_call><function=f></function> x", std::nullopt), Calls{});
  // Without any start tag the text is one piece.
  EXPECT_EQ(xmlFunction.parseEOS("  <function=f></function>\n", std::nullopt),
            Calls{makeCall("f")});
  // The end of the stream before "</function>" is no call.
  EXPECT_EQ(xmlFunction.parseEOS("<tool_call><function=f><parameter=a>1</parameter>", std::nullopt),
            Calls{});
  // XML and JSON frames may follow each other without a separator. With tools that declare only f,
  // the call to g is dropped and the others are kept; without definitions g comes through too.
  EXPECT_EQ(qwen35.parseEOS(f + json + g, tools),
            (Calls{makeCall("f", R"({"a": "1"})"), makeCall("f", R"({"b": 2})")}));
  EXPECT_EQ(qwen35.parseEOS(f + json + g, std::nullopt),
            (Calls{makeCall("f", R"({"a": "1"})"), makeCall("f", R"({"b": 2})"), makeCall("g")}));
  // At the end of the stream the closing tag may be missing. The doubled braces must balance,
  // though: one closing brace more, as below, and there is no call.
  EXPECT_EQ(qwen35.parseEOS("<tool_call>{{\"name\": \"f\", \"arguments\": {}}}", tools),
            Calls{makeCall("f")});
  EXPECT_EQ(qwen35.parseEOS("<tool_call>{{\"name\": \"f\", \"arguments\": {}}}}", tools), Calls{});
}

// The result is the offset just past the closing tag, so "plain text" gives 11 + 10 + 12 = 33. A
// closing tag inside a JSON string or a parameter value is skipped. A payload with other text
// after it, or text before the start tag, has no end here.
TEST(EndOfToolCallFrame, FindsTheClosingTag) {
  const struct {
    std::string text;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"<tool_call>{\"name\": \"f\", \"arguments\": {\"x\": \"</tool_call>\"}} </tool_call> more",
       73},
      {"<tool_call>{\"name\": \"f\", \"arguments\": {}}", std::nullopt},
      {"<tool_call>{\"name\": \"f\"} trailing </tool_call>", std::nullopt},
      {"<tool_call><func", std::nullopt},
      {"<tool_call>\n<function=f>\n<parameter=a>a </tool_call> b</parameter>\n</function>\n"
       "</tool_call>x",
       91},
      {"<tool_call><function=f><parameter=a>1</parameter>", std::nullopt},
      {"<tool_call><function=f></function> x </tool_call>", std::nullopt},
      {"<tool_call>plain text</tool_call>", 33},
      {"<tool_call>plain text", std::nullopt},
      {"<tool_call>   ", std::nullopt},
      {"x<tool_call>{}</tool_call>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(endOfToolCallFrame(c.text), c.expected);
  }
}

}  // namespace
}  // namespace VantrelCommon
