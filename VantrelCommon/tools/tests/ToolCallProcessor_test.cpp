/*
 * Feeds model output to ToolCallProcessor in chunks and checks the ordered stream of response
 * text, calls and rejections that comes out. Most tests are tables of StreamCase run by runCases,
 * which compares one given chunking exactly and then requires the same outputs for other cuts of
 * the same text. The processor holds back text that may still become a call, so the expected
 * streams show when something is released as well as what. The end of generation must follow the
 * last chunk, because it settles whatever is still held. With declared tools a recovery scanner
 * sees the text first, so some cases run both with and without tools.
 */
#include "VantrelCommon/tools/ToolCallProcessor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "support/Printers.h"
#include "support/StreamOutputs.h"

namespace VantrelCommon {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// In the expected stream "R:" is response text, "C:" a call with its name and arguments, and "X:"
// a rejection with its reason and, where known, the tool's name. A lone "|" for a chunk means that
// the processor held or dropped everything in it.
struct StreamCase {
  const char* name;
  ToolCallFormat format;
  std::vector<std::string> chunks;
  // The outputs of each chunk followed by "|", then those of the end of generation.
  std::vector<std::string> expected;
};

std::string joined(const std::vector<std::string>& chunks) {
  std::string text;
  for (const auto& chunk : chunks) text += chunk;
  return text;
}

// Each case's chunks give the expected stream, and its text gives the same outputs however it
// is cut into chunks.
void runCases(const std::vector<StreamCase>& cases, const std::optional<ToolDefinitions>& tools,
              ToolCallPolicy policy = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new processor, so text held or ids seen in one case cannot affect the next.
    ToolCallProcessor processor(c.format, tools, policy);
    EXPECT_THAT(runStream(processor, c.chunks), ElementsAreArray(c.expected));
    expectSameOutputsForEveryChunking(c.format, tools, policy, joined(c.chunks));
  }
}

std::string repeated(char c, std::size_t n) {
  // The count comes first in this constructor. Swapped arguments would still compile, as both
  // convert, and would give a wrong string.
  return std::string(n, c);
}

// Covers framed calls in the json format. An opening "<" is held only as long as the text can
// still become the start tag: "<b" is released in the same chunk, while "<tool" waits and comes
// out joined to the next chunk if that does not complete the tag. The text before the "<" is
// released at once, which is why it forms an output of its own.
TEST(ToolCallProcessor, JSONFormatStreams) {
  // A near miss such as the start tag without its last letter is rejected and its characters are
  // removed, but the text on both sides is kept. A stray end tag disappears without a rejection.
  // The frame with an empty function name gives nothing on its end tag and is only settled at the
  // end of generation.
  runCases(
      {
          {"plain text", ToolCallFormat::json, {"Hello"}, {"R:Hello", "|"}},
          {"a call split over three chunks",
           ToolCallFormat::json,
           {"<tool", "_call>{\"name\": \"f\", \"arguments\": {}}", "</tool_call> done"},
           {"|", "|", "C:f {}", "R: done", "|"}},
          {"text before a frame with line breaks",
           ToolCallFormat::json,
           {"Let me check. <tool_call>\n{\"name\": \"f\", \"arguments\": {\"city\": \"Paris\"}}\n"
            "</tool_call>"},
           {"R:Let me check. ", "C:f {\"city\":\"Paris\"}", "|"}},
          {"a frame and text after it in one chunk",
           ToolCallFormat::json,
           {"<tool_call>{\"name\": \"f\", \"arguments\": {\"a\": 1}}</tool_call> and more"},
           {"C:f {\"a\":1}", "R: and more", "|"}},
          {"two frames in one chunk",
           ToolCallFormat::json,
           {"<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>\n<tool_call>{\"name\": "
            "\"g\", \"arguments\": {}}</tool_call>"},
           {"C:f {}", "R:\n", "C:g {}", "|"}},
          {"a less-than sign that cannot begin the tag is released at once",
           ToolCallFormat::json,
           {"a <b c"},
           {"R:a ", "R:<b c", "|"}},
          {"a held beginning of the tag comes out with the next chunk",
           ToolCallFormat::json,
           {"x <tool", "s are nice"},
           {"R:x ", "|", "R:<tools are nice", "|"}},
          {"a near miss of the start tag is rejected and removed",
           ToolCallFormat::json,
           {"ab<tool_cal>cd"},
           {"R:ab", "X:malformed_syntax", "R:cd", "|"}},
          // The ">" that completed the near miss used to leak as text.
          {"a near miss completed by the next chunk",
           ToolCallFormat::json,
           {"a <tool_calls", "> b"},
           {"R:a ", "|", "X:malformed_syntax", "R: b", "|"}},
          {"a stray end tag completed by the next chunk",
           ToolCallFormat::json,
           {"a</tool_", "call>b"},
           {"R:a", "|", "R:b", "|"}},
          {"a stray end tag is cleaned from the text",
           ToolCallFormat::json,
           {"a</tool_call>b"},
           {"R:a", "R:b", "|"}},
          {"a frame whose payload does not parse",
           ToolCallFormat::json,
           {"<tool_call>not json</tool_call>ok"},
           {"X:malformed_syntax", "R:ok", "|"}},
          {"a frame with a function tag without name",
           ToolCallFormat::json,
           {"<tool_call><function=></function></tool_call>"},
           {"|", "X:missing_tool_name"}},
      },
      std::nullopt);
}

// An object without tags is held from its brace on while it may still be a call. What happens when
// it closes depends on its keys: a readable call is emitted, an object that merely looks like a
// call is rejected, and any other object returns to the text unchanged. A brace followed by a
// letter cannot begin a JSON object, so it is released without waiting.
TEST(ToolCallProcessor, BareJSONFallback) {
  runCases(
      {
          {"a bare call object",
           ToolCallFormat::json,
           {"{\"name\": \"f\", \"arguments\": {\"x\": 2}}"},
           {"C:f {\"x\":2}", "|"}},
          {"a bare call split, with text after",
           ToolCallFormat::json,
           {"{\"na", "me\": \"f\", \"arguments\": {}} ok"},
           {"|", "C:f {}", "R: ok", "|"}},
          {"a brace followed by a letter is text",
           ToolCallFormat::json,
           {"{x} y"},
           {"R:{x} y", "|"}},
          {"an object without tool intent stays text",
           ToolCallFormat::json,
           {"{\"a\": 1} b"},
           {"R:{\"a\": 1} b", "|"}},
          {"an object that names a call with unreadable arguments",
           ToolCallFormat::json,
           {"{\"name\": \"f\", \"arguments\": \"not json\"}"},
           {"X:invalid_arguments:f", "|"}},
          {"an object that names arguments but no tool",
           ToolCallFormat::json,
           {"{\"arguments\": {}}"},
           {"X:missing_tool_name", "|"}},
          {"gpt_oss in text has no bare JSON",
           ToolCallFormat::gptOSS,
           {"{\"name\": \"f\", \"arguments\": {}}"},
           {"R:{\"name\": \"f\", \"arguments\": {}}", "|"}},
      },
      std::nullopt);
  // A bare candidate that outgrows 32768 characters is released as text, without rejection.
  ToolCallProcessor processor(ToolCallFormat::json, std::nullopt, {});
  // The opening has 7 characters, so the whole is 32775 characters long, just over the limit, and
  // its string is left open.
  const std::string open = "{\"a\": \"" + repeated('x', 32768);
  // The first 100 characters are far below the limit and must be held without any output.
  const auto first = processor.processChunkOutputs(open.substr(0, 100));
  EXPECT_TRUE(first.empty());
  const auto second = processor.processChunkOutputs(open.substr(100));
  ASSERT_EQ(second.size(), 1U);
  // The second chunk goes over the limit. Everything held comes out as one piece in its original
  // order, including the 100 characters from the first chunk.
  EXPECT_EQ(second[0], ToolCallProcessor::Output::response(open));
  EXPECT_EQ(processor.rejectedToolCallCount(), 0);
  expectSameOutputsForEveryChunking(ToolCallFormat::json, std::nullopt, {}, open);
}

// Nothing more can arrive, so held text must become a call, a rejection or response text. Nine of
// the 11 characters of the start tag are close enough to be rejected, while four of them are the
// user's text. A frame without an end tag still gives its calls if the payload is complete, and
// here the second start tag divides the held text into two calls.
TEST(ToolCallProcessor, EndOfGeneration) {
  runCases(
      {
          {"inside an open frame",
           ToolCallFormat::json,
           {"<tool_call>{"},
           {"|", "X:incomplete_output"}},
          {"inside the start tag",
           ToolCallFormat::json,
           {"<tool_cal"},
           {"|", "X:incomplete_output"}},
          {"after a short beginning of the tag", ToolCallFormat::json, {"<too"}, {"|", "R:<too"}},
          {"inside an object without tool intent",
           ToolCallFormat::json,
           {"{\"a\": 1"},
           {"|", "R:{\"a\": 1"}},
          {"inside an object with tool intent",
           ToolCallFormat::json,
           {"{\"name\": \"f\", \"arguments\": {"},
           {"|", "X:incomplete_output"}},
          {"two calls held without end tags",
           ToolCallFormat::json,
           {"<tool_call>{\"name\": \"f\", \"arguments\": {}}\n",
            "<tool_call>{\"name\": \"g\", \"arguments\": {}}"},
           {"|", "|", "C:f {}", "C:g {}"}},
          // The end tag inside the string used to count as the frame's end: malformed syntax.
          {"inside a string that holds the end tag",
           ToolCallFormat::json,
           {"<tool_call>{\"name\": \"f\", \"arguments\": {\"a\": \"x </tool_call> y"},
           {"|", "X:incomplete_output"}},
          {"a frame that holds its end tag but does not parse",
           ToolCallFormat::json,
           {"<tool_call>{\"name\": \"f\", \"arguments\": {}} x</tool_call>"},
           {"|", "X:malformed_syntax"}},
      },
      std::nullopt);
  // The preview of the incomplete frame is its text.
  ToolCallProcessor processor(ToolCallFormat::json, std::nullopt, {});
  (void)processor.processChunkOutputs("<tool_call>{");
  const auto end = processor.processEOSOutputs();
  // Fatal, so that end[0] is not read from an empty list.
  ASSERT_EQ(end.size(), 1U);
  EXPECT_EQ(end[0].rejection().rawTextPreview, "<tool_call>{");
  EXPECT_EQ(end[0].rejection().format, ToolCallFormat::json);
}

// Llama 3 has no start tag, only an optional inline marker that is removed from the text. The
// marker does change the verdict on an object that is no call: after the marker it is rejected,
// while without it the object stays text, unless its keys show that a call was meant. A marker
// split over two chunks is held in the same way as a split tag.
TEST(ToolCallProcessor, Llama3InlineCalls) {
  runCases(
      {
          {"the inline marker alone is removed",
           ToolCallFormat::llama3,
           {"<|python_tag|>hello"},
           {"R:hello", "|"}},
          {"the inline marker split over chunks is removed",
           ToolCallFormat::llama3,
           {"Hi <|python", "_tag|>hello"},
           {"R:Hi ", "|", "R:hello", "|"}},
          {"a call after the marker",
           ToolCallFormat::llama3,
           {"<|python_tag|>{\"name\": \"f\", \"parameters\": {\"a\": 1}}"},
           {"C:f {\"a\":1}", "|"}},
          {"a call split over chunks",
           ToolCallFormat::llama3,
           {"<|python_tag|>{\"name\": \"f\", ", "\"parameters\": {}}"},
           {"|", "C:f {}", "|"}},
          {"a refused object after the marker is rejected",
           ToolCallFormat::llama3,
           {"<|python_tag|>{\"foo\": 1}"},
           {"X:malformed_syntax", "|"}},
          {"a refused object without the marker and intent is text",
           ToolCallFormat::llama3,
           {"{\"foo\": 1}"},
           {"R:{\"foo\": 1}", "|"}},
          {"a refused object without the marker but with intent",
           ToolCallFormat::llama3,
           {"{\"name\": \"f\", \"arguments\": 3}"},
           {"X:invalid_arguments:f", "|"}},
      },
      std::nullopt);
}

// Mistral has no end tag, so from the start tag on everything is held until generation ends, even
// when the object is already closed. That is why the chunks after the marker show only "|" and the
// calls come last. The end then reads calls from the front for as long as they parse.
TEST(ToolCallProcessor, MistralCalls) {
  runCases(
      {
          {"one call, collected until the end",
           ToolCallFormat::mistral,
           {"[TOOL_CALLS]", "get_weather", "[ARGS]", "{\"city\": \"Paris\"}"},
           {"|", "|", "|", "|", "C:get_weather {\"city\":\"Paris\"}"}},
          {"text before the call",
           ToolCallFormat::mistral,
           {"Sure. [TOOL_CALLS]f[ARGS]{}"},
           {"R:Sure. ", "|", "C:f {}"}},
          {"two calls, each with its marker",
           ToolCallFormat::mistral,
           {"[TOOL_CALLS]f[ARGS]{\"a\": 1}", "[TOOL_CALLS]g[ARGS]{\"b\": 2}"},
           {"|", "|", "C:f {\"a\":1}", "C:g {\"b\":2}"}},
          // The call list stops at text that is not a call; that text is the user's.
          {"text after the last call",
           ToolCallFormat::mistral,
           {"[TOOL_CALLS]get_weather[ARGS]{\"city\": \"Paris\"}", "\nI will check."},
           {"|", "|", "C:get_weather {\"city\":\"Paris\"}", "R:\nI will check."}},
          {"an unclosed object",
           ToolCallFormat::mistral,
           {"[TOOL_CALLS]f[ARGS]{\"a\": "},
           {"|", "X:incomplete_output"}},
      },
      std::nullopt);
}

// Two Mistral calls separated by a line feed: the second call and its markup were lost into the
// response text.
TEST(ToolCallProcessor, MistralCallsSeparatedByLineFeedsAreAllParsed) {
  // Line feeds between two calls are dropped, and the second call is found with or without its own
  // marker. Before ordinary text the line feed is kept, because there it belongs to the answer. A
  // "[CALL_ID]" part between the name and the arguments does not become part of the name.
  runCases(
      {
          {"with the marker repeated",
           ToolCallFormat::mistral,
           {"[TOOL_CALLS]get_weather[ARGS]{\"city\": \"Paris\"}", "\n",
            "[TOOL_CALLS]get_time[ARGS]{\"zone\": \"CET\"}"},
           {"|", "|", "|", "C:get_weather {\"city\":\"Paris\"}", "C:get_time {\"zone\":\"CET\"}"}},
          {"with the marker once",
           ToolCallFormat::mistral,
           {"[TOOL_CALLS]get_weather[ARGS]{\"city\": \"Paris\"}\n\nget_time[CALL_ID]c2[ARGS]"
            "{\"zone\": \"CET\"}"},
           {"|", "C:get_weather {\"city\":\"Paris\"}", "C:get_time {\"zone\":\"CET\"}"}},
          {"followed by the user's text",
           ToolCallFormat::mistral,
           {"[TOOL_CALLS]a[ARGS]{}\n[TOOL_CALLS]b[ARGS]{}\nBoth are on their way."},
           {"|", "C:a {}", "C:b {}", "R:\nBoth are on their way."}},
      },
      std::nullopt);
}

// The end tag is not required if the list is closed when generation ends. A missing closing
// bracket makes the same text incomplete, even though its only argument is whole.
TEST(ToolCallProcessor, PythonicCallLists) {
  runCases(
      {
          {"one call with text around it",
           ToolCallFormat::lfm2,
           {"I'll look. <|tool_call_start|>[get_weather(city='Paris')]<|tool_call_end|>", " Done."},
           {"R:I'll look. ", "C:get_weather {\"city\":\"Paris\"}", "|", "R: Done.", "|"}},
          {"a list without its end tag at the end",
           ToolCallFormat::lfm2,
           {"<|tool_call_start|>[get_weather(city='Paris')]"},
           {"|", "C:get_weather {\"city\":\"Paris\"}"}},
          {"a list without its closing bracket at the end",
           ToolCallFormat::lfm2,
           {"<|tool_call_start|>[get_weather(city='Paris'"},
           {"|", "X:incomplete_output"}},
      },
      std::nullopt);
}

// A bracketed list of two calls kept the first call and dropped the second.
TEST(ToolCallProcessor, EveryCallOfAPythonicListIsEmitted) {
  // The list is held until its end tag, or the end of generation, and then gives one output per
  // call in list order. The second chunk already closes the bracket, yet it releases nothing.
  runCases(
      {
          {"a framed list",
           ToolCallFormat::lfm2,
           {"<|tool_call_start|>", "[get_weather(city='Paris'), get_time(zone='CET')]",
            "<|tool_call_end|>", " Checking both."},
           {"|", "|", "C:get_weather {\"city\":\"Paris\"}", "C:get_time {\"zone\":\"CET\"}", "|",
            "R: Checking both.", "|"}},
          {"a list left open at the end",
           ToolCallFormat::lfm2,
           {"Checking. <|tool_call_start|>[get_weather(city='Paris'), get_time(zone='CET')]"},
           {"R:Checking. ", "|", "C:get_weather {\"city\":\"Paris\"}",
            "C:get_time {\"zone\":\"CET\"}"}},
      },
      std::nullopt);
}

// The section is the frame here: the first call is finished in the first chunk but is held until
// the section ends. From "functions.a:0" only "a" remains as the name, without the prefix and the
// index.
TEST(ToolCallProcessor, EveryCallOfAKimiSectionIsEmitted) {
  runCases({{"two calls in one section",
             ToolCallFormat::kimiK2,
             {"<|tool_calls_section_begin|><|tool_call_begin|>functions.a:0"
              "<|tool_call_argument_begin|>{}<|tool_call_end|>",
              "<|tool_call_begin|>functions.b:1<|tool_call_argument_begin|>{\"x\": 1}"
              "<|tool_call_end|><|tool_calls_section_end|>"},
             {"|", "C:a {}", "C:b {\"x\":1}", "|"}}},
           std::nullopt);
}

// Only the first invoke of a MiniMax block used to be read. Without declared tools the values
// stay text.
TEST(ToolCallProcessor, EveryInvokeOfAMiniMaxBlockIsEmitted) {
  // Both invokes come out together when the block's end tag arrives, although the first was
  // complete one chunk earlier. An invoke without parameters is a valid call with an empty object.
  runCases({{"two invokes in one block",
             ToolCallFormat::minimaxM2,
             {"Let me check. <minimax:tool_call>\n<invoke name=\"a\">\n"
              "<parameter name=\"x\">1</parameter>\n</invoke>\n",
              "<invoke name=\"b\">\n<parameter name=\"y\">2</parameter>\n</invoke>\n"
              "</minimax:tool_call> Done."},
             {"R:Let me check. ", "|", "C:a {\"x\":\"1\"}", "C:b {\"y\":\"2\"}", "R: Done.", "|"}},
            {"one invoke, text around it",
             ToolCallFormat::minimaxM2,
             {"Hi <minimax:tool_call><invoke name=\"a\"></invoke></minimax:tool_call> bye"},
             {"R:Hi ", "C:a {}", "R: bye", "|"}}},
           std::nullopt);
}

// A GLM4 call without arguments could never parse; a frame cut off inside its first value was
// reported as a complete call with its argument lost.
TEST(ToolCallProcessor, GLM4CallsWithoutArgumentsAndCutOffFrames) {
  // A name followed directly by the end tag is a complete call with no arguments. A frame cut off
  // inside a value must not pass as such a call, so it is rejected as incomplete instead of losing
  // its city.
  runCases({{"a call without argument pairs",
             ToolCallFormat::glm4,
             {"Checking the time.\n<tool_call>get_time", "</tool_call>"},
             {"R:Checking the time.\n", "|", "C:get_time {}", "|"}},
            {"a frame cut off inside its first value",
             ToolCallFormat::glm4,
             {"<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Par"},
             {"|", "X:incomplete_output"}},
            {"one call with arguments, text around it",
             ToolCallFormat::glm4,
             {"Sure. <tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Paris"
              "</arg_value>\n</tool_call> Done."},
             {"R:Sure. ", "C:get_weather {\"city\":\"Paris\"}", "R: Done.", "|"}}},
           std::nullopt);
}

// An oversized call used to discard everything after it, answer included, and to keep growing
// its buffer. With declared tools the recovery scanner, which sees the text first, let the rest
// of the call and every later call leak as text, and a bare Llama 3 call went out as text
// without rejection: one rule holds on both paths.
TEST(ToolCallProcessor, OversizedCallIsQuarantinedUntilItsEnd) {
  // Ends inside an open string, so whatever follows belongs to the data until a quote closes it.
  const std::string open = "<tool_call>{\"name\": \"f\", \"arguments\": {\"data\": \"";
  // Long enough to overflow the limit of a held call by itself, whichever opening comes before it.
  const std::string filler = repeated('x', 70000);
  const std::string call = "<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>";
  // The rejection is given once, with the chunk that overflows. After that the processor drops
  // text until the call's own end and then reads normally again, so later text and later calls get
  // through. Finding that end takes knowledge of the dialect: the end tag for frames, the closing
  // brace for a bare object, and the end of generation for Mistral. An end tag inside the open
  // string does not count. In the last case the six quotes of the later call leave a string open
  // again, so its end tag is data too.
  const std::vector<StreamCase> cases = {
      {"the answer after the call is released",
       ToolCallFormat::json,
       {"Before. " + open, filler, "\"}}\n</tool_call>", " After."},
       {"R:Before. ", "|", "X:resource_limit_exceeded", "|", "|", "R: After.", "|"}},
      {"a later call is read",
       ToolCallFormat::json,
       {open, filler, "\"}}</tool_call> Then " + call},
       {"|", "X:resource_limit_exceeded", "|", "R: Then ", "C:f {}", "|"}},
      {"an end tag inside a string does not end it",
       ToolCallFormat::json,
       {open, filler, " </tool_call> still data", "\"}}</tool_call>tail"},
       {"|", "X:resource_limit_exceeded", "|", "|", "R:tail", "|"}},
      {"the end may arrive with the chunk that overflows",
       ToolCallFormat::json,
       {open, filler + "\"}}</tool_call> after"},
       {"|", "X:resource_limit_exceeded", "R: after", "|"}},
      {"a Qwen3.5 function block",
       ToolCallFormat::qwen35,
       {"<tool_call>\n<function=f>\n<parameter=data>\n", filler,
        "\n</parameter>\n</function>\n</tool_call> Then " + call},
       {"|", "X:resource_limit_exceeded", "|", "R: Then ", "C:f {}", "|"}},
      {"a bare object closes it",
       ToolCallFormat::llama3,
       {"{\"name\": \"f\", \"parameters\": {\"data\": \"", filler,
        "\"}} after {\"name\": \"f\", \"parameters\": {}}"},
       {"|", "X:resource_limit_exceeded", "|", "R: after ", "C:f {}", "|"}},
      {"a call without end tag lasts to the end",
       ToolCallFormat::mistral,
       {"[TOOL_CALLS]f[ARGS]{\"data\": \"", filler, "\"} words"},
       {"|", "X:resource_limit_exceeded", "|", "|"}},
      {"a call that never ends is quarantined to the end",
       ToolCallFormat::json,
       {open, filler, "more " + call},
       {"|", "X:resource_limit_exceeded", "|", "|"}},
  };
  // Without tools the processor finds the frames itself.
  runCases(cases, std::nullopt);
  {
    SCOPED_TRACE("with declared tools");
    // With tools the recovery scanner comes first, and the expected streams must stay the same.
    // The tool is named "f" because the later calls use that name and would otherwise be rejected
    // as undeclared.
    runCases(cases, ToolDefinitions{toolDefinition("f")});
  }

  ToolCallProcessor processor(ToolCallFormat::json, std::nullopt, {});
  (void)processor.processChunkOutputs(open);
  // The opening is still held at this point, so the rejection covers both chunks.
  const auto rejected = processor.processChunkOutputs(filler);
  ASSERT_EQ(rejected.size(), 1U);
  const auto& rejection = rejected[0].rejection();
  // Counts the whole held text, here 48 bytes of opening plus 70000 of filler, which gives 70048,
  // and not just the part kept as preview.
  EXPECT_EQ(rejection.rawTextByteCount, static_cast<std::int64_t>(open.size() + filler.size()));
  EXPECT_TRUE(rejection.isPreviewTruncated);
  // A limit and not an exact size: the preview is bounded so that a rejection does not carry the
  // whole oversized call.
  EXPECT_LE(rejection.rawTextPreview.size(), 32768U);
  EXPECT_EQ(rejection.detail, std::string(defaultDetail(rejection.reason)));
}

TEST(ToolCallProcessor, CallIDsAreUniqueWithinAGeneration) {
  ToolCallProcessor processor(ToolCallFormat::json, std::nullopt, {});
  std::vector<ToolCall> calls;
  const std::vector<std::string> chunks = {
      "<tool_call>{\"id\": \"1\", \"name\": \"f\", \"arguments\": {}}</tool_call>",
      "<tool_call>{\"id\": \"1\", \"name\": \"g\", \"arguments\": {}}</tool_call>",
      "<tool_call>{\"name\": \"h\", \"arguments\": {}}</tool_call>"};
  for (const auto& chunk : chunks) {
    // Reading each output as a call relies on the chunks holding nothing but whole frames, without
    // any text between them.
    for (const auto& output : processor.processChunkOutputs(chunk)) calls.push_back(output.call());
  }
  expectSameOutputsForEveryChunking(ToolCallFormat::json, std::nullopt, {}, joined(chunks));
  // Fatal, because the checks below index the list and dereference the ids.
  ASSERT_EQ(calls.size(), 3U);
  // The first use of an id keeps it. The second call repeats "1" and the third has none, so both
  // get generated ids, which must also differ from each other.
  EXPECT_EQ(calls[0].id, "1");
  const std::regex generated("call_[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(*calls[1].id, generated)) << *calls[1].id;
  EXPECT_TRUE(std::regex_match(*calls[2].id, generated)) << *calls[2].id;
  EXPECT_NE(calls[1].id, calls[2].id);

  // Mistral ids have a form of their own, nine hexadecimal digits in upper case, and the call only
  // appears once generation ends.
  ToolCallProcessor mistral(ToolCallFormat::mistral, std::nullopt, {});
  (void)mistral.processChunkOutputs("[TOOL_CALLS]f[ARGS]{}");
  const auto end = mistral.processEOSOutputs();
  ASSERT_EQ(end.size(), 1U);
  EXPECT_TRUE(std::regex_match(*end[0].call().id, std::regex("[0-9A-F]{9}"))) << *end[0].call().id;
}

TEST(ToolCallProcessor, UndeclaredToolsAreRejectedWithNameAndID) {
  // Only "g" is declared, so the well-formed call to "f" is refused because of its name alone.
  const ToolDefinitions tools{toolDefinition("g")};
  const std::string input =
      "<tool_call>{\"id\": \"c1\", \"name\": \"f\", \"arguments\": {}}</tool_call>";
  expectSameOutputsForEveryChunking(ToolCallFormat::json, tools, {}, input);
  ToolCallProcessor processor(ToolCallFormat::json, tools, {});
  const auto released = processor.processChunk(input);
  // The frame of a refused call must not return to the user as text, so there is nothing to
  // release.
  EXPECT_FALSE(released);
  EXPECT_TRUE(processor.toolCalls.empty());
  ASSERT_EQ(processor.rejectedToolCalls().size(), 1U);
  const auto& rejection = processor.rejectedToolCalls()[0];
  EXPECT_EQ(rejection.reason, RejectedToolCall::Reason::undeclaredTool);
  EXPECT_EQ(rejection.toolName, "f");
  EXPECT_EQ(rejection.callID, "c1");
  EXPECT_EQ(processor.rejectedToolCallCount(), 1);
  // Draining hands over the list and empties it, but the count is a running total for the
  // processor and stays at 1.
  EXPECT_EQ(processor.drainRejectedToolCalls().size(), 1U);
  EXPECT_TRUE(processor.rejectedToolCalls().empty());
  EXPECT_EQ(processor.rejectedToolCallCount(), 1);
}

// Text that can be read as the declared type is converted under both policies, so "5" becomes 5.
// They differ on what cannot be converted: strict rejects "abc" and names the argument in the
// detail, while permissive passes the call on with the string as it was.
TEST(ToolCallProcessor, ArgumentsAreNormalisedAndValidatedUnderTheStrictPolicy) {
  const ToolDefinitions tools{toolDefinition(
      "f", R"({"type": "object", "properties": {"n": {"type": "integer"}}, "required": ["n"]})")};
  const std::string wrong =
      "<tool_call>{\"name\": \"f\", \"arguments\": {\"n\": \"abc\"}}</tool_call>";
  const std::string loose =
      "<tool_call>{\"name\": \"f\", \"arguments\": {\"n\": \"5\"}}</tool_call>";
  const ToolCallPolicy strict{ToolCallRecoveryPolicy::conservative,
                              ToolCallValidationPolicy::strict};
  const ToolCallPolicy permissive{ToolCallRecoveryPolicy::conservative,
                                  ToolCallValidationPolicy::permissive};
  // Both calls are joined into one text, so the cuts also fall around the border between the two
  // frames.
  for (const auto& policy : {strict, permissive}) {
    expectSameOutputsForEveryChunking(ToolCallFormat::json, tools, policy, wrong + loose);
  }
  {
    ToolCallProcessor processor(ToolCallFormat::json, tools, strict);
    const auto outputs = processor.processChunkOutputs(wrong);
    ASSERT_EQ(outputs.size(), 1U);
    EXPECT_EQ(describe(outputs[0]), "X:invalid_arguments:f");
    EXPECT_EQ(outputs[0].rejection().detail, "arguments.n must be an integer");
    // The same processor takes the next call after a rejection. Reading with at(0) throws if there
    // is no output, so the test fails cleanly.
    EXPECT_EQ(describe(processor.processChunkOutputs(loose).at(0)), "C:f {\"n\":5}");
  }
  {
    ToolCallProcessor processor(ToolCallFormat::json, tools, permissive);
    EXPECT_EQ(describe(processor.processChunkOutputs(wrong).at(0)), "C:f {\"n\":\"abc\"}");
    EXPECT_EQ(describe(processor.processChunkOutputs(loose).at(0)), "C:f {\"n\":5}");
  }
}

// processChunk returns only the text that is released, and an empty optional when there is none.
// Calls and rejections gather in the processor until they are drained.
TEST(ToolCallProcessor, DirectUseReturnsTheReleasedText) {
  ToolCallProcessor processor(ToolCallFormat::json, std::nullopt, {});
  // The beginning of the tag stays held, so only the text before it is returned.
  EXPECT_EQ(processor.processChunk("Hi <tool"), "Hi ");
  EXPECT_EQ(processor.processChunk("_call>{\"name\": \"f\", \"arguments\": {}}</tool_call> ok"),
            " ok");
  EXPECT_EQ(processor.drainToolCalls().size(), 1U);
  EXPECT_EQ(processor.processChunk("<tool_cal"), std::nullopt);
  // The near miss of the tag becomes a rejection and gives no text.
  EXPECT_EQ(processor.processEOS(true), std::nullopt);
  EXPECT_EQ(processor.drainRejectedToolCalls().size(), 1U);
  // The processor goes on working after an end of generation. This shorter beginning is too little
  // of the tag for a rejection, so the next end returns it as text.
  EXPECT_EQ(processor.processChunk("<too"), std::nullopt);
  EXPECT_EQ(processor.processEOS(true), "<too");
}

// A generation cut off at every beginning of the start tag: a near miss of the tag (all but at
// most two of its characters) is rejected, a shorter beginning is the user's text.
TEST(ToolCallProcessor, TruncationAtEveryBeginningOfTheStartTag) {
  for (const auto format : allToolCallFormats) {
    // Created only to read the format's start tag. Formats without one have no beginnings to test
    // and are skipped.
    ToolCallProcessor probe(format, std::nullopt, {});
    const auto tag = probe.parser().startTag();
    if (!tag) continue;
    const auto n = tag->size();
    // Stops one short of the whole tag, since a complete tag opens a frame and follows other
    // rules.
    for (std::size_t k = 1; k < n; ++k) {
      SCOPED_TRACE(std::string(rawValue(format)) + " " + std::to_string(k));
      ToolCallProcessor processor(format, std::nullopt, {});
      const auto prefix = tag->substr(0, k);
      // Fragments in the flushes of the formats whose calls run to the end are malformed.
      const bool runsToTheEnd = format == ToolCallFormat::mistral || format == ToolCallFormat::lfm2;
      const std::string rejection = runsToTheEnd ? "X:malformed_syntax" : "X:incomplete_output";
      // The border lies two characters before the end of the tag. The json start tag has 11
      // characters, so beginnings of 9 and 10 are rejected and those of 1 to 8 are returned as
      // text.
      const std::vector<std::string> expected =
          k >= n - 2 ? std::vector<std::string>{"R:Hi ", "|", rejection}
                     : std::vector<std::string>{"R:Hi ", "|", "R:" + prefix};
      // The greeting is released with its chunk, while the beginning of the tag is held and judged
      // only at the end.
      EXPECT_THAT(runStream(processor, {"Hi " + prefix}), ElementsAreArray(expected));
      expectSameOutputsForEveryChunking(format, std::nullopt, {}, "Hi " + prefix);
    }
  }
}

// The first case holds a complete JSON object, yet the broken end tag after it makes the frame
// incomplete. This differs from a frame with no end tag at all, whose payload is still read at the
// end of generation.
TEST(ToolCallProcessor, TruncationInsideAFrame) {
  runCases(
      {
          {"inside the end tag",
           ToolCallFormat::json,
           {"<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_ca"},
           {"|", "X:incomplete_output"}},
          {"inside the arguments",
           ToolCallFormat::xmlFunction,
           {"<tool_call>\n<function=f>\n<parameter=a>\n1"},
           {"|", "X:incomplete_output"}},
          {"inside a Kimi section",
           ToolCallFormat::kimiK2,
           {"<|tool_calls_section_begin|><|tool_call_begin|>functions.a:0"},
           {"|", "X:incomplete_output"}},
      },
      std::nullopt);
}

// With declared tools the recovery scanner sees the text first: reasoning is never parsed,
// native frames reach the format's parser whole, and a call in another dialect is recovered.
TEST(ToolCallProcessor, RecoveryScannerInFront) {
  const ToolDefinitions tools{toolDefinition("get_weather")};
  // One chunk for each path: a frame inside reasoning, a native frame, a call in the Mistral
  // dialect within a json stream, and a native frame for a tool that is not declared.
  const std::vector<std::string> chunks = {
      "<think>maybe <tool_call>x</tool_call></think>",
      "Sure. <tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": "
      "\"Paris\"}}</tool_call>",
      " [TOOL_CALLS]get_weather[ARGS]{\"city\": \"Rome\"}",
      " and <tool_call>{\"name\": \"nope\", \"arguments\": {}}</tool_call>"};
  expectSameOutputsForEveryChunking(ToolCallFormat::json, tools, {}, joined(chunks));
  ToolCallProcessor processor(ToolCallFormat::json, tools, {});
  // The frame inside the reasoning comes out as text, tags included. The Mistral call is emitted
  // within its own chunk and does not wait for the end of generation as in the mistral format. The
  // undeclared tool is rejected with its name, and the text before it is kept.
  EXPECT_THAT(runStream(processor, chunks),
              ElementsAre("R:<think>", "R:maybe <tool_call>x</tool_call></think>", "|", "R:Sure. ",
                          "C:get_weather {\"city\":\"Paris\"}", "|",
                          "R: ", "C:get_weather {\"city\":\"Rome\"}", "|", "R: and ",
                          "X:undeclared_tool:nope", "|"));
  // Only the call in the foreign dialect counts as recovered, because the json frame is native to
  // this format.
  EXPECT_EQ(processor.recoveredToolCallCount(), 1);
  ASSERT_EQ(processor.recoveryEvents().size(), 1U);
  EXPECT_EQ(processor.recoveryEvents()[0].dialect, ToolCallRecoveryEvent::Dialect::mistral);
  EXPECT_EQ(processor.rejectedToolCallCount(), 1);
}

// Text the processor held as a JSON candidate has passed the recovery scanner already: when it
// turns out to hold a frame, the processor matches it itself, so that the end of generation
// settles everything and text stays in order.
TEST(ToolCallProcessor, TextHeldBehindTheRecoveryScannerIsSettledInOrder) {
  const ToolDefinitions tools{toolDefinition("get_weather")};
  // In each case a brace stands directly before a start tag. The brace is held as a possible JSON
  // object, then turns out to be text and must be released before the outcome of the frame. When
  // the frame is still open, both wait for the end of generation and come out in that order.
  const std::vector<StreamCase> cases = {
      {"a brace before an open frame",
       ToolCallFormat::json,
       {"{<tool_call>"},
       {"|", "R:{", "X:incomplete_output"}},
      {"a brace before a whole frame",
       ToolCallFormat::json,
       {"{<tool_call>{\"name\": \"get_weather\", \"arguments\": {}}</tool_call> done"},
       {"R:{", "C:get_weather {}", "R: done", "|"}},
      {"a frame, then a brace before an open frame",
       ToolCallFormat::json,
       {"<tool_call>{\"name\": \"get_weather\", \"arguments\": {}}</tool_call>", "{<tool_call>"},
       {"C:get_weather {}", "|", "|", "R:{", "X:incomplete_output"}},
      {"a bare call, then a brace before an open frame",
       ToolCallFormat::json,
       {"{\"name\": \"get_weather\", \"arguments\": {}} {<tool_call>"},
       {"C:get_weather {}", "R: ", "|", "R:{", "X:incomplete_output"}},
  };
  // Run with declared tools only, since without them no recovery scanner stands in front.
  runCases(cases, tools);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first stream runs through its end of generation. The second then uses the same
    // processor, which a brace or frame left over would reveal by delaying or changing the plain
    // text.
    ToolCallProcessor processor(c.format, tools, {});
    (void)runStream(processor, c.chunks);
    // Nothing stays held: the next text passes at once.
    EXPECT_THAT(runStream(processor, {"plain"}), ElementsAre("R:plain", "|"));
  }
}

}  // namespace
}  // namespace VantrelCommon
