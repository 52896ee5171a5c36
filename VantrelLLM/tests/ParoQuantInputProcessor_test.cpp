// The rotation-quantized model's input processor: the chat template with tools and extra values,
// the silent plain-text form for a tokenizer without a template, and every other template error
// passed to the caller instead of dropping tools and roles.

#include "VantrelLLM/paroquant/ParoQuantInputProcessor.h"

#include <gtest/gtest.h>

#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/load/UserInput.h"
#include "support/RecordingTokenizer.h"
#include "test-support/ArrayValues.h"

using namespace VantrelLLM;
using namespace VantrelCommon;

namespace {

using llmtest::RecordingTokenizer;

// The directory is only a name for the configuration, and the tests differ in the tokenizer they
// pass. The tokenizer is taken by value and moved on, while the caller's own shared pointer stays
// valid for looking at what was recorded.
ParoQuantInputProcessor processor(std::shared_ptr<const Tokenizer> tokenizer) {
  return ParoQuantInputProcessor(std::move(tokenizer), ModelConfiguration::fromDirectory("/m"),
                                 std::make_shared<DefaultMessageGenerator>());
}

TEST(ParoQuantInputProcessorTest, TheTemplateGetsTheMessagesToolsAndContext) {
  auto tokenizer = std::make_shared<RecordingTokenizer>(RecordingTokenizer::Template::present);
  const std::vector<ToolSpec> tools{{{"type", "function"}}};
  const nlohmann::ordered_json context = {{"enable_thinking", false}};
  auto input = processor(tokenizer).prepare(UserInput("hi", {}, {}, {}, tools, context));
  // The template's ids must arrive unaltered, as a one-dimensional int32 array: no batch axis is
  // added and no mask is set.
  EXPECT_EQ(test_support::indexValues(input.text.tokens), (std::vector<std::uint32_t>{7, 8, 9}));
  EXPECT_EQ(input.text.tokens.ndim(), 1);
  EXPECT_EQ(input.text.tokens.dtype(), mx::int32);
  EXPECT_FALSE(input.text.mask);
  EXPECT_FALSE(input.image || input.video || input.audio);
  // These checks look at what the tokenizer was handed, since the returned ids alone would not
  // show that tools or context had been lost on the way.
  EXPECT_EQ(tokenizer->seenTools, tools);
  EXPECT_EQ(tokenizer->seenContext, context);
  ASSERT_EQ(tokenizer->seenMessages.size(), 1u);
  EXPECT_EQ(tokenizer->seenMessages[0]["content"], "hi");
}

TEST(ParoQuantInputProcessorTest, WithoutATemplateTheStringContentsAreJoinedSilently) {
  auto tokenizer = std::make_shared<RecordingTokenizer>(RecordingTokenizer::Template::missing);
  // Both streams are captured around this one call, because the fallback to plain text must not
  // print a warning.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto input = processor(tokenizer).prepare(UserInput::fromMessages({
      {{"role", "system"}, {"content", "Be brief."}},
      {{"role", "user"}, {"content", nlohmann::ordered_json::array({{{"type", "text"}}})}},
      {{"role", "user"}},
      {{"role", "user"}, {"content", "Hi"}},
  }));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Of the four messages only two have string content; the array and the absent content are
  // skipped without leaving an empty paragraph. The joined text "Be brief.\n\nHi" has 13
  // characters, so 14 ids are expected: the leading 1000 and one per character.
  std::vector<std::uint32_t> expected{1000};
  for (char c : std::string("Be brief.\n\nHi")) expected.push_back(static_cast<unsigned char>(c));
  EXPECT_EQ(test_support::indexValues(input.text.tokens), expected);

  // With nothing to join, the empty text is still encoded, which leaves only the leading id.
  auto empty = processor(tokenizer).prepare(UserInput::fromMessages({{{"role", "user"}}}));
  EXPECT_EQ(test_support::indexValues(empty.text.tokens), (std::vector<std::uint32_t>{1000}));
}

// Only a missing template may lead to the plain-text form. Any other error has to surface, or the
// model would answer without its tools and nobody would know.
TEST(ParoQuantInputProcessorTest, OtherTemplateErrorsReachTheCaller) {
  auto tokenizer = std::make_shared<RecordingTokenizer>(RecordingTokenizer::Template::failing);
  const std::vector<ToolSpec> tools{{{"type", "function"}}};
  try {
    processor(tokenizer).prepare(UserInput("hi", {}, {}, {}, tools, std::nullopt));
    FAIL() << "the template error was dropped";
  } catch (const std::runtime_error& error) {
    // The exact text shows that the tokenizer's error is passed on without being reworded.
    EXPECT_STREQ(error.what(), "tools are not supported");
  }
}

}  // namespace
