/*
 * Checks the records kept for tool calls that were rejected or repaired. Raw model text is first
 * shortened to a preview, which a rejection record stores beside the full byte count and a
 * truncation flag. The record is then compared, hashed, wrapped in an exception and sent through
 * JSON and back. Recovery events get the same checks for names, equality and hashing. Names are
 * matched exactly, since they are part of the serialized form.
 */
#include "VantrelCommon/tools/RejectedToolCall.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "json/Decoder.h"
#include "json/Encoder.h"

namespace VantrelCommon {
namespace {

using Reason = RejectedToolCall::Reason;

TEST(RawTextPreview, HeadAndTailOfWholeCharacters) {
  EXPECT_EQ(rawTextPreview("0123456789", RejectedToolCall::defaultPreviewByteLimit),
            (RawTextPreview{"0123456789", 10, false}));

  // The text is longer than the default limit, and the START and END marks make it visible that
  // the preview keeps both ends and drops the middle.
  std::string long_(40000, 'm');
  long_.replace(0, 5, "START");
  long_.replace(long_.size() - 3, 3, "END");
  const auto preview = rawTextPreview(long_, RejectedToolCall::defaultPreviewByteLimit);
  EXPECT_EQ(preview.byteCount, 40000);
  EXPECT_TRUE(preview.isTruncated);
  // Each half gets 16384 bytes, so the tail starts at byte 40000 - 16384 = 23616.
  EXPECT_EQ(preview.preview, long_.substr(0, 16384) + long_.substr(40000 - 16384));

  // "é" (2 bytes) straddling byte 16384 stays out of the head; the same at the tail's edge.
  std::string straddling =
      std::string(16383, 'a') + "é" + std::string(30000, 'b') + "é" + std::string(16383, 'c');
  const auto cut = rawTextPreview(straddling, RejectedToolCall::defaultPreviewByteLimit);
  // The text has 62770 bytes. The first "é" fills bytes 16383 and 16384, so the head stops after
  // 16383 bytes. The tail would start at 62770 - 16384 = 46386, the second byte of the other "é",
  // so it moves past it. The preview ends up two bytes under the limit.
  EXPECT_EQ(cut.preview, std::string(16383, 'a') + std::string(16383, 'c'));
  EXPECT_EQ(cut.byteCount, static_cast<std::int64_t>(straddling.size()));

  // A character is never split, also a cluster of several scalars ("e" and a combining accent).
  EXPECT_EQ(rawTextPreview("xxe\u0301yy", 5).preview, "xxyy");

  // A limit of zero or below gives an empty preview, yet the byte count still tells the real size.
  EXPECT_EQ(rawTextPreview("abc", 0), (RawTextPreview{"", 3, true}));
  EXPECT_EQ(rawTextPreview("abc", -4), (RawTextPreview{"", 3, true}));
  // Empty text loses nothing, so it is not marked as truncated whatever the limit.
  EXPECT_EQ(rawTextPreview("", 0), (RawTextPreview{"", 0, false}));
  EXPECT_EQ(rawTextPreview("", -1), (RawTextPreview{"", 0, false}));
  // Half of 1 rounds down to 0 for the head, and the odd byte goes to the tail.
  EXPECT_EQ(rawTextPreview("abcdef", 1), (RawTextPreview{"f", 6, true}));
  // The character needs 4 bytes, more than either share, so nothing of it is shown.
  EXPECT_EQ(rawTextPreview("\U0001F600", 3), (RawTextPreview{"", 4, true}));
}

TEST(RejectedToolCall, ReasonsAndDetails) {
  const std::pair<Reason, const char*> expected[] = {
      {Reason::malformedSyntax, "malformed_syntax"},
      {Reason::incompleteOutput, "incomplete_output"},
      {Reason::missingToolName, "missing_tool_name"},
      {Reason::undeclaredTool, "undeclared_tool"},
      {Reason::invalidArguments, "invalid_arguments"},
      {Reason::resourceLimitExceeded, "resource_limit_exceeded"},
  };
  // One index walks both lists, so the table above must hold the reasons in the array's order,
  // with an entry for each.
  for (std::size_t i = 0; i < allRejectedToolCallReasons.size(); ++i) {
    EXPECT_EQ(allRejectedToolCallReasons[i], expected[i].first);
    EXPECT_EQ(rawValue(expected[i].first), expected[i].second);
    EXPECT_EQ(rejectedToolCallReason(expected[i].second), expected[i].first);
  }
  // The lookup is case-sensitive.
  EXPECT_FALSE(rejectedToolCallReason("UNDECLARED_TOOL"));
  EXPECT_EQ(defaultDetail(Reason::resourceLimitExceeded),
            "The tool-call payload exceeded the parser's safety limit.");
  EXPECT_EQ(defaultDetail(Reason::invalidArguments),
            "The function arguments were not a JSON object.");
}

TEST(RejectedToolCall, ErrorDescription) {
  auto rejection = RejectedToolCall::make(Reason::undeclaredTool, ToolCallFormat::json, "f",
                                          std::nullopt, "raw", "x");
  EXPECT_STREQ(RejectedToolCallError(rejection).what(),
               "The model produced a rejected tool call (undeclared_tool): x");
  // Without a detail the message ends in a period instead of a colon and the detail text.
  rejection.detail.reset();
  const RejectedToolCallError error(rejection);
  EXPECT_EQ(error.errorDescription(), "The model produced a rejected tool call (undeclared_tool).");
  EXPECT_EQ(error, RejectedToolCallError(rejection));
  // The error takes its identity from the rejection it wraps, so both hash alike.
  EXPECT_EQ(error.hash(), rejection.hash());
}

TEST(RejectedToolCall, JSONForm) {
  const auto bare =
      RejectedToolCall::make(Reason::incompleteOutput, ToolCallFormat::gptOSS, std::nullopt,
                             std::nullopt, "<tool_call>{", std::nullopt);
  // Absent optional fields are left out rather than written as null. The whole string is compared,
  // so the key order is fixed too. The byte count is 11 for the tag plus 1 for the brace.
  EXPECT_EQ(json::encode(bare),
            R"({"reason":"incomplete_output","format":"gpt_oss","rawTextPreview":"<tool_call>{",)"
            R"("rawTextByteCount":12,"isPreviewTruncated":false})");
  EXPECT_EQ(json::decode<RejectedToolCall>(json::encode(bare)), bare);

  const auto full = RejectedToolCall::make(Reason::invalidArguments, ToolCallFormat::qwen35, "f",
                                           "c1", std::string(20, 'x'), "d", 4);
  // The limit of 4 leaves two bytes from each end of the 20, while rawTextByteCount keeps the full
  // length.
  EXPECT_EQ(json::encode(full),
            R"({"reason":"invalid_arguments","format":"qwen3_5","toolName":"f","callID":"c1",)"
            R"("rawTextPreview":"xxxx","rawTextByteCount":20,"isPreviewTruncated":true,)"
            R"("detail":"d"})");
  EXPECT_EQ(json::decode<RejectedToolCall>(json::encode(full)), full);

  // A decoded record is taken as it stands: the preview is not recomputed.
  const auto decoded = json::decode<RejectedToolCall>(
      R"({"reason":"malformed_syntax","format":"json","rawTextPreview":"ab",)"
      R"("rawTextByteCount":99,"isPreviewTruncated":false})");
  // The count of 99 survives although the preview has 2 bytes and is not marked as truncated.
  EXPECT_EQ(decoded.rawTextByteCount, 99);
  EXPECT_THROW((void)json::decode<RejectedToolCall>(
                   R"({"reason":"nope","format":"json","rawTextPreview":"",)"
                   R"("rawTextByteCount":0,"isPreviewTruncated":false})"),
               json::DecodingError);
  // The format name must match in case as well: "json" decodes, "JSON" does not.
  EXPECT_THROW((void)json::decode<RejectedToolCall>(
                   R"({"reason":"malformed_syntax","format":"JSON","rawTextPreview":"",)"
                   R"("rawTextByteCount":0,"isPreviewTruncated":false})"),
               json::DecodingError);
  // The byte count and the truncation flag are required, so leaving them out is an error and not a
  // default.
  EXPECT_THROW((void)json::decode<RejectedToolCall>(
                   R"({"reason":"malformed_syntax","format":"json","rawTextPreview":""})"),
               json::DecodingError);
}

TEST(RejectedToolCall, EqualityCoversEveryField) {
  const auto base =
      RejectedToolCall::make(Reason::malformedSyntax, ToolCallFormat::json, "f", "c", "raw", "d");
  // Each copy differs from the base in exactly one field. A new field in the record needs another
  // variant here, and the set size below grows with it.
  std::vector<RejectedToolCall> variants(8, base);
  variants[0].reason = Reason::undeclaredTool;
  variants[1].format = ToolCallFormat::glm4;
  variants[2].toolName.reset();
  variants[3].callID = "other";
  variants[4].rawTextPreview = "r";
  variants[5].rawTextByteCount = 4;
  variants[6].isPreviewTruncated = true;
  variants[7].detail.reset();
  std::unordered_set<RejectedToolCall> set{base};
  for (const auto& variant : variants) {
    EXPECT_NE(variant, base);
    set.insert(variant);
  }
  // The base plus 8 variants; a field ignored by equality would make its variant collapse into the
  // base.
  EXPECT_EQ(set.size(), 9u);
}

TEST(ToolCallRecoveryEvent, RawValuesAndEquality) {
  using Dialect = ToolCallRecoveryEvent::Dialect;
  using Repair = ToolCallRecoveryEvent::Repair;
  const std::pair<Dialect, const char*> dialects[] = {{Dialect::toolCallFrame, "tool_call_frame"},
                                                      {Dialect::gemma4, "gemma4"},
                                                      {Dialect::qwenFunction, "qwen_function"},
                                                      {Dialect::mistral, "mistral"},
                                                      {Dialect::declaredArgs, "declared_args"}};
  // Each name is checked in both directions, so writing and reading cannot drift apart.
  for (const auto& [dialect, text] : dialects) {
    EXPECT_EQ(rawValue(dialect), text);
    EXPECT_EQ(toolCallRecoveryDialect(text), dialect);
  }
  EXPECT_EQ(toolCallRecoveryRepair("missing_outer_close"), Repair::missingOuterClose);
  EXPECT_EQ(rawValue(Repair::alternateDialect), "alternate_dialect");
  EXPECT_FALSE(toolCallRecoveryRepair("Alternate_dialect"));

  const ToolCallRecoveryEvent event{
      "f", std::nullopt, ToolCallFormat::json, Dialect::mistral, Repair::alternateDialect, false};
  auto other = event;
  other.wasIncompleteAtEOS = true;
  EXPECT_NE(event, other);
  // The third entry repeats the first, so two elements remain, told apart by the flag alone.
  std::unordered_set<ToolCallRecoveryEvent> set{event, other, event};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace VantrelCommon
