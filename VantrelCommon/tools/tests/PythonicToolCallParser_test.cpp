/*
 * Checks the reading of tool calls written like Python function calls, bare or in a list, with or
 * without surrounding tags. Each expected call is built from a name and JSON arguments, so the
 * tests also fix how Python values map to JSON. One constant parser serves most tests, and a
 * second without tags covers plain text. Single-text parsing and end-of-stream parsing are
 * exercised separately, since the latter walks over several tagged blocks.
 */
#include "VantrelCommon/tools/parsers/PythonicToolCallParser.h"

#include <gtest/gtest.h>

#include "support/DialectCases.h"
#include "support/Printers.h"

namespace VantrelCommon {
namespace {

using Calls = std::vector<ToolCall>;

const PythonicToolCallParser lfm2("<|tool_call_start|>", "<|tool_call_end|>");

TEST(PythonicToolCallParser, Calls) {
  // Several rules show in the table. Positional arguments are dropped, so f(1, a=2) keeps just a.
  // A prefix such as "functions." is cut from the name, and an unquoted word becomes a string. A
  // space before the parenthesis means no call, and a list that never closes yields nothing, even
  // if a call inside it is complete.
  const struct {
    const char* text;
    Calls expected;
  } cases[] = {
      {"<|tool_call_start|>[get_weather(city='Paris', days=3)]<|tool_call_end|>",
       {makeCall("get_weather", R"({"city": "Paris", "days": 3})")}},
      {"[f(a=1), g(b='x')]", {makeCall("f", R"({"a": 1})"), makeCall("g", R"({"b": "x"})")}},
      {"f(a=1), g()", {makeCall("f", R"({"a": 1})"), makeCall("g")}},
      {"f(1, a=2)", {makeCall("f", R"({"a": 2})")}},
      {"functions.get_weather(city='Paris')", {makeCall("get_weather", R"({"city": "Paris"})")}},
      {"f (a=1)", {}},
      {"[f(a=1)", {}},
      {"[f(a=1)] trailing words", {makeCall("f", R"({"a": 1})")}},
      {"f(a='x, y', b=')')", {makeCall("f", R"j({"a": "x, y", "b": ")"})j")}},
      {"f()", {makeCall("f")}},
      {"f(flag=True, none=None, n=-2.5, word=foo)",
       {makeCall("f", R"({"flag": true, "none": null, "n": -2.5, "word": "foo"})")}},
      {"f(a=[1, (2, 3)], d={'k': 'v'}, j={\"x\": [true]})",
       {makeCall("f", R"({"a": [1, [2, 3]], "d": {"k": "v"}, "j": {"x": [true]}})")}},
      {"f(s=\"it's\", q='say \"hi\"')", {makeCall("f", R"({"s": "it's", "q": "say \"hi\""})")}},
      {"f(\n  a=1,\n  b='two'\n)", {makeCall("f", R"({"a": 1, "b": "two"})")}},
      {"f(=1, x)", {makeCall("f")}},
      {"[not a call, g(x=1)]", {makeCall("g", R"({"x": 1})")}},
      {"überprüfe(stadt='Köln')", {makeCall("überprüfe", R"({"stadt": "Köln"})")}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lfm2.parseAll(c.text, std::nullopt), c.expected);
    // The single-call form must agree with the first entry of parseAll, and be empty when that
    // list is empty.
    EXPECT_EQ(lfm2.parse(c.text, std::nullopt),
              c.expected.empty() ? std::nullopt : std::optional<ToolCall>(c.expected.front()));
  }
}

TEST(PythonicToolCallParser, DeclaredTypesShapeValues) {
  const auto tools = makeTool("f", R"({"days": {"type": "integer"}, "city": {"type": "string"},
                                        "kwargs": {"type": "object"}})");
  // The declared type wins over the written one: '3' becomes the integer 3 and 7 becomes the
  // string "7".
  EXPECT_EQ(lfm2.parse("f(days='3', city=7)", tools), makeCall("f", R"({"days": 3, "city": "7"})"));
  EXPECT_EQ(lfm2.parse("f(days=3)", std::nullopt), makeCall("f", R"({"days": 3})"));
  // A lone dictionary under a wrapper name becomes the arguments unless the tool declares it.
  EXPECT_EQ(lfm2.parse("g(kwargs={'a': 1})", tools), makeCall("g", R"({"a": 1})"));
  EXPECT_EQ(lfm2.parse("g(Arguments={'a': 1})", std::nullopt), makeCall("g", R"({"a": 1})"));
  EXPECT_EQ(lfm2.parse("f(kwargs={'a': 1})", tools), makeCall("f", R"({"kwargs": {"a": 1}})"));
  // With a second argument beside it the dictionary is no longer alone, so kwargs stays an
  // ordinary argument.
  EXPECT_EQ(lfm2.parse("g(kwargs={'a': 1}, b=2)", tools),
            makeCall("g", R"({"kwargs": {"a": 1}, "b": 2})"));
}

TEST(PythonicToolCallParser, EndOfStreamReadsEveryBlock) {
  // Calls come back in text order across both blocks, and the word between them adds none.
  EXPECT_EQ(lfm2.parseEOS("<|tool_call_start|>[f(a=1)]<|tool_call_end|> and "
                          "<|tool_call_start|>[g(b=2), h()]<|tool_call_end|>",
                          std::nullopt),
            (Calls{makeCall("f", R"({"a": 1})"), makeCall("g", R"({"b": 2})"), makeCall("h")}));
  // Text before the first start tag is a piece too.
  EXPECT_EQ(lfm2.parseEOS("see x(y=1) <|tool_call_start|>[f()]", std::nullopt),
            (Calls{makeCall("x", R"({"y": 1})"), makeCall("f")}));
  // The cut inside g also costs the finished f(a=1), because the list never closes. A missing end
  // tag alone does no harm, as the case above shows.
  EXPECT_EQ(lfm2.parseEOS("<|tool_call_start|>[f(a=1), g(b=", std::nullopt), Calls{});
  const PythonicToolCallParser untagged(std::nullopt, std::nullopt);
  // With no tags to split on, the text is read as it stands.
  EXPECT_EQ(untagged.parseEOS("[f(), g()]", std::nullopt), (Calls{makeCall("f"), makeCall("g")}));
}

}  // namespace
}  // namespace VantrelCommon
