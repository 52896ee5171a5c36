// The model-type rows of Bitnet, Hunyuan, InternLM2, Lille130m, MiniCPM, Nanbeige and NanoChat:
// which class each type builds, their configuration defaults and decoding errors, the values no
// model can be built from, sanitizing, caches and chat conventions, and the rotary layers of
// their own.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <functional>

#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/generate/stream/QwenReasoningProtocol.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/Bitnet.h"
#include "VantrelLLM/models/Hunyuan.h"
#include "VantrelLLM/models/Internlm2.h"
#include "VantrelLLM/models/Lille130m.h"
#include "VantrelLLM/models/MiniCPM.h"
#include "VantrelLLM/models/Nanbeige.h"
#include "VantrelLLM/models/NanoChat.h"
#include "json/Decoder.h"
#include "json/Encoder.h"
#include "support/TinyDecoders.h"

using namespace VantrelLLM;

namespace {

// The keys the dense-style configurations require, then extra members (later keys win).
std::string dense(const std::string& type, const std::string& extra = "") {
  return R"({"model_type": ")" + type +
         R"(", "hidden_size": 32, "num_hidden_layers": 2, "intermediate_size": 48,
             "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5,
             "vocab_size": 16, "max_position_embeddings": 64)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

std::string lille(const std::string& extra = "") {
  return R"({"model_type": "lille-130m", "block_size": 64, "layer_norm_eps": 1e-5,
             "n_embd": 32, "n_head": 4, "n_kv_heads": 2, "n_layer": 2, "rope_theta": 10000,
             "vocab_size": 16)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

std::shared_ptr<LanguageModel> create(const std::string& type, const std::string& text) {
  return LLMTypeRegistry::shared().createModel(text, type);
}

// The error text of creating the model, "" when it is created.
std::string creationError(const std::string& type, const std::string& text) {
  try {
    create(type, text);
  } catch (const json::DecodingError& e) {
    return std::string(e.what()) + ": " + e.debugDescription();
  } catch (const ModelFactoryError& e) {
    return e.what();
  }
  return "";
}

bool hasParameter(const nn::Module& model, const std::string& key) {
  for (const auto& [name, value] : model.parameters().flattened()) {
    if (name == key) return true;
  }
  return false;
}

mx::Shape shapeOf(const nn::Module& model, const std::string& key) {
  for (const auto& [name, value] : model.parameters().flattened()) {
    if (name == key) return value.shape();
  }
  return {};
}

TEST(ArchitectureTableTest, EachTypeBuildsItsArchitecture) {
  struct Case {
    std::string type;
    std::string text;
    std::function<bool(const std::shared_ptr<LanguageModel>&)> isExpected;
  };
  auto is = [](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    return [](const std::shared_ptr<LanguageModel>& m) {
      return std::dynamic_pointer_cast<T>(m) != nullptr;
    };
  };
  const Case cases[] = {
      {"bitnet", dense("bitnet"), is(static_cast<BitnetModel*>(nullptr))},
      {"hunyuan_v1_dense", dense("hunyuan_v1_dense"), is(static_cast<HunyuanModel*>(nullptr))},
      {"internlm2", dense("internlm2"), is(static_cast<InternLM2Model*>(nullptr))},
      {"lille-130m", lille(), is(static_cast<Lille130mModel*>(nullptr))},
      {"minicpm", dense("minicpm"), is(static_cast<MiniCPMModel*>(nullptr))},
      {"nanbeige", dense("nanbeige"), is(static_cast<NanbeigeModel*>(nullptr))},
      {"nanochat", dense("nanochat"), is(static_cast<NanoChatModel*>(nullptr))},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.isExpected(create(c.type, c.text))) << c.type;
  EXPECT_EQ(creationError("lille130m", lille()), "Unsupported model type: lille130m");
  EXPECT_EQ(creationError("hunyuan", dense("hunyuan")), "Unsupported model type: hunyuan");
}

TEST(ArchitectureTableTest, RequiredKeys) {
  struct Case {
    std::string type;
    std::string text;
  };
  const Case cases[] = {
      {"minicpm", R"({"hidden_size": 32, "num_hidden_layers": 2, "intermediate_size": 48,
                      "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 16})"},
      {"lille-130m", R"({"model_type": "lille-130m", "layer_norm_eps": 1e-5, "n_embd": 32,
                         "n_head": 4, "n_kv_heads": 2, "n_layer": 2, "rope_theta": 1e4,
                         "vocab_size": 16})"},
      {"lille-130m", R"({"block_size": 64, "layer_norm_eps": 1e-5, "n_embd": 32, "n_head": 4,
                         "n_kv_heads": 2, "n_layer": 2, "rope_theta": 1e4, "vocab_size": 16})"},
      {"internlm2", R"({"hidden_size": 32, "num_hidden_layers": 2, "intermediate_size": 48,
                        "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 16})"},
      {"nanochat", R"({"hidden_size": 32, "num_hidden_layers": 2, "num_attention_heads": 4,
                       "vocab_size": 16, "intermediate_size": 48})"},
      {"hunyuan_v1_dense", dense("hunyuan_v1_dense", R"("num_key_value_heads": null)")},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(create(c.type, c.text), json::DecodingError) << c.text;
  }
}

// Values that would divide by zero, leave heads that do not group, or read past a ternary
// layer's packed bytes are typed errors before anything is built.
TEST(ArchitectureTableTest, ValuesNoModelCanBeBuiltFromAreRefused) {
  struct Case {
    std::string type;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"bitnet", dense("bitnet", R"("hidden_size": 30, "num_attention_heads": 3,
                                    "num_key_value_heads": 1)"),
       "hidden_size must be a multiple of 4 for the ternary layers, got 30"},
      {"bitnet", dense("bitnet", R"("intermediate_size": 50)"),
       "intermediate_size must be a multiple of 4 for the ternary layers, got 50"},
      {"bitnet", dense("bitnet", R"("head_dim": 6, "num_key_value_heads": 1)"),
       "num_key_value_heads × head_dim must be a multiple of 4"},
      {"bitnet", dense("bitnet", R"("head_dim": 16)"),
       "num_attention_heads × head_dim (64) must equal hidden_size (32)"},
      {"hunyuan_v1_dense", dense("hunyuan_v1_dense", R"("attention_head_dim": 7)"),
       "head_dim must be even"},
      {"internlm2", dense("internlm2", R"("num_key_value_heads": 3)"),
       "must be a multiple of num_key_value_heads"},
      {"internlm2", dense("internlm2", R"("max_position_embeddings": 0)"),
       "max_position_embeddings must be at least 1"},
      {"minicpm", dense("minicpm", R"("dim_model_base": 0)"), "dim_model_base must be at least 1"},
      {"minicpm", dense("minicpm", R"("num_attention_heads": 0)"),
       "num_attention_heads must be at least 1"},
      {"lille-130m", lille(R"("vocab_size": 0)"), "vocab_size must be at least 1"},
      {"nanochat", dense("nanochat", R"("hidden_size": 36)"), "head_dim must be even"},
      {"nanbeige", dense("nanbeige", R"("num_loops": -1)"), "num_loops must not be negative"},
      {"nanbeige", dense("nanbeige", R"("num_loops": 100000)"),
       "the loop count must be at most 4096, got 100000"},
      {"nanbeige", dense("nanbeige", R"("num_loops": 4000)"),
       "the loops times num_hidden_layers must be at most 4096, got 8000"},
  };
  for (const auto& c : cases) {
    const auto error = creationError(c.type, c.text);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.type << ": " << error;
    EXPECT_EQ(error.rfind("Invalid model configuration: ", 0), 0u) << error;
  }
}

TEST(ArchitectureTableTest, RecordsMadeInCodeHoldTheirDeclaredDefaults) {
  const BitnetConfiguration bitnet;
  EXPECT_FALSE(bitnet.headDimensions);
  EXPECT_FALSE(bitnet.kvHeads);
  EXPECT_FALSE(bitnet.maxPositionEmbeddings);
  EXPECT_FALSE(bitnet.ropeScaling);
  EXPECT_EQ(bitnet.modelType, "bitnet");
  EXPECT_TRUE(bitnet.tieWordEmbeddings);

  const HunyuanConfiguration hunyuan;
  EXPECT_FALSE(hunyuan.attentionBias);
  EXPECT_EQ(hunyuan.maxPositionEmbeddings, 32768);
  EXPECT_FALSE(hunyuan.ropeScaling);
  EXPECT_EQ(hunyuan.ropeTheta, 10000.0f);
  EXPECT_FALSE(hunyuan.tieWordEmbeddings);
  EXPECT_TRUE(hunyuan.useQkNorm);

  const InternLM2Configuration internlm2;
  EXPECT_TRUE(internlm2.bias);
  EXPECT_EQ(internlm2.maxPositionEmbeddings, 32768);
  EXPECT_FALSE(internlm2.ropeScaling);
  EXPECT_EQ(internlm2.ropeTheta, 10000.0f);
  EXPECT_FALSE(internlm2.ropeTraditional);
  EXPECT_FALSE(internlm2.tieWordEmbeddings);

  EXPECT_TRUE(Lille130mConfiguration().tieWordEmbeddings);

  const MiniCPMConfiguration minicpm;
  EXPECT_EQ(minicpm.modelType, "minicpm");
  EXPECT_FALSE(minicpm.ropeScaling);
  EXPECT_EQ(minicpm.ropeTheta, 10000.0f);
  EXPECT_EQ(minicpm.scaleDepth, 1.0f);
  EXPECT_EQ(minicpm.scaleEmb, 1.0f);
  EXPECT_FALSE(minicpm.tieWordEmbeddings);

  const NanbeigeConfiguration nanbeige;
  EXPECT_FALSE(nanbeige.attentionBias);
  EXPECT_FALSE(nanbeige.enableDepthAttention);
  EXPECT_FALSE(nanbeige.enableDoubleLoopSplit);
  EXPECT_FALSE(nanbeige.headDim);
  EXPECT_FALSE(nanbeige.loopLossWeights);
  EXPECT_FALSE(nanbeige.loopShareKV);
  EXPECT_FALSE(nanbeige.maxPositionEmbeddings);
  EXPECT_FALSE(nanbeige.mlpBias);
  EXPECT_EQ(nanbeige.numLoops, 1);
  EXPECT_FALSE(nanbeige.ropeScaling);
  EXPECT_EQ(nanbeige.ropeTheta, 10000.0f);
  EXPECT_FALSE(nanbeige.skipLoopFinalNorm);
  EXPECT_FALSE(nanbeige.tieWordEmbeddings);

  const NanoChatConfiguration nanochat;
  EXPECT_EQ(nanochat.modelType, "nanochat");
  EXPECT_EQ(nanochat.ropeTheta, 10000.0f);
  EXPECT_EQ(nanochat.rmsNormEps, 1e-5f);
  EXPECT_EQ(nanochat.logitsSoftcap, 15.0f);
}

TEST(BitnetTest, Defaults) {
  auto model = std::dynamic_pointer_cast<BitnetModel>(
      create("bitnet", dense("bitnet", R"("num_key_value_heads": null)")));
  EXPECT_EQ(model->lmHead, nullptr);
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{4, 4}));
  EXPECT_EQ(model->configuration.kvHeads, 4);
  EXPECT_EQ(model->configuration.ropeTheta, 10000.0f);
  EXPECT_EQ(shapeOf(*model, "model.layers.0.self_attn.k_proj.weight"), (mx::Shape{8, 32}));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.self_attn.attn_sub_norm.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.mlp.ffn_sub_norm.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.mlp.down_proj.weight_scale"));
  EXPECT_FALSE(hasParameter(*model, "model.layers.0.self_attn.q_proj.bias"));

  auto untied = std::dynamic_pointer_cast<BitnetModel>(
      create("bitnet", dense("bitnet", R"("tie_word_embeddings": false, "attention_bias": true,
                                   "head_dim": 8, "num_attention_heads": 4)")));
  ASSERT_NE(untied->lmHead, nullptr);
  EXPECT_EQ(shapeOf(*untied, "lm_head.weight"), (mx::Shape{16, 32}));
  EXPECT_TRUE(hasParameter(*untied, "model.layers.0.self_attn.o_proj.bias"));

  Weights weights{{"model.layers.1.self_attn.rotary_emb.inv_freq", mx::zeros({4})},
                  {"lm_head.weight", mx::zeros({16, 32})},
                  {"model.norm.weight", mx::zeros({32})}};
  EXPECT_EQ(model->sanitize(weights).size(), 1u);
  EXPECT_EQ(untied->sanitize(weights).size(), 2u);
}

// Bitnet attends through the shared attention-with-cache-update path: 8-bit quantized caches
// serve it, within the quantization's error of the unquantized forward.
TEST(BitnetTest, QuantizedCachesServeDecoding) {
  auto model = std::dynamic_pointer_cast<BitnetModel>(
      create("bitnet", dense("bitnet", R"("hidden_size": 64, "num_attention_heads": 2,
                                   "num_key_value_heads": 1, "intermediate_size": 64)")));
  mx::random::seed(11);
  auto randomized = model->parameters().mapValues<mx::array>([](const mx::array& a) {
    if (a.dtype() == mx::uint8) {
      auto codes = mx::random::randint(0, 3, {4, a.shape(0), a.shape(1)}, mx::uint8);
      auto packed = mx::zeros(a.shape(), mx::uint8);
      for (int k = 0; k < 4; ++k) {
        auto slice = mx::squeeze(mx::slice(codes, {k, 0, 0}, {k + 1, a.shape(0), a.shape(1)}), 0);
        packed = mx::bitwise_or(packed, mx::left_shift(slice, mx::array(2 * k, mx::uint8)));
      }
      return packed;
    }
    if (a.size() == 1) return mx::array({0.1f});
    return 1.0f + 0.1f * mx::random::normal(a.shape());
  });
  model->update(randomized, nn::Verify::all);
  const auto tokens = mx::array({1, 5, 9, 2, 7, 3, 11, 4}, {1, 8});
  auto full = (*model)(tokens, std::nullopt);
  KVCacheList cache{std::make_shared<QuantizedKVCache>(32, 8),
                    std::make_shared<QuantizedKVCache>(32, 8)};
  (*model)(mx::slice(tokens, {0, 0}, {1, 6}), cache);
  for (int i = 6; i < 8; ++i) {
    auto step = (*model)(mx::slice(tokens, {0, i}, {1, i + 1}), cache);
    auto expected = mx::slice(full, {0, i, 0}, {1, i + 1, 16});
    const float scale = mx::max(mx::abs(expected)).item<float>();
    EXPECT_LT(llmtest::maxAbsDifference(step, expected), 0.05f * std::max(scale, 1.0f)) << i;
  }
  EXPECT_EQ(cache[0]->offset(), 8);
}

TEST(HunyuanTest, HeadWidthKeysNormsAndAlpha) {
  auto hunyuan = [](const std::string& extra) {
    return std::dynamic_pointer_cast<HunyuanModel>(
        create("hunyuan_v1_dense", dense("hunyuan_v1_dense", extra)));
  };
  EXPECT_EQ(hunyuan("")->configuration.headDim, 8);
  EXPECT_EQ(hunyuan(R"("attention_head_dim": 16)")->configuration.headDim, 16);
  EXPECT_EQ(hunyuan(R"("attention_head_dim": 16, "head_dim": 4)")->configuration.headDim, 4);
  auto model = hunyuan(R"("attention_head_dim": 16)");
  EXPECT_EQ(shapeOf(*model, "model.layers.0.self_attn.q_proj.weight"), (mx::Shape{64, 32}));
  EXPECT_EQ(shapeOf(*model, "model.layers.0.self_attn.query_layernorm.weight"), (mx::Shape{16}));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.self_attn.key_layernorm.weight"));
  EXPECT_TRUE(hasParameter(*model, "lm_head.weight"));
  EXPECT_FALSE(hasParameter(*model, "model.layers.0.self_attn.q_proj.bias"));
  auto plain = hunyuan(R"("use_qk_norm": false, "tie_word_embeddings": true)");
  EXPECT_FALSE(hasParameter(*plain, "model.layers.0.self_attn.query_layernorm.weight"));
  EXPECT_FALSE(hasParameter(*plain, "lm_head.weight"));

  struct AlphaCase {
    std::string scaling;
    float alpha;
  };
  const AlphaCase cases[] = {{"", 1.0f},
                             {R"("rope_scaling": {"alpha": 1000.0, "type": "dynamic"})", 1000.0f},
                             {R"("rope_scaling": {"factor": 2.0})", 1.0f},
                             {R"("rope_scaling": {"alpha": "x"})", 1.0f}};
  for (const auto& c : cases) {
    auto m = hunyuan(c.scaling + (c.scaling.empty() ? "" : ", ") + R"("head_dim": 128,
                     "num_attention_heads": 1, "num_key_value_heads": 1)");
    EXPECT_EQ(m->configuration.alpha(), c.alpha) << c.scaling;
    auto rope =
        std::dynamic_pointer_cast<DynamicNTKAlphaRoPE>(m->model->layers[0]->attention->rope);
    ASSERT_NE(rope, nullptr);
    // freqs[1] = base^(2/d) with base = theta · alpha^(d / (d - 2)).
    const double base = 10000.0 * std::pow(static_cast<double>(c.alpha), 128.0 / 126.0);
    EXPECT_NEAR(mx::slice(rope->freqs, {1}, {2}).item<float>(), std::pow(base, 2.0 / 128.0), 1e-3)
        << c.scaling;
  }
}

TEST(InternLM2Test, RopeScalingChecksAndPositionScale) {
  struct Case {
    std::string scaling;
    std::string error;  // "" when built
    float scale;
  };
  const Case cases[] = {
      {R"({"type": "dynamic", "factor": 2})", "", 1.0f},
      {R"({"type": "linear", "factor": 2})", "", 0.5f},
      {R"({"type": "yarn", "factor": 2})",
       "rope_scaling 'type' currently only supports 'linear' or 'dynamic'", 0},
      {R"({"type": "linear"})", R"(rope_scaling must contain keys ["factor", "type"])", 0},
      {R"({"type": "linear", "factor": "x"})",
       "Invalid model configuration: ropeScaling.factor must be a float", 0},
  };
  for (const auto& c : cases) {
    const auto text = dense("internlm2", R"("rope_scaling": )" + c.scaling);
    const auto error = creationError("internlm2", text);
    if (c.error.empty()) {
      ASSERT_EQ(error, "") << c.scaling;
      auto model = std::dynamic_pointer_cast<InternLM2Model>(create("internlm2", text));
      auto rope = std::dynamic_pointer_cast<Internlm2DynamicNTKScalingRoPE>(
          model->model->layers[0]->attention->rope);
      ASSERT_NE(rope, nullptr);
      EXPECT_EQ(rope->scale, c.scale) << c.scaling;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.scaling << " gave: " << error;
    }
  }
}

TEST(InternLM2Test, PackedProjectionsBiasAndSanitizing) {
  auto model = std::dynamic_pointer_cast<InternLM2Model>(
      create("internlm2", dense("internlm2", R"("num_key_value_heads": null)")));
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{4, 4}));
  // (4 + 2 · 4) heads of width 8.
  EXPECT_EQ(shapeOf(*model, "model.layers.0.attention.wqkv.weight"), (mx::Shape{96, 32}));
  EXPECT_TRUE(hasParameter(*model, "model.layers.0.attention.wqkv.bias"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.0.attention.wo.bias"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.feed_forward.w2.weight"));
  EXPECT_TRUE(hasParameter(*model, "output.weight"));
  Weights weights{{"model.layers.0.attention.rope.inv_freq", mx::zeros({4})},
                  {"output.weight", mx::zeros({16, 32})}};
  EXPECT_EQ(model->sanitize(weights).size(), 1u);
  auto tied = create("internlm2", dense("internlm2", R"("tie_word_embeddings": true,
                                                        "bias": false)"));
  EXPECT_FALSE(hasParameter(*tied, "output.weight"));
  EXPECT_FALSE(hasParameter(*tied, "model.layers.0.attention.wqkv.bias"));
  // A tied checkpoint's stray head is no module's: dropped, not a load failure.
  EXPECT_TRUE(tied->sanitize(weights).empty());
}

// The base grows with the positions the call reaches (offset plus new positions), never with
// the head count that stands on the axis before them.
TEST(InternLM2Test, DynamicNTKBaseFollowsPositions) {
  Internlm2DynamicNTKScalingRoPE rope(8, 8, false, 10000.0f, 0.5f);
  EXPECT_EQ(rope.base(8), 10000.0f);
  const float grown = 10000.0f * std::pow(0.5f * 9 / 8 - (0.5f - 1), 8.0f / 6.0f);
  EXPECT_FLOAT_EQ(rope.base(9), grown);
  mx::random::seed(5);
  auto x = mx::random::normal({2, 16, 3, 8});  // 16 heads, 3 new positions
  EXPECT_LT(llmtest::maxAbsDifference(rope(x, 6), mx::fast::rope(x, 8, false, grown, 0.5f, 6)),
            1e-6f);
  // Per-sequence offsets: the largest decides the base of the batch.
  const auto offsets = mx::array({6, 2});
  EXPECT_LT(llmtest::maxAbsDifference(rope(x, offsets),
                                      mx::fast::rope(x, 8, false, grown, 0.5f, offsets)),
            1e-6f);
  // Within the maximum the base stays at rope_theta.
  EXPECT_LT(llmtest::maxAbsDifference(rope(x, 5), mx::fast::rope(x, 8, false, 10000.0f, 0.5f, 5)),
            1e-6f);
}

TEST(Lille130mTest, MlpWidthTieAndSanitizing) {
  for (auto [width, expected] : {std::pair{768, 2048}, {640, 1792}, {48, 256}, {16, 1}, {32, 1}}) {
    Lille130mConfiguration c;
    c.hiddenSize = width;
    EXPECT_EQ(c.mlpWidth(), expected) << width;
  }
  auto model = std::dynamic_pointer_cast<Lille130mModel>(
      create("lille-130m", lille(R"("tie_word_embeddings": false)")));
  EXPECT_TRUE(model->configuration.tieWordEmbeddings);
  EXPECT_FALSE(hasParameter(*model, "lm_head.weight"));
  EXPECT_EQ(shapeOf(*model, "transformer.layers.0.attention.qkv_proj.weight"), (mx::Shape{64, 32}));
  EXPECT_TRUE(hasParameter(*model, "transformer.layers.1.feed_forward.norm.weight"));
  Weights weights{{"transformer.layers.0.attention.rotary_emb.inv_freq", mx::zeros({4})},
                  {"lm_head.weight", mx::zeros({16, 32})},
                  {"transformer.norm.weight", mx::zeros({32})}};
  EXPECT_EQ(model->sanitize(weights).size(), 1u);
  const auto written = json::encode(model->configuration);
  EXPECT_EQ(written.find("tie_word_embeddings"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("block_size":64)"), std::string::npos) << written;
}

TEST(MiniCPMTest, Scalings) {
  auto defaults = std::dynamic_pointer_cast<MiniCPMModel>(
      create("minicpm", dense("minicpm", R"("num_key_value_heads": null)")));
  EXPECT_EQ(defaults->configuration.dimModelBase, 32);
  EXPECT_EQ(defaults->configuration.outputDivisor(), 1.0f);
  EXPECT_EQ(defaults->configuration.scaleEmb, 1.0f);
  EXPECT_EQ(defaults->configuration.kvHeads, 4);
  EXPECT_FLOAT_EQ(defaults->configuration.residualScale(), 1.0f / std::sqrt(2.0f));
  EXPECT_TRUE(hasParameter(*defaults, "lm_head.weight"));
  MiniCPMConfiguration c;
  c.scaleDepth = 1.4f;
  c.hiddenLayers = 40;
  c.hiddenSize = 2304;
  c.dimModelBase = 256;
  EXPECT_NEAR(c.residualScale(), 0.2214f, 1e-4f);
  EXPECT_EQ(c.outputDivisor(), 9.0f);
  auto tied = create("minicpm", dense("minicpm", R"("tie_word_embeddings": true)"));
  EXPECT_FALSE(hasParameter(*tied, "lm_head.weight"));
  EXPECT_TRUE(tied->sanitize(Weights{{"lm_head.weight", mx::zeros({16, 32})}}).empty());
}

TEST(NanbeigeTest, LoopsCachesValidationAndConventions) {
  struct Case {
    std::string extra;
    int loops;
  };
  const Case cases[] = {{"", 1},
                        {R"("num_loops": 2)", 2},
                        {R"("num_loops": 1, "loop_loss_weights": [0.5, 0.5])", 3},
                        {R"("num_loops": 2, "loop_loss_weights": [])", 2},
                        {R"("num_loops": 0)", 0}};
  for (const auto& c : cases) {
    auto model =
        std::dynamic_pointer_cast<NanbeigeModel>(create("nanbeige", dense("nanbeige", c.extra)));
    ASSERT_NE(model, nullptr) << c.extra;
    EXPECT_EQ(model->numLoops, c.loops) << c.extra;
    auto cache = model->newCache(std::nullopt);
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(2 * c.loops)) << c.extra;
    auto logits = (*model)(mx::array({1, 2, 3}, {1, 3}), cache);
    EXPECT_EQ(logits.shape(), (mx::Shape{1, 3, 16}));
    for (const auto& entry : cache) EXPECT_EQ(entry->offset(), 3);
    EXPECT_EQ(model->loraLayers().size(), 2u);
  }
  for (const std::string feature :
       {"enable_double_loop_split", "loop_share_kv", "enable_depth_attention"}) {
    EXPECT_EQ(creationError("nanbeige", dense("nanbeige", "\"" + feature + "\": true")),
              "Invalid model configuration: NanbeigeConfiguration: enable_double_loop_split, "
              "loop_share_kv, and enable_depth_attention are not yet supported.");
  }
  EXPECT_NE(creationError("nanbeige",
                          dense("nanbeige", R"("rope_scaling": {"type": "dynamic", "factor": 2})"))
                .find("NanbeigeConfiguration.rope_scaling"),
            std::string::npos);
  auto model = create("nanbeige", dense("nanbeige", R"("head_dim": 16)"));
  EXPECT_EQ(shapeOf(*model, "model.layers.0.self_attn.q_proj.weight"), (mx::Shape{64, 32}));
  EXPECT_EQ(model->toolCallFormat(), ToolCallFormat::xmlFunction);
  ASSERT_TRUE(model->reasoningConfig().has_value());
  EXPECT_EQ(*model->reasoningConfig(), QwenReasoningProtocol::tagged());
}

TEST(NanoChatTest, RotationSoftcapAndKeys) {
  // Head width 4 at position 3: the first pair turns by -3 radians, the second by -0.03.
  NanoChatRoPE rope(4, 10000.0f);
  auto x = mx::reshape(mx::array({1.0f, 1.0f, 0.0f, 0.0f}), {1, 1, 1, 4});
  auto turned = mx::reshape(rope(x, 3), {-1});
  mx::eval(turned);
  const float* v = turned.data<float>();
  EXPECT_NEAR(v[0], std::cos(-3.0f), 1e-5f);
  EXPECT_NEAR(v[2], std::sin(-3.0f), 1e-5f);
  EXPECT_NEAR(v[1], std::cos(-0.03f), 1e-5f);
  EXPECT_NEAR(v[3], std::sin(-0.03f), 1e-5f);

  auto model = std::dynamic_pointer_cast<NanoChatModel>(
      create("nanochat", dense("nanochat", R"("num_key_value_heads": null)")));
  EXPECT_EQ(model->config.logitsSoftcap, 15.0f);
  EXPECT_EQ(model->config.rmsNormEps, 1e-5f);
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{4, 4}));
  for (const char* key :
       {"transformer.wte.weight", "transformer.h.1.attn.c_q.weight",
        "transformer.h.0.attn.rope.freqs", "transformer.h.0.mlp.c_fc.weight", "lm_head.weight"}) {
    EXPECT_TRUE(hasParameter(*model, key)) << key;
  }
  // The rotary frequencies are checkpoint parameters: a checkpoint without them does not load.
  auto withoutFreqs = model->parameters().flattened();
  std::erase_if(withoutFreqs, [](const auto& e) { return e.first.ends_with("rope.freqs"); });
  EXPECT_THROW(model->update(nn::ModuleParameters::unflattened(withoutFreqs), nn::Verify::all),
               nn::UpdateError);

  // Logits of a large head stay inside (-15, 15); with the cap off they are raw.
  model->lmHead->weight = model->lmHead->weight * 1000.0f;
  auto capped = (*model)(mx::array({1, 2}, {1, 2}), std::nullopt);
  EXPECT_LE(mx::max(mx::abs(capped)).item<float>(), 15.0f);
  model->config.logitsSoftcap = 0;
  EXPECT_GT(mx::max(mx::abs((*model)(mx::array({1, 2}, {1, 2}), std::nullopt))).item<float>(),
            15.0f);
}

}  // namespace
