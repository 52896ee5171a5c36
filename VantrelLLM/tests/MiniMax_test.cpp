// MiniMax beyond its golden logits (ArchitectureLogits_test): the router's correction bias, the
// sum-normalised weights (one expert per token included), the partial rotation, the
// whole-projection query and key norms, FP8 block-scaled checkpoints (decoded before their scales,
// per expert before stacking, refused with a typed error naming the weight when the scale grid does
// not fit) and 4-bit experts.

#include "VantrelLLM/models/MiniMax.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <string>
#include <unordered_map>

#include "json/Decoder.h"
#include "nn/Module.h"
#include "support/QuantizedCacheDecoding.h"
#include "support/QuantizedExperts.h"
#include "support/RandomParameters.h"
#include "support/TinyDecoders.h"
#include "test-support/TempFolder.h"

using namespace VantrelCommon;
using namespace VantrelLLM;
using namespace llmtest;
using Json = nlohmann::ordered_json;

namespace {

Json fixtureConfig(const std::string& folder) {
  return Json::parse(readText(tinyFolder(folder) / "config.json"));
}

MiniMaxConfiguration configurationOf(const Json& config) {
  return json::decode<MiniMaxConfiguration>(config.dump());
}

Weights fixtureWeights(const std::string& folder, const std::string& file = "model.safetensors") {
  auto [arrays, metadata] = mx::load_safetensors((tinyFolder(folder) / file).string());
  return {arrays.begin(), arrays.end()};
}

std::filesystem::path writeFolder(const test_support::TempFolder& root, const Json& config,
                                  const Weights& weights) {
  root.write("config.json", config.dump());
  std::unordered_map<std::string, mx::array> arrays(weights.begin(), weights.end());
  mx::save_safetensors((root.path() / "model.safetensors").string(), arrays);
  return root.path();
}

mx::array logitsOf(LanguageModel& model, const Golden& golden) {
  return mx::squeeze(model(mx::expand_dims(golden.tokens, 0), std::nullopt), 0);
}

float valueAt(const mx::array& a, int row, int column) {
  return mx::astype(mx::slice(a, {row, column}, {row + 1, column + 1}), mx::float32).item<float>();
}

MiniMaxModel& miniMax(const std::shared_ptr<LanguageModel>& model) {
  return dynamic_cast<MiniMaxModel&>(*model);
}

// ---- Routing ----

// A block of 4 experts over H = 4 whose router logits for x = e0 are 2, 1, 0, -1: without a
// bias experts 0 and 1 are chosen; a bias of +5 on expert 3 chooses 0 and 3, and their weights
// are the uncorrected sigmoid scores normalised to sum 1.
TEST(MiniMaxTest, TheCorrectionBiasChangesTheChoiceNotTheWeight) {
  auto c = configurationOf(fixtureConfig("tiny-minimax"));
  c.hiddenSize = 4;
  c.intermediateSize = 4;
  c.numLocalExperts = 4;
  c.numExpertsPerTok = 2;
  mx::random::seed(3703);
  MiniMaxSparseMoeBlock block(c);
  block.router->weight = mx::array({2.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                    0.0f, 0.0f, -1.0f, 0.0f, 0.0f, 0.0f},
                                   {4, 4});
  const auto x = mx::array({1.0f, 0.0f, 0.0f, 0.0f}, {1, 1, 4});
  auto expected = [&](unsigned a, unsigned b) {
    const float sa = 1 / (1 + std::exp(-(2.0f - static_cast<float>(a))));
    const float sb = 1 / (1 + std::exp(-(2.0f - static_cast<float>(b))));
    const auto y = (*block.switchMLP)(x, mx::array({a, b}, {1, 1, 2}));
    return weightedExpertSum(y, mx::array({sa / (sa + sb), sb / (sa + sb)}, {1, 1, 2}));
  };
  EXPECT_LT(maxAbsDifference(block(x), expected(0, 1)), 1e-6f);
  block.eScoreCorrectionBias = mx::array({0.0f, 0.0f, 0.0f, 5.0f});
  EXPECT_LT(maxAbsDifference(block(x), expected(0, 3)), 1e-6f);
  // Scores far below float32's smallest normal: the weights stay finite.
  block.eScoreCorrectionBias = mx::zeros({4});
  block.router->weight = mx::full({4, 4}, -200.0f);
  const float total = mx::sum(mx::abs(block(x))).item<float>();
  EXPECT_TRUE(std::isfinite(total)) << total;
}

// One expert per token: the block gives that expert's output with weight 1 (its score over
// itself), and a whole model routed so decodes as its full forward does.
TEST(MiniMaxTest, OneExpertPerTokenTakesItsExpertWhole) {
  auto config = fixtureConfig("tiny-minimax");
  config["num_experts_per_tok"] = 1;
  auto c = configurationOf(config);
  mx::random::seed(3706);
  MiniMaxSparseMoeBlock block(c);
  test_support::randomizeParameters(block, 3706, 0.2f);
  const auto x = mx::random::normal({2, 3, c.hiddenSize});
  const auto scores = mx::sigmoid(mx::matmul(x, mx::transpose(block.router->weight)));
  const auto chosen = mx::argmax(scores + block.eScoreCorrectionBias, -1, true);
  const auto y = (*block.switchMLP)(x, mx::astype(chosen, mx::uint32));
  EXPECT_LT(maxAbsDifference(block(x), mx::squeeze(y, -2)), 1e-6f);

  MiniMaxModel model(c);
  test_support::randomizeParameters(model, 3707, 0.2f);
  const auto tokens =
      mx::remainder(mx::arange(10, mx::int32) * mx::array(5, mx::int32), mx::array(64, mx::int32));
  expectStepsFollowTheFullForward(model, tokens, {.tolerance = 1e-4f});
}

// ---- Attention ----

// rotary_dim 8 of head 16: the leading 8 features of a head move with the position, the rest
// stay as they are; the query and key norms span all heads ([heads·D], [kv_heads·D]) and are
// absent without use_qk_norm.
TEST(MiniMaxTest, PartialRotationAndWholeProjectionNorms) {
  auto model = loadTinyModel("tiny-minimax");
  auto& attention = dynamic_cast<MiniMaxAttention&>(*miniMax(model).model->layers[0]->attention);
  ASSERT_TRUE(attention.qNorm && attention.kNorm);
  EXPECT_EQ(attention.qNorm->weight.shape(), (mx::Shape{64}));
  EXPECT_EQ(attention.kNorm->weight.shape(), (mx::Shape{32}));
  mx::random::seed(3704);
  const auto q = mx::random::normal({1, 2, 3, 16});
  const auto rotated = (*attention.rope)(q, 5);
  auto features = [](const mx::array& a, int begin, int end) {
    return mx::slice(a, {0, 0, 0, begin}, {1, 2, 3, end});
  };
  EXPECT_EQ(maxAbsDifference(features(rotated, 8, 16), features(q, 8, 16)), 0.0f);
  EXPECT_GT(maxAbsDifference(features(rotated, 0, 8), features(q, 0, 8)), 1e-2f);

  auto plain = loadTinyModel("tiny-minimax-fp8");
  const auto& unnormed = *miniMax(plain).model->layers[0]->attention;
  EXPECT_FALSE(unnormed.qNorm || unnormed.kNorm);
  EXPECT_EQ(unnormed.headDim, 16);
}

// Decoding token by token over plain caches and over 8-bit quantized ones (heads of 32, whole
// quantization groups) follows the full forward.
TEST(MiniMaxTest, StepsOverPlainAndQuantizedCachesFollowTheFullForward) {
  auto config = fixtureConfig("tiny-minimax");
  config["head_dim"] = 32;
  MiniMaxModel model(configurationOf(config));
  test_support::randomizeParameters(model, 3705, 0.2f);
  const auto tokens =
      mx::remainder(mx::arange(12, mx::int32) * mx::array(7, mx::int32), mx::array(64, mx::int32));
  expectStepsFollowTheFullForward(model, tokens, {.tolerance = 1e-4f});
  GenerateParameters eightBits;
  eightBits.kvBits = 8;
  expectStepsFollowTheFullForward(
      model, tokens, {.cacheParameters = eightBits, .kvBits = 8, .shareOfRange = 0.02f});
}

// ---- Checkpoints ----

// The published FP8 layout (per-expert E4M3 codes, each with its block scale) loads as bfloat16
// switch layers equal to the weights the codes stand for, stacked after decoding.
TEST(MiniMaxTest, PerExpertFP8WeightsAreDecodedThenStacked) {
  auto model = loadTinyModel("tiny-minimax-fp8");
  const auto expected = fixtureWeights("tiny-minimax-fp8", "dequantized.safetensors");
  for (int layer = 0; layer < 2; ++layer) {
    SCOPED_TRACE(layer);
    auto& block = dynamic_cast<MiniMaxSparseMoeBlock&>(*miniMax(model).model->layers[layer]->mlp);
    const auto prefix = "model.layers." + std::to_string(layer) + ".block_sparse_moe.switch_mlp.";
    const std::pair<const char*, mx::array> projections[] = {
        {"gate_proj", block.switchMLP->gateProj->weight},
        {"up_proj", block.switchMLP->upProj->weight},
        {"down_proj", block.switchMLP->downProj->weight}};
    for (const auto& [name, weight] : projections) {
      EXPECT_EQ(weight.dtype(), mx::bfloat16) << name;
      EXPECT_EQ(
          maxAbsDifference(mx::astype(weight, mx::float32), expected.at(prefix + name + ".weight")),
          0.0f)
          << name;
    }
  }
}

// A [300, 200] matrix of E4M3 codes 0x38 (1.0) with a [3, 2] grid of scales: each 128 × 128
// block takes its own scale (rows 256 … 299 row 2 of the grid, columns 128 … 199 column 1),
// the scale entry vanishes, and a scale whose weight is missing is dropped.
TEST(MiniMaxTest, BlockScalesMultiplyTheDecodedCodesPerBlock) {
  MiniMaxModel model(configurationOf(fixtureConfig("tiny-minimax")));
  const std::string key = "model.layers.0.self_attn.q_proj.weight";
  const auto scale = mx::array({1.0f, 2.0f, 4.0f, 8.0f, 16.0f, 0.5f}, {3, 2});
  Weights weights = {{key, mx::full({300, 200}, uint8_t{0x38}, mx::uint8)},
                     {key + "_scale_inv", scale},
                     {"model.norm.weight_scale_inv", mx::ones({1, 1})}};
  const auto out = model.sanitize(weights);
  EXPECT_FALSE(out.contains(key + "_scale_inv"));
  EXPECT_FALSE(out.contains("model.norm.weight_scale_inv"));
  EXPECT_FALSE(out.contains("model.norm.weight"));
  const auto& w = out.at(key);
  EXPECT_EQ(w.dtype(), mx::bfloat16);
  EXPECT_EQ(w.shape(), (mx::Shape{300, 200}));
  const auto expanded =
      mx::slice(mx::repeat(mx::repeat(scale, 128, 0), 128, 1), {0, 0}, {300, 200});
  EXPECT_EQ(maxAbsDifference(mx::astype(w, mx::float32), expanded), 0.0f);
  EXPECT_EQ(valueAt(w, 299, 199), 0.5f);

  // 0x7E is 448, the largest finite E4M3 value.
  const auto big = model.sanitize(
      {{key, mx::full({2, 2}, uint8_t{0x7E}, mx::uint8)}, {key + "_scale_inv", mx::ones({1, 1})}});
  EXPECT_EQ(valueAt(big.at(key), 0, 0), 448.0f);
}

// Scales that leave part of the weight unscaled, or that are not matrices, and weights that are
// not matrices, are the typed load error naming the weight.
TEST(MiniMaxTest, ScaleGridsThatDoNotFitTheirWeightAreTypedErrors) {
  MiniMaxModel model(configurationOf(fixtureConfig("tiny-minimax")));
  const std::string key = "model.layers.0.block_sparse_moe.experts.0.w1.weight";
  struct Case {
    const char* name;
    mx::Shape weight;
    mx::Shape scale;
  };
  const Case cases[] = {
      {"too few rows of blocks", {300, 200}, {2, 2}},
      {"too few columns of blocks", {300, 200}, {3, 1}},
      {"one scale for many blocks", {300, 200}, {1, 1}},
      {"too many blocks", {300, 200}, {4, 2}},
      {"a vector of scales", {300, 200}, {3}},
      {"a scalar scale", {100, 100}, {}},
      {"a three-dimensional weight", {2, 100, 100}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      model.sanitize({{key, mx::full(c.weight, uint8_t{0x38}, mx::uint8)},
                      {key + "_scale_inv", mx::ones(c.scale)}});
      ADD_FAILURE() << "no error";
    } catch (const nn::UpdateError& error) {
      EXPECT_EQ(error.kind, nn::UpdateError::Kind::mismatchedSize);
      EXPECT_EQ(error.path, key);
      EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
    }
  }
}

// The per-expert checkpoint quantized to 4 bits per expert stacks into quantized switch layers
// with the logits of the weights it stands for.
TEST(MiniMaxTest, PerExpertFourBitCheckpointsLoad) {
  const auto golden = tinyGolden("tiny-minimax");
  const auto [quantized, dequantized] = quantizeExpertWeights(fixtureWeights("tiny-minimax"));
  auto config = fixtureConfig("tiny-minimax");
  config["quantization"] = {{"group_size", 32}, {"bits", 4}};
  const test_support::TempFolder quantizedRoot;
  auto fourBit = loadModelFolder(writeFolder(quantizedRoot, config, quantized));
  const test_support::TempFolder plainRoot;
  auto reference =
      loadModelFolder(writeFolder(plainRoot, fixtureConfig("tiny-minimax"), dequantized));
  EXPECT_LT(maxAbsDifference(logitsOf(*fourBit, golden), logitsOf(*reference, golden)), 1e-3f);
  EXPECT_GT(maxAbsDifference(logitsOf(*reference, golden), golden.logits), 1e-4f);
}

}  // namespace
