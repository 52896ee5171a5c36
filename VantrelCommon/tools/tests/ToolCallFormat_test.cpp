/*
 * Checks the text form of the format and policy enums, and the end-of-stream parsing that
 * ToolCallParser supplies by default. The enum tests go from value to text and back, and expect an
 * unknown spelling to give an empty optional, or a DecodingError when it arrives as JSON. The
 * parser test needs no real dialect: RecordingParser keeps each piece that parseEOS passes to
 * parse, which shows both how the text was divided and which pieces became calls.
 */
#include "VantrelCommon/tools/ToolCallFormat.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "VantrelCommon/tools/ToolCallPolicy.h"
#include "VantrelCommon/tools/parsers/ToolCallParser.h"
#include "json/Decoder.h"
#include "json/Encoder.h"

namespace VantrelCommon {
namespace {

TEST(ToolCallFormat, RawValuesAreExactAndCodeAsStrings) {
  EXPECT_EQ(allToolCallFormats.size(), 13u);
  EXPECT_EQ(allToolCallFormats.front(), ToolCallFormat::json);
  EXPECT_EQ(allToolCallFormats.back(), ToolCallFormat::gptOSS);
  // Going through the whole list catches a value whose text and lookup disagree, in the plain form
  // and in the JSON form.
  for (auto format : allToolCallFormats) {
    EXPECT_EQ(toolCallFormat(rawValue(format)), format);
    EXPECT_EQ(json::decode<ToolCallFormat>(json::encode(format)), format);
  }
  EXPECT_EQ(json::encode(ToolCallFormat::xmlFunction), R"("xml_function")");
  // Lookup is by exact text, case included, and a miss is an empty optional rather than an
  // exception.
  EXPECT_FALSE(toolCallFormat("GPT_OSS"));
  EXPECT_FALSE(toolCallFormat("Json"));
  EXPECT_THROW((void)json::decode<ToolCallFormat>(R"("Json")"), json::DecodingError);
  EXPECT_THROW((void)json::decode<ToolCallFormat>("3"), json::DecodingError);
}

TEST(ToolCallPolicy, RawValuesEqualityAndHashing) {
  EXPECT_EQ(toolCallRecoveryPolicy("conservative"), ToolCallRecoveryPolicy::conservative);
  EXPECT_FALSE(toolCallRecoveryPolicy("Conservative"));
  EXPECT_EQ(toolCallValidationPolicy("strict"), ToolCallValidationPolicy::strict);
  EXPECT_FALSE(toolCallValidationPolicy("STRICT"));
  EXPECT_EQ(rawValue(ToolCallRecoveryPolicy::permissive), "permissive");
  EXPECT_EQ(allToolCallRecoveryPolicies.front(), ToolCallRecoveryPolicy::disabled);
  EXPECT_EQ(allToolCallValidationPolicies.back(), ToolCallValidationPolicy::permissive);

  const ToolCallPolicy fallback;
  EXPECT_EQ(fallback, (ToolCallPolicy{ToolCallRecoveryPolicy::conservative,
                                      ToolCallValidationPolicy::permissive}));
  std::unordered_set<ToolCallPolicy> set;
  for (auto recovery : allToolCallRecoveryPolicies) {
    for (auto validation : allToolCallValidationPolicies) {
      // Equality must look at both members: of the pairs tried here, only conservative with
      // permissive equals the default.
      EXPECT_EQ((ToolCallPolicy{recovery, validation}) == fallback,
                recovery == fallback.recovery && validation == fallback.validation);
      set.insert({recovery, validation});
    }
  }
  // Unequal pairs stay apart in the set even if their hashes collide, so the count is the product
  // of the two list sizes.
  EXPECT_EQ(set.size(), 6u);
}

// Records every piece it is asked to parse; a piece "bad" gives no call.
class RecordingParser : public ToolCallParser {
 public:
  explicit RecordingParser(std::optional<std::string> startTag) : startTag_(std::move(startTag)) {}
  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return std::nullopt; }
  std::optional<ToolCall> parse(std::string_view content,
                                const std::optional<ToolDefinitions>&) const override {
    pieces.emplace_back(content);
    if (content == "bad") return std::nullopt;
    return ToolCall{{std::string(content), {}}, std::nullopt};
  }
  // Mutable because parse is const. The strings are copies, so they stay valid after the viewed
  // text is gone.
  mutable std::vector<std::string> pieces;

 private:
  std::optional<std::string> startTag_;
};

TEST(ToolCallParser, DefaultEndOfStreamParsing) {
  const RecordingParser untagged(std::nullopt);
  EXPECT_FALSE(untagged.supportsBareJSON());
  const auto whole = untagged.parseEOS("a<tool_call>b", std::nullopt);
  EXPECT_EQ(untagged.pieces, std::vector<std::string>{"a<tool_call>b"});
  ASSERT_EQ(whole.size(), 1u);

  const RecordingParser tagged("<tool_call>");
  const auto calls =
      tagged.parseEOS("x<tool_call>A<tool_call><tool_call>bad<tool_call>B ", std::nullopt);
  // Divided at the tag, the text is "x", "A", an empty piece, "bad" and "B ". The empty piece is
  // skipped, and "bad" is parsed but adds no call, which leaves three calls.
  EXPECT_EQ(tagged.pieces, (std::vector<std::string>{"x", "A", "bad", "B "}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].function.name, "x");
  EXPECT_EQ(calls[2].function.name, "B ");

  // The tag is matched by whole characters: a combining mark after it makes it another text.
  const RecordingParser accented("<t>");
  (void)accented.parseEOS("a<t>\u0301b<t>c", std::nullopt);
  EXPECT_EQ(accented.pieces, (std::vector<std::string>{"a<t>\u0301b", "c"}));
}

}  // namespace
}  // namespace VantrelCommon
