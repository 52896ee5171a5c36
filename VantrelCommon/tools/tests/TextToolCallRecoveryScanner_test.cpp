/*
 * Drives a scanner that takes streamed model text in chunks and sorts it into plain text,
 * protected text, recovered tool calls and rejected ones. The scan() helper passes the chunks to
 * process(), then calls finish(), and writes each output as a short string, so a case is a list of
 * chunks beside a list of expected strings. The selected format and the recovery policy vary by
 * case, and both change what counts as a call. The later tests hand whole texts to the recovery
 * methods and also read the events that the scanner records. A scanner carries state from chunk to
 * chunk, so the table cases get a new one each.
 */
#include "VantrelCommon/tools/recovery/TextToolCallRecoveryScanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/Printers.h"
#include "support/StreamOutputs.h"

namespace VantrelCommon {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Output = TextToolCallRecoveryScanner::Output;
using Policy = ToolCallRecoveryPolicy;

// T is plain text, P is protected text and X is a rejected call with its reason, followed by the
// tool name if one was read, as in "X:malformed_syntax:f". Recovered calls appear in the expected
// lists with C.
std::string describe(const Output& output) {
  switch (output.kind) {
    case Output::Kind::text:
      return "T:" + output.text;
    case Output::Kind::protectedText:
      return "P:" + output.text;
    case Output::Kind::toolCall:
      // The qualified name selects the overload for calls that is declared in the enclosing
      // namespace, not this function. The call must be set for this kind, as it is dereferenced
      // here.
      return VantrelCommon::describe(*output.call);
    case Output::Kind::rejected:
      return "X:" + std::string(rawValue(output.reason)) +
             (output.toolName ? ":" + *output.toolName : "");
  }
  // Reached just for a value outside the enumerators above.
  return "?";
}

// Built on first use and then shared, so the returned reference stays valid for the whole run.
const ToolDefinitions& tools() {
  static const ToolDefinitions definitions{toolDefinition("get_weather"), toolDefinition("f")};
  return definitions;
}

TextToolCallRecoveryScanner makeScanner(ToolCallFormat format, Policy policy) {
  // The allowed names repeat the two definitions. The last argument is the size bound that the
  // oversized cases below exceed with values of 70000 characters.
  auto scanner = TextToolCallRecoveryScanner::make(
      format, policy, tools(), std::set<std::string, std::less<>>{"get_weather", "f"}, 65536);
  EXPECT_TRUE(scanner);
  return std::move(*scanner);
}

// The outputs of each chunk, "|" after each, then those of finish().
std::vector<std::string> scan(TextToolCallRecoveryScanner& scanner,
                              const std::vector<std::string>& chunks) {
  // The place of "|" shows when an output left, not just what it was. The list {"|", "P:[1, 2"}
  // says that process() held the open value back and finish() released it.
  std::vector<std::string> seen;
  for (const auto& chunk : chunks) {
    for (const auto& output : scanner.process(chunk)) seen.push_back(describe(output));
    seen.push_back("|");
  }
  // This has to follow the last chunk, because finish() ends the stream and decides about the text
  // still held back.
  for (const auto& output : scanner.finish()) seen.push_back(describe(output));
  return seen;
}

struct ScanCase {
  const char* name;
  ToolCallFormat format;
  Policy policy;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
};

void runCases(const std::vector<ScanCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A scanner remembers held-back text, the previous character and its events, so reusing one
    // would let a case change the next.
    auto scanner = makeScanner(c.format, c.policy);
    EXPECT_THAT(scan(scanner, c.chunks), ElementsAreArray(c.expected));
  }
}

// With no names to allow, whether absent or an empty set, make() returns nothing. The disabled
// policy does not prevent a scanner, as it still separates protected text from plain text.
TEST(TextToolCallRecoveryScanner, IsOnlyMadeWithAllowedNames) {
  EXPECT_FALSE(TextToolCallRecoveryScanner::make(ToolCallFormat::json, Policy::conservative,
                                                 std::nullopt, std::nullopt, 65536));
  EXPECT_FALSE(TextToolCallRecoveryScanner::make(ToolCallFormat::json, Policy::conservative,
                                                 tools(), std::set<std::string, std::less<>>{},
                                                 65536));
  EXPECT_TRUE(TextToolCallRecoveryScanner::make(ToolCallFormat::json, Policy::disabled, tools(),
                                                std::set<std::string, std::less<>>{"f"}, 65536));
}

TEST(TextToolCallRecoveryScanner, FastPathAndHeldBackSignals) {
  auto scanner = makeScanner(ToolCallFormat::json, Policy::conservative);
  // Text that passes has no character that could open a marker, a value or a code span. It still
  // counts as seen by the scanner, which the quote case below depends on.
  EXPECT_TRUE(scanner.canPassThrough("plain words and 42."));
  EXPECT_FALSE(scanner.canPassThrough("a {"));
  EXPECT_FALSE(scanner.canPassThrough("see `x`"));

  // The full stop passed through is the previous character: a quote after it opens a string.
  EXPECT_THAT(scan(scanner, {"\"hi\" there"}), ElementsAre("P:\"hi\"", "T: there", "|"));

  // Only the part that could still grow into a signal is held. "[TOOL" may become "[TOOL_CALLS]",
  // so "Calling " leaves alone in the first chunk. The permissive policy treats declared names as
  // signals too, so "get_wea" waits for "ther". Under the conservative policy it leaves at once,
  // and the later "[" is examined and then released as text of its own.
  runCases({
      {"a beginning of a marker waits for the rest",
       ToolCallFormat::json,
       Policy::conservative,
       {"Calling [TOOL", "_CALLS]get_weather[ARGS]{\"city\": \"Paris\"} done"},
       {"T:Calling ", "|", "C:get_weather {\"city\":\"Paris\"}", "T: done", "|"}},
      {"a beginning of a declared name waits under the permissive policy",
       ToolCallFormat::json,
       Policy::permissive,
       {"I will get_wea", "ther[ARGS]{\"city\": \"Rome\"}"},
       {"T:I will ", "|", "C:get_weather {\"city\":\"Rome\"}", "|"}},
      {"the same text is plain under the conservative policy",
       ToolCallFormat::json,
       Policy::conservative,
       {"I will get_wea", "ther[ARGS]{\"city\": \"Rome\"}"},
       {"T:I will get_wea", "|", "T:ther", "T:[", "T:ARGS]", "T:{\"city\": \"Rome\"}", "|"}},
  });
}

// Markers inside reasoning, code or a JSON value are quoted material and must not start a
// recovery. The opening marker leaves as its own output, then the content with its closing marker.
// In the split case "a" can leave at once, but "</thi" is kept until the next chunk completes it.
TEST(TextToolCallRecoveryScanner, ProtectsReasoningCodeAndJSONValues) {
  // The character before a signal matters. A quote after a space opens a string, while the one in
  // 5" is plain text. A span opened by three backticks ends at the next run of three, so the
  // single one in a`b stays inside. The same object is plain text when the selected format is bare
  // JSON and protected for lfm2, and a brace before a letter opens nothing.
  runCases({
      {"reasoning",
       ToolCallFormat::json,
       Policy::conservative,
       {"<think>why [TOOL_CALLS]</think> ok"},
       {"P:<think>", "P:why [TOOL_CALLS]</think>", "T: ok", "|"}},
      {"reasoning split at its closing marker",
       ToolCallFormat::json,
       Policy::conservative,
       {"<think>a</thi", "nk>b"},
       {"P:<think>", "P:a", "|", "P:</think>", "T:b", "|"}},
      {"a code fence at a line start",
       ToolCallFormat::json,
       Policy::conservative,
       {"Code:\n```\n<tool_call>x\n```\nafter"},
       {"T:Code:\n", "P:```", "P:\n<tool_call>x\n```", "T:\nafter", "|"}},
      {"a code span",
       ToolCallFormat::json,
       Policy::conservative,
       {"use `[TOOL_CALLS]` here"},
       {"T:use ", "P:`", "P:[TOOL_CALLS]`", "T: here", "|"}},
      {"three backticks after a letter open a span of three",
       ToolCallFormat::json,
       Policy::conservative,
       {"x```a`b```c"},
       {"T:x", "P:```", "P:a`b```", "T:c", "|"}},
      {"tildes that open no fence are text",
       ToolCallFormat::json,
       Policy::conservative,
       {"~~ and x~~~y"},
       {"T:~~", "T: and x", "T:~~~", "T:y", "|"}},
      {"a quoted word is a JSON string",
       ToolCallFormat::json,
       Policy::conservative,
       {"a \"<tool_call>\" b"},
       {"T:a ", "P:\"<tool_call>\"", "T: b", "|"}},
      {"a quote after a digit is text",
       ToolCallFormat::json,
       Policy::conservative,
       {"5\" tall"},
       {"T:5", "T:\"", "T: tall", "|"}},
      {"a JSON object is text for a bare-JSON format",
       ToolCallFormat::json,
       Policy::conservative,
       {"{\"a\": 1} x"},
       {"T:{\"a\": 1}", "T: x", "|"}},
      {"a JSON object is protected otherwise",
       ToolCallFormat::lfm2,
       Policy::conservative,
       {"{\"a\": 1} x"},
       {"P:{\"a\": 1}", "T: x", "|"}},
      {"a brace before a letter is text",
       ToolCallFormat::json,
       Policy::conservative,
       {"{x} y"},
       {"T:{", "T:x} y", "|"}},
      {"a value still open at the end",
       ToolCallFormat::json,
       Policy::conservative,
       {"[1, 2"},
       {"|", "P:[1, 2"}},
  });
}

// A frame in the selected format is not recovered here. It leaves as one piece of plain text even
// when it arrives in two chunks, and an unclosed one is released whole by finish().
TEST(TextToolCallRecoveryScanner, NativeFramesLeaveWhole) {
  const std::string frame = "<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>";
  // The cut at 20 falls right after {"name": and so inside the object, which means the scanner
  // must join both chunks before it can emit the frame.
  runCases({
      {"a frame of the primary format",
       ToolCallFormat::json,
       Policy::conservative,
       {"a " + frame.substr(0, 20), frame.substr(20) + " b"},
       {"T:a ", "|", "T:" + frame, "T: b", "|"}},
      {"a frame still open at the end",
       ToolCallFormat::json,
       Policy::conservative,
       {"<tool_call>{\"name\""},
       {"|", "T:<tool_call>{\"name\""}},
  });
  // With its tags this frame has 70060 characters, of which the x run fills positions 45 to 70044.
  const std::string big = "<tool_call>{\"name\": \"f\", \"arguments\": {\"a\": \"" +
                          std::string(70000, 'x') + "\"}}</tool_call>";
  // The first piece of 66000 passes the bound of 65536 and is rejected at once. The next 2000
  // characters are all x and produce nothing, and the last piece brings the end tag, after which "
  // after" is text again. There is one rejection per call, not one per chunk. The Gemma and
  // function block cases also report the name f, which was read before the bound was passed.
  runCases({
      {"a complete oversized frame, then scanning goes on",
       ToolCallFormat::json,
       Policy::conservative,
       {big + " after"},
       {"X:resource_limit_exceeded", "T: after", "|"}},
      // The rest of the frame used to leak as text, and every later call with it.
      {"an open frame passing the bound is quarantined to its end",
       ToolCallFormat::json,
       Policy::conservative,
       {big.substr(0, 66000), big.substr(66000, 2000), big.substr(68000) + " after"},
       {"X:resource_limit_exceeded", "|", "|", "T: after", "|"}},
      {"an explicit Gemma call passing the bound is quarantined to its end tag",
       ToolCallFormat::json,
       Policy::conservative,
       {"<|tool_call>call:f{a:<|\"|>" + std::string(70000, 'x'), "<|\"|>}<tool_call|> after"},
       {"X:resource_limit_exceeded:f", "|", "T: after", "|"}},
      {"an explicit function block passing the bound is quarantined to its end tag",
       ToolCallFormat::json,
       Policy::conservative,
       {"<function=f>\n<parameter=a>\n" + std::string(70000, 'x'),
        "\n</parameter>\n</function> after"},
       {"X:resource_limit_exceeded:f", "|", "T: after", "|"}},
  });
}

// With lfm2 selected, a tool_call frame belongs to another dialect, so it is turned into a call
// instead of leaving as text. With json selected, the same holds for function blocks, Mistral
// markers and Gemma 4 calls.
TEST(TextToolCallRecoveryScanner, ExplicitDialects) {
  // Whitespace may stand between the object and the end tag, but words there make the frame
  // malformed. A rejected frame is consumed up to its end tag, so "ok" after it is still emitted.
  // "<funct" waits because it may become "<function=", whereas "word" can begin neither form.
  // Under the disabled policy the tags are plain text and the object between them is protected.
  runCases({
      {"a framed JSON call in another format",
       ToolCallFormat::lfm2,
       Policy::conservative,
       {"<tool_call>{\"name\": \"f\", \"arguments\": {\"a\": 1}}", " </tool_call>ok"},
       {"|", "C:f {\"a\":1}", "T:ok", "|"}},
      {"words between the object and the end tag",
       ToolCallFormat::lfm2,
       Policy::conservative,
       {"<tool_call>{\"name\": \"f\", \"arguments\": {}} oops</tool_call>ok"},
       {"X:malformed_syntax:f", "T:ok", "|"}},
      {"a function tag still arriving",
       ToolCallFormat::lfm2,
       Policy::conservative,
       {"<tool_call><funct", "ion=f></function></tool_call>"},
       {"|", "C:f {}", "|"}},
      {"a word in the frame",
       ToolCallFormat::lfm2,
       Policy::conservative,
       {"<tool_call>word</tool_call>"},
       {"X:malformed_syntax", "|"}},
      {"an undeclared tool",
       ToolCallFormat::lfm2,
       Policy::conservative,
       {"<tool_call>{\"name\": \"other\", \"arguments\": {}}</tool_call>"},
       {"X:undeclared_tool:other", "|"}},
      {"a bare function block",
       ToolCallFormat::json,
       Policy::conservative,
       {"<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n</function> ok"},
       {"C:get_weather {\"city\":\"Paris\"}", "T: ok", "|"}},
      {"a Mistral call with an id",
       ToolCallFormat::json,
       Policy::conservative,
       {"[TOOL_CALLS]get_weather[CALL_ID]c7[ARGS]{\"city\": \"Oslo\"}"},
       {"C:get_weather {\"city\":\"Oslo\"}", "|"}},
      {"a Gemma 4 call",
       ToolCallFormat::json,
       Policy::conservative,
       {"<|tool_call>call:get_weather{city:<|\"|>Paris<|\"|>}<tool_call|>"},
       {"C:get_weather {\"city\":\"Paris\"}", "|"}},
      {"a Gemma 4 call without name",
       ToolCallFormat::json,
       Policy::conservative,
       {"<|tool_call>{a:1}<tool_call|>"},
       {"X:malformed_syntax", "|"}},
      {"nothing is recovered under the disabled policy",
       ToolCallFormat::lfm2,
       Policy::disabled,
       {"<tool_call>{\"name\": \"f\", \"arguments\": {}}</tool_call>"},
       {"T:<tool_call>", "P:{\"name\": \"f\", \"arguments\": {}}", "T:</tool_call>", "|"}},
  });
}

TEST(TextToolCallRecoveryScanner, EndOfGeneration) {
  // The call object is complete and just the closing </tool_call> is missing, so the policy alone
  // decides between a repaired call and a rejection.
  const std::vector<std::string> open = {"<tool_call>{\"name\": \"f\", \"arguments\": {}}"};
  runCases({
      {"an unclosed frame under the permissive policy",
       ToolCallFormat::lfm2,
       Policy::permissive,
       open,
       {"|", "C:f {}"}},
      {"an unclosed frame under the conservative policy",
       ToolCallFormat::lfm2,
       Policy::conservative,
       open,
       {"|", "X:incomplete_output:f"}},
      {"declared arguments at the end",
       ToolCallFormat::json,
       Policy::permissive,
       {"f[ARGS]{\"a\": 1}"},
       {"C:f {\"a\":1}", "|"}},
  });
  // Runs the same text again on a scanner kept here, because runCases() gives no access to the
  // events.
  auto permissive = makeScanner(ToolCallFormat::lfm2, Policy::permissive);
  (void)scan(permissive, open);
  ASSERT_EQ(permissive.events.size(), 1U);
  EXPECT_EQ(permissive.events[0].repair, ToolCallRecoveryEvent::Repair::missingOuterClose);
  EXPECT_TRUE(permissive.events[0].wasIncompleteAtEOS);
  EXPECT_EQ(permissive.events[0].dialect, ToolCallRecoveryEvent::Dialect::toolCallFrame);
  // The event keeps the selected format apart from the dialect in which the call was found, and
  // here the two differ.
  EXPECT_EQ(permissive.events[0].selectedFormat, ToolCallFormat::lfm2);
}

TEST(ExplicitToolCallRecovery, RecoverToolCall) {
  auto scanner = makeScanner(ToolCallFormat::json, Policy::conservative);
  // The whole text must be one call. The id after [CALL_ID] ends up both in the call and in the
  // event.
  const auto call = scanner.recoverToolCall(
      "[TOOL_CALLS]get_weather[CALL_ID]c7[ARGS]{\"city\": \"Paris\"}", false);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->function.name, "get_weather");
  EXPECT_EQ(call->id, "c7");
  ASSERT_EQ(scanner.events.size(), 1U);
  EXPECT_EQ(scanner.events[0].dialect, ToolCallRecoveryEvent::Dialect::mistral);
  EXPECT_EQ(scanner.events[0].callID, "c7");
  // Words after the arguments and an undeclared name each give no call, although the marker itself
  // is well formed.
  EXPECT_FALSE(scanner.recoverToolCall("[TOOL_CALLS]f[ARGS]{\"a\": 1} and words", false));
  EXPECT_FALSE(scanner.recoverToolCall("[TOOL_CALLS]nope[ARGS]{}", false));
  const auto noID = scanner.recoverToolCall("[TOOL_CALLS]f[ARGS]{}", false);
  ASSERT_TRUE(noID);
  EXPECT_FALSE(noID->id);

  // Without its end tag a frame is left to the later rows under the conservative policy.
  EXPECT_FALSE(scanner.recoverToolCall("<tool_call>{\"name\": \"f\", \"arguments\": {}}", true));
  // The same unclosed frame as above, so the different result comes from the policy alone.
  auto permissive = makeScanner(ToolCallFormat::json, Policy::permissive);
  EXPECT_TRUE(permissive.recoverToolCall("<tool_call>{\"name\": \"f\", \"arguments\": {}}", true));
  // Doubled braces.
  EXPECT_TRUE(scanner.recoverToolCall(
      "<tool_call>{{\"name\": \"f\", \"arguments\": {}}}</tool_call>", false));
  // The conservative scanner accepted this same text above.
  auto disabled = makeScanner(ToolCallFormat::json, Policy::disabled);
  EXPECT_FALSE(disabled.recoverToolCall("[TOOL_CALLS]f[ARGS]{}", false));
}

TEST(ExplicitToolCallRecovery, RecoverMistralToolCalls) {
  auto scanner = makeScanner(ToolCallFormat::json, Policy::conservative);
  // An undeclared tool in the middle is left out without ending the search, so the calls before
  // and after it are both returned, in the order of the text.
  const auto calls = scanner.recoverMistralToolCalls(
      "[TOOL_CALLS]get_weather[ARGS]{\"city\": \"Paris\"}[TOOL_CALLS]nope[ARGS]{}"
      "[TOOL_CALLS]f[ARGS]{}");
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].function.name, "get_weather");
  EXPECT_EQ(calls[1].function.name, "f");
  // One event for each returned call and none for the undeclared one. The second belongs to the
  // call that ends with the text, not at another marker, and is flagged accordingly.
  ASSERT_EQ(scanner.events.size(), 2U);
  EXPECT_TRUE(scanner.events[1].wasIncompleteAtEOS);
}

}  // namespace
}  // namespace VantrelCommon
