// Gemma 4: the text configuration's defaults, derivations and refusals, the KV-sharing map, the
// checkpoint conversions of the text model and of the multimodal wrapper, the soft-capped
// logits, the caches of the KV-shared layers (none) and of the others, attention of the shared
// layers over a quantized state, and decoding of the tiny folders over plain, rotating and
// quantized caches. The goldens themselves are checked by ArchitectureLogits_test.

#include "VantrelLLM/models/Gemma4.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/Gemma4Text.h"
#include "json/Decoder.h"
#include "json/Encoder.h"
#include "nlohmann/json.hpp"
#include "support/QuantizedCacheDecoding.h"
#include "support/TinyDecoders.h"

using namespace VantrelLLM;
using namespace llmtest;

namespace {

using Json = nlohmann::ordered_json;

// Builds small Gemma 4 models from edited copies of one JSON configuration and checks their
// layout, refusals, weight conversion and decoding. Configurations go through the type registry,
// with the random seed fixed first so that models built from the same configuration get the same
// weights. Tests of refusals read the error text, while tests of decoding compare steps over a
// cache with a full forward that has none. In the tiny text configuration the last two of six
// layers reuse the keys and values of earlier layers, and many expected numbers follow from that.
std::shared_ptr<LanguageModel> create(const Json& config) {
  mx::random::seed(3404);
  return LLMTypeRegistry::shared().createModel(config.dump(), config["model_type"]);
}

// The message of the model-creation error, empty when creation succeeds.
std::string creationError(const Json& config) {
  // Only these two error types become text; another exception leaves the function and fails the
  // test. The prefix lets a caller tell a decoding error from a refusal to build the model.
  try {
    create(config);
  } catch (const ModelFactoryError& e) {
    return e.what();
  } catch (const json::DecodingError& e) {
    return std::string("decoding: ") + e.what();
  }
  return "";
}

Json tinyText() {
  // Parsed anew on each call, so a test can edit its copy without touching another's.
  return Json::parse(readText(tinyFolder("tiny-gemma4-text") / "config.json"));
}

// Random weights of head widths the quantized caches take (groups of 32).
Json quantizableText() {
  // The folder's global heads are 16 wide, less than one group. Its stored weights do not fit the
  // wider heads, so models of this configuration are built with create and not loaded.
  auto c = tinyText();
  c["head_dim"] = 32;
  c["global_head_dim"] = 64;
  return c;
}

Gemma4TextConfiguration decodeText(const std::string& text) {
  return json::decode<Gemma4TextConfiguration>(text);
}

mx::array promptTokens(int n) {
  // Token i is (7i + 3) mod 64: 3, 10, 17 and so on up to 59, then 2. As 7 and 64 share no factor,
  // the first 64 tokens are all different, and each stays inside the tiny vocabulary of 64.
  return mx::remainder(mx::arange(n, mx::int32) * mx::array(7, mx::int32) + mx::array(3),
                       mx::array(64, mx::int32));
}

mx::array row(const mx::array& logits, int i) {
  // Gives the logits of position i as a vector. Squeezing axis 0 requires a batch of one.
  return mx::squeeze(mx::slice(logits, {0, i, 0}, {1, i + 1, logits.shape(2)}), {0, 1});
}

TEST(Gemma4TextConfigurationTest, AnEmptyObjectDecodesToTheDefaults) {
  const auto c = decodeText("{}");
  EXPECT_EQ(c.modelType, "gemma4_text");
  EXPECT_EQ(c.hiddenSize, 1536);
  EXPECT_EQ(c.numHiddenLayers, 35);
  EXPECT_EQ(c.intermediateSize, 6144);
  EXPECT_EQ(c.numAttentionHeads, 8);
  EXPECT_EQ(c.headDim, 256);
  EXPECT_EQ(c.globalHeadDim, 512);
  EXPECT_EQ(c.globalPartialRotaryFactor, 0.25f);
  EXPECT_EQ(c.rmsNormEps, 1e-6f);
  EXPECT_EQ(c.vocabSize, 262144);
  EXPECT_EQ(c.vocabSizePerLayerInput, 262144);
  EXPECT_EQ(c.numKeyValueHeads, 1);
  EXPECT_FALSE(c.numGlobalKeyValueHeads);
  EXPECT_EQ(c.numKvSharedLayers, 20);
  EXPECT_EQ(c.hiddenSizePerLayerInput, 256);
  EXPECT_EQ(c.slidingWindow, 512);
  EXPECT_EQ(c.slidingWindowPattern, 5);
  EXPECT_EQ(c.maxPositionEmbeddings, 131072);
  EXPECT_FALSE(c.attentionKeqV);
  EXPECT_EQ(c.finalLogitSoftcapping, 30.0f);
  EXPECT_TRUE(c.useDoubleWideMlp);
  EXPECT_FALSE(c.enableMoEBlock);
  // One absent check for four optional keys: a value in any of them makes the whole expression
  // true.
  EXPECT_FALSE(c.numExperts || c.topKExperts || c.moeIntermediateSize || c.ropeParameters);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.slidingRopeTheta, 10000.0f);
  EXPECT_EQ(c.fullRopeTheta, 1000000.0f);
  EXPECT_EQ(c.fullPartialRotaryFactor, 1.0f);
  // Stops the test here on a wrong length, since the loop below indexes 35 entries.
  ASSERT_EQ(c.layerTypes.size(), 35u);
  for (int i = 0; i < 35; ++i) {
    // The fifth layer of each group of five is full: 4, 9, 14 and on to 34, seven in all.
    EXPECT_EQ(c.layerTypes[i], i % 5 == 4 ? "full_attention" : "sliding_attention") << i;
  }
  // Written back with the resolved layer types and without the absent optional keys.
  const auto encoded = Json::parse(json::encode(c));
  // The exact count catches a key that is written although absent, or one that is lost.
  EXPECT_EQ(encoded.size(), 23u);
  EXPECT_EQ(encoded["layer_types"].size(), 35u);
  EXPECT_FALSE(encoded.contains("num_experts"));
  EXPECT_FALSE(encoded.contains("rope_parameters"));
  // The ordered JSON type keeps the order of writing, so the first entry is the first key written.
  EXPECT_EQ(encoded.begin().key(), "model_type");
  const auto again = decodeText(encoded.dump());
  EXPECT_EQ(again.layerTypes, c.layerTypes);
}

TEST(Gemma4TextConfigurationTest, LayerTypesAndTheirPattern) {
  // A pattern of 1 makes every layer full; a longer list is kept whole.
  EXPECT_EQ(decodeText(R"({"num_hidden_layers": 3, "sliding_window_pattern": 1})").layerTypes,
            (std::vector<std::string>(3, "full_attention")));
  // Decoding checks neither the length nor the names of a given list. A list shorter than the
  // layer count is refused later, when the model is built.
  const auto longer =
      decodeText(R"({"num_hidden_layers": 1, "layer_types": ["full_attention", "x", "y"]})");
  EXPECT_EQ(longer.layerTypes.size(), 3u);
}

// Fault: without "layer_types" an empty pattern looped forever filling the list.
TEST(Gemma4TextConfigurationTest, APatternBelowOneWithoutLayerTypesIsADecodingError) {
  // Zero, a negative number, and an explicit null list, which counts as no list at all.
  for (const char* text : {R"({"sliding_window_pattern": 0})", R"({"sliding_window_pattern": -3})",
                           R"({"sliding_window_pattern": 0, "layer_types": null})"}) {
    SCOPED_TRACE(text);
    try {
      decodeText(text);
      ADD_FAILURE() << "decoded";
    } catch (const json::DecodingError& e) {
      // The message has to name the offending key, so that a user can find it in the
      // configuration.
      EXPECT_NE(std::string(e.what()).find("sliding_window_pattern"), std::string::npos)
          << e.what();
    }
  }
  // With a list given, the pattern is not needed to fill one, so even 0 decodes.
  const auto listed = decodeText(
      R"({"sliding_window_pattern": 0, "num_hidden_layers": 1, "layer_types": ["full_attention"]})");
  EXPECT_EQ(listed.layerTypes, (std::vector<std::string>{"full_attention"}));
}

TEST(Gemma4TextConfigurationTest, RopeParametersAndTheirFallbacks) {
  struct Case {
    const char* name;
    const char* parameters;
    float sliding;
    float full;
    float fraction;
  };
  // A theta that is not a number falls back to its default, 10000 for sliding and 1000000 for full
  // layers. A list of one number counts as that number, so [3] gives 3, while [1, 2] falls back. A
  // missing fraction becomes 1.
  const Case cases[] = {
      {"both", R"({"sliding_attention": {"rope_theta": 100}, "full_attention":
                   {"rope_theta": 5000, "partial_rotary_factor": 0.25, "rope_type": "proportional"}})",
       100, 5000, 0.25f},
      {"full only", R"({"full_attention": {"rope_theta": 5000, "partial_rotary_factor": 0.5}})",
       10000, 5000, 0.5f},
      {"no fraction", R"({"full_attention": {"rope_theta": 5000}})", 10000, 5000, 1.0f},
      {"string theta", R"({"sliding_attention": {"rope_theta": "fast"},
                          "full_attention": {"rope_theta": "slow"}})",
       10000, 1000000, 1.0f},
      {"list theta", R"({"sliding_attention": {"rope_theta": [1, 2]},
                        "full_attention": {"rope_theta": [3]}})",
       10000, 3, 1.0f},
      {"empty", "{}", 10000, 1000000, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rest of the configuration stays at its defaults, so the three values checked depend on
    // these parameters alone.
    const auto config = decodeText(std::string(R"({"rope_parameters": )") + c.parameters + "}");
    EXPECT_EQ(config.slidingRopeTheta, c.sliding);
    EXPECT_EQ(config.fullRopeTheta, c.full);
    EXPECT_EQ(config.fullPartialRotaryFactor, c.fraction);
  }
  // The full layers rotate a quarter of their head.
  auto config = tinyText();
  config["rope_parameters"]["full_attention"]["partial_rotary_factor"] = 0.25;
  auto model = std::dynamic_pointer_cast<Gemma4TextModel>(create(config));
  // Layer 2 is a full layer of the tiny model and layer 0 a sliding one. The full head is 16 wide,
  // so a fraction of 0.25 rotates 4 of its dimensions.
  auto rope = std::dynamic_pointer_cast<ProportionalRoPE>(model->model->layers[2]->selfAttn->rope);
  ASSERT_TRUE(rope);
  EXPECT_EQ(rope->dims, 16);
  EXPECT_EQ(rope->rotatedDims, 4);
  EXPECT_FALSE(
      std::dynamic_pointer_cast<ProportionalRoPE>(model->model->layers[0]->selfAttn->rope));
}

TEST(Gemma4TextConfigurationTest, PreviousKvs) {
  const auto defaults = decodeText("{}");
  const auto previous = defaults.previousKvs();
  ASSERT_EQ(previous.size(), 35u);
  for (int i = 0; i < 35; ++i) {
    // 35 layers less 20 shared leave 0 to 14 with keys of their own. A shared layer takes the last
    // of these with its type: 14 for full layers and 13 for sliding ones, so layer 34 maps to 14
    // and layer 20 to 13.
    const int expected = i < 15 ? i : (i % 5 == 4 ? 14 : 13);
    EXPECT_EQ(previous[i], expected) << i;
  }
  std::vector<int> identity(35);
  for (int i = 0; i < 35; ++i) identity[i] = i;
  EXPECT_EQ(decodeText(R"({"num_kv_shared_layers": 0})").previousKvs(), identity);
  // F = 0: no layer counts as shared.
  const auto all = decodeText(R"({"num_kv_shared_layers": 35})");
  // Sharing all layers leaves none to borrow from, so each one maps to itself, exactly as with no
  // sharing.
  EXPECT_EQ(all.previousKvs(), identity);
  EXPECT_FALSE(all.isKvSharedLayer(34));
}

// Faults: these stopped the process or built a model that could not run.
TEST(Gemma4TextConfigurationTest, ConfigurationsNoModelCanBeBuiltFromAreRefused) {
  struct Case {
    const char* name;
    // Replaces whole top-level keys of the tiny configuration; a list is swapped, not merged.
    Json change;
    // Only a part of the expected message, found by search, so the text around it may vary.
    std::string error;
  };
  // In the case of a type no earlier layer has, layers 0 to 3 own their keys and are all sliding.
  // Layer 5 is full and shared, so it finds no source and has no key projection to fall back on.
  const Case cases[] = {
      {"norm epsilon", {{"rms_norm_eps", 1e-5}}, "rms_norm_eps must be 1e-6"},
      {"short layer types",
       {{"layer_types", {"sliding_attention", "full_attention"}}},
       "layer_types has 2 entries for 6 layers"},
      {"MoE without expert count",
       {{"enable_moe_block", true}, {"top_k_experts", 1}, {"moe_intermediate_size", 8}},
       "Gemma4 MoE router requires numExperts and topKExperts in config"},
      {"MoE without top k",
       {{"enable_moe_block", true}, {"num_experts", 2}, {"moe_intermediate_size", 8}},
       "Gemma4 MoE router requires numExperts and topKExperts in config"},
      {"MoE without expert width",
       {{"enable_moe_block", true}, {"num_experts", 2}, {"top_k_experts", 1}},
       "Gemma4 MoE experts require numExperts and moeIntermediateSize in config"},
      {"MoE with k above the experts",
       {{"enable_moe_block", true},
        {"num_experts", 2},
        {"top_k_experts", 3},
        {"moe_intermediate_size", 8}},
       "top_k_experts must be between 1 and num_experts"},
      {"more shared layers than layers",
       {{"num_kv_shared_layers", 7}},
       "num_kv_shared_layers must be between 0 and num_hidden_layers"},
      {"negative shared layers",
       {{"num_kv_shared_layers", -1}},
       "num_kv_shared_layers must be between 0 and num_hidden_layers"},
      {"shared layer of a type no earlier layer has",
       {{"layer_types",
         {"sliding_attention", "sliding_attention", "sliding_attention", "sliding_attention",
          "sliding_attention", "full_attention"}}},
       "Gemma4Attention layer 5 computed its own K/V but has no k_proj/k_norm; KV-shared layers "
       "must be passed `sharedKV`."},
      {"exact GELU", {{"hidden_activation", "gelu"}}, "unsupported hidden_activation gelu"},
      {"zero heads", {{"num_attention_heads", 0}}, "num_attention_heads must be at least 1"},
      {"too many layers", {{"num_hidden_layers", 5000}}, "num_hidden_layers must be between 1"},
      {"global KV heads that do not divide",
       {{"num_global_key_value_heads", 3}},
       "num_key_value_heads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = tinyText();
    config.update(c.change);
    const auto error = creationError(config);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Searching backwards from position 0 can match only at the start, so this demands that the
    // refusal came from building the model and not from decoding.
    EXPECT_EQ(error.rfind("decoding: ", 0), std::string::npos) << error;
    // The same through the wrapper.
    const auto wrapped = creationError({{"model_type", "gemma4"}, {"text_config", config}});
    EXPECT_NE(wrapped.find(c.error), std::string::npos) << wrapped;
  }
  // The unchanged configuration builds, which ties each refusal above to its own change.
  EXPECT_EQ(creationError(tinyText()), "");
}

TEST(Gemma4TextModelTest, LayersCachesAndHeadsFollowTheConfiguration) {
  auto model = std::dynamic_pointer_cast<Gemma4TextModel>(loadTinyModel("tiny-gemma4-text"));
  ASSERT_TRUE(model);
  EXPECT_EQ(model->toolCallFormat(), ToolCallFormat::gemma4);
  // kvHeads names every layer, the cache list only those before the shared ones.
  EXPECT_EQ(model->kvHeads(), std::vector<int>(6, 2));
  // Six layers with two shared give four caches. Cache i belongs to layer i, because the shared
  // layers are the last ones.
  const auto caches = model->newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 4u);
  // Sliding layers need only their window, so they rotate; the full layer 2 has to keep every key
  // and gets a growing cache.
  for (int i : {0, 1, 3}) EXPECT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(caches[i])) << i;
  EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(caches[2]));
  // Sliding layer 4 reuses the state of layer 3, and full layer 5 that of layer 2, the nearest
  // earlier owners of the same type.
  EXPECT_EQ(model->model->previousKvs, (std::vector<int>{0, 1, 2, 3, 3, 2}));
  const auto& layers = model->model->layers;
  // Full layers with k_eq_v: one KV head of the global width, no value projection.
  EXPECT_EQ(layers[2]->selfAttn->nKvHeads, 1);
  EXPECT_EQ(layers[2]->selfAttn->effectiveHeadDim, 16);
  EXPECT_FALSE(layers[2]->selfAttn->vProj);
  EXPECT_TRUE(layers[1]->selfAttn->vProj);
  EXPECT_EQ(layers[1]->selfAttn->nKvHeads, 2);
  // Shared layers: no keys or values of their own, a double-wide MLP.
  EXPECT_FALSE(layers[4]->selfAttn->kProj || layers[4]->selfAttn->kNorm);
  // The weight's first axis is the output width: 96 is twice the 48 of layer 3, which is not
  // shared.
  EXPECT_EQ(layers[4]->mlp->gateProj->weight.shape(0), 96);
  EXPECT_EQ(layers[3]->mlp->gateProj->weight.shape(0), 48);
  // Shared layers count here too, although they hold no key or value projection.
  EXPECT_EQ(model->loraLayers().size(), 6u);
  // With every layer shared F is 0: no caches, and the model runs without.
  auto all = tinyText();
  all["num_kv_shared_layers"] = 6;
  auto unshared = create(all);
  EXPECT_TRUE(unshared->newCache(std::nullopt).empty());
  EXPECT_EQ((*unshared)(mx::reshape(promptTokens(3), {1, 3}), std::nullopt).shape(),
            (mx::Shape{1, 3, 64}));
}

// Fault: such a layer got a sliding-window cache under its global mask, so decoding lost the
// keys past the window that the full forward attends over.
TEST(Gemma4TextModelTest, AnotherLayerTypeAttendsGloballyOverAGrowingCache) {
  auto config = tinyText();
  // The unknown type stands at layers 2 and 5, so that the shared layer 5 finds an owner of its
  // own type.
  config["layer_types"] = {"sliding_attention", "sliding_attention", "chunked_attention",
                           "sliding_attention", "sliding_attention", "chunked_attention"};
  auto model = std::dynamic_pointer_cast<Gemma4TextModel>(create(config));
  const auto& attention = *model->model->layers[2]->selfAttn;
  // The unknown type takes the width and the rotary embedding of a full layer, so its cache has to
  // be the full kind as well.
  EXPECT_EQ(attention.effectiveHeadDim, 16);
  EXPECT_TRUE(std::dynamic_pointer_cast<ProportionalRoPE>(attention.rope));
  EXPECT_EQ(model->model->previousKvs[5], 2);
  const auto caches = model->newCache(std::nullopt);
  ASSERT_EQ(caches.size(), 4u);
  EXPECT_FALSE(std::dynamic_pointer_cast<RotatingKVCache>(caches[2]));
  EXPECT_TRUE(std::dynamic_pointer_cast<RotatingKVCache>(caches[1]));
  const auto tokens = mx::reshape(promptTokens(6), {1, 6});
  const auto full = (*model)(tokens, std::nullopt);
  auto cache = model->newCache(std::nullopt);
  (*model)(mx::slice(tokens, {0, 0}, {1, 5}), cache);
  // Five tokens fill the cache and the sixth is decoded alone. Its only row must equal row 5 of
  // the full forward, which fails if a global layer has lost early keys.
  const auto step = (*model)(mx::slice(tokens, {0, 5}, {1, 6}), cache);
  EXPECT_LT(maxAbsDifference(row(step, 0), row(full, 5)), 1e-4f);
}

TEST(Gemma4TextModelTest, LogitsStayWithinTheSoftCap) {
  auto config = tinyText();
  config["final_logit_softcapping"] = 0.5;
  auto model = create(config);
  auto& text = dynamic_cast<Gemma4TextModel&>(*model);
  // The tied head multiplies by this same weight, so scaling it by 50 pushes the raw logits far
  // beyond the cap.
  text.model->embedTokens->weight = text.model->embedTokens->weight * mx::array(50.0f);
  const auto logits = (*model)(mx::reshape(promptTokens(8), {1, 8}), std::nullopt);
  const float largest = mx::max(mx::abs(logits)).item<float>();
  EXPECT_LE(largest, 0.5f);
  // The lower bound shows that the cap was really reached; small logits would pass the upper bound
  // without any capping.
  EXPECT_GT(largest, 0.45f);
}

TEST(Gemma4TextModelTest, SanitizeDropsWhatNoModuleHoldsAndSplitsTheExperts) {
  auto config = tinyText();
  // Four layers with two shared: layers 0 and 1 own their keys, one of each type, so both shared
  // layers find a source.
  config["num_hidden_layers"] = 4;
  config["layer_types"] = {"sliding_attention", "full_attention", "sliding_attention",
                           "full_attention"};
  auto model = create(config);  // F = 2
  // One placeholder serves for every tensor that is judged by its name alone.
  const auto a = mx::zeros({2, 2});
  Weights weights;
  // Layers 2 and 3 get key and value tensors too, which a shared layer has no module for. Their
  // query projections have to survive.
  for (int layer = 0; layer < 4; ++layer) {
    for (const char* part : {"k_proj.weight", "v_proj.weight", "k_norm.weight", "q_proj.weight"})
      weights.insert_or_assign("model.layers." + std::to_string(layer) + ".self_attn." + part, a);
  }
  weights.insert_or_assign("model.layers.0.self_attn.rotary_emb.inv_freq", a);
  weights.insert_or_assign("model.layers.0.mlp.input_max", a);
  weights.insert_or_assign("model.layers.0.mlp.output_min", a);
  weights.insert_or_assign("lm_head.weight", a);
  weights.insert_or_assign("lm_head.scales", a);
  // Gate and up of 3 experts, M = 2 with one extra row: [3, 5, 4].
  const auto gateUp = mx::reshape(mx::arange(60, mx::float32), {3, 5, 4});
  weights.insert_or_assign("model.layers.1.experts.gate_up_proj", gateUp);
  weights.insert_or_assign("model.layers.1.experts.down_proj", mx::zeros({3, 4, 2}));
  const auto out = model->sanitize(weights);
  for (int layer = 0; layer < 4; ++layer) {
    for (const char* part : {"k_proj.weight", "v_proj.weight", "k_norm.weight"}) {
      const auto name = "model.layers." + std::to_string(layer) + ".self_attn." + part;
      // Only the owners, layers 0 and 1, keep these tensors.
      EXPECT_EQ(out.contains(name), layer < 2) << name;
    }
    EXPECT_TRUE(out.contains("model.layers." + std::to_string(layer) + ".self_attn.q_proj.weight"));
  }
  for (const char* dropped :
       {"model.layers.0.self_attn.rotary_emb.inv_freq", "model.layers.0.mlp.input_max",
        "model.layers.0.mlp.output_min", "lm_head.weight", "lm_head.scales",
        "model.layers.1.experts.gate_up_proj", "model.layers.1.experts.down_proj"}) {
    EXPECT_FALSE(out.contains(dropped)) << dropped;
  }
  const auto& gate = out.at("model.layers.1.experts.switch_glu.gate_proj.weight");
  const auto& up = out.at("model.layers.1.experts.switch_glu.up_proj.weight");
  EXPECT_EQ(gate.shape(), (mx::Shape{3, 2, 4}));
  EXPECT_EQ(up.shape(), (mx::Shape{3, 3, 4}));
  // Joined again on the split axis, the halves give back the input, so no row was dropped,
  // repeated or moved.
  EXPECT_TRUE(mx::array_equal(mx::concatenate({gate, up}, 1), gateUp).item<bool>());
  // The down projection is only renamed and keeps its shape.
  EXPECT_EQ(out.at("model.layers.1.experts.switch_glu.down_proj.weight").shape(),
            (mx::Shape{3, 4, 2}));
  // An untied head is kept; with F = 0 no key tensor is dropped.
  config["tie_word_embeddings"] = false;
  config["num_kv_shared_layers"] = 0;
  const auto untied = create(config)->sanitize(weights);
  EXPECT_TRUE(untied.contains("lm_head.weight"));
  // Layer 3 lost this tensor above; without sharing it owns its keys again.
  EXPECT_TRUE(untied.contains("model.layers.3.self_attn.k_proj.weight"));
}

TEST(Gemma4ModelTest, TheWrapperDecodesItsTextConfiguration) {
  auto text = tinyText();
  // Neither the tiny vocabulary of 64 nor the default, so the value can only have come from the
  // nested text configuration.
  text["vocab_size"] = 80;
  // Fault: without a top-level "vocab_size" the text configuration's value holds.
  auto c = json::decode<Gemma4Configuration>(Json{{"text_config", text}}.dump());
  EXPECT_EQ(c.modelType, "gemma4");
  EXPECT_EQ(c.textConfig.vocabSize, 80);
  EXPECT_EQ(c.textConfig.hiddenSize, 32);
  // A top-level one replaces it.
  c = json::decode<Gemma4Configuration>(Json{{"text_config", text}, {"vocab_size", 72}}.dump());
  EXPECT_EQ(c.textConfig.vocabSize, 72);
  // The second type name builds the same wrapper class.
  auto model = std::dynamic_pointer_cast<Gemma4Model>(
      create({{"model_type", "gemma4_unified"}, {"text_config", text}, {"vocab_size", 72}}));
  ASSERT_TRUE(model);
  // The embedding has one row per token, so the top-level 72 has to reach the built model and not
  // just the decoded struct.
  EXPECT_EQ(model->languageModel->model->embedTokens->weight.shape(0), 72);
  EXPECT_EQ(model->toolCallFormat(), ToolCallFormat::gemma4);
  // Six layers and four caches, as for the bare text model: the wrapper passes these through
  // unchanged.
  EXPECT_EQ(model->kvHeads().size(), 6u);
  EXPECT_EQ(model->newCache(std::nullopt).size(), 4u);
  EXPECT_EQ(model->loraLayers().size(), 6u);
  // Flat: the text keys at the top level.
  auto flat = text;
  // The type has to name the wrapper, while the remaining keys stay where a text configuration has
  // them.
  flat["model_type"] = "gemma4";
  c = json::decode<Gemma4Configuration>(flat.dump());
  EXPECT_EQ(c.textConfig.numHiddenLayers, 6);
  EXPECT_EQ(c.textConfig.vocabSize, 80);
  // Written with the text configuration nested.
  const auto encoded = Json::parse(json::encode(c));
  EXPECT_EQ(encoded["text_config"]["hidden_size"], 32);
  EXPECT_EQ(encoded["vocab_size"], 80);
  // Wrong types are errors here, unlike a rope theta, which falls back to its default.
  EXPECT_THROW(json::decode<Gemma4Configuration>(R"({"text_config": 3})"), json::DecodingError);
  EXPECT_THROW(json::decode<Gemma4Configuration>(R"({"vocab_size": "many"})"), json::DecodingError);
}

TEST(Gemma4ModelTest, SanitizeDropsTheTowersAndMovesTheTextWeights) {
  auto model = create({{"model_type", "gemma4"}, {"text_config", tinyText()}});
  const auto a = mx::zeros({2});
  Weights weights;
  // Each tower name comes with and without the leading "model.", and both spellings must go.
  for (const char* tower : {"vision_tower.a", "multi_modal_projector.b", "audio_tower.c",
                            "embed_audio.d", "embed_vision.e", "vision_embedder.f"}) {
    weights.insert_or_assign(std::string("model.") + tower, a);
    weights.insert_or_assign(tower, a);
  }
  weights.insert_or_assign("model.language_model.norm.weight", a);
  // Layer 5 is a shared layer, so its key projection is dropped even though it belongs to the text
  // model.
  weights.insert_or_assign("model.language_model.layers.5.self_attn.k_proj.weight", a);
  weights.insert_or_assign("language_model.model.embed_tokens.weight", a);
  // Without a language_model part the name just loses its leading "model.", as the expected list
  // shows.
  weights.insert_or_assign("model.layers.0.mlp.gate_proj.weight", a);
  // The head is tied to the embedding, so no module holds this tensor.
  weights.insert_or_assign("language_model.lm_head.weight", a);
  const auto out = model->sanitize(weights);
  std::vector<std::string> names;
  for (const auto& [name, array] : out) names.push_back(name);
  // Sorted so that the comparison does not depend on the order in which the map yields its names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"language_model.model.embed_tokens.weight",
                                             "language_model.model.norm.weight",
                                             "layers.0.mlp.gate_proj.weight"}));
}

TEST(Gemma4ModelTest, TinyFoldersLoadThroughTheRegistryAndDecodeOverEachCacheKind) {
  for (const char* folder : {"tiny-gemma4-text", "tiny-gemma4-multimodal", "tiny-gemma4-moe"}) {
    SCOPED_TRACE(folder);
    auto model = loadTinyModel(folder);
    const auto golden = tinyGolden(folder);
    const auto logits = (*model)(mx::expand_dims(golden.tokens, 0), std::nullopt);
    // The golden logits have no batch axis, so the batch of one is squeezed away first.
    EXPECT_LT(maxAbsDifference(mx::squeeze(logits, 0), golden.logits), 1e-4f);
    expectStepsFollowTheFullForward(*model, promptTokens(12), {.tolerance = 1e-4f});
    GenerateParameters bounded;
    // The bound of 16 is above the 12 prompt tokens, so limiting the caches must not change the
    // logits.
    bounded.maxKVSize = 16;
    expectStepsFollowTheFullForward(*model, promptTokens(12),
                                    {.cacheParameters = bounded, .tolerance = 1e-4f});
  }
  // Quantized caches need head widths of whole groups: the same shapes with wider heads.
  for (auto config :
       {quantizableText(), Json{{"model_type", "gemma4"}, {"text_config", quantizableText()}}}) {
    // These widths have no golden, so the model gets random weights and is checked against its own
    // full forward.
    auto model = create(config);
    GenerateParameters eightBits;
    eightBits.kvBits = 8;
    // Rounding keys and values to 8 bits shifts the logits, so the bound is a share of their range
    // and not the tight absolute tolerance used above.
    expectStepsFollowTheFullForward(
        *model, promptTokens(12),
        {.cacheParameters = eightBits, .kvBits = 8, .shareOfRange = 0.02f});
  }
}

TEST(Gemma4ModelTest, AMaskWiderThanTheSharedKeysIsCut) {
  mx::random::seed(3405);
  // Two query heads over a single key and value head, which has to serve both. There are 2 query
  // positions and 3 key positions.
  const auto queries = mx::random::normal({1, 2, 2, 8});
  const auto keys = mx::random::normal({1, 1, 3, 8});
  const auto values = mx::random::normal({1, 1, 3, 8});
  const auto state = Gemma4SharedKVState::regular(keys, values);
  // An additive mask: 0 leaves a score as it is and -1e9 removes it in the softmax. It has 5
  // columns for only 3 keys.
  const auto wide =
      mx::where(mx::random::uniform({2, 5}) > mx::array(0.3f), mx::array(0.0f), mx::array(-1e9f));
  // The first three columns are the reference, so the cut must take the surplus from the end.
  const auto fitted = mx::slice(wide, {0, 0}, {2, 3});
  const auto cut = attendSharedKV(queries, state, 1.0f, AttentionMaskMode::array(wide));
  const auto expected = attendSharedKV(queries, state, 1.0f, AttentionMaskMode::array(fitted));
  EXPECT_LT(maxAbsDifference(cut, expected), 1e-6f);
  EXPECT_EQ(cut.shape(), (mx::Shape{1, 2, 2, 8}));
}

// A plain cache that keeps what a quantized one would return, dequantized: attention over it is
// the reference for attention over the packed state.
class DequantizedKVCache : public KVCacheSimple {
 public:
  // Rounds with groups of 32 and 4 bits, the same settings the test below gives the quantized
  // cache; with others the two results would differ by more than arithmetic error.
  std::pair<mx::array, mx::array> update(const mx::array& keys, const mx::array& values) override {
    auto roundTrip = [](const mx::array& x) {
      auto q = mx::quantize(x, 32, 4);
      return mx::dequantize(q[0], q[1], q[2], 32, 4);
    };
    // Rounding happens before storing, so each key is quantized once, in the call that brings it,
    // and not again as the cache grows.
    return KVCacheSimple::update(roundTrip(keys), roundTrip(values));
  }
};

TEST(Gemma4ModelTest, SharedLayersAttendOverTheQuantizedState) {
  auto config = quantizableText();
  // Layer 4 is full and shares the state of layer 2, layer 5 is sliding and shares that of layer
  // 3, so both types attend over a borrowed quantized state.
  config["layer_types"] = {"full_attention",    "sliding_attention", "full_attention",
                           "sliding_attention", "full_attention",    "sliding_attention"};
  auto model = create(config);
  const auto tokens = mx::reshape(promptTokens(10), {1, 10});
  // Runs the same model and tokens each time, with only the kind of cache changing. The first 6
  // tokens fill it, and the returned logits of the last 4 depend on what it stored.
  auto run = [&](auto makeCache) {
    KVCacheList cache;
    // One cache for each of the four owning layers, all of one kind, sliding layers included.
    for (int i = 0; i < 4; ++i) cache.push_back(makeCache());
    (*model)(mx::slice(tokens, {0, 0}, {1, 6}), cache);
    return (*model)(mx::slice(tokens, {0, 6}, {1, 10}), cache);
  };
  const auto quantized = run([] { return std::make_shared<QuantizedKVCache>(32, 4); });
  const auto reference = run([] { return std::make_shared<DequantizedKVCache>(); });
  const auto plain = run([] { return std::make_shared<KVCacheSimple>(); });
  // MLX is lazy, so this computes the three results together before they are compared.
  mx::eval(quantized, reference, plain);
  EXPECT_LT(maxAbsDifference(quantized, reference), 1e-4f);
  // The 4-bit state is far enough from the exact one for the comparison to mean something.
  EXPECT_GT(maxAbsDifference(quantized, plain), 1e-3f);
}

}  // namespace
