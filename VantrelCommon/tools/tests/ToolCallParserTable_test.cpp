/*
 * Holds every tool-call format to the same expectations: which parser class createParser gives,
 * with which tags, and what that parser makes of text in its dialect. Most tests are driven by
 * dialects(), which pairs sample text for each format with the calls expected from it, so a new
 * format needs a row in the table and an entry there. The samples are parsed whole, frame by
 * frame, cut at every byte and with a very large argument. The expected calls assume the two tools
 * of weatherTools(), since the declared schemas take part in how argument text is typed.
 */
#include "VantrelCommon/tools/parsers/ToolCallParserTable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "VantrelCommon/tools/parsers/ATEMToolCallParser.h"
#include "VantrelCommon/tools/parsers/GLM4ToolCallParser.h"
#include "VantrelCommon/tools/parsers/GemmaFunctionParser.h"
#include "VantrelCommon/tools/parsers/JSONToolCallParser.h"
#include "VantrelCommon/tools/parsers/KimiK2ToolCallParser.h"
#include "VantrelCommon/tools/parsers/Llama3ToolCallParser.h"
#include "VantrelCommon/tools/parsers/MiniMaxM2ToolCallParser.h"
#include "VantrelCommon/tools/parsers/MistralToolCallParser.h"
#include "VantrelCommon/tools/parsers/PythonicToolCallParser.h"
#include "VantrelCommon/tools/parsers/Qwen35ToolCallParser.h"
#include "VantrelCommon/tools/parsers/XMLFunctionParser.h"
#include "support/DialectCases.h"
#include "support/Printers.h"

namespace VantrelCommon {
namespace {

using Calls = std::vector<ToolCall>;

// The cast is made on a pointer, so a parser of another class gives false instead of an exception.
// A class derived from Parser would also count as a match.
template <class Parser>
bool isA(const ToolCallParser& parser) {
  return dynamic_cast<const Parser*>(&parser) != nullptr;
}

TEST(ToolCallParserTable, ParserAndTagsOfEveryFormat) {
  using Format = ToolCallFormat;
  using Check = std::function<bool(const ToolCallParser&)>;
  // Some formats share a parser class, so the class alone does not identify a row. The json and
  // gptOSS rows differ only in bareJSON, and the two Gemma rows only in their tags.
  const struct {
    Format format;
    Check kind;
    // An empty optional means that the parser has no such tag. Mistral has a start tag without an
    // end tag, and Llama 3 has neither.
    std::optional<std::string> start;
    std::optional<std::string> end;
    bool bareJSON;
  } rows[] = {
      {Format::json, isA<JSONToolCallParser>, "<tool_call>", "</tool_call>", true},
      {Format::lfm2, isA<PythonicToolCallParser>, "<|tool_call_start|>", "<|tool_call_end|>",
       false},
      {Format::xmlFunction, isA<XMLFunctionParser>, "<tool_call>", "</tool_call>", false},
      {Format::qwen35, isA<Qwen35ToolCallParser>, "<tool_call>", "</tool_call>", false},
      {Format::glm4, isA<GLM4ToolCallParser>, "<tool_call>", "</tool_call>", false},
      {Format::gemma, isA<GemmaFunctionParser>, "<start_function_call>", "<end_function_call>",
       false},
      {Format::gemma4, isA<GemmaFunctionParser>, "<|tool_call>", "<tool_call|>", false},
      {Format::kimiK2, isA<KimiK2ToolCallParser>, "<|tool_calls_section_begin|>",
       "<|tool_calls_section_end|>", false},
      {Format::minimaxM2, isA<MiniMaxM2ToolCallParser>, "<minimax:tool_call>",
       "</minimax:tool_call>", false},
      {Format::atem, isA<ATEMToolCallParser>, "<atem:function_calls>", "</atem:function_calls>",
       false},
      {Format::mistral, isA<MistralToolCallParser>, "[TOOL_CALLS]", std::nullopt, false},
      {Format::llama3, isA<Llama3ToolCallParser>, std::nullopt, std::nullopt, true},
      {Format::gptOSS, isA<JSONToolCallParser>, "<tool_call>", "</tool_call>", false},
  };
  // Must stop the test on failure, because the loop reads allToolCallFormats at the row's index
  // and would run past its end if the table were longer.
  ASSERT_EQ(std::size(rows), allToolCallFormats.size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(rawValue(row.format));
    // The rows follow the order of allToolCallFormats. With equal lengths, this makes sure that
    // each format has its own row.
    EXPECT_EQ(row.format, allToolCallFormats[i]);
    const auto parser = createParser(row.format);
    // Fatal as well, since the parser is dereferenced from here on.
    ASSERT_NE(parser, nullptr);
    EXPECT_TRUE(row.kind(*parser));
    EXPECT_EQ(parser->startTag(), row.start);
    EXPECT_EQ(parser->endTag(), row.end);
    EXPECT_EQ(parser->supportsBareJSON(), row.bareJSON);
    EXPECT_NE(createParser(row.format), parser);  // a fresh value every time
  }
  const auto gemma = createParser(Format::gemma);
  const auto gemma4 = createParser(Format::gemma4);
  // Both Gemma formats use one class, so the escape marker is checked apart from the table. A cast
  // of a reference throws std::bad_cast on the wrong class, which fails the test.
  EXPECT_EQ(dynamic_cast<const GemmaFunctionParser&>(*gemma).escapeMarker(), "<escape>");
  EXPECT_EQ(dynamic_cast<const GemmaFunctionParser&>(*gemma4).escapeMarker(), "<|\"|>");
  const auto qwen = createParser(Format::qwen35);
  // A Qwen3.5 frame may hold a JSON payload instead of a function block, and this inner parser has
  // the same tags as the json format. Unlike that format's own parser, it must not claim bare
  // JSON.
  const auto& inner = dynamic_cast<const Qwen35ToolCallParser&>(*qwen).jsonParser();
  EXPECT_EQ(inner.startTag(), "<tool_call>");
  EXPECT_EQ(inner.endTag(), "</tool_call>");
  EXPECT_FALSE(inner.supportsBareJSON());
}

// Built once on first use and kept for the whole run, so the returned reference stays valid in
// every test.
const ToolDefinitions& weatherTools() {
  static const auto tools = [] {
    auto all =
        makeTool("get_weather", R"({"city": {"type": "string"}, "days": {"type": "integer"}})");
    // makeTool gives a list. The single definition wanted from the second list is taken out and
    // appended, so that both tools stand in one list.
    all.push_back(makeTool("get_time", R"({"zone": {"type": "string"}})").front());
    return all;
  }();
  return tools;
}

// One dialect as models write it: two calls (one frame each, or one frame holding both), and
// the calls the parser gives for them with the weather tools declared.
struct Dialect {
  ToolCallFormat format;
  // Holds at least the first call complete, because the tests also parse it without second.
  std::string first;
  std::string second;  // appended to first; empty when first holds both calls
  // In the order of the text. The tests take front() as the call of first and back() as the call
  // of second.
  Calls expected;
};

// Gives one entry per format, with the same two calls in each, so that differences between the
// results come from the dialect and not from the data.
std::vector<Dialect> dialects() {
  // Takes days as JSON text and not as a value: 3 gives the number, while 3 in quotes gives a
  // string.
  const auto weather = [](std::string_view days) {
    return makeCall("get_weather",
                    std::string(R"({"city": "Paris", "days": )") + std::string(days) + "}");
  };
  const auto time = makeCall("get_time", R"({"zone": "CET"})");
  const Calls typed = {weather("3"), time};
  // Only the GLM4 entry uses this list. Its parser is expected to leave the value 3 as text,
  // although the weather tool declares days as an integer.
  const Calls untyped = {weather("\"3\""), time};
  return {
      {ToolCallFormat::json,
       "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\", \"days\": 3}}"
       "\n</tool_call>",
       "\n<tool_call>\n{\"name\": \"get_time\", \"arguments\": {\"zone\": \"CET\"}}\n</tool_call>",
       typed},
      {ToolCallFormat::lfm2,
       "<|tool_call_start|>[get_weather(city=\"Paris\", days=3), get_time(zone='CET')]"
       "<|tool_call_end|>",
       "", typed},
      {ToolCallFormat::xmlFunction,
       "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
       "<parameter=days>\n3\n</parameter>\n</function>\n</tool_call>",
       "\n<tool_call>\n<function=get_time>\n<parameter=zone>\nCET\n</parameter>\n</function>\n"
       "</tool_call>",
       typed},
      {ToolCallFormat::qwen35,
       "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
       "<parameter=days>\n3\n</parameter>\n</function>\n</tool_call>",
       "\n<tool_call>\n{\"name\": \"get_time\", \"arguments\": {\"zone\": \"CET\"}}\n</tool_call>",
       typed},
      {ToolCallFormat::glm4,
       "<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Paris</arg_value>\n"
       "<arg_key>days</arg_key>\n<arg_value>3</arg_value>\n</tool_call>",
       "<tool_call>get_time\n<arg_key>zone</arg_key>\n<arg_value>CET</arg_value>\n</tool_call>",
       untyped},
      {ToolCallFormat::gemma,
       "<start_function_call>call:get_weather{city:<escape>Paris<escape>,days:3}"
       "<end_function_call>",
       "<start_function_call>call:get_time{zone:<escape>CET<escape>}<end_function_call>", typed},
      {ToolCallFormat::gemma4,
       "<|tool_call>call:get_weather{city:<|\"|>Paris<|\"|>,days:3}<tool_call|>",
       "<|tool_call>call:get_time{zone:<|\"|>CET<|\"|>}<tool_call|>", typed},
      {ToolCallFormat::kimiK2,
       "<|tool_calls_section_begin|>\n<|tool_call_begin|>functions.get_weather:0"
       "<|tool_call_argument_begin|>{\"city\": \"Paris\", \"days\": 3}<|tool_call_end|>\n"
       "<|tool_call_begin|>functions.get_time:1<|tool_call_argument_begin|>{\"zone\": \"CET\"}"
       "<|tool_call_end|>\n<|tool_calls_section_end|>",
       "", typed},
      {ToolCallFormat::minimaxM2,
       "<minimax:tool_call>\n<invoke name=\"get_weather\">\n<parameter name=\"city\">Paris"
       "</parameter>\n<parameter name=\"days\">3</parameter>\n</invoke>\n<invoke name=\"get_time\">"
       "\n<parameter name=\"zone\">CET</parameter>\n</invoke>\n</minimax:tool_call>",
       "", typed},
      {ToolCallFormat::atem,
       "<atem:function_calls>\n<atem:invoke name=\"get_weather\">\n<atem:parameter name=\"city\">"
       "Paris</atem:parameter>\n<atem:parameter name=\"days\">3</atem:parameter>\n</atem:invoke>\n"
       "</atem:function_calls>",
       "\n<atem:function_calls>\n<atem:invoke name=\"get_time\">\n<atem:parameter name=\"zone\">"
       "CET</atem:parameter>\n</atem:invoke>\n</atem:function_calls>",
       typed},
      {ToolCallFormat::mistral, "[TOOL_CALLS]get_weather[ARGS]{\"city\": \"Paris\", \"days\": 3}",
       "[TOOL_CALLS]get_time[ARGS]{\"zone\": \"CET\"}", typed},
      {ToolCallFormat::llama3,
       "[{\"name\": \"get_weather\", \"parameters\": {\"city\": \"Paris\", \"days\": 3}}, "
       "{\"name\": \"get_time\", \"parameters\": {\"zone\": \"CET\"}}]",
       "", typed},
      {ToolCallFormat::gptOSS,
       "<tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\", \"days\": 3}}"
       "</tool_call>",
       "<tool_call>{\"name\": \"get_time\", \"arguments\": {\"zone\": \"CET\"}}</tool_call>",
       typed},
  };
}

TEST(ToolCallParserTable, SingleAndParallelCalls) {
  const auto& tools = weatherTools();
  // The list is a temporary, but the range-for keeps it alive until the loop ends, so the
  // reference to each entry stays valid.
  for (const auto& dialect : dialects()) {
    SCOPED_TRACE(rawValue(dialect.format));
    const auto parser = createParser(dialect.format);
    const auto text = dialect.first + dialect.second;
    // The whole text at once, as at the end of a stream: both calls must come out in order,
    // whether they share a frame or have one each.
    EXPECT_EQ(parser->parseEOS(text, tools), dialect.expected);
    // Without tags the processor hands over the call alone (and a list only at the end).
    if (!parser->startTag()) continue;
    // Text before the first frame adds no call.
    EXPECT_EQ(parser->parseEOS("Let me check that for you.\n" + text, tools), dialect.expected);
    // One frame at a time, as the processor hands them over.
    if (dialect.second.empty()) {
      // Here one frame holds two calls. Only parseAll gives both, while parse stops at the first.
      EXPECT_EQ(parser->parseAll(dialect.first, tools), dialect.expected);
      EXPECT_EQ(parser->parse(dialect.first, tools), dialect.expected.front());
    } else {
      EXPECT_EQ(parser->parse(dialect.first, tools), dialect.expected.front());
      // Several of these second frames begin with a line feed, so this also shows that white space
      // before the start tag does no harm.
      EXPECT_EQ(parser->parseAll(dialect.second, tools), Calls{dialect.expected.back()});
    }
  }
}

// The end of the stream at any point gives whole calls only: those completed before the cut, in
// order, never one whose arguments were cut off.
TEST(ToolCallParserTable, TruncationAtEveryPoint) {
  const auto& tools = weatherTools();
  for (const auto& dialect : dialects()) {
    SCOPED_TRACE(rawValue(dialect.format));
    const auto parser = createParser(dialect.format);
    const auto text = dialect.first + dialect.second;
    // Cuts at every byte from the empty text up to one byte short of the whole, which
    // SingleAndParallelCalls covers. The samples are plain ASCII, so no cut can split a character.
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      const auto calls = parser->parseEOS(text.substr(0, cut), tools);
      // Fatal, because the loop below indexes expected with the same counter. Together the two
      // checks ask for a prefix of the expected calls, and an empty list is a valid prefix at any
      // cut.
      ASSERT_LE(calls.size(), dialect.expected.size()) << text.substr(0, cut);
      for (std::size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i], dialect.expected[i]) << text.substr(0, cut);
      }
    }
  }
}

// Near misses of the markers give no call.
TEST(ToolCallParserTable, NearMisses) {
  const auto& tools = weatherTools();
  // Each text breaks one detail of its dialect, such as a letter missing from a tag, "[ARG]" for
  // "[ARGS]", or a Gemma call without "call:". Most of the frame stays intact, so a parser that
  // searches too loosely would still find get_time.
  const struct {
    ToolCallFormat format;
    const char* text;
  } cases[] = {
      {ToolCallFormat::json, "<tool_cal>{\"name\": \"get_time\", \"arguments\": {}}</tool_cal>"},
      {ToolCallFormat::xmlFunction, "<tool_call><function get_time></function></tool_call>"},
      {ToolCallFormat::qwen35, "<tool_call><functions=get_time></functions></tool_call>"},
      {ToolCallFormat::gemma, "<start_function_call>get_time{zone:CET}<end_function_call>"},
      {ToolCallFormat::kimiK2,
       "<|tool_calls_section_begin|><|tool_call_begin|>functions.get_time:0<|tool_call_arg_begin|>"
       "{}<|tool_call_end|><|tool_calls_section_end|>"},
      {ToolCallFormat::minimaxM2,
       "<minimax:tool_call><invoke>get_time</invoke></minimax:tool_call>"},
      {ToolCallFormat::atem,
       "<atem:function_calls><atem:invok name=\"get_time\"></atem:invoke></atem:function_calls>"},
      {ToolCallFormat::mistral, "[TOOL_CALLS]get_time[ARG]{}"},
      {ToolCallFormat::lfm2, "<|tool_call_start|>[get_time zone='CET']<|tool_call_end|>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parser = createParser(c.format);
    // Both entries are tried because they take different paths: parse gets the text as one frame,
    // while the end-of-stream form may first divide it at the start tags.
    EXPECT_EQ(parser->parse(c.text, tools), std::nullopt);
    EXPECT_EQ(parser->parseEOS(c.text, tools), Calls{});
  }
}

// A call whose argument fills nearly the whole tool-call buffer parses whole in every dialect.
TEST(ToolCallParserTable, OversizedArgumentsParseWhole) {
  const auto& tools = weatherTools();
  const std::string city(60000, 'x');
  const auto expected = makeCall("get_weather", R"({"city": ")" + city + R"(", "days": 3})");
  for (auto dialect : dialects()) {
    SCOPED_TRACE(rawValue(dialect.format));
    // Only the first part is used. Where it holds both calls, the second one still follows the
    // large argument, which is why the test looks at the front of the result.
    auto text = dialect.first;
    const auto at = text.find("Paris");
    // Fatal, since replacing at npos would throw std::out_of_range.
    ASSERT_NE(at, std::string::npos);
    // The 5 is the length of "Paris", so the text grows by 59995 bytes and the markup around the
    // value stays as it was.
    text.replace(at, 5, city);
    auto calls = createParser(dialect.format)->parseEOS(text, tools);
    ASSERT_FALSE(calls.empty());
    // Starting from the dialect's own expected call keeps the type it gives to days, which is a
    // string for GLM4 and a number elsewhere.
    auto wanted = dialect.expected.front();
    // The key exists already, so a plain insert would leave "Paris" in place.
    wanted.function.arguments.insert_or_assign("city", JSONValue::string(city));
    EXPECT_EQ(calls.front(), wanted);
  }
}

}  // namespace
}  // namespace VantrelCommon
