// The grouped and biased mixture-of-experts decoders (AfMoE, BailingMoe, GLM4MoE) and GPT-OSS
// beyond their golden logits (ArchitectureLogits_test): what the expert bias does, refusals of
// configurations no model can be built from, the layer kinds, per-expert, per-expert quantized
// and stacked checkpoints, GPT-OSS's MXFP4 experts kept as mxfp4, its clipped SwiGLU, its
// attention sinks over quantized caches and its message generator.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/load/ChatMessage.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/AfMoE.h"
#include "VantrelLLM/models/BailingMoe.h"
#include "VantrelLLM/models/GLM4MoE.h"
#include "VantrelLLM/models/GPTOSS.h"
#include "json/Decoder.h"
#include "nn/Module.h"
#include "support/MissingKey.h"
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

std::shared_ptr<LanguageModel> create(const Json& config) {
  mx::random::seed(3801);
  return LLMTypeRegistry::shared().createModel(config.dump(), config["model_type"]);
}

DenseDecoderModel& dense(const std::shared_ptr<LanguageModel>& model) {
  return dynamic_cast<DenseDecoderModel&>(*model);
}

std::string creationError(const Json& config) {
  try {
    create(config);
  } catch (const ModelFactoryError& error) {
    return error.what();
  }
  return "no error";
}

// ---- Routing ----

// One token whose router logits are 0 for every expert but a bias of +2 on expert 2: expert 2
// is chosen, and its weight is its unbiased score sigmoid(0) = 0.5 times the scaling.
TEST(GroupedMoETest, TheExpertBiasOnlyChooses) {
  const auto x = mx::ones({1, 1, 64});
  const auto bias = mx::array({0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  auto single = [](Json c, const char* k) {
    c[k] = 1;
    return c;
  };
  {
    SCOPED_TRACE("bailing_moe");
    auto c = json::decode<BailingMoeConfiguration>(
        single(fixtureConfig("tiny-bailing-moe"), "num_experts_per_tok").dump());
    BailingMoeGate gate(c);
    gate.gateProj->weight = mx::zeros({8, 64});
    gate.expertBias = bias;
    const auto [indices, weights] = gate(x);
    mx::eval({indices, weights});
    EXPECT_EQ(indices.item<std::uint32_t>(), 2u);
    EXPECT_NEAR(weights.item<float>(), 0.5f * 1.5f, 1e-6f);
  }
  {
    SCOPED_TRACE("glm4_moe");
    auto c = json::decode<GLM4MoEConfiguration>(
        single(fixtureConfig("tiny-glm4-moe"), "num_experts_per_tok").dump());
    GLM4MoEGate gate(c.hiddenSize, *c.nRoutedExperts, c.routing(), c.scoringFunc == "sigmoid");
    gate.eScoreCorrectionBias = bias;
    const auto [indices, weights] = gate(x);
    mx::eval({indices, weights});
    EXPECT_EQ(indices.item<std::uint32_t>(), 2u);
    EXPECT_NEAR(weights.item<float>(), 0.5f * 1.5f, 1e-6f);
  }
  {
    SCOPED_TRACE("afmoe");
    auto c = json::decode<AfMoEConfiguration>(
        single(fixtureConfig("tiny-afmoe"), "num_experts_per_tok").dump());
    AfMoEMoE moe(c);
    moe.router->gate->weight = mx::zeros({8, 64});
    moe.expertBias = bias;
    const auto [indices, weights] = routeExperts(
        mx::sigmoid(mx::astype((*moe.router->gate)(x), mx::float32)), moe.expertBias, moe.routing);
    mx::eval({indices, weights});
    EXPECT_EQ(indices.item<std::uint32_t>(), 2u);
    EXPECT_NEAR(weights.item<float>(), 0.5f * 2.5f, 1e-6f);
  }
}

// The BailingMoe folder's expert bias changes the choice of some token: the golden would not
// follow a router that ignored it, nor one that weighted by the biased scores.
TEST(GroupedMoETest, BailingMoeBiasChangesChoicesOfTheFolder) {
  auto model = loadTinyModel("tiny-bailing-moe");
  auto& block = dynamic_cast<BailingMoeSparseMoeBlock&>(*dense(model).model->layers[1]->mlp);
  const auto h = mx::random::normal({13, 64}, mx::float32, mx::random::key(3));
  const auto [biased, w] = (*block.router)(h);
  auto unbiasedRouting = block.router->routing;
  const auto [plain, w2] =
      routeExperts(mx::sigmoid((*block.router->gateProj)(h)), std::nullopt, unbiasedRouting);
  auto sets = [](const mx::array& a) {
    auto sorted = mx::sort(a, -1);
    mx::eval(sorted);
    return sorted;
  };
  EXPECT_FALSE(mx::array_equal(sets(biased), sets(plain)).item<bool>());
}

// ---- Refusals ----

TEST(GroupedMoETest, ConfigurationsNoModelCanBeBuiltFromAreRefused) {
  struct Case {
    const char* folder;
    Json changes;
    const char* problem;
  };
  const Case cases[] = {
      {"tiny-glm4-moe", {{"num_attention_heads", 0}}, "num_attention_heads"},
      {"tiny-glm4-moe", {{"n_group", 0}}, "n_group must be at least 1"},
      {"tiny-glm4-moe", {{"n_group", 3}}, "must divide"},
      {"tiny-glm4-moe", {{"n_group", 8}, {"topk_group", 4}}, "at least two experts"},
      {"tiny-glm4-moe", {{"num_experts_per_tok", 9}}, "num_experts_per_tok"},
      {"tiny-glm4-moe", {{"topk_method", "greedy"}}, "topk_method"},
      {"tiny-bailing-moe", {{"num_attention_heads", 0}}, "num_attention_heads"},
      {"tiny-bailing-moe", {{"n_group", 0}}, "n_group must be at least 1"},
      {"tiny-bailing-moe", {{"n_group", 3}}, "must divide"},
      {"tiny-bailing-moe", {{"n_group", 8}, {"topk_group", 4}}, "at least two experts"},
      {"tiny-bailing-moe", {{"num_experts_per_tok", 9}}, "num_experts_per_tok"},
      {"tiny-afmoe", {{"num_attention_heads", 0}}, "num_attention_heads"},
      {"tiny-afmoe", {{"n_group", 0}}, "n_group must be at least 1"},
      {"tiny-afmoe", {{"n_group", 3}}, "must divide"},
      {"tiny-afmoe", {{"n_group", 8}, {"topk_group", 4}}, "at least two experts"},
      {"tiny-afmoe", {{"num_experts_per_tok", 9}}, "num_experts_per_tok"},
      {"tiny-gpt-oss", {{"num_attention_heads", 0}}, "num_attention_heads"},
      {"tiny-gpt-oss", {{"num_key_value_heads", 0}}, "num_key_value_heads"},
      {"tiny-gpt-oss", {{"num_experts_per_tok", 9}}, "num_experts_per_tok"},
      {"tiny-gpt-oss",
       {{"layer_types", {"sliding_attention", "full_attention"}}},
       "layer_types has 2 entries for 3 layers"},
  };
  for (const auto& c : cases) {
    auto config = fixtureConfig(c.folder);
    config.update(c.changes);
    SCOPED_TRACE(config.dump());
    EXPECT_NE(creationError(config).find(c.problem), std::string::npos) << creationError(config);
  }
  // Without "layer_types" AfMoE has no layers to build.
  auto afmoe = fixtureConfig("tiny-afmoe");
  afmoe.erase("layer_types");
  EXPECT_THROW(create(afmoe), json::DecodingError);
}

// Expert 0 present and another missing is a load error naming the missing key.
TEST(GroupedMoETest, AMissingPerExpertTensorIsATypedLoadError) {
  for (const char* folder : {"tiny-afmoe", "tiny-glm4-moe", "tiny-bailing-moe"}) {
    SCOPED_TRACE(folder);
    auto [arrays, metadata] =
        mx::load_safetensors((tinyFolder(folder) / "model.safetensors").string());
    Weights weights(arrays.begin(), arrays.end());
    const std::string missing = "model.layers.1.mlp.experts.5.down_proj.weight";
    ASSERT_EQ(weights.erase(missing), 1u);
    auto model = create(fixtureConfig(folder));
    expectMissingKeyError([&] { model->sanitize(weights); }, missing);
  }
}

// ---- Layer kinds ----

// Without "layer_types" the layers alternate from a sliding one and an odd count ends on a
// sliding layer (not one short); a given list is read entry by entry.
TEST(GroupedMoETest, GPTOSSLayerKindsFillTheLayerCount) {
  struct Case {
    Json changes;
    std::vector<bool> sliding;
  };
  const Case cases[] = {
      {{{"num_hidden_layers", 3}}, {true, false, true}},
      {{{"num_hidden_layers", 4}}, {true, false, true, false}},
      {{{"num_hidden_layers", 2}, {"layer_types", {"full_attention", "chunked_attention", "x"}}},
       {false, true}},
  };
  for (const auto& c : cases) {
    auto config = fixtureConfig("tiny-gpt-oss");
    config.update(c.changes);
    SCOPED_TRACE(config.dump());
    auto model = create(config);
    const auto& layers = dense(model).model->layers;
    ASSERT_EQ(layers.size(), c.sliding.size());
    const auto cache = model->newCache(std::nullopt);
    ASSERT_EQ(cache.size(), c.sliding.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
      EXPECT_EQ(layers[i]->slidingWindowAttention, c.sliding[i]) << "layer " << i;
      EXPECT_EQ(dynamic_cast<RotatingKVCache*>(cache[i].get()) != nullptr, c.sliding[i]);
    }
  }
}

// AfMoE's layers and KV heads follow "layer_types", not "num_hidden_layers".
TEST(GroupedMoETest, AfMoELayersFollowLayerTypes) {
  auto config = fixtureConfig("tiny-afmoe");
  config["num_hidden_layers"] = 2;
  auto model = create(config);
  EXPECT_EQ(dense(model).model->layers.size(), 4u);
  EXPECT_EQ(dense(model).kvHeads(), std::vector<int>(4, 2));
  EXPECT_EQ(model->newCache(std::nullopt).size(), 4u);
}

// Every tensor of the layer after the last is dropped (the checkpoints' next-token layer).
TEST(GroupedMoETest, GLM4MoEDropsTheLayerAfterTheLast) {
  auto config = fixtureConfig("tiny-glm4-moe");
  config["num_hidden_layers"] = 46;
  config["n_routed_experts"] = nullptr;
  GLM4MoEModel model(json::decode<GLM4MoEConfiguration>(config.dump()));
  Weights weights = {{"model.layers.45.input_layernorm.weight", mx::ones({64})},
                     {"model.layers.46.input_layernorm.weight", mx::ones({64})},
                     {"model.layers.46.mlp.gate.weight", mx::ones({8, 64})},
                     {"model.layers.460.x", mx::ones({1})}};
  const auto out = model.sanitize(weights);
  EXPECT_TRUE(out.contains("model.layers.45.input_layernorm.weight"));
  EXPECT_FALSE(out.contains("model.layers.46.input_layernorm.weight"));
  EXPECT_FALSE(out.contains("model.layers.46.mlp.gate.weight"));
  EXPECT_TRUE(out.contains("model.layers.460.x"));
}

// ---- Checkpoints ----

Weights fixtureWeights(const std::string& folder, const std::string& file = "model.safetensors") {
  auto [arrays, metadata] = mx::load_safetensors((tinyFolder(folder) / file).string());
  return {arrays.begin(), arrays.end()};
}

std::filesystem::path writeFolder(const test_support::TempFolder& root, Json config,
                                  const Weights& weights) {
  root.write("config.json", config.dump());
  std::unordered_map<std::string, mx::array> arrays(weights.begin(), weights.end());
  mx::save_safetensors((root.path() / "model.safetensors").string(), arrays);
  return root.path();
}

mx::array logitsOf(LanguageModel& model, const Golden& golden) {
  return mx::squeeze(model(mx::expand_dims(golden.tokens, 0), std::nullopt), 0);
}

// The per-expert folders stacked by sanitizing load to the same logits; their per-expert
// 4-bit forms (weight, scales and biases of each expert) stack into quantized switch layers
// with the logits of the dequantized weights.
TEST(GroupedMoETest, PerExpertQuantizedAndStackedCheckpointsLoadAlike) {
  for (const char* folder : {"tiny-afmoe", "tiny-glm4-moe", "tiny-bailing-moe"}) {
    SCOPED_TRACE(folder);
    const auto golden = tinyGolden(folder);
    auto model = loadTinyModel(folder);
    const test_support::TempFolder stackedRoot;
    auto stacked = loadModelFolder(
        writeFolder(stackedRoot, fixtureConfig(folder), model->sanitize(fixtureWeights(folder))));
    EXPECT_LT(maxAbsDifference(logitsOf(*stacked, golden), golden.logits), 1e-4f);

    const auto [quantized, dequantized] = quantizeExpertWeights(fixtureWeights(folder));
    auto config = fixtureConfig(folder);
    config["quantization"] = {{"group_size", 32}, {"bits", 4}};
    const test_support::TempFolder quantizedRoot;
    auto fourBit = loadModelFolder(writeFolder(quantizedRoot, config, quantized));
    const test_support::TempFolder plainRoot;
    auto reference = loadModelFolder(writeFolder(plainRoot, fixtureConfig(folder), dequantized));
    EXPECT_LT(maxAbsDifference(logitsOf(*fourBit, golden), logitsOf(*reference, golden)), 1e-3f);
  }
}

QuantizedSwitchLinear& mxfp4DownProjection(const std::shared_ptr<LanguageModel>& model) {
  auto& block = dynamic_cast<GPTOSSMLPBlock&>(*dense(model).model->layers[0]->mlp);
  return dynamic_cast<QuantizedSwitchLinear&>(*block.experts->downProj);
}

// The published MXFP4 blocks load as mxfp4 switch layers (codes as they are: 4 bits a
// weight), and one layer's products equal those of its numpy expansion.
TEST(GroupedMoETest, MXFP4BlocksAreMxfp4SwitchLayersEqualToTheirExpansion) {
  auto model = loadTinyModel("tiny-gpt-oss-mxfp4");
  auto& down = mxfp4DownProjection(model);
  EXPECT_EQ(down.mode(), nn::QuantizationMode::Mxfp4);
  EXPECT_EQ(down.weight.dtype(), mx::uint32);
  EXPECT_EQ(down.weight.shape(), (mx::Shape{8, 64, 4}));
  const auto layer = fixtureWeights("tiny-gpt-oss-mxfp4", "mxfp4-layer.safetensors");
  const auto& expanded = layer.at("expanded");  // [E, out, in]
  const auto x = mx::random::normal({8, 1, 1, 32}, mx::float32, mx::random::key(5));
  const auto indices = mx::reshape(mx::arange(8, mx::uint32), {8, 1});
  auto y = down(x, indices, false);
  auto reference = mx::matmul(x, mx::expand_dims(mx::swapaxes(expanded, -1, -2), 1)) +
                   mx::reshape(*down.bias, {8, 1, 1, 64});
  EXPECT_LT(maxAbsDifference(mx::reshape(y, {8, 64}), mx::reshape(reference, {8, 64})), 1e-4f);
}

// The published MXFP4 layout, the same experts already split (loaded through a per-layer mxfp4
// quantization) and a dense gate_up layout load to the same logits.
TEST(GroupedMoETest, GPTOSSLayoutsLoadAlike) {
  const auto golden = tinyGolden("tiny-gpt-oss-mxfp4");
  auto model = loadTinyModel("tiny-gpt-oss-mxfp4");
  const auto published = logitsOf(*model, golden);
  EXPECT_LT(maxAbsDifference(published, golden.logits), 1e-4f);

  auto config = fixtureConfig("tiny-gpt-oss-mxfp4");
  Json quantization = {{"group_size", 64}, {"bits", 4}};
  for (int layer = 0; layer < 2; ++layer) {
    for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
      quantization["model.layers." + std::to_string(layer) + ".mlp.experts." + p] = {
          {"group_size", 32}, {"bits", 4}, {"mode", "mxfp4"}};
    }
  }
  config["quantization"] = quantization;
  auto fresh = create(fixtureConfig("tiny-gpt-oss-mxfp4"));
  const test_support::TempFolder splitRoot;
  auto split = loadModelFolder(
      writeFolder(splitRoot, config, fresh->sanitize(fixtureWeights("tiny-gpt-oss-mxfp4"))));
  EXPECT_LT(maxAbsDifference(logitsOf(*split, golden), published), 1e-5f);

  // Dense experts as transformers stores them: [E, H, 2I] interleaved and [E, I, H].
  Weights denseWeights = fixtureWeights("tiny-gpt-oss-mxfp4");
  for (int layer = 0; layer < 2; ++layer) {
    const auto prefix = "model.layers." + std::to_string(layer) + ".mlp.experts.";
    auto& block = dynamic_cast<GPTOSSMLPBlock&>(*dense(model).model->layers[layer]->mlp);
    auto expand = [](const SwitchLinear& l) {
      const auto& q = dynamic_cast<const QuantizedSwitchLinear&>(l);
      return mx::dequantize(q.weight, q.scales, std::nullopt, 32, 4, "mxfp4");
    };
    auto gate = expand(*block.experts->gateProj);  // [E, I, H]
    auto up = expand(*block.experts->upProj);
    auto gateUp = mx::reshape(mx::stack({gate, up}, 2), {8, 64, 64});  // rows interleaved
    denseWeights.erase(prefix + "gate_up_proj_blocks");
    denseWeights.erase(prefix + "gate_up_proj_scales");
    denseWeights.erase(prefix + "down_proj_blocks");
    denseWeights.erase(prefix + "down_proj_scales");
    denseWeights.insert_or_assign(prefix + "gate_up_proj", mx::swapaxes(gateUp, -1, -2));
    denseWeights.insert_or_assign(prefix + "down_proj",
                                  mx::swapaxes(expand(*block.experts->downProj), -1, -2));
  }
  const test_support::TempFolder denseRoot;
  auto denseModel =
      loadModelFolder(writeFolder(denseRoot, fixtureConfig("tiny-gpt-oss-mxfp4"), denseWeights));
  EXPECT_LT(maxAbsDifference(logitsOf(*denseModel, golden), golden.logits), 1e-4f);
}

TEST(GroupedMoETest, MXFP4BlocksNotMatchingTheirScalesAreATypedLoadError) {
  struct Case {
    const char* name;
    mx::array blocks;
    mx::array scales;
  };
  const Case cases[] = {
      {"scales of other rows", mx::zeros({8, 64, 2, 16}, mx::uint8),
       mx::zeros({8, 63, 2}, mx::uint8)},
      {"blocks of 8 bytes", mx::zeros({8, 64, 2, 8}, mx::uint8), mx::zeros({8, 64, 2}, mx::uint8)},
      {"float blocks", mx::zeros({8, 64, 2, 16}), mx::zeros({8, 64, 2}, mx::uint8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto weights = fixtureWeights("tiny-gpt-oss-mxfp4");
    weights.insert_or_assign("model.layers.1.mlp.experts.gate_up_proj_blocks", c.blocks);
    weights.insert_or_assign("model.layers.1.mlp.experts.gate_up_proj_scales", c.scales);
    const test_support::TempFolder root;
    EXPECT_THROW(loadModelFolder(writeFolder(root, fixtureConfig("tiny-gpt-oss-mxfp4"), weights)),
                 nn::UpdateError);
  }
}

// ---- GPT-OSS pieces ----

// The rotation is always YaRN: without "rope_scaling" of factor 1, with it of its "factor"
// (32 when missing), whose magnitude scale is 0.1 ln(factor) + 1 (the ratio of 0.1 mscale
// ln(factor) + 1 to 0.1 mscale_all_dim ln(factor) + 1 when both entries are given and non-zero,
// as transformers' GPT-OSS takes them), or its "attention_factor" when given (also with
// "truncate" false).
TEST(GroupedMoETest, GPTOSSRotatesWithYarn) {
  struct Case {
    Json scaling;
    float mscale;
  };
  const Case cases[] = {
      {nullptr, 1.0f},
      {Json::object(), 1.34657f},
      {{{"rope_type", "linear"}, {"factor", 32.0}}, 1.34657f},
      {{{"factor", 4.0}, {"beta_fast", 16.0}}, 1.0f + 0.1f * std::log(4.0f)},
      {{{"factor", 32.0}, {"attention_factor", 1.25}}, 1.25f},
      {{{"factor", 32.0}, {"attention_factor", 0.5}, {"truncate", false}}, 0.5f},
      {{{"factor", 32.0}, {"mscale", 1.0}, {"mscale_all_dim", 0.5}},
       (1.0f + 0.1f * std::log(32.0f)) / (1.0f + 0.05f * std::log(32.0f))},
      {{{"factor", 32.0}, {"mscale", 2.0}, {"mscale_all_dim", 0.5}, {"truncate", false}},
       (1.0f + 0.2f * std::log(32.0f)) / (1.0f + 0.05f * std::log(32.0f))},
      {{{"factor", 32.0}, {"mscale", 0.707}}, 1.34657f},
  };
  for (const auto& c : cases) {
    auto config = fixtureConfig("tiny-gpt-oss");
    config["rope_scaling"] = c.scaling;
    SCOPED_TRACE(config["rope_scaling"].dump());
    auto model = create(config);
    auto* rope = dynamic_cast<YarnRoPE*>(dense(model).model->layers[0]->attention->rope.get());
    ASSERT_NE(rope, nullptr);
    EXPECT_NEAR(rope->mscale, c.mscale, 1e-5f);
  }
}

TEST(GroupedMoETest, ClippedSwiGLUExamples) {
  auto value = [](float gate, float up) {
    return clippedSwiGLU(mx::array(gate), mx::array(up)).item<float>();
  };
  EXPECT_NEAR(value(10, 10), 7.0f / (1.0f + std::exp(-11.914f)) * 8.0f, 1e-4f);
  EXPECT_NEAR(value(10, 10), 55.9996f, 1e-3f);
  EXPECT_NEAR(value(-10, -10), -10.0f / (1.0f + std::exp(17.02f)) * -6.0f, 1e-9f);
  EXPECT_NEAR(value(1, 0.5f), 1.0f / (1.0f + std::exp(-1.702f)) * 1.5f, 1e-6f);
}

TEST(GroupedMoETest, GPTOSSMessagesKeepTheFirstOfSeveralToolCalls) {
  auto call = [](const char* name) {
    return ToolCall{.function = {.name = name, .arguments = {}}, .id = std::nullopt};
  };
  const GPTOSSMessageGenerator generator;
  const auto three = generator.generate(
      Chat::Message::assistant("", {}, {}, std::vector{call("a"), call("b"), call("c")}));
  ASSERT_EQ(three["tool_calls"].size(), 1u);
  EXPECT_EQ(three["tool_calls"][0]["function"]["name"], "a");
  const auto one = generator.generate(Chat::Message::assistant("", {}, {}, std::vector{call("z")}));
  EXPECT_EQ(one["tool_calls"].size(), 1u);
  EXPECT_EQ(generator.generate(Chat::Message::user("hi"))["content"], "hi");
  auto model = loadTinyModel("tiny-gpt-oss");
  EXPECT_EQ(dynamic_cast<GPTOSSModel&>(*model).toolCallFormat(), ToolCallFormat::gptOSS);
}

// Prefill of 7 tokens in chunks of 3, then token by token over caches converted to 8 bits after
// each step (the full-attention layers' caches; rotating caches stay), against the full forward.
// Large sinks: dropping them on the quantized route changes every head.
TEST(GroupedMoETest, GPTOSSStepsOver8BitCachesFollowTheFullForward) {
  auto config = fixtureConfig("tiny-gpt-oss");
  config["head_dim"] = 32;
  auto model = create(config);
  test_support::randomizeParameters(*model, 3802, 0.2f);
  std::vector<std::pair<std::string, mx::array>> sinks;
  for (const auto& [key, value] : model->parameters().flattened()) {
    if (key.ends_with("sinks")) sinks.emplace_back(key, mx::full(value.shape(), 2.0f));
    if (key.ends_with("norm.weight")) sinks.emplace_back(key, mx::ones(value.shape()));
  }
  model->update(nn::ModuleParameters::unflattened(sinks));
  const auto tokens =
      mx::remainder(mx::arange(12, mx::int32) * mx::array(7, mx::int32), mx::array(64, mx::int32));
  expectStepsFollowTheFullForward(*model, tokens, {.kvBits = 8, .shareOfRange = 0.015f});
}

}  // namespace
