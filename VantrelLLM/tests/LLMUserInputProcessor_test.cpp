// The text input processor: chat template with tools and extra values, and the plain-text
// fallback of a tokenizer without a template.

#include "VantrelLLM/LLMUserInputProcessor.h"

#include <gtest/gtest.h>

#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/load/UserInput.h"
#include "support/RecordingTokenizer.h"
#include "test-support/ArrayValues.h"

using namespace VantrelLLM;

namespace {

using llmtest::RecordingTokenizer;

// Each call builds a new processor around the caller's tokenizer. The test keeps its own shared
// pointer, so it can read what the tokenizer recorded after the temporary processor is gone.
LLMUserInputProcessor processor(std::shared_ptr<const Tokenizer> tokenizer) {
  return LLMUserInputProcessor(std::move(tokenizer), ModelConfiguration::fromDirectory("/m"),
                               std::make_shared<DefaultMessageGenerator>());
}

TEST(LLMUserInputProcessorTest, ToolsAndContextReachTheTemplate) {
  auto tokenizer = std::make_shared<RecordingTokenizer>(RecordingTokenizer::Template::present);
  const std::vector<ToolSpec> tools{{{"type", "function"}}};
  const nlohmann::ordered_json context = {{"enable_thinking", false}};
  // The three empty braces only hold places, so that tools and context land in the fifth and sixth
  // arguments.
  auto input = processor(tokenizer).prepare(UserInput("hi", {}, {}, {}, tools, context));
  EXPECT_EQ(test_support::indexValues(input.text.tokens), (std::vector<std::uint32_t>{7, 8, 9}));
  EXPECT_EQ(input.text.tokens.ndim(), 1);
  EXPECT_FALSE(input.text.mask);
  EXPECT_FALSE(input.image || input.video || input.audio);
  EXPECT_EQ(tokenizer->seenTools, tools);
  EXPECT_EQ(tokenizer->seenContext, context);
  ASSERT_EQ(tokenizer->seenMessages.size(), 1u);
  EXPECT_EQ(tokenizer->seenMessages[0]["content"], "hi");

  // The same tokenizer is used again on purpose: the values recorded by the first call must be
  // replaced by unset ones, not left standing.
  processor(tokenizer).prepare(UserInput("hi"));
  EXPECT_FALSE(tokenizer->seenTools);
  EXPECT_FALSE(tokenizer->seenContext);
}

TEST(LLMUserInputProcessorTest, WithoutATemplateTheStringContentsAreJoined) {
  auto tokenizer = std::make_shared<RecordingTokenizer>(RecordingTokenizer::Template::missing);
  // Capture has to start before prepare, which prints the notice, and GetCapturedStdout ends it.
  testing::internal::CaptureStdout();
  auto input = processor(tokenizer).prepare(UserInput::fromMessages({
      {{"role", "system"}, {"content", "S"}},
      {{"role", "user"}, {"content", nlohmann::ordered_json::array({{{"type", "text"}}})}},
      {{"role", "user"}},
      {{"role", "user"}, {"content", "U"}},
  }));
  const auto out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "No chat template was included or provided, so converting messages to simple text "
            "format. This is not optimal for model performance, so applications should provide a "
            "chat template if none is included with the model.\n");
  // Only "S" and "U" are string contents. The array content and the message without content are
  // skipped entirely; counted as empty strings, they would leave six newlines between the letters
  // instead of two.
  EXPECT_EQ(test_support::indexValues(input.text.tokens),
            (std::vector<std::uint32_t>{1000, 'S', '\n', '\n', 'U'}));
  EXPECT_EQ(plainTextOfMessages({}), "");
  // An empty string is still a string, so it is joined and its separator stays.
  EXPECT_EQ(plainTextOfMessages({{{"content", ""}}, {{"content", "x"}}}), "\n\nx");
}

TEST(LLMUserInputProcessorTest, OtherTemplateErrorsPassThroughWithoutFallback) {
  auto tokenizer = std::make_shared<RecordingTokenizer>(RecordingTokenizer::Template::failing);
  testing::internal::CaptureStdout();
  EXPECT_THROW(processor(tokenizer).prepare(UserInput("hi")), std::runtime_error);
  // EXPECT_THROW swallows the exception, so this line still runs and ends the capture. Empty
  // output shows that the fallback notice was not printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
