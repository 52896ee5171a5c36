/*
 * Feeds model output to three tool call parsers and compares the result: the Gemma form
 * call:name{...}, atem tag blocks, and GLM4 key and value tags. Each table row pairs a text with
 * the call expected from it, where nullopt means the text is no call. Tool definitions go in as
 * the second argument and decide how values are typed and, for the atem parser, whether there is a
 * call at all. parse() yields one optional call, while parseEOS() returns a list of the calls
 * found in a longer text.
 */
#include <gtest/gtest.h>

#include "VantrelCommon/tools/parsers/ATEMToolCallParser.h"
#include "VantrelCommon/tools/parsers/GLM4ToolCallParser.h"
#include "VantrelCommon/tools/parsers/GemmaFunctionParser.h"
#include "support/DialectCases.h"
#include "support/Printers.h"

namespace VantrelCommon {
namespace {

using Calls = std::vector<ToolCall>;
using OptionalCall = std::optional<ToolCall>;

// Start tag, end tag and the marker around quoted string values. The two parsers differ in these
// strings alone, so the table runs on the first and a single case covers the second.
const GemmaFunctionParser gemma("<start_function_call>", "<end_function_call>", "<escape>");
const GemmaFunctionParser gemma4("<|tool_call>", "<tool_call|>", "<|\"|>");

// The tags are optional, but the name and both braces are not. A pair without a colon or with an
// empty key is dropped and the call is kept. Keys are taken as written, so "a:1, b:2" gives the
// keys "a" and " b" with its space. Text between the closing quote marker and the next delimiter
// is ignored.
TEST(GemmaFunctionParser, Calls) {
  const struct {
    const char* content;
    OptionalCall expected;
  } cases[] = {
      {"<start_function_call>call:get_weather{city:<escape>Paris<escape>,days:3}"
       "<end_function_call>",
       makeCall("get_weather", R"({"city": "Paris", "days": "3"})")},
      {"Sure. <start_function_call>call:f{}<end_function_call> Anything else?", makeCall("f")},
      {"call:f{}", makeCall("f")},
      {"call:f{a:1,b:2}", makeCall("f", R"({"a": "1", "b": "2"})")},
      {"call:f{a:1, b:2}", makeCall("f", R"({"a": "1", " b": "2"})")},
      {"call:f{a:<escape>x, y: z<escape>}", makeCall("f", R"({"a": "x, y: z"})")},
      {"call:f{a:<escape>x<escape> tail}", makeCall("f", R"({"a": "x"})")},
      {"call:f{a:[1, 2],o:{k: \"v\"}}", makeCall("f", R"({"a": [1, 2], "o": {"k": "v"}})")},
      {"call:f{a:1,junk}", makeCall("f", R"({"a": "1"})")},
      {"call:f{:1}", makeCall("f")},
      {"call:f{a:1}} trailing", makeCall("f", R"({"a": "1"})")},
      {"call:{a:1}", std::nullopt},
      {"call:f", std::nullopt},
      {"call:f{a:1", std::nullopt},
      {"get_weather{city:Paris}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // With no definitions a bare scalar stays text, so days:3 becomes "3", while brackets and
    // braces are still read as containers, even with the unquoted key in {k: "v"}.
    EXPECT_EQ(gemma.parse(c.content, std::nullopt), c.expected);
  }
  // The comma lies inside the quote markers, so it must not split the pair: the value is "Paris,
  // FR" and not "Paris" followed by a stray " FR".
  EXPECT_EQ(gemma4.parse("<|tool_call>call:get_weather{city:<|\"|>Paris, FR<|\"|>}<tool_call|>",
                         std::nullopt),
            makeCall("get_weather", R"({"city": "Paris, FR"})"));
  // The same text parses with the gemma parser above. A parser built without a quote marker yields
  // no call, even where the call has no value to quote.
  EXPECT_EQ(GemmaFunctionParser("<a>", "</a>", std::nullopt).parse("call:f{}", std::nullopt),
            std::nullopt);
}

// A declared type overrides what the text looks like. An integer is read from bare 3 and from
// quoted 4 alike, and [1] stays the text "[1]" for a string, although it would be an array without
// a declaration.
TEST(GemmaFunctionParser, DeclaredTypesShapeValues) {
  const auto tools = makeTool("f", R"({"n": {"type": "integer"}, "a": {"type": "array"},
                                        "d": {"type": "dict"}, "s": {"type": "string"}})");
  const struct {
    const char* content;
    OptionalCall expected;
  } cases[] = {
      {"call:f{n:3}", makeCall("f", R"({"n": 3})")},
      {"call:f{n:<escape>4<escape>}", makeCall("f", R"({"n": 4})")},
      {"call:f{a:[1, 2]}", makeCall("f", R"({"a": [1, 2]})")},
      // An array the bare-key reader cannot read is shaped from its text.
      {"call:f{a:[1, 2]x}", makeCall("f", R"({"a": "[1, 2]x"})")},
      {"call:f{d:{k: 1}}", makeCall("f", R"({"d": {"k": 1}})")},
      {"call:f{s:[1]}", makeCall("f", R"({"s": "[1]"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(gemma.parse(c.content, tools), c.expected);
  }
}

const ATEMToolCallParser atem;

// The invoke name is in double quotes here and the parameter names in single quotes below, so the
// built blocks cover both styles. The parameters text is inserted as given, which lets a case put
// junk between the tags.
std::string atemBlock(const std::string& name, const std::string& parameters) {
  return "<atem:function_calls>\n<atem:invoke name=\"" + name + "\">\n" + parameters +
         "</atem:invoke>\n</atem:function_calls>";
}

std::string atemParameter(const std::string& name, const std::string& value) {
  return "<atem:parameter name='" + name + "'>" + value + "</atem:parameter>\n";
}

// One bad part refuses the whole call: a value that does not fit its type ("forty-two" for an
// integer), a missing required city, a repeated parameter or an undeclared tool. Around the block
// only whitespace may stand, and a second invoke inside it is refused as well, since parse()
// returns a single call.
TEST(ATEMToolCallParser, Calls) {
  // A string keeps its whitespace, so "\nParis \n" comes back unchanged, while " 42 " is read as
  // the integer 42. The type list of unit admits null, which is why " None " becomes null there
  // and not text.
  const auto tools = makeTool("get_weather",
                              R"({"city": {"type": "string"}, "days": {"type": "integer"},
                                  "unit": {"type": ["string", "null"]},
                                  "ratio": {"type": "number"}, "tags": {"type": "array"},
                                  "ok": {"type": "boolean"}})",
                              R"({"required": ["city"]})");
  const struct {
    std::string content;
    OptionalCall expected;
  } cases[] = {
      {atemBlock("get_weather", atemParameter("city", "Paris")),
       makeCall("get_weather", R"({"city": "Paris"})")},
      {"  " +
           atemBlock("get_weather",
                     atemParameter("city", "\nParis \n") + atemParameter("days", " 42 ")) +
           "\n",
       makeCall("get_weather", R"({"city": "\nParis \n", "days": 42})")},
      {atemBlock("get_weather", atemParameter("city", "x") + atemParameter("days", "forty-two")),
       std::nullopt},
      {atemBlock("get_weather", atemParameter("city", "x") + atemParameter("unit", " None ")),
       makeCall("get_weather", R"({"city": "x", "unit": null})")},
      {atemBlock("get_weather", atemParameter("city", "x") + atemParameter("ratio", "2.5") +
                                    atemParameter("tags", "[1, \"a\"]") +
                                    atemParameter("ok", "true")),
       makeCall("get_weather", R"({"city": "x", "ratio": 2.5, "tags": [1, "a"], "ok": true})")},
      // Undeclared parameters are read as containers or kept as text.
      {atemBlock("get_weather", atemParameter("city", "x") + atemParameter("extra", "{\"k\": 1}") +
                                    atemParameter("more", " 7 ")),
       makeCall("get_weather", R"({"city": "x", "extra": {"k": 1}, "more": " 7 "})")},
      {atemBlock("get_weather", atemParameter("days", "1")), std::nullopt},
      {atemBlock("get_weather", atemParameter("city", "a") + atemParameter("city", "b")),
       std::nullopt},
      {atemBlock("undeclared", atemParameter("city", "x")), std::nullopt},
      {"Sure: " + atemBlock("get_weather", atemParameter("city", "x")), std::nullopt},
      {atemBlock("get_weather", atemParameter("city", "x")) + " done", std::nullopt},
      {atemBlock("get_weather", "junk " + atemParameter("city", "x")), std::nullopt},
      {atemBlock("get_weather", atemParameter("city", "x") + "junk"), std::nullopt},
      {"<atem:function_calls><atem:invoke name='get_weather'>" + atemParameter("city", "x") +
           "</atem:invoke><atem:invoke name='get_weather'>" + atemParameter("city", "y") +
           "</atem:invoke></atem:function_calls>",
       std::nullopt},
      {"<atem:function_calls><atem:invokeX name='get_weather'></atem:invoke></atem:function_calls>",
       std::nullopt},
      {"<atem:function_calls><atem:invoke name=get_weather>" + atemParameter("city", "x") +
           "</atem:invoke></atem:function_calls>",
       std::nullopt},
      {"<atem:function_calls><atem:invoke id=\"1\" name='get_weather'>" +
           atemParameter("city", "x") + "</atem:invoke></atem:function_calls>",
       makeCall("get_weather", R"({"city": "x"})")},
      {"<atem:function_calls><atem:invoke rename='x' name='get_weather'>" +
           atemParameter("city", "x") + "</atem:invoke></atem:function_calls>",
       makeCall("get_weather", R"({"city": "x"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The last rows concern the name attribute. It must be quoted, other attributes may stand
    // before it, and rename='x' must not be taken for it just because it ends in the same letters.
    EXPECT_EQ(atem.parse(c.content, tools), c.expected);
  }
  // This block parses with the definitions above. Without any, the tool counts as undeclared and
  // the result is no call.
  EXPECT_EQ(atem.parse(atemBlock("get_weather", atemParameter("city", "x")), std::nullopt),
            std::nullopt);
}

TEST(ATEMToolCallParser, UndeclaredParametersWhenRefused) {
  const auto strict =
      makeTool("f", R"({"a": {"type": "string"}})", R"({"additionalProperties": false})");
  const auto open =
      makeTool("f", R"({"a": {"type": "string"}})", R"({"additionalProperties": true})");
  // The block holds just b, which neither schema declares, so the outcome depends on
  // additionalProperties alone.
  const auto block = atemBlock("f", atemParameter("b", "[1]"));
  EXPECT_EQ(atem.parse(block, strict), std::nullopt);
  EXPECT_EQ(atem.parse(block, open), makeCall("f", R"({"b": [1]})"));
  // A flat definition with its own "name" declares the tool too.
  EXPECT_EQ(atem.parse(block, makeTools(R"([{"name": "f"}])")), makeCall("f", R"({"b": [1]})"));
}

// A broken block must not cost its neighbours. The bad one repeats a and is skipped, the good ones
// on both sides are returned in order, and the opening tag left at the end adds nothing.
TEST(ATEMToolCallParser, EndOfStreamSkipsBrokenBlocks) {
  const auto tools = makeTool("f", R"({})");
  const auto good = atemBlock("f", atemParameter("a", "1"));
  const auto bad = atemBlock("f", atemParameter("a", "1") + atemParameter("a", "2"));
  EXPECT_EQ(atem.parseEOS(good + " between " + bad + "\n" + good + " <atem:function_calls>", tools),
            (Calls{makeCall("f", R"({"a": "1"})"), makeCall("f", R"({"a": "1"})")}));
  EXPECT_EQ(atem.parseEOS(good, std::nullopt), Calls{});
}

const GLM4ToolCallParser glm4;

// Here the tool need not be declared: get_weather parses although the definitions hold f alone.
// The same text {"k": 1} becomes an object for o and stays text for s, and undeclared n stays
// "42". For a repeated key the last value wins, so a ends as [2]. A blank or absent name gives no
// call.
TEST(GLM4ToolCallParser, Calls) {
  const auto tools = makeTool("f", R"({"s": {"type": "string"}, "o": {"type": "object"}})");
  const struct {
    const char* content;
    OptionalCall expected;
  } cases[] = {
      {"<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Paris</arg_value>\n"
       "</tool_call>",
       makeCall("get_weather", R"({"city": "Paris"})")},
      {"<tool_call>f<arg_key>o</arg_key><arg_value>{\"k\": 1}</arg_value>"
       "<arg_key>s</arg_key><arg_value>{\"k\": 1}</arg_value>"
       "<arg_key>n</arg_key><arg_value>42</arg_value></tool_call>",
       makeCall("f", R"({"o": {"k": 1}, "s": "{\"k\": 1}", "n": "42"})")},
      {"<tool_call>f<arg_key>a</arg_key><arg_value>1</arg_value><arg_key>a</arg_key>"
       "<arg_value>[2]</arg_value></tool_call>",
       makeCall("f", R"({"a": [2]})")},
      // Pairs after one without its "</arg_value>" are not read; the earlier ones stay.
      {"<tool_call>f<arg_key>a</arg_key><arg_value>1</arg_value><arg_key>b</arg_key>"
       "<arg_value>2<arg_key>c</arg_key><arg_value>3</tool_call>",
       makeCall("f", R"({"a": "1"})")},
      {"<tool_call> <arg_key>a</arg_key><arg_value>1</arg_value></tool_call>", std::nullopt},
      {"<tool_call></tool_call>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(glm4.parse(c.content, tools), c.expected);
  }
}

// A call to a tool without parameters could never parse.
TEST(GLM4ToolCallParser, CallWithoutArgumentPairsHasEmptyArguments) {
  EXPECT_EQ(glm4.parse("<tool_call>f</tool_call>", std::nullopt), makeCall("f"));
  // Line breaks around the name are trimmed, so the call is to "get_time" exactly.
  EXPECT_EQ(glm4.parse("<tool_call>\nget_time\n</tool_call>", std::nullopt), makeCall("get_time"));
  EXPECT_EQ(glm4.parseEOS("Checking the time.\n<tool_call>get_time</tool_call>", std::nullopt),
            Calls{makeCall("get_time")});
}

// A frame cut off inside its first value was taken for the call with empty arguments.
TEST(GLM4ToolCallParser, FrameCutOffIsNoCall) {
  const std::string frame =
      "<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Paris</arg_value>\n"
      "<arg_key>days</arg_key>\n<arg_value>3</arg_value>\n</tool_call>";
  const auto complete = makeCall("get_weather", R"({"city": "Paris", "days": "3"})");
  // The whole frame must parse first. Otherwise the empty results in the loop below would prove
  // nothing.
  EXPECT_EQ(glm4.parseEOS(frame, std::nullopt), Calls{complete});
  // Tries each proper prefix, from the empty text to the frame lacking just its final ">".
  // Prefixes that already hold one or both complete pairs must not yield a call either.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE(frame.substr(0, cut));
    EXPECT_EQ(glm4.parseEOS(frame.substr(0, cut), std::nullopt), Calls{});
  }
}

}  // namespace
}  // namespace VantrelCommon
