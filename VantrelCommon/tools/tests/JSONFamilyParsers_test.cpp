/*
 * Feeds sample model output, whole, malformed or cut off, to five tool-call parsers and compares
 * the calls they return with hand-built ones. The parsers are reached through up to three entry
 * points: parse gives at most one call, parseAll gives the calls of one section or block, and
 * parseEOS takes the text left at the end of a stream, which may hold several blocks. Input that
 * cannot be read is expected as an empty optional or an empty list. The last tests cover the
 * trimming and quoting helpers, and a scanner that finds where one JSON value ends in text that
 * may still be growing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/JSONToolCallParser.h"
#include "VantrelCommon/tools/parsers/KimiK2ToolCallParser.h"
#include "VantrelCommon/tools/parsers/Llama3ToolCallParser.h"
#include "VantrelCommon/tools/parsers/MiniMaxM2ToolCallParser.h"
#include "VantrelCommon/tools/parsers/MistralToolCallParser.h"
#include "VantrelCommon/tools/values/JSONPrefixScanner.h"
#include "json/Encoder.h"
#include "support/DialectCases.h"
#include "support/Printers.h"

namespace VantrelCommon {
namespace {

using Calls = std::vector<ToolCall>;
using OptionalCall = std::optional<ToolCall>;

// Shared by the tests below. It is const, so they can reach only const members and have no set-up
// order to follow.
const JSONToolCallParser jsonParser("<tool_call>", "</tool_call>", true);

// The table fixes how strict the payload is. A missing name or a missing arguments member gives no
// call, arguments may be an object or a string holding one, and words after the end tag spoil the
// call. The end tag is optional for content that starts with a brace, but content that opens with
// the start tag and has an unclosed payload gives nothing.
TEST(JSONToolCallParser, Parse) {
  const struct {
    const char* content;
    OptionalCall expected;
  } cases[] = {
      {"<tool_call>\n{\"name\": \"f\", \"arguments\": {}}\n</tool_call>", makeCall("f")},
      {"<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\"}}\n"
       "</tool_call>",
       makeCall("get_weather", R"({"city": "Paris"})")},
      // Text before the start tag is dropped.
      {"Let me look. <tool_call>{\"name\": \"f\", \"arguments\": {\"a\": 1}}</tool_call>",
       makeCall("f", R"({"a": 1})")},
      {R"({"name": "f", "arguments": "{\"a\": 1}", "id": "c1"})",
       makeCall("f", R"({"a": 1})", "c1")},
      // A content that begins with "{" is decoded whole.
      {R"({"name": "f", "arguments": {}} <tool_call>)", std::nullopt},
      {R"({"name": "f", "arguments": {}}{"name": "g", "arguments": {}})", std::nullopt},
      {R"({"name": "f", "arguments": {}}</tool_call>)", makeCall("f")},
      {R"(<tool_call>{"name": "f", "arguments": {}}</tool_call> done)", std::nullopt},
      {R"(<tool_call>{{"name": "f", "arguments": {}}}</tool_call>)", makeCall("f")},
      {R"(<tool_call>{"name": "f"}</tool_call>)", std::nullopt},
      {R"(<tool_call>{"arguments": {}}</tool_call>)", std::nullopt},
      {"<tool_call>{\"name\": \"f\", \"arguments\": {}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(jsonParser.parse(c.content, std::nullopt), c.expected);
  }
}

// Exactly one surplus pair is forgiven. With the object in one extra pair, spaces around the outer
// closing brace do no harm, but a second closing brace, a stray word before it or a missing
// closing brace all refuse the payload.
TEST(JSONToolCallParser, DecodePayloadAcceptsOneExtraPairOfBraces) {
  // The arguments hold a closing brace inside a string, so a reader that merely counted brace
  // characters would stop too early and fail the first two checks.
  const std::string object = R"({"name": "f", "arguments": {"a": [1, "}"]}})";
  EXPECT_EQ(jsonParser.decodePayload("{" + object + "}"), makeCall("f", R"({"a": [1, "}"]})"));
  EXPECT_EQ(jsonParser.decodePayload("{" + object + " } "), makeCall("f", R"({"a": [1, "}"]})"));
  EXPECT_EQ(jsonParser.decodePayload("{" + object + "}}"), std::nullopt);
  EXPECT_EQ(jsonParser.decodePayload("{" + object + " x}"), std::nullopt);
  EXPECT_EQ(jsonParser.decodePayload("{" + object), std::nullopt);
  // The extra pair is present here, but the object inside it is empty and so has no name.
  EXPECT_EQ(jsonParser.decodePayload("{{}}"), std::nullopt);
}

// A block counts only when nothing but whitespace stands between its end tag and the next start
// tag or the end of the text. In "Checking both" the word "and" follows the first end tag, so f is
// lost, while g is kept although its own end tag never came. Trailing words after a lone block
// lose that block in the same way.
TEST(JSONToolCallParser, EndOfStreamParsesEveryBlock) {
  const std::string f = R"({"name": "f", "arguments": {"a": 1}})";
  const std::string g = R"({"name": "g", "arguments": {}})";
  const struct {
    std::string text;
    Calls expected;
  } cases[] = {
      {"<tool_call>\n" + f + "\n</tool_call>\n<tool_call>\n" + g + "\n</tool_call>",
       {makeCall("f", R"({"a": 1})"), makeCall("g")}},
      {"Checking both. <tool_call>" + f + "</tool_call> and <tool_call>" + g, {makeCall("g")}},
      {"<tool_call>{" + f + "}}</tool_call>", {}},
      {"<tool_call>{" + f + "} </tool_call>", {makeCall("f", R"({"a": 1})")}},
      // The first block is cut off: only the complete one counts.
      {"<tool_call>{\"name\": \"f\", \"argu<tool_call>" + g + "</tool_call>", {makeCall("g")}},
      {"<tool_call>" + f + "</tool_call> trailing words", {}},
      {"no call here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The expected list is compared in order, so calls must come back in the order of their
    // blocks.
    EXPECT_EQ(jsonParser.parseEOS(c.text, std::nullopt), c.expected);
  }
}

const KimiK2ToolCallParser kimi;

// Builds one call. The head carries the function name and its index, such as
// "functions.get_time:1", and is inserted as given, so cases can pass padded or malformed heads.
std::string kimiCall(const std::string& head, const std::string& arguments) {
  return "<|tool_call_begin|>" + head + "<|tool_call_argument_begin|>" + arguments +
         "<|tool_call_end|>";
}

std::string kimiSection(const std::string& calls) {
  return "<|tool_calls_section_begin|>" + calls + "<|tool_calls_section_end|>";
}

// A head is read by trimming spaces, dropping a "functions." or "default_api." prefix and cutting
// at the last colon: " default_api.search:3 " gives "search". The prefix is optional but the index
// is not, so "functions.f" gives no call, and neither does "functions.:0", whose name is empty.
// Arguments must be one JSON object with nothing after it.
TEST(KimiK2ToolCallParser, OneCall) {
  const struct {
    std::string content;
    OptionalCall expected;
  } cases[] = {
      {kimiSection(kimiCall("functions.get_weather:0", R"({"city": "Paris"})")),
       makeCall("get_weather", R"({"city": "Paris"})")},
      {kimiSection(kimiCall(" default_api.search:3 ", R"({})")), makeCall("search")},
      {kimiSection(kimiCall("lookup:1", R"({"q": "x"})")), makeCall("lookup", R"({"q": "x"})")},
      // The index after the last colon is dropped, so a name may hold colons.
      {kimiSection(kimiCall("functions.ns:tool:2", "{}")), makeCall("ns:tool")},
      {"<|tool_call_begin|>functions.f:0<|tool_call_argument_begin|>{}", makeCall("f")},
      {kimiSection(kimiCall("functions.f", "{}")), std::nullopt},
      {kimiSection(kimiCall("functions.:0", "{}")), std::nullopt},
      {kimiSection(kimiCall("functions.f:0", "[1]")), std::nullopt},
      {kimiSection(kimiCall("functions.f:0", "{\"a\": 1} extra")), std::nullopt},
      {kimiSection("<|tool_call_begin|>functions.f:0{}<|tool_call_end|>"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(kimi.parse(c.content, std::nullopt), c.expected);
    // For content with at most one call both entry points must agree: parseAll returns a list of
    // one where parse returns a value, and an empty list where parse returns none.
    EXPECT_EQ(kimi.parseAll(c.content, std::nullopt), c.expected ? Calls{*c.expected} : Calls{});
  }
}

// A section with several calls gave none: its arguments text ran into the next call.
TEST(KimiK2ToolCallParser, EveryCallOfASection) {
  const auto section = kimiSection(kimiCall("functions.get_weather:0", R"({"city": "Paris"})") +
                                   "\n" + kimiCall("functions.get_time:1", R"({"zone": "CET"})"));
  const Calls both = {makeCall("get_weather", R"({"city": "Paris"})"),
                      makeCall("get_time", R"({"zone": "CET"})")};
  EXPECT_EQ(kimi.parseAll(section, std::nullopt), both);
  // When a section holds several calls, parse returns the first and the rest are reachable only
  // through parseAll or parseEOS.
  EXPECT_EQ(kimi.parse(section, std::nullopt), both.front());
  // At the end of the stream every section gives all of its calls.
  EXPECT_EQ(kimi.parseEOS(section + " Done. " + kimiSection(kimiCall("functions.f:2", "{}")),
                          std::nullopt),
            (Calls{both[0], both[1], makeCall("f")}));
  // A call that does not read is skipped; the others stay.
  const auto withBroken =
      kimiSection(kimiCall("functions.f:0", "{") + kimiCall("functions.g:1", "{}"));
  EXPECT_EQ(kimi.parseAll(withBroken, std::nullopt), Calls{makeCall("g")});
}

// A section is withheld as a whole while its last call is unfinished. Here the weather call is
// complete, yet neither entry point returns it, because the time call stops inside a key of its
// arguments. This differs from a call that is closed but unreadable, which is skipped alone.
TEST(KimiK2ToolCallParser, SectionCutOffInsideItsLastCallGivesNoCall) {
  const auto first = kimiCall("functions.get_weather:0", R"({"city": "Paris"})");
  const auto open = "<|tool_calls_section_begin|>" + first +
                    "<|tool_call_begin|>functions.get_time:1<|tool_call_argument_begin|>{\"zo";
  EXPECT_EQ(kimi.parseAll(open, std::nullopt), Calls{});
  EXPECT_EQ(kimi.parseEOS(open, std::nullopt), Calls{});
  // Without its end tag, a section whose calls are all whole still gives them.
  EXPECT_EQ(kimi.parseEOS("<|tool_calls_section_begin|>" + first, std::nullopt),
            Calls{makeCall("get_weather", R"({"city": "Paris"})")});
}

const Llama3ToolCallParser llama;

// Parameters win when both parameters and arguments are present, and a call with neither is still
// a call with empty arguments, whereas the tagged JSON parser refuses one without arguments. Text
// in place of the parameters object is refused. After the python tag the payload may be JSON or a
// Python-style call.
TEST(Llama3ToolCallParser, Parse) {
  // Only days is declared, as an integer, which is why the quoted '3' is expected as the number 3.
  // The undeclared unit=None becomes null.
  const auto tools = makeTool("f", R"({"days": {"type": "integer"}})");
  const struct {
    const char* content;
    OptionalCall expected;
  } cases[] = {
      {R"({"name": "f", "parameters": {"a": 1}})", makeCall("f", R"({"a": 1})")},
      {R"({"name": "f", "arguments": {"a": 1}})", makeCall("f", R"({"a": 1})")},
      {R"({"name": "f", "parameters": {"a": 1}, "arguments": {"b": 2}})",
       makeCall("f", R"({"a": 1})")},
      {R"({"name": "f"})", makeCall("f")},
      {R"({"name": "f", "id": "x7", "parameters": {}, "type": "function"})",
       makeCall("f", "{}", "x7")},
      {"<|python_tag|>{\"name\": \"f\", \"parameters\": {}}", makeCall("f")},
      {"<|python_tag|>f(days='3', unit=None)", makeCall("f", R"({"days": 3, "unit": null})")},
      {R"({"parameters": {}})", std::nullopt},
      {R"({"name": "f", "parameters": "a=1"})", std::nullopt},
      {"plain words", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(llama.parse(c.content, tools), c.expected);
  }
}

// One text can yield several calls in two shapes: a JSON array, whose items may mix parameters and
// arguments as their key, and a bracketed list of Python-style calls after the tag. An empty array
// is valid input that yields no calls. Without a tool schema a=1 stays a number and b='x' a
// string.
TEST(Llama3ToolCallParser, EndOfStream) {
  EXPECT_EQ(llama.parseEOS(
                R"([{"name": "f", "parameters": {}}, {"name": "g", "arguments": {"x": true}}])",
                std::nullopt),
            (Calls{makeCall("f"), makeCall("g", R"({"x": true})")}));
  EXPECT_EQ(llama.parseEOS("[]", std::nullopt), Calls{});
  EXPECT_EQ(llama.parseEOS(R"(<|python_tag|>{"name": "f"})", std::nullopt), Calls{makeCall("f")});
  EXPECT_EQ(llama.parseEOS("<|python_tag|>[f(a=1), g(b='x')]", std::nullopt),
            (Calls{makeCall("f", R"({"a": 1})"), makeCall("g", R"({"b": "x"})")}));
}

TEST(Llama3ToolCallParser, LlamaFunctionCoding) {
  const auto function =
      json::decode<Llama3ToolCallParser::LlamaFunction>(R"({"name": "f", "parameters": {"a": 1}})");
  // The decoded struct must write its arguments back under "parameters", with no spaces in the
  // output.
  EXPECT_EQ(json::write(json::toJson(function)), R"({"name":"f","parameters":{"a":1}})");
}

const MiniMaxM2ToolCallParser minimax;

// The declared type decides how a parameter is read: the text 42 becomes a number for n, an
// integer in the schema, and stays the string "42" for m, which the schema lacks. An empty name,
// an opening tag that is never closed, an end tag standing before its start tag or a missing end
// tag gives no call.
TEST(MiniMaxM2ToolCallParser, OneInvoke) {
  // This schema is passed to every case, so parameters such as x, t and a, which it does not
  // declare, are expected as strings.
  const auto tools = makeTool("f", R"({"n": {"type": "integer"}, "o": {"type": "object"}})");
  const struct {
    std::string content;
    OptionalCall expected;
  } cases[] = {
      {"<minimax:tool_call>\n<invoke name=\"f\">\n<parameter name=\"n\">\n42\n</parameter>\n"
       "<parameter name=\"m\">\n42\n</parameter>\n</invoke>\n</minimax:tool_call>",
       makeCall("f", R"({"n": 42, "m": "42"})")},
      {"<invoke name='f'><parameter name='o'>{\"k\": [1]}</parameter></invoke>",
       makeCall("f", R"({"o": {"k": [1]}})")},
      // Quotes go only when both ends carry the same one.
      {"<invoke name=\"f'><parameter name=x>1</parameter></invoke>",
       makeCall("\"f'", R"({"x": "1"})")},
      {"<invoke name=\"f\"></invoke>", makeCall("f")},
      // Spaces are trimmed, newlines kept apart from one at each end.
      {"<invoke name=\"g\"><parameter name=\"t\">  \n\nline\n\n  </parameter></invoke>",
       makeCall("g", R"({"t": "\nline\n"})")},
      // A later parameter with the same name wins; an unterminated last one is dropped.
      {"<invoke name=\"g\"><parameter name=\"a\">1</parameter><parameter name=\"a\">2</parameter>"
       "<parameter name=\"b\">3</invoke>",
       makeCall("g", R"({"a": "2"})")},
      {"</invoke><invoke name=\"f\">", std::nullopt},
      {"<invoke name=\"\"></invoke>", std::nullopt},
      {"<invoke name=\"f\"</invoke>", std::nullopt},
      {"<minimax:tool_call><invoke name=\"f\"><parameter name=\"n\">1</parameter>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(minimax.parse(c.content, tools), c.expected);
  }
}

// Only the first invoke was read: the second call of a block was lost.
TEST(MiniMaxM2ToolCallParser, EveryInvoke) {
  const std::string block =
      "<minimax:tool_call>\n<invoke name=\"get_weather\">\n<parameter name=\"city\">Paris"
      "</parameter>\n</invoke>\n<invoke name=\"get_time\">\n<parameter name=\"zone\">CET"
      "</parameter>\n</invoke>\n</minimax:tool_call>";
  const Calls both = {makeCall("get_weather", R"({"city": "Paris"})"),
                      makeCall("get_time", R"({"zone": "CET"})")};
  EXPECT_EQ(minimax.parseAll(block, std::nullopt), both);
  EXPECT_EQ(minimax.parse(block, std::nullopt), both.front());
  // Words before the block do not disturb reading at the end of the stream.
  EXPECT_EQ(minimax.parseEOS("Sure.\n" + block, std::nullopt), both);
  // An invoke without a name is skipped; the others stay.
  EXPECT_EQ(
      minimax.parseAll("<invoke name=\"\"></invoke><invoke name=\"g\"></invoke>", std::nullopt),
      Calls{makeCall("g")});
}

// As with a cut-off section of the Kimi dialect, an unfinished second invoke withholds the first
// one too. The cuts fall inside a parameter, right after an opening tag and inside the tag name
// itself.
TEST(MiniMaxM2ToolCallParser, BlockCutOffInsideAnInvokeGivesNoCall) {
  const std::string first =
      "<minimax:tool_call>\n<invoke name=\"get_weather\">\n<parameter name=\"city\">Paris"
      "</parameter>\n</invoke>\n";
  for (const std::string tail : {"<invoke name=\"get_time\">\n<parameter name=\"zone\">CE",
                                 "<invoke name=\"get_time\">", "<invo"}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(minimax.parseEOS(first + tail, std::nullopt), Calls{});
  }
  // Whole invokes before the end tag, or before a cut inside it, still count.
  for (const std::string tail : {"", "</minimax:tool", "<"}) {
    SCOPED_TRACE(tail);
    // A lone "<" could begin either another invoke or the block's end tag. It is read as the end
    // tag, so the finished call is kept, while "<invo" above can only be a further invoke and
    // drops it.
    EXPECT_EQ(minimax.parseEOS(first + tail, std::nullopt),
              Calls{makeCall("get_weather", R"({"city": "Paris"})")});
  }
}

const MistralToolCallParser mistral;

// The name runs up to the optional call id marker or the arguments marker, and spaces around it
// are trimmed. The leading marker may be absent, but the arguments marker may not. A blank id
// counts as no id, and the arguments must be a single object with nothing but whitespace after it.
TEST(MistralToolCallParser, Parse) {
  const struct {
    const char* content;
    OptionalCall expected;
  } cases[] = {
      {R"([TOOL_CALLS]get_weather[ARGS]{"city": "Paris"})",
       makeCall("get_weather", R"({"city": "Paris"})")},
      {R"(  [TOOL_CALLS] get_weather [ARGS] {} )", makeCall("get_weather")},
      {R"(get_weather[CALL_ID]abc123[ARGS]{})", makeCall("get_weather", "{}", "abc123")},
      {R"([TOOL_CALLS]f[CALL_ID]   [ARGS]{})", makeCall("f")},
      {R"([TOOL_CALLS]f[ARGS][1, 2])", std::nullopt},
      {R"([TOOL_CALLS]f[ARGS]{"a": 1} and more)", std::nullopt},
      {R"([TOOL_CALLS][ARGS]{})", std::nullopt},
      {R"([TOOL_CALLS]f{"a": 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(mistral.parse(c.content, std::nullopt), c.expected);
  }
  // Two calls written back to back are separated by the marker that starts the second one, so g's
  // text does not count as trailing words after f's arguments.
  EXPECT_EQ(mistral.parseEOS(R"([TOOL_CALLS]f[ARGS]{}[TOOL_CALLS]g[ARGS]{"b": 2})", std::nullopt),
            (Calls{makeCall("f"), makeCall("g", R"({"b": 2})")}));
}

TEST(DialectText, AttributeValuesAndTrimming) {
  EXPECT_EQ(unquotedAttributeValue(" \t\"get_weather\" "), "get_weather");
  EXPECT_EQ(unquotedAttributeValue("'x'"), "x");
  EXPECT_EQ(unquotedAttributeValue("\"x'"), "\"x'");
  // One quote character is both the first and the last, so it must be handled without removing two
  // characters from a text of length one.
  EXPECT_EQ(unquotedAttributeValue("\""), "");
  EXPECT_EQ(unquotedAttributeValue("\n\"x\"\n"), "\n\"x\"\n");  // newlines are not spaces
  // Unicode spaces such as the no-break and the ideographic space are trimmed like ASCII ones.
  // Line breaks are left to trimmedOfWhitespace, which also removes U+2028.
  EXPECT_EQ(trimmedSpaces("\u00a0 a b\t\u3000"), "a b");
  EXPECT_EQ(trimmedSpaces("\n a \n"), "\n a \n");
  EXPECT_EQ(trimmedOfWhitespace("\r\n a \u2028"), "a");
  EXPECT_TRUE(hasSuffixText("x</tool_call>", "</tool_call>"));
  // A combining accent after the tag is still text after it, so the suffix no longer matches.
  EXPECT_FALSE(hasSuffixText("x</tool_call>\u0301", "</tool_call>"));
  EXPECT_EQ(removingOccurrences("a<t>b<t><t>c", "<t>"), "abc");
}

using Scan = JSONPrefixScanner::ScanResult;

// The number given to complete is the offset just past the value, leading spaces included, so "
// true" ends at 6. A bare "123" needs more because another digit could follow, while "123," ends
// at 3. "01" ends at 1, since a number that starts with zero takes no further digit. Nesting is
// accepted up to 256 levels, and the 257th bracket gives tooDeep.
TEST(JSONPrefixScanner, FindsTheEndOfOneValue) {
  const struct {
    std::string text;
    Scan expected;
  } cases[] = {
      {R"({"a": [1, 2]} and more)", Scan::complete(13)},
      {"  true", Scan::complete(6)},
      {"123", Scan::needsMore()},
      {"123,", Scan::complete(3)},
      {"01", Scan::complete(1)},
      {"-0.5e+3 ", Scan::complete(7)},
      {"-", Scan::needsMore()},
      {"-x", Scan::invalid()},
      {"1.", Scan::needsMore()},
      {"1.x", Scan::invalid()},
      {R"("a\u00e9\n" x)", Scan::complete(11)},
      {R"("\x")", Scan::invalid()},
      {R"("\u00g0")", Scan::invalid()},
      {"\"a\nb\"", Scan::invalid()},
      {R"({"a" 1})", Scan::invalid()},
      {R"({"a": 1,})", Scan::invalid()},
      {R"({1: 2})", Scan::invalid()},
      {"[1 2]", Scan::invalid()},
      {"[]", Scan::complete(2)},
      {"{}", Scan::complete(2)},
      {"[[],{}]", Scan::complete(7)},
      {"nul", Scan::needsMore()},
      {"nulx", Scan::invalid()},
      {"]", Scan::invalid()},
      {"", Scan::needsMore()},
      {std::string(256, '['), Scan::needsMore()},
      {std::string(257, '['), Scan::tooDeep()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // A fresh scanner for each case keeps progress from one text out of the next.
    JSONPrefixScanner scanner;
    EXPECT_EQ(scanner.scan(c.text), c.expected);
  }
}

// One scanner is called again with a longer prefix of the same text, starting at offset 0 each
// time, not with just the new characters. The result must not depend on where the cuts fall,
// including inside 2.5e3 or between a backslash and the quote it escapes.
TEST(JSONPrefixScanner, ResumesWhereItStopped) {
  const std::string text = R"(  {"name": "f", "arguments": {"a": [1, 2.5e3, "x\"}"]}} tail)";
  const std::size_t end = text.find(" tail");
  for (std::size_t chunk : {1, 2, 3, 7}) {
    SCOPED_TRACE(chunk);
    JSONPrefixScanner scanner;
    Scan result = Scan::needsMore();
    std::size_t seen = 0;
    while (result == Scan::needsMore() && seen < text.size()) {
      seen = std::min(text.size(), seen + chunk);
      result = scanner.scan(std::string_view(text).substr(0, seen));
    }
    // Larger steps can overshoot the value and show part of the tail, yet the reported end must be
    // the value's own, not the amount seen.
    EXPECT_EQ(result, Scan::complete(end));
  }
}

}  // namespace
}  // namespace VantrelCommon
