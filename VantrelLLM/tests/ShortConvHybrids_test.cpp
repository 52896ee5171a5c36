// The short-convolution hybrids LFM2 and LFM2MoE beyond their golden logits
// (ArchitectureLogits_test): feed-forward widths and layer kinds from their keys, the rotary
// base, the typed errors of configurations, checkpoints and caches they cannot serve, weight
// sanitizing, the expert routing, the padding mask, and the convolution window across calls.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/LFM2.h"
#include "VantrelLLM/models/LFM2MoE.h"
#include "json/Decoder.h"
#include "nn/Module.h"
#include "support/CreationError.h"
#include "support/TinyDecoders.h"
#include "test-support/ArrayValues.h"

using namespace VantrelLLM;
using namespace llmtest;

namespace {

std::string lfm2(const std::string& extra = "") {
  return R"({"model_type": "lfm2", "vocab_size": 16, "hidden_size": 16, "num_hidden_layers": 3,
             "num_attention_heads": 4, "num_key_value_heads": 2, "norm_eps": 1e-5)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

std::string lfm2MoE(const std::string& extra = "") {
  return R"({"model_type": "lfm2_moe", "vocab_size": 16, "hidden_size": 16,
             "intermediate_size": 24, "moe_intermediate_size": 8, "num_hidden_layers": 3,
             "num_experts": 4, "num_experts_per_tok": 2, "norm_topk_prob": true,
             "num_attention_heads": 4, "num_key_value_heads": 2, "max_position_embeddings": 64,
             "use_expert_bias": true, "num_dense_layers": 1, "norm_eps": 1e-5,
             "conv_bias": false, "conv_L_cache": 3)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

template <class Model>
std::shared_ptr<Model> create(const std::string& type, const std::string& text) {
  return std::dynamic_pointer_cast<Model>(LLMTypeRegistry::shared().createModel(text, type));
}

std::vector<bool> attentionLayers(const LFM2FamilyModel& model) {
  std::vector<bool> kinds;
  for (const auto& layer : model.model->layers) kinds.push_back(layer->isAttentionLayer());
  return kinds;
}

TEST(LFM2ConfigurationTest, FeedForwardWidths) {
  struct Case {
    std::string keys;
    int width;
  };
  const Case cases[] = {
      {R"("block_ff_dim": 12288)", 8192},
      {R"("block_ff_dim": 6656)", 4608},
      {R"("block_ff_dim": 1024)", 768},
      // Without "block_ff_dim" the hidden size: two thirds of 16 is 10, rounded up to 256.
      {"", 256},
      {R"("block_ff_dim": 96, "block_multiple_of": 16, "block_ffn_dim_multiplier": 1.5)", 96},
      {R"("block_ff_dim": 100, "block_auto_adjust_ff_dim": false)", 100},
      {R"("block_auto_adjust_ff_dim": false)", 16},
  };
  for (const auto& c : cases) {
    auto model = create<LFM2Model>("lfm2", lfm2(c.keys));
    ASSERT_TRUE(model) << c.keys;
    EXPECT_EQ(model->configuration.feedForwardWidth(), c.width) << c.keys;
    const auto& mlp = dynamic_cast<const LFM2MLP&>(*model->model->layers[0]->feedForward);
    EXPECT_EQ(mlp.w1->weight.shape(), (mx::Shape{c.width, 16})) << c.keys;
    EXPECT_EQ(mlp.w2->weight.shape(), (mx::Shape{16, c.width})) << c.keys;
  }
}

TEST(LFM2ConfigurationTest, LayerKindsAndCachesFollowTheKeys) {
  struct Case {
    std::string type;
    std::string keys;
    std::vector<bool> attention;
  };
  const Case cases[] = {
      // Neither key: LFM2 attends everywhere, LFM2MoE convolves everywhere.
      {"lfm2", "", {true, true, true}},
      {"lfm2_moe", "", {false, false, false}},
      {"lfm2", R"("layer_types": ["conv", "full_attention", "conv"])", {false, true, false}},
      {"lfm2_moe", R"("layer_types": ["full_attention", "conv", "sliding"])", {true, false, false}},
      // Both: "full_attn_idxs" decides.
      {"lfm2",
       R"("full_attn_idxs": [2], "layer_types": ["full_attention", "conv", "conv"])",
       {false, false, true}},
      {"lfm2_moe",
       R"("full_attn_idxs": [0, 1], "layer_types": ["conv", "conv", "conv"])",
       {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.keys);
    const auto text = c.type == "lfm2" ? lfm2(c.keys) : lfm2MoE(c.keys);
    auto model = create<LFM2FamilyModel>(c.type, text);
    ASSERT_TRUE(model);
    EXPECT_EQ(attentionLayers(*model), c.attention);
    const auto caches = model->newCache(std::nullopt);
    ASSERT_EQ(caches.size(), 3u);
    for (std::size_t i = 0; i < caches.size(); ++i) {
      EXPECT_EQ(dynamic_cast<MambaCache*>(caches[i].get()) == nullptr, c.attention[i]) << i;
      EXPECT_EQ(model->kvHeads()[i], c.attention[i] ? 2 : 0) << i;
    }
  }
  auto allConv = create<LFM2MoEModel>("lfm2_moe", lfm2MoE());
  EXPECT_EQ(allConv->model->firstConvIndex, 0);
  EXPECT_FALSE(allConv->model->firstAttentionIndex.has_value());
  EXPECT_EQ(allConv->toolCallFormat(), ToolCallFormat::lfm2);
}

TEST(LFM2ConfigurationTest, ANumericRopeThetaInRopeParametersReplacesTheBase) {
  struct Case {
    std::string keys;
    float base;
  };
  const Case cases[] = {
      {"", 1000000.0f},
      {R"("rope_theta": 5000)", 5000.0f},
      {R"("rope_theta": 5000, "rope_parameters": {"rope_theta": 20000})", 20000.0f},
      // A string is no number, whatever it spells.
      {R"("rope_theta": 5000, "rope_parameters": {"rope_theta": "20000"})", 5000.0f},
      {R"("rope_theta": 5000, "rope_parameters": {"rope_type": "default"})", 5000.0f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::decode<LFM2Configuration>(lfm2(c.keys)).ropeTheta, c.base) << c.keys;
    EXPECT_EQ(json::decode<LFM2MoEConfiguration>(lfm2MoE(c.keys)).ropeTheta, c.base) << c.keys;
  }
  auto model = create<LFM2Model>("lfm2", lfm2(R"("rope_parameters": {"rope_theta": 20000})"));
  auto rope = std::dynamic_pointer_cast<nn::RoPE>(model->model->layers[0]->attention->rope);
  ASSERT_TRUE(rope);
  EXPECT_EQ(rope->base, 20000.0f);
  EXPECT_EQ(rope->dimensions, 4);
}

// Configurations no model can be built from are typed errors before anything is built.
TEST(LFM2ConfigurationTest, ValuesNoModelCanBeBuiltFromAreRefused) {
  struct Case {
    std::string type;
    std::string text;
    std::string error;  // "" builds
  };
  const std::string invalid = "Invalid model configuration: ";
  const Case cases[] = {
      {"lfm2", lfm2(R"("num_attention_heads": 0)"), "num_attention_heads must be at least 1"},
      {"lfm2", lfm2(R"("vocab_size": 0)"), "vocab_size must be at least 1"},
      {"lfm2", lfm2(R"("vocab_size": -4)"), "vocab_size must be at least 1"},
      {"lfm2", lfm2(R"("full_attn_idxs": [0, 3])"),
       "attention layer index 3 is outside the 3 layers"},
      {"lfm2", lfm2(R"("full_attn_idxs": [-1])"),
       "attention layer index -1 is outside the 3 layers"},
      {"lfm2", lfm2(R"("layer_types": ["conv", "conv", "conv", "full_attention"])"),
       "attention layer index 3 is outside the 3 layers"},
      {"lfm2", lfm2(R"("conv_L_cache": 0, "full_attn_idxs": [])"),
       "conv_L_cache must be between 1 and 4096"},
      {"lfm2", lfm2(R"("block_multiple_of": 0)"), "block_multiple_of must be at least 1"},
      {"lfm2", lfm2(R"("block_ffn_dim_multiplier": -1)"),
       "the feed-forward width must be positive"},
      {"lfm2", lfm2(R"("block_dim": 8)"), "block_dim (8) must equal hidden_size (16)"},
      {"lfm2", lfm2(R"("num_hidden_layers": 5000)"), "num_hidden_layers must be at most 4096"},
      // One tap keeps no window; the layers still build.
      {"lfm2", lfm2(R"("conv_L_cache": 1, "full_attn_idxs": [])"), ""},
      {"lfm2_moe", lfm2MoE(R"("num_attention_heads": 0)"),
       "num_attention_heads must be at least 1"},
      {"lfm2_moe", lfm2MoE(R"("vocab_size": 0)"), "vocab_size must be at least 1"},
      {"lfm2_moe", lfm2MoE(R"("full_attn_idxs": [7])"),
       "attention layer index 7 is outside the 3 layers"},
      {"lfm2_moe", lfm2MoE(R"("num_experts_per_tok": 5)"),
       "num_experts_per_tok must be between 1 and the number of experts"},
      {"lfm2_moe", lfm2MoE(R"("num_experts": 0)"), "the number of experts must be at least 1"},
      // Every layer dense: no expert is read.
      {"lfm2_moe", lfm2MoE(R"("num_experts": 0, "num_dense_layers": 3)"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.text);
    const auto error = creationError(c.type, c.text);
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error.rfind(invalid, 0), 0u) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  // LFM2MoE's keys are required, LFM2's mostly defaulted.
  for (const std::string key : {"num_dense_layers", "use_expert_bias", "conv_L_cache"}) {
    auto text = nlohmann::ordered_json::parse(lfm2MoE());
    text.erase(key);
    const auto error = creationError("lfm2_moe", text.dump());
    EXPECT_EQ(error.rfind("decoding: ", 0), 0u) << key << ": " << error;
    EXPECT_NE(error.find(key), std::string::npos) << key << ": " << error;
  }
}

TEST(LFM2SanitizeTest, ConvolutionsTurnOnceAndTheTiedHeadIsDropped) {
  auto model = create<LFM2Model>("lfm2", lfm2(R"("full_attn_idxs": [1])"));
  Weights weights = {
      {"model.layers.0.conv.conv.weight", mx::zeros({16, 1, 3})},
      {"model.layers.2.conv.conv.weight", mx::zeros({16, 3, 1})},
      {"model.layers.0.conv.in_proj.weight", mx::zeros({48, 16})},
      {"lm_head.weight", mx::zeros({16, 16})},
  };
  auto sanitized = model->sanitize(weights);
  EXPECT_EQ(sanitized.at("model.layers.0.conv.conv.weight").shape(), (mx::Shape{16, 3, 1}));
  EXPECT_EQ(sanitized.at("model.layers.2.conv.conv.weight").shape(), (mx::Shape{16, 3, 1}));
  EXPECT_EQ(sanitized.at("model.layers.0.conv.in_proj.weight").shape(), (mx::Shape{48, 16}));
  EXPECT_FALSE(sanitized.contains("lm_head.weight"));
  EXPECT_EQ(sanitized.size(), 3u);
}

Weights perExpertCheckpoint(int experts, int skipExpert = -1) {
  Weights w = {
      {"model.layers.0.feed_forward.w1.weight", mx::zeros({24, 16})},
      {"model.layers.0.feed_forward.w2.weight", mx::zeros({16, 24})},
      {"model.layers.0.feed_forward.w3.weight", mx::zeros({24, 16})},
      {"model.layers.1.conv.conv.weight", mx::zeros({16, 1, 3})},
      {"model.layers.1.feed_forward.gate.weight", mx::zeros({experts, 16})},
  };
  for (int e = 0; e < experts; ++e) {
    if (e == skipExpert) continue;
    std::string p("model.layers.1.feed_forward.experts.");
    p.append(std::to_string(e)).append(".");
    w.insert_or_assign(p + "w1.weight", mx::full({8, 16}, float(e)));
    w.insert_or_assign(p + "w2.weight", mx::full({16, 8}, float(e)));
    w.insert_or_assign(p + "w3.weight", mx::full({8, 16}, float(e)));
  }
  return w;
}

TEST(LFM2SanitizeTest, MoEExpertsAreRenamedAndStackedAndAMissingOneIsATypedError) {
  auto model = create<LFM2MoEModel>("lfm2_moe", lfm2MoE());
  auto sanitized = model->sanitize(perExpertCheckpoint(4));
  EXPECT_EQ(sanitized.at("model.layers.0.feed_forward.gate_proj.weight").shape(),
            (mx::Shape{24, 16}));
  EXPECT_EQ(sanitized.at("model.layers.0.feed_forward.down_proj.weight").shape(),
            (mx::Shape{16, 24}));
  EXPECT_EQ(sanitized.at("model.layers.0.feed_forward.up_proj.weight").shape(),
            (mx::Shape{24, 16}));
  const std::string stack = "model.layers.1.feed_forward.switch_mlp.";
  EXPECT_EQ(sanitized.at(stack + "gate_proj.weight").shape(), (mx::Shape{4, 8, 16}));
  EXPECT_EQ(sanitized.at(stack + "up_proj.weight").shape(), (mx::Shape{4, 8, 16}));
  const auto down = sanitized.at(stack + "down_proj.weight");
  EXPECT_EQ(down.shape(), (mx::Shape{4, 16, 8}));
  // In expert order.
  EXPECT_EQ(mx::slice(down, {2, 0, 0}, {3, 1, 1}).item<float>(), 2.0f);
  EXPECT_EQ(sanitized.at("model.layers.1.conv.conv.weight").shape(), (mx::Shape{16, 3, 1}));
  for (const auto& [key, value] : sanitized)
    EXPECT_EQ(key.find(".experts."), std::string::npos) << key;
  // The stacked checkpoint passes unchanged.
  EXPECT_EQ(model->sanitize(sanitized).size(), sanitized.size());

  try {
    model->sanitize(perExpertCheckpoint(4, 2));
    ADD_FAILURE() << "a missing expert was accepted";
  } catch (const nn::UpdateError& error) {
    EXPECT_EQ(error.kind, nn::UpdateError::Kind::keyNotFound);
    EXPECT_NE(std::string(error.what()).find("experts.2.gate_proj.weight"), std::string::npos)
        << error.what();
  }
}

LFM2MoEConfiguration routingConfiguration(bool normalize, bool bias) {
  auto c = json::decode<LFM2MoEConfiguration>(lfm2MoE());
  c.numExperts = 6;
  c.numExpertsPerToken = 2;
  c.normTopkProb = normalize;
  c.useExpertBias = bias;
  c.routedScalingFactor = 2.5f;
  return c;
}

TEST(LFM2MoERoutingTest, TheBiasChoosesTheWeightsStayScoresAndNormalizedSumsAreScaled) {
  mx::random::seed(41);
  auto x = mx::random::normal({2, 5, 16});
  {
    Lfm2MoeSparseMoeBlock block(routingConfiguration(false, true));
    block.gate->weight = mx::random::normal({6, 16});
    block.expertBias = mx::array({0.0f, 0.0f, 0.0f, 50.0f, 0.0f, 0.0f});
    auto [indices, weights] = block.route(x);
    const auto scores = mx::sigmoid(mx::matmul(x, mx::transpose(block.gate->weight)));
    const auto ids = test_support::floatValues(mx::astype(indices, mx::float32));
    const auto w = test_support::floatValues(weights);
    const auto s = test_support::floatValues(scores);
    for (int t = 0; t < 10; ++t) {
      const bool chose3 = ids[2 * t] == 3.0f || ids[2 * t + 1] == 3.0f;
      EXPECT_TRUE(chose3) << "token " << t;
      for (int j = 0; j < 2; ++j) {
        const int e = static_cast<int>(ids[2 * t + j]);
        EXPECT_NEAR(w[2 * t + j], 2.5f * s[6 * t + e], 1e-5f) << "token " << t;
      }
    }
  }
  {
    Lfm2MoeSparseMoeBlock block(routingConfiguration(true, false));
    EXPECT_FALSE(block.expertBias.has_value());
    block.gate->weight = mx::random::normal({6, 16});
    auto sums = test_support::floatValues(mx::sum(block.route(x).second, -1));
    for (float sum : sums) {
      EXPECT_LT(sum, 2.5f);
      EXPECT_GT(sum, 2.5f * (1 - 1e-5f));
    }
  }
}

// The cache list of tiny-lfm2 (four taps, layers conv, attention, conv, attention).
TEST(LFM2CacheTest, ACacheOfTheWrongKindOrAShortListIsATypedError) {
  auto model = loadTinyModel("tiny-lfm2");
  const auto tokens = mx::array({1, 2}, {1, 2});
  struct Case {
    const char* name;
    int slot;
    KVCachePtr cache;
  };
  auto foreign = std::make_shared<MambaCache>();
  foreign->setSlot(0, mx::zeros({1, 5, 32}));
  const Case cases[] = {
      {"an attention cache for a convolution", 0, std::make_shared<KVCacheSimple>()},
      {"a state cache for attention", 1, std::make_shared<MambaCache>()},
      {"a window of another shape", 2, foreign},
  };
  for (const auto& c : cases) {
    auto cache = model->newCache(std::nullopt);
    cache[c.slot] = c.cache;
    EXPECT_THROW((*model)(tokens, cache), KVCacheError) << c.name;
  }
  auto cache = model->newCache(std::nullopt);
  cache.resize(3);
  EXPECT_THROW((*model)(tokens, cache), KVCacheError);
}

// Prompts shorter than the window, then single steps: after every call each convolution keeps
// a compact [1, K − 1, H] window on the kernel's step, slot 1 stays empty, and the logits are
// those of one call over the whole sequence.
TEST(LFM2CacheTest, ShortPromptsThenStepsMatchOneCallWithCompactWindows) {
  for (const char* folder : {"tiny-lfm2", "tiny-lfm2-moe"}) {
    auto model = loadTinyModel(folder);
    const auto golden = tinyGolden(folder);
    const int total = golden.tokens.shape(0);
    const auto whole = (*model)(mx::expand_dims(golden.tokens, 0), std::nullopt);
    EXPECT_LT(maxAbsDifference(mx::squeeze(whole, 0), golden.logits), 1e-4f) << folder;
    const int K = nlohmann::json::parse(readText(tinyFolder(folder) / "config.json"))
                      .at("conv_L_cache")
                      .get<int>();
    for (int prompt = 1; prompt <= K - 1; ++prompt) {
      SCOPED_TRACE(std::string(folder) + " prompt " + std::to_string(prompt));
      auto cache = model->newCache(std::nullopt);
      int at = 0;
      for (int length : {prompt, 1, 2, 1}) {
        auto logits = (*model)(
            mx::reshape(mx::slice(golden.tokens, {at}, {at + length}), {1, length}), cache);
        for (const auto& entry : cache) {
          auto* mamba = dynamic_cast<MambaCache*>(entry.get());
          if (!mamba) continue;
          ASSERT_TRUE((*mamba)[0].has_value());
          EXPECT_EQ((*mamba)[0]->shape(), (mx::Shape{1, K - 1, 32}));
          ASSERT_TRUE((*mamba)[0]->has_primitive());
          EXPECT_EQ(std::string((*mamba)[0]->primitive().name()), "CpuShortConvStep");
          EXPECT_FALSE((*mamba)[1].has_value());
        }
        EXPECT_LT(maxAbsDifference(mx::squeeze(logits, 0),
                                   mx::slice(golden.logits, {at, 0}, {at + length, 64})),
                  1e-4f)
            << "positions " << at << " to " << at + length;
        at += length;
      }
      ASSERT_LE(at, total);
    }
  }
}

// A left-padded row: the padded positions' gated inputs enter the window as zeros, so its real
// positions give what the row gives without the padding.
TEST(LFM2CacheTest, MoEConvolutionsZeroThePaddedPositions) {
  auto loaded = loadTinyModel("tiny-lfm2-moe");
  auto model = std::dynamic_pointer_cast<LFM2MoEModel>(loaded);
  ASSERT_TRUE(model);
  const auto golden = tinyGolden("tiny-lfm2-moe");
  auto padded = mx::concatenate(
      {mx::array({7, 9}, {1, 2}), mx::reshape(mx::slice(golden.tokens, {0}, {6}), {1, 6})}, 1);
  const MambaCache cache(std::vector<int>{2});
  const auto mask = cache.makeMask(8);
  ASSERT_TRUE(mask.has_value());
  // The first layer, a convolution, on the normed embeddings.
  const auto& layer = *model->model->layers[0];
  ASSERT_TRUE(layer.conv);
  auto n = (*layer.operatorNorm)((*model->model->embedTokens)(padded));
  auto real = mx::slice(n, {0, 2, 0}, {1, 8, 32});
  auto plain = (*layer.conv)(real, std::nullopt, nullptr);
  auto masked = (*layer.conv)(n, mask, nullptr);
  EXPECT_LT(maxAbsDifference(mx::slice(masked, {0, 2, 0}, {1, 8, 32}), plain), 1e-5f);
  // Without the mask the padding leaks into the first real positions.
  auto unmasked = (*layer.conv)(n, std::nullopt, nullptr);
  EXPECT_GT(maxAbsDifference(mx::slice(unmasked, {0, 2, 0}, {1, 8, 32}), plain), 1e-3f);
}

}  // namespace
