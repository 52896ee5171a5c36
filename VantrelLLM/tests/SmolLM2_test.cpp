// The real SmolLM2-135M-Instruct folder (converted by scripts/setup) through the text-model
// factory: the prompt of the chat template, the logits against a float64 forward of the same
// dequantized weights (fixtures/smollm2_reference.py), and a greedy answer. The two model
// tests take some seconds each: a 37-token forward through the 30 blocks of a 135M model on
// the CPU build's scalar code.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "TestPaths.h"
#include "VantrelCommon/generate/EndTokens.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "VantrelCommon/generate/stream/StreamingDetokenizer.h"
#include "VantrelCommon/load/UserInput.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "VantrelLLM/models/Llama.h"
#include "json/Parse.h"
#include "support/TinyDecoders.h"
#include "test-support/ArrayValues.h"
#include "test-support/LibraryTokenizer.h"

using namespace VantrelLLM;
namespace fs = std::filesystem;

namespace {

const fs::path kFolder = kModelFixtureDir;

// Measured against the float64 reference: a max abs difference of 7.8e-5 over the last
// position's 49152 logits (float32 accumulation through 30 blocks; the dequantized weights are
// exact in float32).
constexpr float kLogitTolerance = 5e-4f;

class SmolLM2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kFolder / "config.json")) return;
    context_ = std::make_unique<ModelContext>(
        LLMModelFactory::shared()->load(kFolder, test_support::LibraryTokenizerLoader()));
  }
  static void TearDownTestSuite() { context_.reset(); }
  void SetUp() override {
    if (!context_) {
      GTEST_SKIP() << "the converted model folder " << kFolder << " is missing (run scripts/setup)";
    }
  }

  static mx::array prompt() {
    return context_->processor->prepare(UserInput("What is the capital of France?")).text.tokens;
  }

  static std::unique_ptr<ModelContext> context_;
};

std::unique_ptr<ModelContext> SmolLM2Test::context_;

std::unordered_map<std::string, mx::array> golden() {
  return mx::load_safetensors((llmtest::tinyFolder("") / "smollm2-golden.safetensors").string())
      .first;
}

TEST_F(SmolLM2Test, LoadsAsALlamaWithTheChatMLPrompt) {
  EXPECT_NE(std::dynamic_pointer_cast<LlamaModel>(context_->model), nullptr);
  EXPECT_EQ(context_->configuration.eosTokenIds, (std::set<std::int64_t>{2}));
  auto ids = test_support::indexValues(prompt());
  auto expected = json::parse(llmtest::readText(llmtest::tinyFolder("") / "smollm2-prompt.json"));
  EXPECT_EQ(ids, expected["ids"].get<std::vector<std::uint32_t>>());
  EXPECT_EQ(ids, test_support::indexValues(golden().at("tokens")));
}

TEST_F(SmolLM2Test, LogitsMatchAFloat64ForwardOfTheDequantizedWeights) {
  const auto reference = golden();
  auto logits = (*context_->model)(mx::expand_dims(reference.at("tokens"), 0), std::nullopt);
  const int L = logits.shape(1);
  auto last = mx::reshape(mx::slice(logits, {0, L - 1, 0}, {1, L, logits.shape(2)}), {-1});
  const float difference = llmtest::maxAbsDifference(last, reference.at("last_logits"));
  RecordProperty("max_abs_difference", std::to_string(difference));
  EXPECT_LT(difference, kLogitTolerance);
  EXPECT_EQ(test_support::indexValues(mx::argmax(mx::squeeze(logits, 0), -1)),
            test_support::indexValues(reference.at("argmax")));
}

TEST_F(SmolLM2Test, GreedyDecodingAnswersTheQuestion) {
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 24;
  TokenIterator iterator(prompt(), context_->model, std::nullopt, parameters);
  const auto ends = endTokenIDs(context_->configuration, *context_->tokenizer);
  NaiveStreamingDetokenizer detokenizer(context_->tokenizer);
  std::string text;
  while (auto token = iterator.next()) {
    if (ends.contains(*token)) break;
    detokenizer.append(*token);
    if (auto fragment = detokenizer.next()) text += *fragment;
  }
  EXPECT_EQ(text, "The capital of France is Paris.");
}

}  // namespace
