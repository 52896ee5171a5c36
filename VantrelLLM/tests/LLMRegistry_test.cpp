/*
 * Pins the contents of the built-in model list. The first test walks the whole list, checking its
 * size, the uniqueness of its repository ids and the settings its entries share, and compares it
 * with the shared registry by count alone. The second picks out single entries and checks the
 * tokens, prompts, generators and tool formats they carry. Adding or removing an entry means
 * changing each 67 here, and a change at either end of the list also changes the expected first or
 * last name.
 */
#include "VantrelLLM/LLMRegistry.h"

#include <gtest/gtest.h>

#include <set>

#include "VantrelLLM/models/Gemma3Text.h"

using namespace VantrelLLM;

namespace {

TEST(LLMRegistryTest, SixtySevenDistinctHubConfigurations) {
  const auto all = LLMRegistry::allConfigurations();
  ASSERT_EQ(all.size(), 67u);
  std::set<std::string> ids;
  for (const auto& c : all) {
    // The assertion ends the test when an entry has no repository, because the lines below
    // dereference it.
    ASSERT_TRUE(c.id.repository()) << c.name();
    EXPECT_EQ(c.id.repository()->revision, "main");
    EXPECT_LE(c.extraEOSTokens.size(), 1u);
    EXPECT_TRUE(c.eosTokenIds.empty());
    EXPECT_FALSE(c.stopStrings);
    EXPECT_FALSE(c.reasoningConfig);
    ids.insert(c.id.repository()->id);
  }
  // The set drops duplicates, so 67 ids from 67 entries mean that no repository is listed twice.
  EXPECT_EQ(ids.size(), 67u);
  EXPECT_EQ(LLMRegistry::shared().models().size(), 67u);
  EXPECT_EQ(all.front().name(), "mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX");
  EXPECT_EQ(all.back().name(), "mlx-community/Nemotron-Labs-Diffusion-3B-4bit");
}

TEST(LLMRegistryTest, EntriesCarryTheirSettings) {
  auto qwen = LLMRegistry::shared().configuration("mlx-community/Qwen3-4B-4bit");
  // Lookup by id must give an entry equal to the one the named accessor returns.
  EXPECT_EQ(qwen, LLMRegistry::qwen3_4b_4bit());
  EXPECT_EQ(qwen.extraEOSTokens, (std::set<std::string>{"<|im_end|>"}));
  EXPECT_EQ(qwen.defaultPrompt, "Why is the sky blue?");
  EXPECT_EQ(LLMRegistry::llama3_2_1B_4bit().extraEOSTokens, (std::set<std::string>{"<|eot_id|>"}));
  EXPECT_EQ(LLMRegistry::translategemma_27b_it_8bit().extraEOSTokens,
            (std::set<std::string>{"<end_of_turn>"}));
  EXPECT_EQ(LLMRegistry::gemma4_e2b_it_4bit().extraEOSTokens, (std::set<std::string>{"<turn|>"}));
  EXPECT_TRUE(std::dynamic_pointer_cast<const TranslateGemma3MessageGenerator>(
      LLMRegistry::translategemma_4b_it_4bit().messageGenerator));
  EXPECT_FALSE(LLMRegistry::gemma3_1B_qat_4bit().messageGenerator);
  EXPECT_EQ(LLMRegistry::phi3_5MoE().extraEOSTokens, (std::set<std::string>{"<|end|>"}));
  EXPECT_EQ(LLMRegistry::glm4_9b_4bit().toolCallFormat, ToolCallFormat::glm4);
  EXPECT_EQ(LLMRegistry::lfm2_8b_a1b_3bit_mlx().toolCallFormat, ToolCallFormat::lfm2);
  EXPECT_FALSE(LLMRegistry::qwen3_8b_4bit().toolCallFormat);
  EXPECT_TRUE(LLMRegistry::smolLM_135M_4bit().extraEOSTokens.empty());
  // An empty default prompt is the empty string.
  EXPECT_EQ(LLMRegistry::jamba_3b_4bit().defaultPrompt, "");
  EXPECT_EQ(LLMRegistry::codeLlama13b4bit(), LLMRegistry::codeLlama13b4bit());
  EXPECT_NE(LLMRegistry::codeLlama13b4bit().defaultPrompt.find("<FILL_ME>"), std::string::npos);
}

}  // namespace
