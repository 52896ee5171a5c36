// The real Gemma 3 270M folder (converted by scripts/setup from its GGUF) through the text-model
// factory: its tokenizer against the GGUF's own (tools/gguf-convert/tokenizer-check), the
// last-position logits against a float64 forward of the GGUF's dequantized weights
// (fixtures/gemma3_reference.py), and greedy continuations, one of them past the 512-token
// sliding window. The model tests take some seconds: a 600-token prompt through 18 blocks and a
// 262144-row head on a loaded two-core machine.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "TestPaths.h"
#include "VantrelCommon/generate/EndTokens.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "json/Parse.h"
#include "support/TinyDecoders.h"
#include "test-support/ArrayValues.h"
#include "test-support/LibraryTokenizer.h"
#include "test-support/SpeedFigures.h"
#include "test-support/TempFolder.h"

using namespace VantrelLLM;
namespace fs = std::filesystem;

namespace {

const fs::path kFolder = kGemmaFixtureDir;

// Measured against the float64 reference: float32 accumulation through 18 blocks over the
// exactly converted weights gives differences of a few 1e-4 on logits of magnitude ~30.
constexpr float kLogitTolerance = 1e-3f;

class RealGemma3Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kFolder / "config.json")) return;
    context_ = std::make_unique<ModelContext>(
        LLMModelFactory::shared()->load(kFolder, test_support::LibraryTokenizerLoader()));
    golden_ = mx::load_safetensors((llmtest::tinyFolder("") / "gemma3-golden.safetensors").string())
                  .first;
  }
  static void TearDownTestSuite() {
    context_.reset();
    golden_.clear();
  }
  void SetUp() override {
    if (!context_) {
      GTEST_SKIP() << "the converted model folder " << kFolder << " is missing (run scripts/setup)";
    }
  }

  static const mx::array& golden(const std::string& key) { return golden_.at(key); }

  // The prompt's ids as the folder's tokenizer gives them ("<bos>" first), checked against the
  // reference's.
  static mx::array prompt(const std::string& name, const std::string& text) {
    auto ids = context_->tokenizer->encode(text, true);
    std::vector<std::int32_t> narrow(ids.begin(), ids.end());
    mx::array tokens(narrow.data(), {static_cast<int>(narrow.size())}, mx::int32);
    EXPECT_EQ(test_support::indexValues(tokens),
              test_support::indexValues(golden(name + ".tokens")))
        << name;
    return tokens;
  }

  // Greedy tokens after the prompt, end tokens included (the reference does not stop).
  static std::vector<std::int64_t> greedy(const mx::array& tokens, int n) {
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = n;
    TokenIterator iterator(tokens, context_->model, std::nullopt, parameters);
    std::vector<std::int64_t> out;
    while (auto token = iterator.next()) out.push_back(*token);
    return out;
  }

  static std::unique_ptr<ModelContext> context_;
  static std::unordered_map<std::string, mx::array> golden_;
};

std::unique_ptr<ModelContext> RealGemma3Test::context_;
std::unordered_map<std::string, mx::array> RealGemma3Test::golden_;

std::string counting() {
  std::string text = "Here are the whole numbers from one upwards, separated by commas: ";
  for (int n = 1; n <= 165; ++n) text += std::to_string(n) + (n < 165 ? ", " : ",");
  return text;
}

// The folder's tokenizer alone (no architecture needed).
class RealGemma3TokenizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (fs::exists(kFolder / "tokenizer.json"))
      tokenizer_ = test_support::LibraryTokenizerLoader().load(kFolder);
  }
  static void TearDownTestSuite() { tokenizer_.reset(); }
  void SetUp() override {
    if (!tokenizer_) {
      GTEST_SKIP() << "the converted model folder " << kFolder << " is missing (run scripts/setup)";
    }
  }
  static std::shared_ptr<const Tokenizer> tokenizer_;
};

std::shared_ptr<const Tokenizer> RealGemma3TokenizerTest::tokenizer_;

TEST_F(RealGemma3TokenizerTest, EncodesAsTheGgufsOwnTokenizer) {
  const Tokenizer& tokenizer = *tokenizer_;
  const fs::path check = fs::path(kSourceDir) / "tools/gguf-convert/tokenizer-check";
  auto reference = json::parse(llmtest::readText(check / "gemma3-golden.json"));
  const auto& texts = reference["texts"];
  const auto& ids = reference["ids"];
  ASSERT_EQ(texts.size(), ids.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto text = texts[i].get<std::string>();
    EXPECT_EQ(tokenizer.encode(text, false), ids[i].get<std::vector<std::int64_t>>())
        << "text " << i << ": " << text;
  }
  EXPECT_EQ(tokenizer.encode("Hi", true).front(), 2) << "<bos> comes first";
  EXPECT_EQ(tokenizer.decode(tokenizer.encode("Naïve  text\n\n🍣 <end_of_turn>", true)),
            "<bos>Naïve  text\n\n🍣 <end_of_turn>");
}

TEST_F(RealGemma3TokenizerTest, ChatPromptIsOneGemmaTurnEndedByItsMarker) {
  const Tokenizer& tokenizer = *tokenizer_;
  auto prompt = tokenizer.applyChatTemplate(
      {MessageDictionary{{"role", "system"}, {"content", "Be brief."}},
       MessageDictionary{{"role", "user"}, {"content", "What is the capital of France?"}}});
  EXPECT_EQ(tokenizer.decode(prompt),
            "<bos><start_of_turn>user\nBe brief.\n\nWhat is the capital of France?<end_of_turn>\n"
            "<start_of_turn>model\n");
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), 2), 1) << "one <bos>";
}

TEST_F(RealGemma3Test, EndsAtTheEndOfATurn) {
  EXPECT_EQ(context_->configuration.eosTokenIds, (std::set<std::int64_t>{1, 106}));
  EXPECT_TRUE(endTokenIDs(context_->configuration, *context_->tokenizer).contains(106));
}

// A base model: where its answer is done, "<end_of_turn>" is among the least likely tokens (the
// float64 reference agrees), so free answers run to the token limit. scripts/run gives this
// folder a one-sentence schema for that reason.
TEST_F(RealGemma3Test, TheBaseModelDoesNotEndItsTurn) {
  const Tokenizer& tokenizer = *context_->tokenizer;
  auto ids = tokenizer.applyChatTemplate(
      {MessageDictionary{{"role", "system"}, {"content", "You are a helpful assistant."}},
       MessageDictionary{{"role", "user"}, {"content", "What is the capital of France?"}}});
  for (auto id : tokenizer.encode("The capital of France is Paris.", false)) ids.push_back(id);
  std::vector<std::int32_t> narrow(ids.begin(), ids.end());
  auto logits = (*context_->model)(
      mx::array(narrow.data(), {1, static_cast<int>(narrow.size())}, mx::int32), std::nullopt);
  const int L = logits.shape(1);
  auto last = mx::reshape(mx::slice(logits, {0, L - 1, 0}, {1, L, logits.shape(2)}), {-1});
  const int above = mx::sum(mx::greater(last, mx::take(last, 106))).item<int>();
  EXPECT_GT(above, 200000) << "tokens more likely than <end_of_turn>";
}

TEST_F(RealGemma3Test, LogitsMatchAFloat64ForwardOfTheDequantizedGguf) {
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"capital", "The capital of France is"},
        {"counting", counting()}}) {
    auto tokens = prompt(name, text);
    auto logits = (*context_->model)(mx::expand_dims(tokens, 0), std::nullopt);
    const int L = logits.shape(1);
    auto last = mx::reshape(mx::slice(logits, {0, L - 1, 0}, {1, L, logits.shape(2)}), {-1});
    const float difference = llmtest::maxAbsDifference(last, golden(name + ".last_logits"));
    RecordProperty(name + "_max_abs_difference", std::to_string(difference));
    EXPECT_LT(difference, kLogitTolerance) << name << " (" << L << " tokens)";
  }
}

// A decoding step runs each of the 18 layers as two fused operations: the attention half (its
// cache's storage written in place, rotating on the sliding layers) and the feed-forward half,
// each with its branch's norm and the residual; the first step after the prompt grows the
// sliding layers' storage, the next ones write it as it stands.
TEST_F(RealGemma3Test, DecodingStepsTakeTheFusedBlocks) {
  constexpr int kLayers = 18;
  LanguageModel& model = *context_->model;
  auto cache = model.newCache(std::nullopt);
  auto evaluate = [&](const mx::array& logits) {
    std::vector<mx::array> outputs = {logits};
    for (const auto& c : cache) {
      for (const auto& a : c->innerState()) outputs.push_back(a);
    }
    mx::eval(outputs);
  };
  evaluate(model(mx::array({2, 105, 2364, 107}, {1, 4}, mx::int32), cache));
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const mx::array logits = model(mx::array({818 + step}, {1, 1}, mx::int32), cache);
    auto counts = test_support::operationCounts(logits);
    std::string listed;
    int total = 0;
    for (const auto& [name, n] : counts) {
      listed += name + " " + std::to_string(n) + ", ";
      total += n;
    }
    EXPECT_EQ(counts["CpuAttentionBlock"], kLayers) << listed;
    EXPECT_EQ(counts["CpuGatedMLPBlock"], kLayers) << listed;
    EXPECT_FALSE(counts.contains("SliceUpdate")) << listed;
    if (step > 0) {
      EXPECT_LE(total, 2 * kLayers + 12) << listed;
    }
    evaluate(logits);
  }
}

TEST_F(RealGemma3Test, GreedyContinuationsMatchTheReference) {
  const std::vector<std::pair<std::string, std::string>> prompts = {
      {"fibonacci", "def fibonacci(n):\n"},
      {"evens", "2, 4, 6, 8, 10, 12, 14,"},
      // Over 600 tokens: the sliding layers' rotating caches have wrapped.
      {"counting", counting()},
  };
  for (const auto& [name, text] : prompts) {
    const auto& expected = golden(name + ".greedy");
    auto tokens = greedy(prompt(name, text), expected.size());
    std::vector<std::int64_t> wanted;
    for (auto id : test_support::indexValues(expected)) wanted.push_back(id);
    EXPECT_EQ(tokens, wanted) << name;
    if (name == "fibonacci") {
      EXPECT_EQ(context_->tokenizer->decode(tokens),
                "    if n == 0:\n        return 0\n    elif n == 1:\n        return ");
    } else if (name == "evens") {
      EXPECT_EQ(context_->tokenizer->decode(tokens), " 16, 18, 20, 22, 24, 26,");
    }
  }
}

// The folder holds its Q6_K projections in groups of 16, which linear layers take at 6 and 8
// bits. A config.json that names groups of 16 for the token table (a lookup the kernels do not
// serve in that form) or at 4 bits is refused with an error before the model takes weights.
TEST(RealGemma3Folder, GroupsOf16WhereNothingServesThemAreRefused) {
  if (!fs::exists(kFolder / "config.json")) GTEST_SKIP() << "no converted model folder";
  const std::string config = llmtest::readText(kFolder / "config.json");
  const std::string embedding =
      "\"model.embed_tokens\": {\n      \"group_size\": 32,\n      \"bits\": 8";
  const std::string down =
      "\"model.layers.0.mlp.down_proj\": {\n      \"group_size\": 16,\n      \"bits\": 6";
  ASSERT_NE(config.find(embedding), std::string::npos);
  ASSERT_NE(config.find(down), std::string::npos) << "Q6_K in groups of 16";
  for (const auto& [from, to, error] :
       {std::tuple<std::string, std::string, std::string>{
            embedding, "\"model.embed_tokens\": {\"group_size\": 16, \"bits\": 8",
            "Cannot quantize model.embed_tokens: group size 16 is not supported by affine"},
        {down, "\"model.layers.0.mlp.down_proj\": {\"group_size\": 16, \"bits\": 4",
         "Invalid data at 'quantization.model.layers.0.mlp.down_proj'"}}) {
    test_support::TempFolder folder;
    for (const auto& entry : fs::directory_iterator(kFolder)) {
      if (entry.path().filename() != "config.json")
        fs::create_symlink(entry.path(), folder.path() / entry.path().filename());
    }
    std::string changed = config;
    for (std::size_t at = changed.find(from); at != std::string::npos;
         at = changed.find(from, at + to.size()))
      changed.replace(at, from.size(), to);
    folder.write("config.json", changed);
    try {
      LLMModelFactory::shared()->load(folder.path(), test_support::LibraryTokenizerLoader());
      ADD_FAILURE() << "loaded with " << to;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << e.what();
    }
  }
}

}  // namespace
