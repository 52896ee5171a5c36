// The softmax-routed mixture-of-experts decoders (Mixtral, OlmoE, Qwen3MoE, PhiMoE) beyond their
// golden logits (ArchitectureLogits_test): configuration defaults and refusals, the sparse and
// dense layers, the rotary layers, sanitizing per-expert and stacked checkpoints, and loading
// them in bfloat16 and 4-bit.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/SparseMoeBlock.h"
#include "VantrelLLM/models/Mixtral.h"
#include "VantrelLLM/models/OlmoE.h"
#include "VantrelLLM/models/PhiMoE.h"
#include "VantrelLLM/models/Qwen3MoE.h"
#include "json/Decoder.h"
#include "nn/Module.h"
#include "support/MissingKey.h"
#include "support/QuantizedExperts.h"
#include "support/TinyDecoders.h"
#include "test-support/ArrayValues.h"
#include "test-support/TempFolder.h"

using namespace VantrelLLM;
using namespace llmtest;

namespace {

// The arguments swap places on the way to the registry, which takes the configuration text first.
// `type` is passed separately from any "model_type" in the text, so RequiredKeys can build from
// JSON that has no such member. Errors from decoding or validation pass straight through to the
// caller.
std::shared_ptr<LanguageModel> create(const std::string& type, const std::string& config) {
  return LLMTypeRegistry::shared().createModel(config, type);
}

// The reference cast throws std::bad_cast for a model that is not a DenseDecoderModel. The result
// does not keep the model alive: a call such as dense(create(...)).lmHead is valid only within its
// own full expression, so tests that hold on to a layer keep the shared_ptr in a local first.
DenseDecoderModel& dense(const std::shared_ptr<LanguageModel>& model) {
  return dynamic_cast<DenseDecoderModel&>(*model);
}

// The smallest configuration of each type, with the given members added or replaced.
std::string config(const std::string& type, const std::string& changes = "") {
  // The entries are member lists without their braces, so that changes can be appended before the
  // object is closed. With 16 features and 4 heads a head has 4 features. A type that is not in
  // the map makes at() throw std::out_of_range.
  static const std::map<std::string, std::string> base = {
      {"mixtral", R"("model_type": "mixtral", "vocab_size": 16, "hidden_size": 16,
                     "intermediate_size": 8, "num_hidden_layers": 2, "num_attention_heads": 4,
                     "num_key_value_heads": 2, "num_local_experts": 4, "num_experts_per_tok": 2)"},
      {"olmoe", R"("model_type": "olmoe", "vocab_size": 16, "hidden_size": 16,
                   "intermediate_size": 8, "num_hidden_layers": 2, "num_attention_heads": 4,
                   "num_key_value_heads": 2, "rms_norm_eps": 1e-5, "num_experts": 4,
                   "num_experts_per_tok": 2)"},
      {"qwen3_moe", R"("model_type": "qwen3_moe", "vocab_size": 16, "hidden_size": 16,
                       "intermediate_size": 12, "moe_intermediate_size": 8,
                       "num_hidden_layers": 2, "num_attention_heads": 4,
                       "num_key_value_heads": 2, "head_dim": 4, "rms_norm_eps": 1e-6,
                       "num_experts": 4, "num_experts_per_tok": 2, "decoder_sparse_step": 1,
                       "mlp_only_layers": [])"},
      {"phimoe", R"("model_type": "phimoe", "vocab_size": 16, "hidden_size": 16,
                    "intermediate_size": 8, "num_hidden_layers": 2, "num_attention_heads": 4,
                    "num_key_value_heads": 2, "max_position_embeddings": 64,
                    "original_max_position_embeddings": 32, "rms_norm_eps": 1e-5,
                    "num_local_experts": 4, "num_experts_per_tok": 2, "rope_theta": 10000)"},
  };
  // Later members of a JSON object replace earlier ones of the same name.
  return "{" + base.at(type) + (changes.empty() ? "" : ", " + changes) + "}";
}

const char* const kTypes[] = {"mixtral", "olmoe", "qwen3_moe", "phimoe"};

// The pointer form of dynamic_cast gives null for a wrong class, so a mismatch is reported as a
// failed expectation instead of an exception. The temporary model lives until the end of each
// statement, long enough for the comparison.
TEST(MoEArchitecturesTest, EachTypeBuildsItsModel) {
  EXPECT_NE(dynamic_cast<MixtralModel*>(create("mixtral", config("mixtral")).get()), nullptr);
  EXPECT_NE(dynamic_cast<OlmoEModel*>(create("olmoe", config("olmoe")).get()), nullptr);
  EXPECT_NE(dynamic_cast<Qwen3MoEModel*>(create("qwen3_moe", config("qwen3_moe")).get()), nullptr);
  EXPECT_NE(dynamic_cast<PhiMoEModel*>(create("phimoe", config("phimoe")).get()), nullptr);
}

TEST(MoEArchitecturesTest, MixtralDefaults) {
  // Only four members are given, so the other values checked below come from the configuration
  // itself. The key-value head count follows the 4 attention heads, and the head size is 16 / 4 =
  // 4.
  const auto c = json::decode<MixtralConfiguration>(
      R"({"hidden_size": 16, "intermediate_size": 8, "num_hidden_layers": 1,
          "num_attention_heads": 4})");
  EXPECT_EQ(c.modelType, "mixtral");
  EXPECT_EQ(c.vocabularySize, 32000);
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.numLocalExperts, 8);
  EXPECT_EQ(c.numExpertsPerToken, 2);
  EXPECT_FLOAT_EQ(c.ropeTheta, 1000000.0f);
  EXPECT_FLOAT_EQ(c.rmsNormEps, 1e-5f);
  EXPECT_FALSE(c.tieWordEmbeddings);
  EXPECT_EQ(c.headDim(), 4);
  auto model = create("mixtral", config("mixtral"));
  // The reference `block` points into `model`, which therefore has to stay in scope for the checks
  // that follow.
  auto& block = dynamic_cast<SparseMoeBlock&>(*dense(model).model->layers[0]->mlp);
  EXPECT_EQ(block.routing.softmax, RouterSoftmax::overChosen);
  EXPECT_TRUE(block.routing.fusedRoute);
  // One cache for each of the two layers in the base configuration.
  EXPECT_EQ(model->newCache(std::nullopt).size(), 2u);
}

TEST(MoEArchitecturesTest, OlmoEAndPhiMoEDefaults) {
  // The base text sets neither the tying, the rotary base nor the top-k normalisation, so these
  // are defaults. Tying is on, which is why the model built from the same text has no lmHead of
  // its own.
  const auto olmoe = json::decode<OlmoEConfiguration>(config("olmoe"));
  EXPECT_TRUE(olmoe.tieWordEmbeddings);
  EXPECT_FLOAT_EQ(olmoe.ropeTheta, 10000.0f);
  EXPECT_FALSE(olmoe.normTopkProb);
  EXPECT_EQ(dense(create("olmoe", config("olmoe"))).lmHead, nullptr);
  auto phimoe = create("phimoe", config("phimoe"));
  // PhiMoE's layers hold their own block class, which carries the jitter noise that
  // sparseMixerRoute takes as its second argument. The base text leaves the noise out, so 0.01 is
  // the default.
  auto& block = dynamic_cast<PhiMoESparseMixerBlock&>(*dense(phimoe).model->layers[0]->mlp);
  EXPECT_FLOAT_EQ(block.routerJitterNoise, 0.01f);
  ASSERT_NE(dense(phimoe).lmHead, nullptr);
  EXPECT_TRUE(dense(phimoe).lmHead->bias.has_value());
  // Without "rope_scaling": unit factors and the scale of the context ratio.
  auto& rope = dynamic_cast<SuScaledRoPE&>(*dense(phimoe).model->layers[0]->attention->rope);
  // The context ratio is 64 / 32 = 2, so the scale is sqrt(1 + ln 2 / ln 32) = sqrt(1 + 1 / 5),
  // about 1.095. Changing either position limit in the base configuration changes this number.
  EXPECT_FLOAT_EQ(rope.scale, std::sqrt(1.0f + std::log(2.0f) / std::log(32.0f)));
  // A long factor list without short factors keeps [1] for the short ones.
  auto longOnly = create("phimoe", config("phimoe", R"("rope_scaling": {"type": "longrope",
                                                      "long_factor": [1, 2]})"));
  // A head of 4 features has two rotary frequencies, hence two long factors. The short frequencies
  // must match those of the model without scaling, while the long factor 2 has to move the second
  // long frequency.
  auto& scaled = dynamic_cast<SuScaledRoPE&>(*dense(longOnly).model->layers[0]->attention->rope);
  EXPECT_TRUE(mx::array_equal(scaled.shortFreqs, rope.shortFreqs).item<bool>());
  EXPECT_FALSE(mx::array_equal(scaled.freqs, rope.freqs).item<bool>());
  // "attention_factor" is the magnitude of each side without its own mscale (transformers:
  // the longrope attention scaling where short_mscale or long_mscale is missing).
  const std::pair<const char*, std::pair<float, float>> magnitudes[] = {
      {R"("attention_factor": 1.5)", {1.5f, 1.5f}},
      {R"("attention_factor": 1.5, "short_mscale": 1.25)", {1.25f, 1.5f}},
      {R"("attention_factor": 1.5, "long_mscale": 1.25)", {1.5f, 1.25f}},
  };
  // The raw string below ends after a comma and leaves its object open; `entries` supplies the
  // remaining members and the appended brace closes it. In the second row the short side takes its
  // own 1.25 and the long side, having none, falls back to the attention factor 1.5.
  for (const auto& [entries, expected] : magnitudes) {
    SCOPED_TRACE(entries);
    auto model =
        create("phimoe", config("phimoe", std::string(R"("rope_scaling": {"type": "longrope",
                                                      "long_factor": [1, 2], )") +
                                              entries + "}"));
    auto& su = dynamic_cast<SuScaledRoPE&>(*dense(model).model->layers[0]->attention->rope);
    EXPECT_FLOAT_EQ(su.shortScale, expected.first);
    EXPECT_FLOAT_EQ(su.scale, expected.second);
  }
}

// sparsemixer with noise 0.05: each softmax takes the logits s whose distance below the pick m,
// relative to max(|s|, m), is at most 0.1. Row (2, 1.9, 0, -1): 2 and 1.9 share the first
// softmax, 1.9 is alone in the second. Row (-1.05, -3, -1.02, -5): negative logits are measured
// against their own magnitude, so -1.02 and -1.05 share the first, -1.05 is alone in the second.
TEST(MoEArchitecturesTest, SparseMixerWeighsEachPickOverTheLogitsNearIt) {
  // Each row is one token's router logits. In row one (2 - 1.9) / 2 = 0.05 is within 0.1 but (2 -
  // 0) / 2 = 1 is not; in row two 0.03 / 1.05 is about 0.029, while -3 lies 1.98 / 3 = 0.66 away.
  const auto [indices, weights] = sparseMixerRoute(
      mx::array({2.0f, 1.9f, 0.0f, -1.0f, -1.05f, -3.0f, -1.02f, -5.0f}, {2, 4}), 0.05f);
  // The values are flattened row by row: experts 0 and 1 for the first token, 2 and 0 for the
  // second. The first pick is the larger logit, so the order within a row matters here.
  EXPECT_EQ(test_support::indexValues(indices), (std::vector<std::uint32_t>{0, 1, 2, 0}));
  const auto w = test_support::floatValues(weights);
  ASSERT_EQ(w.size(), 4u);
  // The two weights of a token come from separate softmaxes and are not normalised together: row
  // one gives about 0.525 and 1, which sum to more than 1.
  EXPECT_NEAR(w[0], 1.0f / (1.0f + std::exp(-0.1f)), 1e-6f);
  EXPECT_NEAR(w[1], 1.0f, 1e-6f);
  EXPECT_NEAR(w[2], 1.0f / (1.0f + std::exp(-0.03f)), 1e-6f);
  EXPECT_NEAR(w[3], 1.0f, 1e-6f);
}

TEST(MoEArchitecturesTest, Qwen3MoESparseAndDenseLayers) {
  // `sparse` holds one flag per layer, true where the layer must route to experts and false where
  // it must have a plain MLP.
  struct Case {
    const char* changes;
    std::vector<bool> sparse;
  };
  // Layer i is sparse when i + 1 is a multiple of the step and i is not in "mlp_only_layers": step
  // 2 over six layers picks 1, 3 and 5. The second row keeps the base step of 1 and makes only
  // layer 1 dense. A step of 0 is accepted in the last row because there are no experts; with
  // experts it is refused, as MalformedConfigurationsAreRefused checks.
  const Case cases[] = {
      {R"("num_hidden_layers": 6, "decoder_sparse_step": 2)",
       {false, true, false, true, false, true}},
      {R"("num_hidden_layers": 3, "mlp_only_layers": [1])", {true, false, true}},
      {R"("num_hidden_layers": 2, "num_experts": 0, "decoder_sparse_step": 0)", {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes);
    auto model = create("qwen3_moe", config("qwen3_moe", c.changes));
    const auto& layers = dense(model).model->layers;
    // This has to stop the test on a mismatch, since the loop indexes c.sparse by the model's
    // layer count.
    ASSERT_EQ(layers.size(), c.sparse.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
      EXPECT_EQ(dynamic_cast<SparseMoeBlock*>(layers[i]->mlp.get()) != nullptr, c.sparse[i])
          << "layer " << i;
    }
  }
  EXPECT_TRUE(create("qwen3_moe", config("qwen3_moe"))->reasoningConfig().has_value());
}

// Every accepted scaling type rotates as the rotary factory builds it, whichever of "type" and
// "rope_type" names it.
TEST(MoEArchitecturesTest, Qwen3MoERotatesByTheValidatedScaling) {
  // The lambda returns a copy of the layer's rope pointer, which keeps the rope alive after the
  // model built here is gone.
  auto rope = [](const std::string& scaling) {
    auto model = create("qwen3_moe", config("qwen3_moe", R"("rope_scaling": )" + scaling));
    return dense(model).model->layers[0]->attention->rope;
  };
  // The last axis has the 4 features of a head, the axis before it 8 positions. The values run
  // from 0.125 to 4, with no zeros that would hide a missing rotation.
  const auto x = mx::reshape(mx::arange(1.0f, 33.0f) / 8.0f, {1, 1, 8, 4});
  // Linear scaling by 4 is the same as multiplying positions by 0.25: with offset 3, positions 3
  // to 10 rotate as 0.75 to 2.5. The base 1000000 has to equal the configuration's default,
  // because the text sets no "rope_theta".
  const auto quarter = nn::RoPE(4, false, 1000000.0f, 0.25f)(x, 3);
  for (const char* key : {"type", "rope_type"}) {
    SCOPED_TRACE(key);
    auto linear = rope(std::string(R"({")") + key + R"(": "linear", "factor": 4})");
    EXPECT_LT(maxAbsDifference((*linear)(x, 3), quarter), 1e-6f);
  }
  EXPECT_NE(
      dynamic_cast<YarnRoPE*>(
          rope(R"({"type": "yarn", "factor": 4, "original_max_position_embeddings": 8})").get()),
      nullptr);
}

TEST(MoEArchitecturesTest, Qwen3MoEValidatesItsRotaryScaling) {
  try {
    // The error must come from building the model, without any forward pass. The whole message is
    // compared, so the configuration name, the JSON key and the rejected type are all part of what
    // is fixed here.
    create("qwen3_moe", config("qwen3_moe", R"("rope_scaling": {"type": "dynamic",
                                                                "factor": 2})"));
    FAIL() << "no error";
  } catch (const ModelFactoryError& error) {
    EXPECT_EQ(error.kind(), ModelFactoryError::Kind::invalidConfiguration);
    EXPECT_STREQ(error.what(),
                 "Invalid model configuration: Qwen3MoEConfiguration.rope_scaling: "
                 "unsupported type 'dynamic'");
  }
}

// Values no model can be built from are refused before anything is built.
TEST(MoEArchitecturesTest, MalformedConfigurationsAreRefused) {
  // `problem` is a fragment of the expected message, not the whole of it, so the rows stay
  // independent of the prefix and of the values a message reports.
  struct Case {
    const char* type;
    const char* changes;
    const char* problem;
  };
  // Each row breaks one rule of a base configuration that is otherwise valid. Three key-value
  // heads do not divide 4 heads, 5 picks exceed 4 experts, and a hidden size of 36 gives heads of
  // 9 features, which cannot be rotated in pairs. For PhiMoE the range check answers first: 5
  // picks give the range message, while 1 and 3 are within range and reach the rule that there
  // must be 2.
  const Case cases[] = {
      {"mixtral", R"("num_attention_heads": 0)", "num_attention_heads must be at least 1"},
      {"olmoe", R"("num_attention_heads": 0)", "num_attention_heads must be at least 1"},
      {"mixtral", R"("num_key_value_heads": 3)", "must be a multiple of num_key_value_heads"},
      {"olmoe", R"("num_key_value_heads": 3)", "must be a multiple of num_key_value_heads"},
      {"qwen3_moe", R"("num_key_value_heads": 3)", "must be a multiple of num_key_value_heads"},
      {"phimoe", R"("num_key_value_heads": 3)", "must be a multiple of num_key_value_heads"},
      {"mixtral", R"("num_experts_per_tok": 0)", "num_experts_per_tok must be between 1"},
      {"mixtral", R"("num_experts_per_tok": 5)", "num_experts_per_tok must be between 1"},
      {"olmoe", R"("num_experts_per_tok": 5)", "num_experts_per_tok must be between 1"},
      {"qwen3_moe", R"("num_experts_per_tok": 0)", "num_experts_per_tok must be between 1"},
      {"phimoe", R"("num_experts_per_tok": 5)", "num_experts_per_tok must be between 1"},
      // sparsemixer routes to two experts.
      {"phimoe", R"("num_experts_per_tok": 3)", "num_experts_per_tok must be 2"},
      {"phimoe", R"("num_experts_per_tok": 1)", "num_experts_per_tok must be 2"},
      {"phimoe", R"("router_jitter_noise": -0.01)", "router_jitter_noise must be finite"},
      {"phimoe", R"("max_position_embeddings": -64)", "max_position_embeddings must be at least 1"},
      {"phimoe", R"("original_max_position_embeddings": 0)",
       "original_max_position_embeddings must be at least 1"},
      {"mixtral", R"("num_local_experts": 0)", "the number of experts must be at least 1"},
      {"qwen3_moe", R"("decoder_sparse_step": 0)", "decoder_sparse_step must be at least 1"},
      {"mixtral", R"("vocab_size": 0)", "vocab_size must be at least 1"},
      {"olmoe", R"("vocab_size": -1)", "vocab_size must be at least 1"},
      {"qwen3_moe", R"("vocab_size": 0)", "vocab_size must be at least 1"},
      {"phimoe", R"("vocab_size": 0)", "vocab_size must be at least 1"},
      {"phimoe", R"("hidden_size": 36)", "head_dim must be even"},
      {"mixtral", R"("num_hidden_layers": -1)", "num_hidden_layers must not be negative"},
      {"olmoe", R"("clip_qkv": 8)", "clip_qkv is not supported"},
      {"olmoe", R"("rope_scaling": {"type": "unknown"})", "Unsupported RoPE type"},
      {"mixtral", R"("rope_scaling": {"type": "linear", "factor": 2})",
       "rope_scaling is not supported"},
  };
  // ADD_FAILURE records a missing error and lets the remaining rows run, where FAIL would return
  // from the test. Only ModelFactoryError is caught, so an exception of another type ends the test
  // as a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.changes);
    try {
      create(c.type, config(c.type, c.changes));
      ADD_FAILURE() << "no error";
    } catch (const ModelFactoryError& error) {
      EXPECT_EQ(error.kind(), ModelFactoryError::Kind::invalidConfiguration);
      EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos) << error.what();
    }
  }
  // Sparse layers only where the configuration has them: the routing of a model without
  // experts is not checked.
  EXPECT_NO_THROW(create("qwen3_moe", config("qwen3_moe", R"("num_experts": 0,
                                                            "num_experts_per_tok": 0)")));
}

// The texts are written out in full because config() can add or replace members but not remove
// one.
TEST(MoEArchitecturesTest, RequiredKeys) {
  struct Case {
    const char* type;
    const char* json;
  };
  // PhiMoE takes no fallback for its key-value heads; Qwen3MoE requires "mlp_only_layers".
  const Case cases[] = {
      {"phimoe", R"({"model_type": "phimoe", "vocab_size": 16, "hidden_size": 16,
                     "intermediate_size": 8, "num_hidden_layers": 2, "num_attention_heads": 4,
                     "max_position_embeddings": 64, "original_max_position_embeddings": 32,
                     "rms_norm_eps": 1e-5, "num_local_experts": 4, "num_experts_per_tok": 2,
                     "rope_theta": 10000})"},
      {"qwen3_moe", R"({"vocab_size": 16, "hidden_size": 16, "intermediate_size": 12,
                        "moe_intermediate_size": 8, "num_hidden_layers": 2,
                        "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 4,
                        "rms_norm_eps": 1e-6, "num_experts": 4, "num_experts_per_tok": 2,
                        "decoder_sparse_step": 1})"},
      {"olmoe", R"({"vocab_size": 16, "hidden_size": 16, "intermediate_size": 8,
                    "num_hidden_layers": 2, "num_attention_heads": 4, "rms_norm_eps": 1e-5,
                    "num_experts": 4})"},
      {"mixtral", R"({"hidden_size": 16, "intermediate_size": 8, "num_hidden_layers": 2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // A missing key is a decoding error, a different type from the ModelFactoryError that reports
    // a key whose value is unusable.
    EXPECT_THROW(create(c.type, c.json), json::DecodingError);
  }
}

// Per-expert tensors of each layer, as a checkpoint writes them: experts.<e>.<name>.<suffix>.
Weights perExpert(const std::string& block, const std::vector<std::string>& names,
                  const std::vector<std::string>& suffixes, int layers, int experts) {
  // Every tensor is 2 × 3 and filled with its expert's index, so the order of experts can still be
  // read from the values after stacking. insert_or_assign is used because mx::array has no default
  // constructor, which operator[] would need.
  Weights weights;
  for (int l = 0; l < layers; ++l) {
    for (int e = 0; e < experts; ++e) {
      for (const auto& name : names) {
        for (const auto& suffix : suffixes) {
          weights.insert_or_assign("model.layers." + std::to_string(l) + "." + block + ".experts." +
                                       std::to_string(e) + "." + name + "." + suffix,
                                   mx::full({2, 3}, static_cast<float>(e)));
        }
      }
    }
  }
  return weights;
}

TEST(MoEArchitecturesTest, SanitizingStacksPerExpertTensors) {
  // `sources` are the projection names in the per-expert keys and `targets` the names expected
  // under switch_mlp. The `quantized` rows carry scales and biases too, which must be stacked in
  // the same way as the weights.
  struct Case {
    const char* type;
    const char* block;
    std::vector<std::string> sources;
    std::vector<std::string> targets;
    std::vector<std::string> suffixes;
  };
  // Mixtral and PhiMoE checkpoints use w1, w2 and w3 for the gate, down and up projections, so
  // their keys are renamed as well as stacked. The `gated` names of the other two types stay as
  // they are.
  const std::vector<std::string> w123 = {"w1", "w2", "w3"};
  const std::vector<std::string> gated = {"up_proj", "down_proj", "gate_proj"};
  const std::vector<std::string> quantized = {"weight", "scales", "biases"};
  const Case cases[] = {
      {"mixtral", "block_sparse_moe", w123, {"gate_proj", "down_proj", "up_proj"}, quantized},
      {"mixtral", "block_sparse_moe", w123, {"gate_proj", "down_proj", "up_proj"}, {"weight"}},
      {"phimoe", "block_sparse_moe", w123, {"gate_proj", "down_proj", "up_proj"}, quantized},
      {"olmoe", "mlp", gated, gated, quantized},
      {"qwen3_moe", "mlp", gated, gated, quantized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.suffixes.size()));
    auto model = create(c.type, config(c.type));
    auto weights = perExpert(c.block, c.sources, c.suffixes, 2, 4);
    weights.insert_or_assign("model.norm.weight", mx::ones({16}));
    const auto out = model->sanitize(weights);
    // The exact count shows that the per-expert keys are gone. With three suffixes, 2 layers × 4
    // experts × 3 names × 3 suffixes = 72 tensors become 2 × 3 × 3 = 18, plus the norm weight that
    // passes through.
    EXPECT_EQ(out.size(), 1 + 2 * c.targets.size() * c.suffixes.size());
    for (int l = 0; l < 2; ++l) {
      for (const auto& target : c.targets) {
        for (const auto& suffix : c.suffixes) {
          const auto key = "model.layers." + std::to_string(l) + "." + c.block + ".switch_mlp." +
                           target + "." + suffix;
          // The assertion comes before at(), which would throw without naming the key. Four
          // experts of shape [2, 3] stack along a new leading axis into [4, 2, 3].
          ASSERT_TRUE(out.contains(key)) << key;
          EXPECT_EQ(out.at(key).shape(), (mx::Shape{4, 2, 3}));
          // Expert order along the new axis.
          EXPECT_EQ(mx::max(mx::take(out.at(key), mx::array(3), 0)).item<float>(), 3.0f);
        }
      }
    }
    // A stacked checkpoint passes unchanged.
    EXPECT_EQ(model->sanitize(out).size(), out.size());
  }
}

// A layer whose first layers are dense still has its experts stacked.
TEST(MoEArchitecturesTest, Qwen3MoEStacksTheExpertsBehindDenseLayers) {
  // With layer 0 dense there are no expert keys under it, so whether a checkpoint needs stacking
  // cannot be decided from the first layer alone.
  auto model = create("qwen3_moe", config("qwen3_moe", R"("mlp_only_layers": [0])"));
  auto weights = perExpert("mlp", {"up_proj", "down_proj", "gate_proj"}, {"weight"}, 2, 4);
  std::erase_if(weights, [](const auto& e) { return e.first.starts_with("model.layers.0."); });
  const auto out = model->sanitize(weights);
  EXPECT_TRUE(out.contains("model.layers.1.mlp.switch_mlp.gate_proj.weight"));
  // Just the three stacked projections of layer 1 are left; nothing is made up for the dense
  // layer.
  EXPECT_EQ(out.size(), 3u);
}

TEST(MoEArchitecturesTest, AMissingExpertIsATypedLoadErrorNamingItsKey) {
  struct Case {
    const char* type;
    const char* block;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"mixtral", "block_sparse_moe", {"w1", "w2", "w3"}},
      {"phimoe", "block_sparse_moe", {"w1", "w2", "w3"}},
      {"olmoe", "mlp", {"up_proj", "down_proj", "gate_proj"}},
      {"qwen3_moe", "mlp", {"up_proj", "down_proj", "gate_proj"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto model = create(c.type, config(c.type));
    auto weights = perExpert(c.block, c.names, {"weight", "scales"}, 2, 4);
    // The gap lies away from the first layer, expert, name and suffix, for example
    // model.layers.1.block_sparse_moe.experts.2.w2.scales. Looking only at expert 0 or only at the
    // weights would not find it, and the error must name this key rather than the stacked one.
    const auto missing =
        std::string("model.layers.1.") + c.block + ".experts.2." + c.names[1] + ".scales";
    weights.erase(missing);
    expectMissingKeyError([&] { model->sanitize(weights); }, missing);
  }
}

TEST(MoEArchitecturesTest, TiedHeadsAreDroppedAndPhiMoEKeepsItsHeadBias) {
  // These weights hold nothing but the head, so sanitizing must also accept input without any
  // expert keys. OlmoE ties its head by default and Mixtral only when told to; both then drop the
  // bias along with the weight. The untied Qwen3MoE and PhiMoE keep both entries.
  Weights weights = {{"lm_head.weight", mx::zeros({16, 16})}, {"lm_head.bias", mx::zeros({16})}};
  EXPECT_TRUE(create("olmoe", config("olmoe"))->sanitize(weights).empty());
  EXPECT_TRUE(create("mixtral", config("mixtral", R"("tie_word_embeddings": true)"))
                  ->sanitize(weights)
                  .empty());
  EXPECT_EQ(create("qwen3_moe", config("qwen3_moe"))->sanitize(weights).size(), 2u);
  EXPECT_EQ(create("phimoe", config("phimoe"))->sanitize(weights).size(), 2u);
}

TEST(MoEArchitecturesTest, SlidingWindowsReachBlocksAndCaches) {
  struct Case {
    const char* type;
    const char* window;
  };
  const Case cases[] = {
      {"mixtral", R"("sliding_window": 4)"},
      {"phimoe", R"("sliding_window": 4)"},
      {"qwen3_moe", R"("use_sliding_window": true, "sliding_window": 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto model = create(c.type, config(c.type, c.window));
    // The window has to arrive in three places that must agree: the flag of each block, the window
    // length of the model, and the kind of cache made for each layer.
    for (const auto& block : dense(model).model->layers) {
      EXPECT_TRUE(block->slidingWindowAttention);
    }
    EXPECT_EQ(dense(model).model->slidingWindow, 4);
    for (const auto& cache : model->newCache(std::nullopt)) {
      EXPECT_NE(dynamic_cast<RotatingKVCache*>(cache.get()), nullptr);
    }
    // The same type without a window has no sliding blocks, which shows that the flags above come
    // from the added members.
    EXPECT_FALSE(dense(create(c.type, config(c.type))).model->hasSlidingBlocks());
  }
  // Qwen3MoE's window stays off without "use_sliding_window".
  EXPECT_FALSE(dense(create("qwen3_moe", config("qwen3_moe", R"("sliding_window": 4)")))
                   .model->hasSlidingBlocks());
}

// ---- Loading stacked, bfloat16 and 4-bit checkpoints ----

std::shared_ptr<LanguageModel> loadFolder(const std::filesystem::path& folder) {
  // The text is used twice: BaseConfiguration reads the model type and the quantization from it,
  // and the registry decodes the rest. The model must exist before loadWeights fills it, and the
  // quantization is passed along so that 4-bit tensors find matching layers. Evaluation mode is
  // set last, before any caller runs the model.
  const auto text = readText(folder / "config.json");
  const auto base = BaseConfiguration::fromJSON(text);
  auto model = LLMTypeRegistry::shared().createModel(text, base.modelType);
  loadWeights(folder, *model, std::nullopt, base.perLayerQuantization(),
              WeightFileSelection::automatic);
  model->train(false);
  return model;
}

// The tensors come back under the names in the fixture's file, before any sanitizing; the file's
// metadata is dropped.
Weights fixtureWeights(const std::string& fixture) {
  auto [arrays, metadata] =
      mx::load_safetensors((tinyFolder(fixture) / "model.safetensors").string());
  return {arrays.begin(), arrays.end()};
}

// A folder of the fixture's config.json (with `extra` members added) and the given weights.
std::filesystem::path writeFolder(const test_support::TempFolder& root, const std::string& fixture,
                                  const Weights& weights, const std::string& extra = "") {
  auto text = readText(tinyFolder(fixture) / "config.json");
  // The text is cut at its last brace, the extra members are appended and the object is closed
  // again. `extra` therefore has no braces of its own, and the fixture's object must not be empty,
  // or the comma would make invalid JSON.
  if (!extra.empty()) text = text.substr(0, text.rfind('}')) + ", " + extra + "}";
  root.write("config.json", text);
  std::unordered_map<std::string, mx::array> arrays(weights.begin(), weights.end());
  mx::save_safetensors((root.path() / "model.safetensors").string(), arrays);
  // The path belongs to `root`, so the caller keeps the TempFolder for as long as the model is in
  // use. The tests declare it before the model, which means it is destroyed after it; MLX reads
  // safetensors lazily, so the file may be needed until the arrays are evaluated.
  return root.path();
}

// The tokens gain a batch axis of 1 for the model, and the logits lose it again so that they line
// up with the golden ones. No cache is passed, so the whole sequence runs in one forward pass.
mx::array logitsOf(LanguageModel& model, const Golden& golden) {
  return mx::squeeze(model(mx::expand_dims(golden.tokens, 0), std::nullopt), 0);
}

const char* const kFixtures[] = {"tiny-mixtral", "tiny-olmoe", "tiny-qwen3moe", "tiny-phimoe"};

TEST(MoEArchitecturesTest, StackedCheckpointsLoadToTheSameLogits) {
  for (const char* fixture : kFixtures) {
    SCOPED_TRACE(fixture);
    const auto golden = tinyGolden(fixture);
    auto model = loadTinyModel(fixture);
    // The first model serves only to stack the fixture's experts. The result is saved and loaded
    // into a new model, whose logits are held against the golden ones, so the stacked form has to
    // give the same answers as the per-expert one.
    const auto stacked = model->sanitize(fixtureWeights(fixture));
    const test_support::TempFolder root;
    auto reloaded = loadFolder(writeFolder(root, fixture, stacked));
    EXPECT_LT(maxAbsDifference(logitsOf(*reloaded, golden), golden.logits), 2e-4f);
  }
}

TEST(MoEArchitecturesTest, BFloat16CheckpointsLoad) {
  for (const char* fixture : kFixtures) {
    SCOPED_TRACE(fixture);
    Weights weights;
    for (const auto& [key, value] : fixtureWeights(fixture)) {
      weights.insert_or_assign(key, mx::astype(value, mx::bfloat16));
    }
    const test_support::TempFolder root;
    auto model = loadFolder(writeFolder(root, fixture, weights));
    // The cast needs the first layer of every fixture to be sparse, and it includes PhiMoE, whose
    // block is a SparseMoeBlock too.
    auto& block = dynamic_cast<SparseMoeBlock&>(*dense(model).model->layers[0]->mlp);
    EXPECT_EQ(block.switchMLP->gateProj->weight.dtype(), mx::bfloat16);
    const auto logits = logitsOf(*model, tinyGolden(fixture));
    // A float32 array mixed into the forward pass would promote the result, so the dtype of the
    // logits covers the whole path. The values are only checked to be finite, since bfloat16 keeps
    // 8 significant bits, too few for the tolerances used against the golden logits.
    EXPECT_EQ(logits.dtype(), mx::bfloat16);
    EXPECT_TRUE(mx::all(mx::isfinite(logits)).item<bool>());
  }
}

// Per-expert weights quantized to 4 bits (weight, scales and biases of each expert) stack into
// quantized switch layers whose logits equal those of the dequantized weights in float32.
TEST(MoEArchitecturesTest, FourBitPerExpertCheckpointsLoad) {
  for (const char* fixture : kFixtures) {
    SCOPED_TRACE(fixture);
    // Both sets come from the same 4-bit rounding: one keeps the packed form, the other the float
    // values it stands for. Comparing the two models leaves the rounding loss out, which a
    // comparison with the golden logits would include.
    const auto [quantized, dequantized] = quantizeExpertWeights(fixtureWeights(fixture));
    const test_support::TempFolder quantizedRoot;
    // The group size and bits given here must match those the tensors were packed with, because
    // the packed weights are read by these numbers.
    auto model = loadFolder(writeFolder(quantizedRoot, fixture, quantized,
                                        R"("quantization": {"group_size": 32, "bits": 4})"));
    auto& block = dynamic_cast<SparseMoeBlock&>(*dense(model).model->layers[0]->mlp);
    // Close logits alone would not show that the layer stayed packed, so the class of the loaded
    // projection is checked as well.
    EXPECT_NE(dynamic_cast<QuantizedSwitchLinear*>(block.switchMLP->downProj.get()), nullptr);
    const test_support::TempFolder plainRoot;
    auto reference = loadFolder(writeFolder(plainRoot, fixture, dequantized));
    const auto golden = tinyGolden(fixture);
    EXPECT_LT(maxAbsDifference(logitsOf(*model, golden), logitsOf(*reference, golden)), 1e-3f);
  }
}

}  // namespace
