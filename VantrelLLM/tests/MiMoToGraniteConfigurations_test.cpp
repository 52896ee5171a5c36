// MiMo, Helium, Apertus, Cohere, Ernie 4.5, Exaone4, GLM4 and Granite: which model type builds
// which model, the defaults of absent keys, the keys that are required, sanitizing, the layer
// kinds and caches of Exaone4, Cohere's layer-norm bias, and Apertus on quantized caches.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <map>
#include <set>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/LLMUserInputProcessor.h"
#include "VantrelLLM/models/Apertus.h"
#include "VantrelLLM/models/Cohere.h"
#include "VantrelLLM/models/Ernie45.h"
#include "VantrelLLM/models/Exaone4.h"
#include "VantrelLLM/models/GLM4.h"
#include "VantrelLLM/models/Granite.h"
#include "VantrelLLM/models/Helium.h"
#include "VantrelLLM/models/MiMo.h"
#include "json/Decoder.h"
#include "json/Encoder.h"
#include "nn/RoPE.h"
#include "support/TinyDecoders.h"
#include "support/TinyModelFolders.h"
#include "test-support/LibraryTokenizer.h"

using namespace VantrelLLM;

namespace {

using Keys = std::map<std::string, std::string>;

// Every key one of these architectures requires, as raw JSON.
const Keys kBase = {
    {"hidden_size", "16"},
    {"num_hidden_layers", "2"},
    {"intermediate_size", "24"},
    {"num_attention_heads", "4"},
    {"num_key_value_heads", "2"},
    {"head_dim", "4"},
    {"rms_norm_eps", "1e-5"},
    {"layer_norm_eps", "1e-5"},
    {"vocab_size", "10"},
    {"max_position_embeddings", "64"},
    {"rope_theta", "10000"},
    {"use_bias", "false"},
    {"tie_word_embeddings", "false"},
    {"attention_bias", "false"},
    {"mlp_bias", "false"},
    {"partial_rotary_factor", "0.5"},
    {"logit_scale", "0.0625"},
    {"logits_scaling", "8"},
    {"attention_multiplier", "0.0078125"},
    {"embedding_multiplier", "12"},
    {"residual_multiplier", "0.22"},
};

// The base keys of the type with the changes: a value replaces or adds a key, "" removes it.
std::string config(const std::string& type, const Keys& changes = {}) {
  Keys keys = kBase;
  // Set before the changes are applied, so a caller can replace or remove "model_type" too, as the
  // glm4 row of RequiredKeys does.
  keys["model_type"] = "\"" + type + "\"";
  for (const auto& [key, value] : changes) {
    // An empty C++ string is the removal mark, so an empty JSON string has to be written as two
    // escaped quotes, as the Exaone4 empty-pattern check does.
    if (value.empty()) {
      keys.erase(key);
    } else {
      keys[key] = value;
    }
  }
  std::string text = "{";
  for (const auto& [key, value] : keys) {
    text += (text.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
  }
  return text + "}";
}

// Builds the model through the registry and narrows it to the class the test wants. A wrong class
// gives a null pointer and a recorded failure; ADD_FAILURE is used because gtest's ASSERT macros
// need a function returning void. Configuration errors are not caught here and end the test as
// exceptions.
template <class Model>
std::shared_ptr<Model> create(const std::string& type, const Keys& changes = {}) {
  auto model = std::dynamic_pointer_cast<Model>(
      LLMTypeRegistry::shared().createModel(config(type, changes), type));
  if (!model) ADD_FAILURE() << type << " built another class";
  return model;
}

// The error text of creating the model, "" when it is created.
std::string creationError(const std::string& type, const Keys& changes) {
  // Two exception types become text: a decoding error, with its description appended so that a
  // search can find the key in either part, and the factory's own error. Anything else escapes and
  // fails the calling test.
  try {
    LLMTypeRegistry::shared().createModel(config(type, changes), type);
  } catch (const json::DecodingError& e) {
    return std::string(e.what()) + ": " + e.debugDescription();
  } catch (const ModelFactoryError& e) {
    return e.what();
  }
  return "";
}

// Null when the layer holds another kind of rotary embedding, so callers assert on the result
// before reading its fields.
std::shared_ptr<nn::RoPE> plainRope(const DenseDecoderModel& model, int layer = 0) {
  return std::dynamic_pointer_cast<nn::RoPE>(model.model->layers[layer]->attention->rope);
}

std::set<std::string> keysOf(const Weights& weights) {
  std::set<std::string> out;
  for (const auto& [key, value] : weights) out.insert(key);
  return out;
}

// Flattens the nested parameters into dotted paths and looks for an exact match. It reflects the
// module as it is now, so the answer can change once weights are loaded.
bool hasParameter(const nn::Module& module, const std::string& key) {
  const auto parameters = module.parameters().flattened();
  return std::any_of(parameters.begin(), parameters.end(),
                     [&](const auto& entry) { return entry.first == key; });
}

TEST(MiMoToGraniteConfigurationsTest, EachTypeBuildsItsArchitecture) {
  EXPECT_NE(create<MiMoModel>("mimo"), nullptr);
  EXPECT_NE(create<HeliumModel>("helium"), nullptr);
  EXPECT_NE(create<ApertusModel>("apertus"), nullptr);
  EXPECT_NE(create<CohereModel>("cohere"), nullptr);
  EXPECT_NE(create<Ernie45Model>("ernie4_5"), nullptr);
  EXPECT_NE(create<Exaone4Model>("exaone4"), nullptr);
  EXPECT_NE(create<GLM4Model>("glm4"), nullptr);
  EXPECT_NE(create<GraniteModel>("granite"), nullptr);
}

// Default-constructed records, with no JSON involved: these are the members' own initial values,
// which decoding need not share. Granite shows the difference: tieWordEmbeddings is true here, yet
// RequiredKeys expects an error when the key is absent.
TEST(MiMoToGraniteConfigurationsTest, RecordsMadeInCodeHoldTheirDeclaredDefaults) {
  const MiMoConfiguration mimo;
  EXPECT_FALSE(mimo.ropeScaling);
  const HeliumConfiguration helium;
  EXPECT_FALSE(helium.attentionBias || helium.mlpBias || helium.tieWordEmbeddings);
  EXPECT_FALSE(helium.headDimensions || helium.maxPositionEmbeddings);
  EXPECT_EQ(helium.ropeTheta, 100000.0f);
  EXPECT_TRUE(helium.ropeTraditional);
  const ApertusConfiguration apertus;
  EXPECT_FALSE(apertus.maxPositionEmbeddings || apertus.ropeScaling);
  const CohereConfiguration cohere;
  EXPECT_FALSE(cohere.ropeScaling);
  EXPECT_EQ(cohere.ropeTheta, 8000000.0f);
  EXPECT_TRUE(cohere.ropeTraditional);
  EXPECT_FALSE(Ernie45Configuration().headDim);
  const Exaone4Configuration exaone4;
  EXPECT_FALSE(exaone4.ropeScaling || exaone4.slidingWindow || exaone4.slidingWindowPattern);
  const GLM4Configuration glm4;
  EXPECT_EQ(glm4.maxPositionEmbeddings, 32768);
  EXPECT_EQ(glm4.ropeTheta, 10000.0f);
  EXPECT_TRUE(glm4.ropeTraditional);
  EXPECT_FALSE(glm4.tieWordEmbeddings);
  const GraniteConfiguration granite;
  EXPECT_FALSE(granite.ropeScaling || granite.ropeTraditional);
  EXPECT_TRUE(granite.tieWordEmbeddings);
}

TEST(MiMoToGraniteConfigurationsTest, RequiredKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {"mimo", "num_key_value_heads"},
      {"cohere", "num_key_value_heads"},
      {"cohere", "logit_scale"},
      {"cohere", "layer_norm_eps"},
      {"ernie4_5", "head_dim"},
      {"ernie4_5", "use_bias"},
      {"ernie4_5", "tie_word_embeddings"},
      {"ernie4_5", "max_position_embeddings"},
      {"ernie4_5", "rope_theta"},
      {"exaone4", "head_dim"},
      {"exaone4", "tie_word_embeddings"},
      {"exaone4", "rope_theta"},
      {"glm4", "model_type"},
      {"glm4", "partial_rotary_factor"},
      {"glm4", "attention_bias"},
      {"glm4", "head_dim"},
      {"granite", "logits_scaling"},
      {"granite", "attention_multiplier"},
      {"granite", "embedding_multiplier"},
      {"granite", "residual_multiplier"},
      {"granite", "tie_word_embeddings"},
      {"granite", "mlp_bias"},
      {"granite", "max_position_embeddings"},
  };
  // The type is passed to createModel apart from the JSON, so the glm4 row without "model_type"
  // still reaches GLM4's configuration and is refused there.
  for (const auto& [type, key] : cases) {
    const auto error = creationError(type, {{key, ""}});
    // A model that builds gives "", in which no key is found, so this one check catches both a key
    // that has become optional and an error that fails to name it.
    EXPECT_NE(error.find(key), std::string::npos) << type << " without " << key << ": " << error;
  }
  EXPECT_NE(creationError("granite", {{"attention_bias", "1"}}), "");
}

TEST(MiMoToGraniteConfigurationsTest, MiMoDefaults) {
  // The removed keys would otherwise hide the defaults: the base gives max_position_embeddings as
  // 64, for instance, while 32768 is expected below. The number of prediction layers is not in the
  // base at all, so its 2 is a default as well.
  auto model = create<MiMoModel>(
      "mimo", {{"rope_theta", ""}, {"tie_word_embeddings", ""}, {"max_position_embeddings", ""}});
  const auto& c = model->configuration;
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_EQ(c.numNextnPredictLayers, 2);
  ASSERT_NE(model->lmHead, nullptr);
  // The base sets attention_bias to false, yet wq, wk and wv carry a bias: MiMo's layout fixes
  // this, and wo has none.
  const auto& a = *model->model->layers[0]->attention;
  EXPECT_TRUE(a.wq->bias && a.wk->bias && a.wv->bias);
  EXPECT_FALSE(a.wo->bias);
}

// The configuration asks for things Helium must disregard: head_dim 8, the other rotary layout and
// a linear scaling of 4. Heads stay 16 / 4 = 4 wide, so wq has 16 rows and not 32, the layout
// stays traditional and the scale stays 1. The removed keys test defaults instead: key/value heads
// fall back to the 4 attention heads.
TEST(MiMoToGraniteConfigurationsTest, HeliumFixesItsRotaryEmbeddingAndHeadWidth) {
  auto model =
      create<HeliumModel>("helium", {{"num_key_value_heads", ""},
                                     {"rope_theta", ""},
                                     {"tie_word_embeddings", ""},
                                     {"head_dim", "8"},
                                     {"rope_traditional", "false"},
                                     {"rope_scaling", R"({"type": "linear", "factor": 4})"},
                                     {"attention_bias", "true"}});
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{4, 4}));
  auto rope = plainRope(*model);
  ASSERT_NE(rope, nullptr);
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(rope->base, 100000.0f);
  EXPECT_EQ(rope->scale, 1.0f);
  EXPECT_EQ(rope->dimensions, 4);
  const auto& a = *model->model->layers[0]->attention;
  EXPECT_EQ(a.wq->weight.shape(), (mx::Shape{16, 16}));
  EXPECT_TRUE(a.wq->bias && a.wk->bias && a.wv->bias);
  EXPECT_FALSE(a.wo->bias);
  EXPECT_FALSE(model->model->layers[0]->mlp->gate->bias);
  EXPECT_NE(model->lmHead, nullptr);
  // Written back under its keys, the fixed layout flag not among them.
  const auto text = json::encode(model->configuration);
  EXPECT_EQ(text.find("rope_traditional"), std::string::npos) << text;
  // The record keeps the 8 it read although the layers were built with 4: encoding returns the
  // configuration, not the derived widths.
  EXPECT_NE(text.find("\"head_dim\":8"), std::string::npos) << text;
}

TEST(MiMoToGraniteConfigurationsTest, ApertusDefaultsAndRopeScalingChecks) {
  auto model = create<ApertusModel>(
      "apertus", {{"rope_theta", ""}, {"tie_word_embeddings", ""}, {"num_key_value_heads", ""}});
  EXPECT_EQ(model->configuration.ropeTheta, 1000000.0f);
  EXPECT_EQ(model->lmHead, nullptr);
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{4, 4}));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.attention_layernorm.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.feedforward_layernorm.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.0.mlp.act_fn.alpha_p"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.0.self_attn.k_norm.weight"));

  // Each row is a rope_scaling value and a part of the expected message, "" when the model must
  // build. Either type key will do, null counts as absent, and a type that is not a string, such
  // as 1, is not refused. The factor is checked before the type: {} lacks both and reports the
  // factor.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"factor": 8, "rope_type": "llama3"})", ""},
      {R"({"factor": 2, "type": 1})", ""},
      {"null", ""},
      {R"({"type": "yarn", "factor": 4})",
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'"},
      {R"({"type": "linear"})", "rope_scaling must contain 'factor'"},
      {R"({})", "rope_scaling must contain 'factor'"},
      {R"({"factor": 2})", "rope_scaling must contain either 'type' or 'rope_type'"},
      // Accepted while decoding, refused by the rotary factory before anything is built.
      {R"({"type": "dynamic", "factor": 2})", "Unsupported RoPE type: dynamic"},
  };
  for (const auto& [scaling, error] : cases) {
    const auto got = creationError("apertus", {{"rope_scaling", scaling}});
    // Success needs its own exact comparison: a search for "" succeeds in any text, so the search
    // alone would also pass on an error.
    if (error.empty()) {
      EXPECT_EQ(got, "") << scaling;
    } else {
      EXPECT_NE(got.find(error), std::string::npos) << scaling << " gave: " << got;
    }
  }
}

// Apertus asks the chat template whether it takes a system message, as Llama does.
TEST(MiMoToGraniteConfigurationsTest, ApertusProbesItsChatTemplateForSystemMessages) {
  const test_support::LibraryTokenizerLoader loader;
  // Loads the tiny Apertus model with the given chat template and hands back the generator its
  // processor received. The return type is deduced by value, so the shared pointer is copied out
  // and the generator outlives the context, which is local to the call.
  auto generatorOf = [&](const std::string& chatTemplate) {
    test_support::TempFolder root;
    auto context = LLMModelFactory::shared()->load(
        llmtest::writeModelFolder(root, "tiny-apertus", chatTemplate), loader);
    return std::dynamic_pointer_cast<const LLMUserInputProcessor>(context.processor)
        ->messageGenerator;
  };
  EXPECT_NE(std::dynamic_pointer_cast<const NoSystemMessageGenerator>(
                generatorOf(llmtest::kNoSystemTemplate)),
            nullptr);
  const auto open = generatorOf("{{ messages[0].content }}");
  EXPECT_EQ(std::dynamic_pointer_cast<const NoSystemMessageGenerator>(open), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const DefaultMessageGenerator>(open), nullptr);
}

// xIELU at 0 takes the negative branch, an (exp(eps) - 1); far below 0 it approaches
// -an - (an - beta) x; above 0 it is ap x^2 + beta x.
TEST(MiMoToGraniteConfigurationsTest, XIELUBranches) {
  XIELU act;
  // The expected values follow from the activation's initial parameters: ln(e^0.55 + 1) is about
  // 1.0055, so ap is 1.0055 and, with beta 0.5 added, an is 1.5055.
  const float softplus = std::log(std::exp(0.55f) + 1.0f);
  const float ap = softplus;
  const float an = 0.5f + softplus;
  auto y = act(mx::array({0.0f, 2.0f, -30.0f}));
  y.eval();
  EXPECT_EQ(y.dtype(), mx::float32);
  // In float, exp(-1e-6f) - 1 rounds to about -1.013e-6, and a tolerance of 1e-9 is tight enough
  // to notice the difference from -1e-6. The positive branch would give 0 here and fail as well.
  EXPECT_NEAR(y.data<float>()[0], an * (std::exp(-1e-6f) - 1.0f), 1e-9);
  EXPECT_NEAR(y.data<float>()[1], ap * 4.0f + 0.5f * 2.0f, 1e-5);
  EXPECT_NEAR(y.data<float>()[2], -an - (an - 0.5f) * -30.0f, 1e-4);
}

TEST(MiMoToGraniteConfigurationsTest, CohereKeepsItsRotaryLayoutAndTiedHead) {
  // Three settings contradict what Cohere is built with: the rotary layout stays traditional, the
  // scale stays 1, and no separate head is made although tying is switched off. The scaling object
  // has neither factor nor type and is still accepted, where Apertus would refuse it.
  auto model = create<CohereModel>("cohere", {{"rope_theta", ""},
                                              {"rope_traditional", "false"},
                                              {"rope_scaling", R"({"anything": 1})"},
                                              {"tie_word_embeddings", "false"}});
  auto rope = plainRope(*model);
  ASSERT_NE(rope, nullptr);
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(rope->base, 8000000.0f);
  EXPECT_EQ(rope->scale, 1.0f);
  EXPECT_EQ(model->lmHead, nullptr);
  EXPECT_FALSE(hasParameter(*model, "model.layers.0.post_attention_layernorm.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.0.input_layernorm.bias"));
  EXPECT_NE(json::encode(model->configuration).find("\"rope_traditional\":true"),
            std::string::npos);
}

// Published checkpoints have no layer-norm bias: they load, and the norms run without one. A
// checkpoint with a bias has it applied: a bias b on the final norm adds logit_scale * E b to
// every row of logits.
TEST(MiMoToGraniteConfigurationsTest, CohereLayerNormsTakeTheirBiasWhenPresent) {
  const auto folder = llmtest::tinyFolder("tiny-cohere");
  const auto text = llmtest::readText(folder / "config.json");
  auto [checkpoint, metadata] = mx::load_safetensors((folder / "model.safetensors").string());
  ASSERT_EQ(checkpoint.count("model.norm.bias"), 0u);
  const auto golden = llmtest::tinyGolden("tiny-cohere");
  const auto tokens = mx::expand_dims(golden.tokens, 0);

  auto model = LLMTypeRegistry::shared().createModel(text, "cohere");
  // sanitize runs before update, being its argument, and Verify::all then demands that weights and
  // parameters match. The checkpoint has no norm bias, so the model must end up without that
  // parameter, which the next line confirms.
  model->update(nn::ModuleParameters::unflattened(model->sanitize(checkpoint)), nn::Verify::all);
  EXPECT_FALSE(hasParameter(*model, "model.norm.bias"));
  EXPECT_LT(
      llmtest::maxAbsDifference(mx::squeeze((*model)(tokens, std::nullopt), 0), golden.logits),
      2e-4f);

  const auto bias = mx::linspace(-0.5, 0.5, 32);
  auto biased = checkpoint;
  biased.insert_or_assign("model.norm.bias", bias);
  auto withBias = LLMTypeRegistry::shared().createModel(text, "cohere");
  withBias->update(nn::ModuleParameters::unflattened(withBias->sanitize(biased)), nn::Verify::all);
  EXPECT_TRUE(hasParameter(*withBias, "model.norm.bias"));
  // The final norm is the last step before the tied head, so the logits are 0.5 * E (h + b) and
  // the change is 0.5 * E b: one number per vocabulary entry, broadcast over the rows. A bias on
  // an earlier norm would pass through later layers and have no such simple form. The 0.5 is the
  // fixture's logit_scale, not the 0.0625 of the base keys.
  const auto shift = mx::matmul(checkpoint.at("model.embed_tokens.weight"), bias) * mx::array(0.5f);
  EXPECT_LT(llmtest::maxAbsDifference(mx::squeeze((*withBias)(tokens, std::nullopt), 0),
                                      golden.logits + shift),
            2e-4f);
}

TEST(MiMoToGraniteConfigurationsTest, ErnieBiasFlagAndHeadWidth) {
  // head_dim 8 differs from 16 / 4 = 4, so the shapes show that the key is used: 4 heads of 8 make
  // 32 on the head side of wq and wo, against 16 on the hidden side. The rotary embedding covers
  // the same 8 dimensions.
  auto model = create<Ernie45Model>(
      "ernie4_5", {{"use_bias", "true"}, {"head_dim", "8"}, {"tie_word_embeddings", "true"}});
  const auto& block = *model->model->layers[0];
  EXPECT_EQ(block.attention->wq->weight.shape(), (mx::Shape{32, 16}));
  EXPECT_EQ(block.attention->wo->weight.shape(), (mx::Shape{16, 32}));
  // One flag governs the whole block: unlike attention_bias in Helium and GLM4, use_bias also
  // reaches wo, and the MLP too.
  for (const auto* linear : {block.attention->wq.get(), block.attention->wk.get(),
                             block.attention->wv.get(), block.attention->wo.get(),
                             block.mlp->gate.get(), block.mlp->up.get(), block.mlp->down.get()}) {
    EXPECT_TRUE(linear->bias);
  }
  auto rope = plainRope(*model);
  ASSERT_NE(rope, nullptr);
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(rope->dimensions, 8);
  EXPECT_EQ(model->lmHead, nullptr);
}

TEST(MiMoToGraniteConfigurationsTest, Exaone4LayerKindsAndCaches) {
  struct Case {
    const char* name;
    Keys changes;
    std::vector<bool> local;
    std::vector<bool> rotating;
    std::vector<bool> rotatingCache;
  };
  const std::vector<bool> none(8, false), all(8, true);
  // A short pattern repeats over the layers: layer i takes character i mod 4, so layers 3 and 7 of
  // the eight are global.
  const std::vector<bool> lllg = {true, true, true, false, true, true, true, false};
  // Without a pattern no layer is local, yet all of them rotate, and the window alone creates no
  // rotating cache. With a pattern, local layers rotate and global ones do not. A rotating cache
  // needs both a local layer and a window. Of the twelve-character pattern, the first eight
  // characters are used.
  const Case cases[] = {
      {"no pattern", {{"sliding_window", "3"}}, none, all, none},
      {"LLLG", {{"sliding_window", "3"}, {"sliding_window_pattern", "\"LLLG\""}}, lllg, lllg, lllg},
      {"lower-case l is global",
       {{"sliding_window", "3"}, {"sliding_window_pattern", "\"LLLl\""}},
       lllg,
       lllg,
       lllg},
      {"pattern longer than the layers",
       {{"sliding_window", "3"}, {"sliding_window_pattern", "\"LLLGLLLGLLGG\""}},
       lllg,
       lllg,
       lllg},
      {"local without a window", {{"sliding_window_pattern", "\"LLLG\""}}, lllg, lllg, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto changes = c.changes;
    changes["num_hidden_layers"] = "8";
    auto model = create<Exaone4Model>("exaone4", changes);
    EXPECT_EQ(model->configuration.localLayers(), c.local);
    auto cache = model->newCache(std::nullopt);
    ASSERT_EQ(cache.size(), 8u);
    for (int i = 0; i < 8; ++i) {
      const auto& rope = model->model->layers[i]->attention->rope;
      EXPECT_EQ(std::dynamic_pointer_cast<NoRotation>(rope) == nullptr, c.rotating[i]) << i;
      auto rotatingCache = std::dynamic_pointer_cast<RotatingKVCache>(cache[i]);
      EXPECT_EQ(rotatingCache != nullptr, c.rotatingCache[i]) << i;
      if (rotatingCache) {
        EXPECT_EQ(rotatingCache->maxSize(), 3);
      } else {
        EXPECT_NE(std::dynamic_pointer_cast<KVCacheSimple>(cache[i]), nullptr);
      }
    }
  }
  // The escaped quotes send a real empty JSON string; a bare "" would remove the key and build a
  // model without a pattern. An empty pattern has no character to repeat, so it is refused.
  EXPECT_EQ(creationError("exaone4", {{"sliding_window_pattern", "\"\""}}),
            "Invalid model configuration: Exaone4Configuration: sliding_window_pattern must not "
            "be empty");
  EXPECT_FALSE(
      hasParameter(*create<Exaone4Model>("exaone4"), "model.layers.0.input_layernorm.weight"));
}

TEST(MiMoToGraniteConfigurationsTest, GLM4HeadWidthPartialRotationAndHead) {
  // A head_dim of 0 counts as not given: the width becomes 16 / 4 = 4 and the attention scale
  // 4^-0.5 = 0.5. With the base's partial_rotary_factor of 0.5, 2 of the 4 dimensions are rotated.
  // The key must still be present, as RequiredKeys checks.
  auto model = create<GLM4Model>("glm4", {{"head_dim", "0"},
                                          {"rope_theta", ""},
                                          {"max_position_embeddings", ""},
                                          {"tie_word_embeddings", ""},
                                          {"attention_bias", "true"}});
  const auto& a = *model->model->layers[0]->attention;
  EXPECT_EQ(a.headDim, 4);
  EXPECT_FLOAT_EQ(a.scale, 0.5f);
  EXPECT_TRUE(a.wq->bias);
  EXPECT_FALSE(a.wo->bias);
  auto rope = plainRope(*model);
  ASSERT_NE(rope, nullptr);
  EXPECT_EQ(rope->dimensions, 2);
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(rope->base, 10000.0f);
  EXPECT_EQ(model->configuration.maxPositionEmbeddings, 32768);
  EXPECT_NE(model->lmHead, nullptr);
  EXPECT_EQ(model->toolCallFormat(), ToolCallFormat::glm4);
  EXPECT_EQ(model->modelType, "glm4");
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.mlp.gate_up_proj.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.post_self_attn_layernorm.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.post_mlp_layernorm.weight"));

  // Tied checkpoints carry no head of their own: the embedding table serves.
  auto tied = create<GLM4Model>("glm4", {{"tie_word_embeddings", "true"}});
  EXPECT_EQ(tied->lmHead, nullptr);
  EXPECT_FALSE(hasParameter(*tied, "lm_head.weight"));
  // GLM4 does read rope_traditional, unlike Helium and Cohere, which keep their layout whatever
  // the key says.
  EXPECT_NE(plainRope(*create<GLM4Model>("glm4", {{"rope_traditional", "false"}})), nullptr);
  EXPECT_FALSE(plainRope(*create<GLM4Model>("glm4", {{"rope_traditional", "false"}}))->traditional);
  // With heads 4 wide, a factor of 2 asks for 8 rotated dimensions out of 4 and a factor of 0 for
  // none, while 1e30 gives a count beyond the range of int. Any error text will do here.
  EXPECT_NE(creationError("glm4", {{"partial_rotary_factor", "1e30"}}), "");
  EXPECT_NE(creationError("glm4", {{"partial_rotary_factor", "2"}}), "");
  EXPECT_NE(creationError("glm4", {{"partial_rotary_factor", "0"}}), "");
}

TEST(MiMoToGraniteConfigurationsTest, GraniteMultipliers) {
  auto model = create<GraniteModel>("granite", {{"rope_theta", ""}, {"attention_bias", "true"}});
  auto rope = plainRope(*model);
  ASSERT_NE(rope, nullptr);
  EXPECT_EQ(rope->base, 10000000.0f);
  EXPECT_FALSE(rope->traditional);
  const auto& a = *model->model->layers[0]->attention;
  // attention_multiplier replaces the usual inverse square root of the head width: the value is
  // 1/128, where heads of 4 would give 0.5.
  EXPECT_EQ(a.scale, 0.0078125f);
  EXPECT_TRUE(a.wo->bias);
  EXPECT_EQ(model->logitsScaling, 8.0f);
  EXPECT_NE(model->lmHead, nullptr);
  EXPECT_EQ(create<GraniteModel>("granite", {{"tie_word_embeddings", "true"}})->lmHead, nullptr);
}

TEST(MiMoToGraniteConfigurationsTest, SanitizeDropsWhatNoModuleHolds) {
  Weights weights;
  for (const auto* key : {"lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq",
                          "model.norm.weight", "model.mtp_layers.0.eh_proj.weight",
                          "model.mtp_layers.1.norm.weight", "mtp_layers.0.weight"}) {
    weights.emplace(key, mx::zeros({1}));
  }
  // What a tied model other than MiMo keeps: the rotary buffer and the head go, while
  // prediction-layer keys stay, since dropping those is MiMo's rule.
  const std::set<std::string> kept = {"model.norm.weight", "model.mtp_layers.0.eh_proj.weight",
                                      "model.mtp_layers.1.norm.weight", "mtp_layers.0.weight"};
  auto withHead = kept;
  withHead.insert("lm_head.weight");
  // MiMo drops names under model.mtp_layers but keeps mtp_layers.0.weight, so the leading "model."
  // is part of what it matches.
  EXPECT_EQ(keysOf(create<MiMoModel>("mimo")->sanitize(weights)),
            (std::set<std::string>{"lm_head.weight", "model.norm.weight", "mtp_layers.0.weight"}));
  EXPECT_EQ(keysOf(create<MiMoModel>("mimo", {{"tie_word_embeddings", "true"}})->sanitize(weights)),
            (std::set<std::string>{"model.norm.weight", "mtp_layers.0.weight"}));
  const std::pair<std::string, std::string> tiedTypes[] = {
      {"helium", "tie_word_embeddings"},   {"apertus", "tie_word_embeddings"},
      {"ernie4_5", "tie_word_embeddings"}, {"exaone4", "tie_word_embeddings"},
      {"glm4", "tie_word_embeddings"},     {"granite", "tie_word_embeddings"},
  };
  // The flag is set both ways explicitly because the types differ when it is absent: Apertus then
  // ties its head, GLM4 does not.
  for (const auto& [type, key] : tiedTypes) {
    auto tied = LLMTypeRegistry::shared().createModel(config(type, {{key, "true"}}), type);
    EXPECT_EQ(keysOf(tied->sanitize(weights)), kept) << type;
    auto untied = LLMTypeRegistry::shared().createModel(config(type, {{key, "false"}}), type);
    EXPECT_EQ(keysOf(untied->sanitize(weights)), withHead) << type;
  }
  // The base says tie_word_embeddings false, and Cohere drops lm_head.weight all the same, as its
  // head is tied regardless.
  EXPECT_EQ(keysOf(create<CohereModel>("cohere")->sanitize(weights)), kept);
}

// Apertus attends through the shared cache-update path: group-quantized caches serve it. The
// step-by-step logits over 8-bit caches stay near the full forward's.
TEST(MiMoToGraniteConfigurationsTest, ApertusDecodesOverQuantizedCaches) {
  // The parameters are drawn at random, so a fixed seed keeps the measured error, and with it the
  // 0.05 limit, repeatable.
  mx::random::seed(7);
  // MLX quantizes the last axis in whole groups. 64 / 2 gives heads 32 wide, exactly one group of
  // 32; the base's 16 / 4 = 4 would not fill one.
  auto model = create<ApertusModel>("apertus", {{"hidden_size", "64"},
                                                {"num_attention_heads", "2"},
                                                {"num_key_value_heads", "1"},
                                                {"intermediate_size", "32"}});
  const auto tokens = mx::array({1, 5, 3, 7, 2, 9}, {1, 6});
  const auto full = (*model)(tokens, std::nullopt);
  KVCacheList cache;
  for (int i = 0; i < 2; ++i) cache.push_back(std::make_shared<QuantizedKVCache>(32, 8));
  (*model)(mx::slice(tokens, {0, 0}, {1, 4}), cache);
  // The first four tokens went in together; tokens 4 and 5 follow one at a time, so each result is
  // compared with row i of the full forward. The 10 in the slice is the vocabulary size.
  for (int i = 4; i < 6; ++i) {
    auto step = (*model)(mx::slice(tokens, {0, i}, {1, i + 1}), cache);
    const auto expected = mx::slice(full, {0, i, 0}, {1, i + 1, 10});
    EXPECT_LT(llmtest::maxAbsDifference(step, expected), 0.05f) << "position " << i;
  }
  EXPECT_EQ(cache[0]->offset(), 6);
}

}  // namespace
