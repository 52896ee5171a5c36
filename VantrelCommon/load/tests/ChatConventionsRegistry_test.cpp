/*
 * Checks how the registry answers for a model id and model type, first with the resolvers of the
 * shared instance, then with a local registry filled step by step. The local one keeps
 * registrations out of the shared state.
 */
#include "VantrelCommon/load/ChatConventionsRegistry.h"

#include <gtest/gtest.h>

using namespace VantrelCommon;

namespace {

// Answers only for ids under "org/". It leaves reasoningConfig to the base class, which is why
// that query stays empty below.
class Fixed : public ChatConventionsResolving {
 public:
  explicit Fixed(ToolCallFormat format) : format_(format) {}
  std::optional<ToolCallFormat> toolCallFormat(const std::string& id,
                                               const std::string&) const override {
    if (id.starts_with("org/")) return format_;
    return std::nullopt;
  }

 private:
  ToolCallFormat format_;
};

TEST(ChatConventionsRegistryTest, SharedRegistryKnowsDeepSeekR1) {
  auto& shared = ChatConventionsRegistry::shared();
  const ReasoningConfig alwaysOn{.startDelimiter = "<think>",
                                 .endDelimiter = "</think>",
                                 .promptStrategy = ReasoningPromptStrategy::alwaysOn()};
  EXPECT_EQ(shared.reasoningConfig("deepseek-ai/DeepSeek-R1-0528", "deepseek_v3"), alwaysOn);
  // The id matters here, not the type alone: "deepseek_v3" gives a reasoning setup for the R1 id
  // above and none for the V3 id below.
  EXPECT_EQ(shared.reasoningConfig("someone/Qwen-R1-Distill-7B", "qwen2"), alwaysOn);
  EXPECT_EQ(shared.reasoningConfig("deepseek-ai/DeepSeek-V3", "deepseek_v3"), std::nullopt);
  EXPECT_EQ(shared.reasoningConfig("", ""), std::nullopt);
  EXPECT_EQ(shared.toolCallFormat("deepseek-ai/DeepSeek-R1", "deepseek_v3"), std::nullopt);
}

TEST(ChatConventionsRegistryTest, TheLastRegisteredResolverWins) {
  ChatConventionsRegistry registry;
  EXPECT_EQ(registry.toolCallFormat("org/m", "t"), std::nullopt);
  registry.registerResolver(std::make_shared<Fixed>(ToolCallFormat::json));
  // Both resolvers accept "org/m", so the answer shows which one is asked first.
  registry.registerResolver(std::make_shared<Fixed>(ToolCallFormat::llama3));
  EXPECT_EQ(registry.toolCallFormat("org/m", "t"), ToolCallFormat::llama3);
  EXPECT_EQ(registry.toolCallFormat("other/m", "t"), std::nullopt);
  EXPECT_EQ(registry.reasoningConfig("org/m", "t"), std::nullopt);
}

}  // namespace
