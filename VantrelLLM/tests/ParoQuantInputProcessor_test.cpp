// The rotation-quantized model's input processor: the chat template with tools and extra values,
// the silent plain-text form for a tokenizer without a template, and every other template error
// passed to the caller instead of dropping tools and roles.

#include "VantrelLLM/paroquant/ParoQuantInputProcessor.h"

#include <gtest/gtest.h>

#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/load/UserInput.h"
#include "test-support/ArrayValues.h"

using namespace VantrelLLM;
using namespace VantrelCommon;

namespace {

// Records what the template is given; encodes a text as one id per character (+ 1000 for the
// special token added in front).
class TemplateTokenizer : public Tokenizer {
 public:
  enum class Template { present, missing, failing };
  explicit TemplateTokenizer(Template mode) : mode(mode) {}

  std::vector<std::int64_t> encode(std::string_view text, bool addSpecialTokens) const override {
    std::vector<std::int64_t> ids;
    if (addSpecialTokens) ids.push_back(1000);
    for (char c : text) ids.push_back(static_cast<unsigned char>(c));
    return ids;
  }
  std::string decode(std::span<const std::int64_t>, bool) const override { return ""; }
  std::optional<std::int64_t> convertTokenToId(std::string_view) const override { return {}; }
  std::optional<std::string> convertIdToToken(std::int64_t) const override { return {}; }
  std::optional<std::string> bosToken() const override { return {}; }
  std::optional<std::string> eosToken() const override { return {}; }
  std::optional<std::string> unknownToken() const override { return {}; }
  std::vector<std::int64_t> applyChatTemplate(
      const std::vector<MessageDictionary>& messages,
      const std::optional<std::vector<ToolSpec>>& tools,
      const std::optional<nlohmann::ordered_json>& additionalContext) const override {
    seenMessages = messages;
    seenTools = tools;
    seenContext = additionalContext;
    if (mode == Template::missing) throw TokenizerError::missingChatTemplate();
    if (mode == Template::failing) throw std::runtime_error("tools are not supported");
    return {7, 8, 9};
  }

  Template mode;
  mutable std::vector<MessageDictionary> seenMessages;
  mutable std::optional<std::vector<ToolSpec>> seenTools;
  mutable std::optional<nlohmann::ordered_json> seenContext;
};

ParoQuantInputProcessor processor(std::shared_ptr<const Tokenizer> tokenizer) {
  return ParoQuantInputProcessor(std::move(tokenizer), ModelConfiguration::fromDirectory("/m"),
                                 std::make_shared<DefaultMessageGenerator>());
}

TEST(ParoQuantInputProcessorTest, TheTemplateGetsTheMessagesToolsAndContext) {
  auto tokenizer = std::make_shared<TemplateTokenizer>(TemplateTokenizer::Template::present);
  const std::vector<ToolSpec> tools{{{"type", "function"}}};
  const nlohmann::ordered_json context = {{"enable_thinking", false}};
  auto input = processor(tokenizer).prepare(UserInput("hi", {}, {}, {}, tools, context));
  EXPECT_EQ(test_support::indexValues(input.text.tokens), (std::vector<std::uint32_t>{7, 8, 9}));
  EXPECT_EQ(input.text.tokens.ndim(), 1);
  EXPECT_EQ(input.text.tokens.dtype(), mx::int32);
  EXPECT_FALSE(input.text.mask);
  EXPECT_FALSE(input.image || input.video || input.audio);
  EXPECT_EQ(tokenizer->seenTools, tools);
  EXPECT_EQ(tokenizer->seenContext, context);
  ASSERT_EQ(tokenizer->seenMessages.size(), 1u);
  EXPECT_EQ(tokenizer->seenMessages[0]["content"], "hi");
}

TEST(ParoQuantInputProcessorTest, WithoutATemplateTheStringContentsAreJoinedSilently) {
  auto tokenizer = std::make_shared<TemplateTokenizer>(TemplateTokenizer::Template::missing);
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
  std::vector<std::uint32_t> expected{1000};
  for (char c : std::string("Be brief.\n\nHi")) expected.push_back(static_cast<unsigned char>(c));
  EXPECT_EQ(test_support::indexValues(input.text.tokens), expected);

  auto empty = processor(tokenizer).prepare(UserInput::fromMessages({{{"role", "user"}}}));
  EXPECT_EQ(test_support::indexValues(empty.text.tokens), (std::vector<std::uint32_t>{1000}));
}

TEST(ParoQuantInputProcessorTest, OtherTemplateErrorsReachTheCaller) {
  auto tokenizer = std::make_shared<TemplateTokenizer>(TemplateTokenizer::Template::failing);
  const std::vector<ToolSpec> tools{{{"type", "function"}}};
  try {
    processor(tokenizer).prepare(UserInput("hi", {}, {}, {}, tools, std::nullopt));
    FAIL() << "the template error was dropped";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "tools are not supported");
  }
}

}  // namespace
