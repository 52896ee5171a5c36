/*
 * Pins down how model text that failed to parse as a tool call is examined: finding a damaged
 * marker, testing whether two strings can still agree, stripping call markup from a visible
 * response, and naming the reason a call was rejected. The tests are mostly tables of input and
 * expected result, with the format and its start and end markers given to the analysis object up
 * front.
 */
#include "VantrelCommon/tools/ToolCallTextAnalysis.h"

#include <gtest/gtest.h>

namespace VantrelCommon {
namespace {

using Reason = RejectedToolCall::Reason;

// A fragment starts at the first occurrence of the marker's first character and needs a long
// enough shared prefix. It runs through the first ">" if there is one, even past an earlier "]",
// otherwise through the first "]", otherwise to the end of the text. So "x<tool_call]y>" gives the
// whole "<tool_call]y>" at offset 1.
TEST(MarkerFragment, NearMissesOfTheFirstOccurrenceOnly) {
  const struct {
    const char* text;
    std::optional<std::string> fragment;
    std::size_t offset;
  } cases[] = {
      {"ab<tool_cal>cd", "<tool_cal>", 2},  // 9 of 11 characters
      {"ab<tool_x>", std::nullopt, 0},      // 6 match
      {"a<b <tool_cal>", std::nullopt, 0},  // only the first "<" is examined
      {"<tool_calX", "<tool_calX", 0},      // no ">" or "]": to the end
      {"x<tool_call]y>", "<tool_call]y>", 1},
      {"x<tool_calZ]y", "<tool_calZ]", 1},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = markerFragment(c.text, "<tool_call>");
    // Stops before the optionals are dereferenced; the offset in a row without a fragment is never
    // compared.
    ASSERT_EQ(found.has_value(), c.fragment.has_value());
    if (found) {
      EXPECT_EQ(found->text, *c.fragment);
      EXPECT_EQ(found->offset, c.offset);
    }
  }
  EXPECT_FALSE(markerFragment("abc", ""));
  // A marker of three characters or fewer needs only its first character.
  ASSERT_TRUE(markerFragment("a[x", "[AB"));
  EXPECT_EQ(markerFragment("a[x", "[AB")->text, "[x");
}

TEST(IsPrefixCompatible, OneIsABeginningOfTheOther) {
  EXPECT_TRUE(isPrefixCompatible("<tool", "<tool_call>"));
  EXPECT_TRUE(isPrefixCompatible("<tool_call>{", "<tool_call>"));
  EXPECT_TRUE(isPrefixCompatible("<tool_call>", "<tool_call>"));
  // The strings part at the sixth character, "s" against "_", so no further text could make them
  // agree.
  EXPECT_FALSE(isPrefixCompatible("<tools", "<tool_call>"));
  EXPECT_TRUE(isPrefixCompatible("", "x"));
}

// A complete frame goes together with its payload, while an unclosed start tag loses just the tag
// and keeps the text after it. Surrounding spaces stay, which is why the accented row ends up with
// two in a row.
TEST(ToolCallTextAnalysis, CleaningRemovesFramesTagsAndNearMisses) {
  const ToolCallTextAnalysis json(ToolCallFormat::json, "<tool_call>", "</tool_call>");
  const struct {
    const char* text;
    const char* cleaned;
  } cases[] = {
      {"a<tool_call>{\"name\": \"f\"}</tool_call>b", "ab"},
      {"a</tool_call>b", "ab"},
      {"a<tool_cal>b", "ab"},
      {"a <b", "a <b"},
      {"x <tool_callz", "x "},
      {"a<tool_call> open", "a open"},
      {"<tool_<tool_call>call>x", "x"},  // a removal that forms a new occurrence
      {"<|python_tag|>x", "<|python_tag|>x"},
      {"plain words", "plain words"},
      {"caf\u00e9 <tool_cal> \u00e9t\u00e9", "caf\u00e9  \u00e9t\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json.cleanedResponseText(c.text), c.cleaned);
  }
  // No markers are passed, yet the python tag and its near miss are removed, so that tag comes
  // from the format. The json analysis above leaves the same tag in place.
  const ToolCallTextAnalysis llama(ToolCallFormat::llama3, std::nullopt, std::nullopt);
  EXPECT_EQ(llama.cleanedResponseText("<|python_tag|>a<|python_tag|>b"), "ab");
  EXPECT_EQ(llama.cleanedResponseText("<|python_tag>c"), "c");
  const ToolCallTextAnalysis mistral(ToolCallFormat::mistral, "[TOOL_CALLS]", std::nullopt);
  // "[TOOL_CALL]" shares 10 of the 12 characters of "[TOOL_CALLS]", enough to be removed as a near
  // miss.
  EXPECT_EQ(mistral.cleanedResponseText("a[TOOL_CALLS]b[TOOL_CALL]c"), "abc");
}

// Intent needs a name or arguments in a telling combination: a name alone gives none, and
// arguments without a usable name give missingToolName. Arguments must be an object or a string
// that decodes to one, otherwise the reason is invalidArguments. When both look right the reason
// is malformedSyntax. The ID may sit beside the function object or inside it. Prose or an array
// that mentions the quoted keys still counts, but without a name or ID.
TEST(ToolCallTextAnalysis, ToolIntent) {
  const ToolCallTextAnalysis json(ToolCallFormat::json, "<tool_call>", "</tool_call>");
  const struct {
    const char* text;
    std::optional<JSONToolIntent> intent;
  } cases[] = {
      {R"({"name": "f", "arguments": {}})", JSONToolIntent{Reason::malformedSyntax, "f", {}}},
      {R"({"name": "f", "arguments": "{\"a\": 1}"})",
       JSONToolIntent{Reason::malformedSyntax, "f", {}}},
      {R"({"name": "f", "arguments": "nope"})", JSONToolIntent{Reason::invalidArguments, "f", {}}},
      {R"({"name": "f", "arguments": "[1]"})", JSONToolIntent{Reason::invalidArguments, "f", {}}},
      {R"({"name": "f", "arguments": [1]})", JSONToolIntent{Reason::invalidArguments, "f", {}}},
      {R"({"arguments": {}})", JSONToolIntent{Reason::missingToolName, {}, {}}},
      {R"({"name": "", "parameters": {}, "id": "c"})",
       JSONToolIntent{Reason::missingToolName, {}, "c"}},
      {R"({"name": "f"})", std::nullopt},
      {R"({"id": "c1", "function": {"name": "f", "parameters": {}}})",
       JSONToolIntent{Reason::malformedSyntax, "f", "c1"}},
      {R"({"function": {"name": "f", "id": "c2", "arguments": 3}})",
       JSONToolIntent{Reason::invalidArguments, "f", "c2"}},
      {R"(<tool_call> {"name": "f", "arguments": {}} </tool_call> trailing)",
       JSONToolIntent{Reason::malformedSyntax, "f", {}}},
      {R"(<|python_tag|>{"name": "f", "arguments": {}})",
       JSONToolIntent{Reason::malformedSyntax, "f", {}}},
      {R"(call "name" with "arguments" please)", JSONToolIntent{Reason::malformedSyntax, {}, {}}},
      {R"([{"name": "f", "parameters": {}}])", JSONToolIntent{Reason::malformedSyntax, {}, {}}},
      {"plain prose", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json.toolIntent(c.text), c.intent);
  }
}

// An empty function name is recognised even with whitespace around the equals sign. Otherwise the
// reason comes from the JSON intent, as with the numeric arguments here, and text showing neither
// falls back to malformedSyntax.
TEST(ToolCallTextAnalysis, FailureReason) {
  const ToolCallTextAnalysis xml(ToolCallFormat::xmlFunction, "<tool_call>", "</tool_call>");
  EXPECT_EQ(xml.failureReason("<function=>"), Reason::missingToolName);
  EXPECT_EQ(xml.failureReason("<function = >"), Reason::missingToolName);
  EXPECT_EQ(xml.failureReason("<function\n=\t>"), Reason::missingToolName);
  EXPECT_EQ(xml.failureReason("<function=f>"), Reason::malformedSyntax);
  EXPECT_EQ(xml.failureReason(R"({"name": "f", "arguments": 1})"), Reason::invalidArguments);
  EXPECT_EQ(xml.failureReason("anything"), Reason::malformedSyntax);
}

}  // namespace
}  // namespace VantrelCommon
