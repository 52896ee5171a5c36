// DeepseekV2, DeepseekV3 and GLM4MoELite beyond the logit table: the routers against
// transformers' expert choices (compared as sets), the DeepseekV3 router's weights without the
// correction bias, FP8 weights with 128 × 128 block scales, the rotary and softmax scales of
// the examples, the layers beyond the decoder stack, the checkpoint forms that load alike, the
// split "kv_b_proj" of GLM4MoELite (plain and quantized), and the settings, tensors and
// checkpoints no model can be built or loaded from.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/FP8Weights.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/DeepseekV2.h"
#include "VantrelLLM/models/DeepseekV3.h"
#include "VantrelLLM/models/GLM4MoELite.h"
#include "json/DecodingError.h"
#include "nn/Module.h"
#include "nn/Quantized.h"
#include "support/GraphPrimitives.h"
#include "support/GreedyGeneration.h"
#include "support/MissingKey.h"
#include "support/TinyDecoders.h"
#include "test-support/TempFolder.h"

using namespace VantrelCommon;
using namespace VantrelLLM;
using namespace llmtest;

namespace {

std::pair<mx::array, mx::array> routeWithModelGate(const DenseDecoderModel& model, int layer,
                                                   const mx::array& x) {
  const auto& mlp = model.model->layers[layer]->mlp;
  if (auto* v2 = dynamic_cast<DeepseekV2MoE*>(mlp.get())) return (*v2->router)(x);
  if (auto* v3 = dynamic_cast<DeepseekV3MoE*>(mlp.get())) return (*v3->router)(x);
  ADD_FAILURE() << "layer " << layer << " has no router";
  return {x, x};
}

std::vector<int> rowOf(const mx::array& a, int row) {
  auto r = mx::astype(mx::slice(a, {row, 0}, {row + 1, a.shape(1)}), mx::int32);
  mx::eval(r);
  return {r.data<int>(), r.data<int>() + r.size()};
}

std::vector<float> floatRowOf(const mx::array& a, int row) {
  auto r = mx::astype(mx::slice(a, {row, 0}, {row + 1, a.shape(1)}), mx::float32);
  mx::eval(r);
  return {r.data<float>(), r.data<float>() + r.size()};
}

// The first mixture layer's router on transformers' recorded input: the same set of experts
// for every token, each with transformers' weight.
TEST(LatentAttentionMoETest, RoutersChooseTheReferenceExpertSets) {
  for (const char* folder :
       {"tiny-deepseek-v2", "tiny-deepseek-v2-grouped", "tiny-deepseek-v3", "tiny-glm4-moe-lite"}) {
    SCOPED_TRACE(folder);
    auto model = std::dynamic_pointer_cast<DenseDecoderModel>(loadTinyModel(folder));
    ASSERT_NE(model, nullptr);
    auto [arrays, metadata] =
        mx::load_safetensors((tinyFolder(folder) / "golden.safetensors").string());
    const auto& input = arrays.at("router_input");
    auto [indices, weights] = routeWithModelGate(*model, 1, mx::expand_dims(input, 0));
    indices = mx::squeeze(indices, 0);
    weights = mx::squeeze(weights, 0);
    const auto& expectedIndices = arrays.at("router_indices");
    const auto& expectedWeights = arrays.at("router_weights");
    ASSERT_EQ(indices.shape(), expectedIndices.shape());
    for (int t = 0; t < input.shape(0); ++t) {
      const auto got = rowOf(indices, t), want = rowOf(expectedIndices, t);
      const auto gotWeights = floatRowOf(weights, t), wantWeights = floatRowOf(expectedWeights, t);
      EXPECT_EQ(std::set<int>(got.begin(), got.end()), std::set<int>(want.begin(), want.end()))
          << "token " << t;
      for (std::size_t j = 0; j < want.size(); ++j) {
        const auto at = std::find(got.begin(), got.end(), want[j]) - got.begin();
        if (at < static_cast<long>(got.size())) {
          EXPECT_NEAR(gotWeights[at], wantWeights[j], 1e-5f)
              << "token " << t << " expert " << want[j];
        }
      }
    }
  }
}

std::shared_ptr<DeepseekV3MoEGate> v3Gate(bool normalize, int topK, float factor) {
  GroupedRouting routing;
  routing.topK = topK;
  routing.renormalize = normalize;
  routing.renormalizeEpsilon = 1e-20f;
  routing.scalingFactor = factor;
  auto gate = std::make_shared<DeepseekV3MoEGate>(2, 4, routing, true);
  gate->weight = mx::array({1.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.5f, -1.0f, 0.0f}, {4, 2});
  // Expert 3 has the lowest score of all but is chosen for its bias.
  gate->eScoreCorrectionBias = mx::array({0.0f, 0.0f, 0.0f, 5.0f});
  return gate;
}

// The correction bias only chooses: the weights are the chosen experts' sigmoid scores,
// renormalised with norm_topk_prob, times routed_scaling_factor in both cases (transformers).
TEST(LatentAttentionMoETest, DeepseekV3WeightsAreTheUnbiasedScores) {
  const auto x = mx::array({1.0f, 0.0f}, {1, 1, 2});
  const float s0 = 1.0f / (1.0f + std::exp(-1.0f));  // expert 0's score
  const float s3 = 1.0f / (1.0f + std::exp(1.0f));   // expert 3's score, biased by +5
  struct Case {
    bool normalize;
    int topK;
    float w0, w3;
  };
  const Case cases[] = {
      {false, 2, s0 * 2.5f, s3 * 2.5f},
      {true, 2, s0 / (s0 + s3) * 2.5f, s3 / (s0 + s3) * 2.5f},
      // One expert: the biased choice, weight its score times the factor, or 1 times it.
      {false, 1, 0, s3 * 2.5f},
      {true, 1, 0, 2.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.normalize) + " k " + std::to_string(c.topK));
    auto [indices, weights] = (*v3Gate(c.normalize, c.topK, 2.5f))(x);
    const auto chosen = rowOf(mx::reshape(indices, {1, c.topK}), 0);
    const auto values = floatRowOf(mx::reshape(weights, {1, c.topK}), 0);
    for (std::size_t j = 0; j < chosen.size(); ++j) {
      EXPECT_TRUE(chosen[j] == 0 || chosen[j] == 3) << chosen[j];
      EXPECT_NEAR(values[j], chosen[j] == 0 ? c.w0 : c.w3, 1e-6f);
    }
    EXPECT_NE(std::find(chosen.begin(), chosen.end(), 3), chosen.end());
  }
}

// 256 experts in 8 groups of 32, 4 groups kept, 8 chosen: the single best expert sits in a
// group whose two best scores sum lowest, so it is cleared; the others come from the four
// groups of the best pairs.
TEST(LatentAttentionMoETest, TheGroupedChoiceOf256Experts) {
  std::vector<float> scores(256, 0.01f);
  scores[5] = 0.99f;  // group 0: one strong expert, its pair sums to 1.0
  for (int g = 1; g < 8; ++g) {
    scores[g * 32 + 1] = 0.3f + 0.05f * static_cast<float>(g);
    scores[g * 32 + 2] = 0.3f + 0.05f * static_cast<float>(g);
  }
  GroupedRouting routing;
  routing.topK = 8;
  routing.groups = 8;
  routing.keptGroups = 4;
  routing.groupScore = GroupScore::topTwoSum;
  routing.check(256, "test");
  auto [indices, weights] = routeExperts(mx::array(scores.data(), {1, 256}), std::nullopt, routing);
  const auto chosen = rowOf(indices, 0);
  std::set<int> groups;
  for (int e : chosen) groups.insert(e / 32);
  EXPECT_EQ(groups, (std::set<int>{4, 5, 6, 7}));
  EXPECT_EQ(std::count(chosen.begin(), chosen.end(), 5), 0);
}

// E4M3 decoded by hand: sign, four exponent bits (bias 7, subnormals below), three mantissa.
float decodeE4M3(std::uint8_t code) {
  const int sign = code >> 7, exponent = (code >> 3) & 15, mantissa = code & 7;
  const float magnitude = exponent == 0 ? std::ldexp(mantissa / 8.0f, -6)
                                        : std::ldexp(1.0f + mantissa / 8.0f, exponent - 7);
  return sign ? -magnitude : magnitude;
}

// A 300 × 200 weight with 3 × 2 block scales: every element its decoded code times the scale
// of its 128 × 128 block (the last blocks partial), in bfloat16.
TEST(LatentAttentionMoETest, BlockScaledFP8WeightsFoldPerBlock) {
  const int m = 300, n = 200;
  std::vector<std::uint8_t> codes(m * n);
  for (int i = 0; i < m * n; ++i) {
    auto code = static_cast<std::uint8_t>((i * 37 + 11) % 256);
    if ((code & 0x7f) == 0x7f) code = 0x38;  // no NaN codes
    codes[i] = code;
  }
  const std::vector<float> blockScales = {0.5f, 2.0f, 0.25f, 1.5f, 3.0f, 0.125f};
  Weights weights{
      {"model.layers.0.mlp.down_proj.weight", mx::array(codes.data(), {m, n}, mx::uint8)},
      {"model.layers.0.mlp.down_proj.weight_scale_inv", mx::array(blockScales.data(), {3, 2})},
      {"model.layers.0.mlp.up_proj.weight_scale_inv", mx::array(blockScales.data(), {3, 2})},
  };
  auto folded = foldFP8Weights(std::move(weights));
  ASSERT_EQ(folded.size(), 1u);
  const auto& w = folded.at("model.layers.0.mlp.down_proj.weight");
  ASSERT_EQ(w.shape(), (mx::Shape{m, n}));
  EXPECT_EQ(w.dtype(), mx::bfloat16);
  std::vector<float> expected(m * n);
  for (int r = 0; r < m; ++r) {
    for (int c = 0; c < n; ++c) {
      const float v = decodeE4M3(codes[r * n + c]) * blockScales[(r / 128) * 2 + c / 128];
      expected[r * n + c] = static_cast<float>(mx::bfloat16_t(v));
    }
  }
  EXPECT_TRUE(
      mx::array_equal(mx::astype(w, mx::float32), mx::array(expected.data(), {m, n})).item<bool>());
}

// Each weight is converted, evaluated and its codes released before the next: the peak stays
// near the converted weights' size, not codes plus weights plus every float32 intermediate.
TEST(LatentAttentionMoETest, FP8FoldingHoldsOneTensorAtATime) {
  const int tensors = 8, m = 1024, n = 1024;
  Weights weights;
  for (int i = 0; i < tensors; ++i) {
    const auto name = "model.layers." + std::to_string(i) + ".mlp.up_proj.weight";
    weights.insert_or_assign(name, mx::full({m, n}, static_cast<std::uint8_t>(0x38 + i)));
    weights.insert_or_assign(name + "_scale_inv", mx::full({8, 8}, 0.5f));
  }
  for (auto& [key, value] : weights) mx::eval(value);
  const double before = static_cast<double>(mx::get_active_memory());
  mx::reset_peak_memory();
  auto folded = foldFP8Weights(std::move(weights));
  const double peak = static_cast<double>(mx::get_peak_memory()) - before;
  const double converted = static_cast<double>(tensors) * m * n * 2;
  // The last tensor's float32 product and block scales beside the others in bfloat16.
  EXPECT_LT(peak, converted + 3.0 * m * n * 4);
  EXPECT_EQ(folded.size(), static_cast<std::size_t>(tensors));
}

TEST(LatentAttentionMoETest, AScaleOfAnotherShapeIsATypedLoadError) {
  Weights weights{{"a.weight", mx::zeros({300, 200}, mx::uint8)},
                  {"a.weight_scale_inv", mx::ones({3, 3})}};
  try {
    foldFP8Weights(std::move(weights));
    FAIL() << "no error";
  } catch (const nn::UpdateError& error) {
    EXPECT_EQ(error.kind, nn::UpdateError::Kind::mismatchedSize);
    EXPECT_EQ(error.path, "a.weight");
  }
}

// YaRN of factor 32 scales the rotated features by 0.1 × ln 32 + 1; the latent attention's
// softmax scale grows by the square of 0.1 × mscale_all_dim × ln(factor) + 1.
TEST(LatentAttentionMoETest, RotaryAndSoftmaxScalesOfTheExamples) {
  EXPECT_NEAR(YarnRoPE(8, true, 2048, 10000, 32).mscale, 1.34657f, 1e-5f);
  auto scaling = [](const char* text) {
    return json::decode<StringOrNumberMap>(std::string(text));
  };
  EXPECT_NEAR(latentAttentionScale(192, scaling(R"({"type": "yarn", "factor": 40,
                                                    "mscale_all_dim": 1.0})")),
              0.135234f, 1e-6f);
  const float plain = 1.0f / std::sqrt(192.0f);
  EXPECT_FLOAT_EQ(latentAttentionScale(192, std::nullopt), plain);
  EXPECT_FLOAT_EQ(latentAttentionScale(192, scaling(R"({"type": "yarn", "factor": 40})")), plain);
  EXPECT_FLOAT_EQ(
      latentAttentionScale(192, scaling(R"({"type": "yarn", "factor": 1, "mscale_all_dim": 1})")),
      plain);
}

// Checkpoints carry their multi-token-prediction layer beyond the stack: layer 61 of a 61-layer
// DeepseekV3, layer 46 of a 46-layer GLM4MoELite.
TEST(LatentAttentionMoETest, LayersBeyondTheStackAreDropped) {
  EXPECT_TRUE(namesLayerBeyond("model.layers.61.mlp.gate.weight", 61));
  EXPECT_TRUE(namesLayerBeyond("model.layers.61", 61));
  EXPECT_FALSE(namesLayerBeyond("model.layers.60.mlp.gate.weight", 61));
  EXPECT_FALSE(namesLayerBeyond("model.norm.weight", 61));
  EXPECT_FALSE(namesLayerBeyond("model.layers.x.weight", 61));
  EXPECT_TRUE(namesLayerBeyond("model.layers.46.eh_proj.weight", 46));

  auto glm = nlohmann::json::parse(readText(tinyFolder("tiny-glm4-moe-lite") / "config.json"));
  glm["num_hidden_layers"] = 46;
  glm["first_k_dense_replace"] = 46;
  auto model = LLMTypeRegistry::shared().createModel(glm.dump(), "glm4_moe_lite");
  Weights weights{{"model.layers.46.eh_proj.weight", mx::ones({2})},
                  {"model.layers.45.input_layernorm.weight", mx::ones({2})},
                  {"model.layers.47.input_layernorm.weight", mx::ones({2})}};
  const auto sanitized = model->sanitize(weights);
  EXPECT_FALSE(sanitized.contains("model.layers.46.eh_proj.weight"));
  EXPECT_TRUE(sanitized.contains("model.layers.45.input_layernorm.weight"));
  // Only num_nextn_predict_layers layers are the prediction layers.
  EXPECT_TRUE(sanitized.contains("model.layers.47.input_layernorm.weight"));
}

mx::array logitsOf(LanguageModel& model) {
  return model(mx::array({1, 7, 42, 3, 63, 15}, {1, 6}), std::nullopt);
}

// A copy of a fixture with its weights changed by edit and its configuration by extra keys.
std::filesystem::path variant(const test_support::TempFolder& root, const std::string& fixture,
                              const std::string& name, const std::function<void(Weights&)>& edit,
                              const nlohmann::json& extra = nlohmann::json::object()) {
  const auto folder = root.path() / name;
  std::filesystem::create_directories(folder);
  auto config = nlohmann::json::parse(readText(tinyFolder(fixture) / "config.json"));
  config.update(extra);
  std::ofstream(folder / "config.json") << config.dump();
  auto [weights, metadata] =
      mx::load_safetensors((tinyFolder(fixture) / "model.safetensors").string());
  edit(weights);
  mx::save_safetensors((folder / "model.safetensors").string(), weights);
  return folder;
}

bool isExpert(const std::string& key) {
  return key.find(".mlp.experts.") != std::string::npos;
}

void quantizeExperts(Weights& weights) {
  Weights out;
  for (auto& [key, value] : weights) {
    if (!isExpert(key) || value.dtype() != mx::float32) {
      out.insert_or_assign(key, value);
      continue;
    }
    const auto parts = mx::quantize(value, 32, 8);
    const auto stem = key.substr(0, key.size() - 6);
    out.insert_or_assign(stem + "weight", parts[0]);
    out.insert_or_assign(stem + "scales", parts[1]);
    out.insert_or_assign(stem + "biases", parts[2]);
  }
  weights = std::move(out);
}

// The experts one tensor per expert, stacked already, and both quantized: the same logits.
TEST(LatentAttentionMoETest, PerExpertStackedAndQuantizedCheckpointsLoadAlike) {
  const test_support::TempFolder root;
  for (const char* fixture : {"tiny-deepseek-v2", "tiny-glm4-moe-lite"}) {
    SCOPED_TRACE(fixture);
    auto perExpert = loadTinyModel(fixture);
    auto stack = [&](Weights& weights) { weights = perExpert->sanitize(weights); };
    const auto stacked =
        loadModelFolder(variant(root, fixture, std::string(fixture) + "-stacked", stack));
    EXPECT_EQ(maxAbsDifference(logitsOf(*perExpert), logitsOf(*stacked)), 0.0f);

    const nlohmann::json quantization = {{"quantization", {{"group_size", 32}, {"bits", 8}}}};
    const auto quantized = loadModelFolder(
        variant(root, fixture, std::string(fixture) + "-q", quantizeExperts, quantization));
    const auto quantizedStacked = loadModelFolder(variant(
        root, fixture, std::string(fixture) + "-qs",
        [&](Weights& w) {
          quantizeExperts(w);
          stack(w);
        },
        quantization));
    EXPECT_EQ(maxAbsDifference(logitsOf(*quantized), logitsOf(*quantizedStacked)), 0.0f);
    EXPECT_LT(maxAbsDifference(logitsOf(*quantized), logitsOf(*perExpert)), 0.05f);
  }
}

// The quantized "kv_b_proj" comes out as quantized "embed_q" and "unembed_out" of the same group
// size and bits; its scales without its biases cannot be dequantized.
TEST(LatentAttentionMoETest, AQuantizedKVUpProjectionIsSplitAndQuantizedAgain) {
  const test_support::TempFolder root;
  auto quantizeKVB = [](Weights& weights) {
    for (int layer = 0; layer < 3; ++layer) {
      const auto stem = "model.layers." + std::to_string(layer) + ".self_attn.kv_b_proj.";
      const auto parts = mx::quantize(weights.at(stem + "weight"), 32, 8);
      weights.insert_or_assign(stem + "weight", parts[0]);
      weights.insert_or_assign(stem + "scales", parts[1]);
      weights.insert_or_assign(stem + "biases", parts[2]);
    }
  };
  const nlohmann::json quantization = {{"quantization", {{"group_size", 32}, {"bits", 8}}}};
  auto model = loadModelFolder(variant(root, "tiny-glm4-moe-lite", "q", quantizeKVB, quantization));
  auto& attention = dynamic_cast<GLM4MoELiteAttention&>(
      *std::dynamic_pointer_cast<DenseDecoderModel>(model)->model->layers[0]->attention);
  for (auto* layer : {attention.embedQ.get(), attention.unembedOut.get()}) {
    const auto* quantized = dynamic_cast<QuantizedMultiLinear*>(layer);
    ASSERT_NE(quantized, nullptr);
    EXPECT_EQ(quantized->groupSize(), 32);
    EXPECT_EQ(quantized->bits(), 8);
  }
  // The split of the dequantized projection, quantized again: within one step of its codes.
  auto [weights, metadata] =
      mx::load_safetensors((tinyFolder("tiny-glm4-moe-lite") / "model.safetensors").string());
  quantizeKVB(weights);
  const std::string stem = "model.layers.0.self_attn.";
  const auto expanded = mx::reshape(
      mx::dequantize(weights.at(stem + "kv_b_proj.weight"), weights.at(stem + "kv_b_proj.scales"),
                     weights.at(stem + "kv_b_proj.biases"), 32, 8),
      {4, 48, 32});
  const auto wk = mx::swapaxes(mx::slice(expanded, {0, 0, 0}, {4, 32, 32}), -1, -2);
  const auto sanitized = model->sanitize(weights);
  const auto& scales = sanitized.at(stem + "embed_q.scales");
  const auto embedQ = mx::dequantize(sanitized.at(stem + "embed_q.weight"), scales,
                                     sanitized.at(stem + "embed_q.biases"), 32, 8);
  EXPECT_LE(maxAbsDifference(embedQ, wk), mx::max(scales).item<float>());
  // Two 8-bit roundings of every attention map.
  const auto golden = tinyGolden("tiny-glm4-moe-lite");
  auto logits = (*model)(mx::expand_dims(golden.tokens, 0), std::nullopt);
  EXPECT_LT(maxAbsDifference(mx::squeeze(logits, 0), golden.logits), 0.2f);

  auto withoutBiases = [&](Weights& weights) {
    quantizeKVB(weights);
    weights.erase("model.layers.1.self_attn.kv_b_proj.biases");
  };
  expectMissingKeyError(
      [&] {
        loadModelFolder(variant(root, "tiny-glm4-moe-lite", "nobias", withoutBiases, quantization));
      },
      "model.layers.1.self_attn.kv_b_proj.biases");
}

// A checkpoint whose expert 0 is there and another missing is a typed load error naming it.
TEST(LatentAttentionMoETest, AMissingExpertTensorIsATypedLoadError) {
  const test_support::TempFolder root;
  for (const char* fixture : {"tiny-deepseek-v2", "tiny-deepseek-v3", "tiny-glm4-moe-lite"}) {
    SCOPED_TRACE(fixture);
    auto drop = [](Weights& w) { w.erase("model.layers.2.mlp.experts.5.up_proj.weight"); };
    expectMissingKeyError(
        [&] { loadModelFolder(variant(root, fixture, std::string(fixture) + "-missing", drop)); },
        "model.layers.2.mlp.experts.5.up_proj.weight");
  }
}

// The caches: DeepseekV2 and V3 hold per-head keys and values of their own widths, GLM4MoELite
// one latent head.
TEST(LatentAttentionMoETest, CacheContents) {
  struct Case {
    const char* folder;
    mx::Shape keys, values;
  };
  const Case cases[] = {
      {"tiny-deepseek-v2", {1, 4, 5, 24}, {1, 4, 5, 16}},
      {"tiny-deepseek-v3", {1, 4, 5, 24}, {1, 4, 5, 16}},
      {"tiny-glm4-moe-lite", {1, 1, 5, 40}, {1, 1, 5, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto model = loadTinyModel(c.folder);
    auto cache = model->newCache(std::nullopt);
    (*model)(mx::array({1, 2, 3, 4, 5}, {1, 5}), cache);
    const auto state = cache[0]->innerState();
    ASSERT_EQ(state.size(), 2u);
    EXPECT_EQ(state[0].shape(1), c.keys[1]);
    EXPECT_EQ(state[0].shape(3), c.keys[3]);
    EXPECT_EQ(state[1].shape(3), c.values[3]);
    EXPECT_EQ(cache[0]->offset(), 5);
  }
}

std::string fixtureConfig(const char* folder, const nlohmann::json& changes) {
  auto config = nlohmann::json::parse(readText(tinyFolder(folder) / "config.json"));
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null())
      config.erase(key);
    else
      config[key] = value;
  }
  return config.dump();
}

std::string creationError(const std::string& type, const std::string& text) {
  try {
    LLMTypeRegistry::shared().createModel(text, type);
  } catch (const ModelFactoryError& error) {
    return error.what();
  } catch (const json::DecodingError& error) {
    return std::string("decoding: ") + error.what();
  }
  return "";
}

// Settings no router or layer can be built from are refused before anything is built.
TEST(LatentAttentionMoETest, SettingsNoModelCanBeBuiltFromAreRefused) {
  struct Case {
    const char* folder;
    nlohmann::json changes;
    std::string error;  // a part of the message; "" builds
  };
  const std::string v2 = "DeepseekV2Configuration: ", v3 = "DeepseekV3Configuration: ",
                    glm = "GLM4MoELiteConfiguration: ";
  const Case cases[] = {
      {"tiny-deepseek-v2",
       {{"num_attention_heads", 0}},
       v2 + "num_attention_heads must be at least 1"},
      {"tiny-deepseek-v2",
       {{"num_key_value_heads", 0}},
       v2 + "num_key_value_heads must be at least 1"},
      {"tiny-deepseek-v2", {{"moe_layer_freq", 0}}, v2 + "moe_layer_freq must be at least 1"},
      {"tiny-deepseek-v2",
       {{"num_experts_per_tok", 9}},
       "num_experts_per_tok must be between 1 and the 8 experts"},
      {"tiny-deepseek-v2", {{"n_routed_experts", 0}}, "n_routed_experts must be at least 1"},
      {"tiny-deepseek-v2", {{"kv_lora_rank", 0}}, "kv_lora_rank must be at least 1"},
      {"tiny-deepseek-v2", {{"qk_rope_head_dim", 7}}, "qk_rope_head_dim must be even"},
      {"tiny-deepseek-v2", {{"vocab_size", 0}}, "vocab_size must be at least 1"},
      // The greedy method reads no groups.
      {"tiny-deepseek-v2", {{"n_group", 0}}, ""},
      {"tiny-deepseek-v2-grouped", {{"n_group", 0}}, "n_group must be at least 1"},
      {"tiny-deepseek-v2-grouped", {{"n_group", 3}}, "n_group (3) must divide the 8 experts"},
      {"tiny-deepseek-v2-grouped", {{"topk_group", 5}}, "topk_group must be between 1 and n_group"},
      // Group maxima need no pairs.
      {"tiny-deepseek-v2-grouped", {{"n_group", 8}, {"topk_group", 4}}, ""},
      {"tiny-deepseek-v3", {{"n_group", 0}}, v3 + "n_group must be at least 1"},
      {"tiny-deepseek-v3", {{"n_group", 3}}, "n_group (3) must divide the 8 experts"},
      {"tiny-deepseek-v3",
       {{"n_group", 8}, {"topk_group", 4}},
       "each of the n_group groups needs at least two experts"},
      {"tiny-deepseek-v3", {{"num_experts_per_tok", 9}}, "num_experts_per_tok must be between 1"},
      {"tiny-deepseek-v3", {{"moe_layer_freq", 0}}, v3 + "moe_layer_freq must be at least 1"},
      {"tiny-deepseek-v3", {{"num_attention_heads", 0}}, "num_attention_heads must be at least 1"},
      {"tiny-deepseek-v3", {{"q_lora_rank", 0}}, v3 + "q_lora_rank must be at least 1"},
      {"tiny-deepseek-v3", {{"num_hidden_layers", 5000}}, "num_hidden_layers must be at most 4096"},
      {"tiny-deepseek-v3", {{"n_routed_experts", 2000000000}}, "the expert layers are too large"},
      {"tiny-glm4-moe-lite", {{"n_group", 0}}, glm + "n_group must be at least 1"},
      {"tiny-glm4-moe-lite", {{"n_group", 8}, {"topk_group", 4}}, "needs at least two experts"},
      {"tiny-glm4-moe-lite", {{"num_experts_per_tok", 9}}, "num_experts_per_tok must be between 1"},
      {"tiny-glm4-moe-lite", {{"moe_layer_freq", 0}}, glm + "moe_layer_freq must be at least 1"},
      {"tiny-glm4-moe-lite", {{"topk_method", "greedy"}}, glm + "topk_method must be \"noaux_tc\""},
      {"tiny-glm4-moe-lite",
       {{"num_attention_heads", 0}},
       "num_attention_heads must be at least 1"},
      {"tiny-glm4-moe-lite",
       {{"rope_scaling", {{"type", "deepseek_yarn"}, {"factor", 40}, {"mscale_all_dim", 1}}}},
       ""},
  };
  for (const auto& c : cases) {
    const auto text = fixtureConfig(c.folder, c.changes);
    const auto type = nlohmann::json::parse(text)["model_type"].get<std::string>();
    const auto error = creationError(type, text);
    SCOPED_TRACE(std::string(c.folder) + " " + c.changes.dump() + ": " + error);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos);
    }
  }
}

// The DeepseekV2 defaults of a configuration that names only its type, and the query paths.
TEST(LatentAttentionMoETest, DeepseekV2DefaultsAndQueryPaths) {
  const auto record =
      json::decode<DeepseekV2Configuration>(std::string(R"({"model_type": "deepseek_v2"})"));
  EXPECT_EQ(record.numHiddenLayers, 30);
  EXPECT_EQ(record.hiddenSize, 4096);
  EXPECT_FALSE(record.nRoutedExperts);
  EXPECT_FALSE(record.isMoELayer(0));
  auto small = [](const nlohmann::json& changes) {
    return std::dynamic_pointer_cast<DenseDecoderModel>(LLMTypeRegistry::shared().createModel(
        fixtureConfig("tiny-deepseek-v2", changes), "deepseek_v2"));
  };
  auto attention = [](const DenseDecoderModel& model) {
    return std::dynamic_pointer_cast<DeepseekV2Attention>(model.model->layers[0]->attention);
  };
  EXPECT_NE(attention(*small({{"q_lora_rank", 0}}))->qProj, nullptr);
  const auto lowRank = attention(*small({{"q_lora_rank", 24}}));
  EXPECT_EQ(lowRank->qProj, nullptr);
  EXPECT_NE(lowRank->qAProj, nullptr);
  // moe_layer_freq 2 from first_k_dense_replace 1: only layer 2 of three is a mixture layer.
  const auto every2 = small({{"moe_layer_freq", 2}});
  EXPECT_EQ(dynamic_cast<DeepseekV2MoE*>(every2->model->layers[1]->mlp.get()), nullptr);
  EXPECT_NE(dynamic_cast<DeepseekV2MoE*>(every2->model->layers[2]->mlp.get()), nullptr);
}

// Each model type, loaded from its tiny folder through the registry, generates greedily what
// the full forward picks token by token.
TEST(LatentAttentionMoETest, EachFolderGeneratesGreedily) {
  for (const char* folder :
       {"tiny-deepseek-v2", "tiny-deepseek-v2-grouped", "tiny-deepseek-v3", "tiny-glm4-moe-lite"}) {
    expectFolderGeneratesGreedily(folder);
  }
}

// A decoding step of 4-bit models: the experts' products run on the CPU kernels' gathered
// product, never on the framework's gather_qmm.
TEST(LatentAttentionMoETest, ADecodeStepRunsItsExpertsOnTheKernels) {
  for (const char* folder : {"tiny-deepseek-v2", "tiny-deepseek-v3", "tiny-glm4-moe-lite"}) {
    SCOPED_TRACE(folder);
    auto model = loadTinyModel(folder);
    nn::quantize(*model, 32, 4);
    auto cache = model->newCache(std::nullopt);
    mx::eval((*model)(mx::array({1, 2, 3, 4}, {1, 4}), cache));
    for (const auto& c : cache) mx::eval(c->innerState());
    const auto names = primitivesOf((*model)(mx::array({5}, {1, 1}), cache));
    EXPECT_TRUE(names.contains("CpuGatheredProduct"));
    EXPECT_FALSE(names.contains("GatherQMM"));
  }
}

// Prefill and decoding over 8-bit caches follow the full forward (head widths of 32 and 64, so
// that keys and values quantize in groups of 32): per-head keys and values for DeepseekV2, the
// shared latent head for GLM4MoELite.
TEST(LatentAttentionMoETest, DecodingOverQuantizedCachesFollowsTheFullForward) {
  for (const char* folder : {"tiny-deepseek-v2", "tiny-glm4-moe-lite"}) {
    SCOPED_TRACE(folder);
    const auto text = fixtureConfig(
        folder, {{"qk_rope_head_dim", 32}, {"qk_nope_head_dim", 32}, {"v_head_dim", 32}});
    const auto type = nlohmann::json::parse(text)["model_type"].get<std::string>();
    mx::random::seed(7);
    auto model = std::dynamic_pointer_cast<DenseDecoderModel>(
        LLMTypeRegistry::shared().createModel(text, type));
    // Distinct router scores, so that no tie decides an expert.
    for (const auto& layer : model->model->layers) {
      if (auto* v2 = dynamic_cast<DeepseekV2MoE*>(layer->mlp.get()))
        v2->router->weight = mx::random::normal({8, 64});
      if (auto* v3 = dynamic_cast<DeepseekV3MoE*>(layer->mlp.get()))
        v3->router->weight = mx::random::normal({8, 64});
    }
    const auto tokens = mx::array({1, 5, 3, 7, 2, 9}, {1, 6});
    const auto full = (*model)(tokens, std::nullopt);
    KVCacheList cache;
    for (int i = 0; i < 3; ++i) cache.push_back(std::make_shared<QuantizedKVCache>(32, 8));
    (*model)(mx::slice(tokens, {0, 0}, {1, 4}), cache);
    for (int i = 4; i < 6; ++i) {
      auto step = (*model)(mx::slice(tokens, {0, i}, {1, i + 1}), cache);
      const auto expected = mx::slice(full, {0, i, 0}, {1, i + 1, 64});
      EXPECT_LT(maxAbsDifference(step, expected), 0.05f) << "position " << i;
    }
    EXPECT_EQ(cache[0]->offset(), 6);
  }
}

// Every number of the three configurations set to 0, -1 or the largest 32-bit integer: the
// model is built or refused with a typed error, never a crash (the seeds of the configuration
// fuzz target, varied where the limits lie).
TEST(LatentAttentionMoETest, ExtremeNumbersAreBuiltOrRefused) {
  for (const char* folder :
       {"tiny-deepseek-v2-grouped", "tiny-deepseek-v3", "tiny-glm4-moe-lite"}) {
    const auto base = nlohmann::json::parse(readText(tinyFolder(folder) / "config.json"));
    const auto type = base["model_type"].get<std::string>();
    for (const auto& [key, value] : base.items()) {
      if (!value.is_number()) continue;
      for (const nlohmann::json& extreme :
           {nlohmann::json(0), nlohmann::json(-1), nlohmann::json(2147483647)}) {
        SCOPED_TRACE(std::string(folder) + " " + key + " " + extreme.dump());
        auto config = base;
        config[key] = extreme;
        try {
          LLMTypeRegistry::shared().createModel(config.dump(), type);
        } catch (const ModelFactoryError&) {
        } catch (const json::DecodingError&) {
        }
      }
    }
  }
}

}  // namespace
