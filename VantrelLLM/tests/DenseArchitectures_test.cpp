// The configuration records, module trees, sanitizers and caches of Mistral3 text, Phi, Phi3,
// Starcoder2, SmolLM3, Olmo2, Olmo3 and OpenELM: keys and their defaults, the typed refusals of
// values no model can be built from, and what each architecture derives.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <set>
#include <string>

#include "VantrelCommon/cache/KVCacheConfiguration.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/Mistral3Text.h"
#include "VantrelLLM/models/Olmo2.h"
#include "VantrelLLM/models/Olmo3.h"
#include "VantrelLLM/models/OpenELM.h"
#include "VantrelLLM/models/Phi.h"
#include "VantrelLLM/models/Phi3.h"
#include "VantrelLLM/models/SmolLM3.h"
#include "VantrelLLM/models/Starcoder2.h"
#include "json/Decoder.h"
#include "json/Encoder.h"

using namespace VantrelLLM;

namespace {

// The keys most dense records require; extra members follow.
std::string dense(const std::string& extra = "") {
  // The extra members come after the base ones, so a test can override a base key by naming it
  // again: the later value is the one the decoders take. A second "num_hidden_layers": 8 therefore
  // gives eight layers.
  return R"({"hidden_size": 16, "num_hidden_layers": 2, "intermediate_size": 24,
             "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5,
             "vocab_size": 12)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// Bare members without braces, made to be passed to dense(), which supplies the comma in front and
// the closing brace. Further members are added by appending text that starts with a comma.
const std::string kPhi = R"("max_position_embeddings": 64, "partial_rotary_factor": 0.5,
                            "layer_norm_eps": 1e-5)";
const std::string kPhi3 = R"("max_position_embeddings": 64,
                             "original_max_position_embeddings": 64)";
// The window of 4 is small enough for a cache limit in a test to fall below it.
const std::string kOlmo3 = R"("max_position_embeddings": 64, "sliding_window": 4)";

// Builds through the registry, as a loader would, and then checks the class. A wrong class is
// recorded as a failure and returns null; a fatal assertion is not possible in a function that
// returns a value.
template <class Model>
std::shared_ptr<Model> create(const std::string& type, const std::string& text) {
  auto model = std::dynamic_pointer_cast<Model>(LLMTypeRegistry::shared().createModel(text, type));
  if (!model) ADD_FAILURE() << type << " built another class";
  return model;
}

// The error text of creating the model, "" when it is created.
std::string creationError(const std::string& type, const std::string& text) {
  // Only the two typed errors are turned into text. Another exception type passes through and
  // fails the calling test, which is what holds the refusals to being typed.
  try {
    LLMTypeRegistry::shared().createModel(text, type);
  } catch (const json::DecodingError& e) {
    // The prefix tells errors raised while decoding the JSON from those raised by the model
    // factory, so a case also fixes which stage refuses the value.
    return std::string("decoding: ") + e.debugDescription();
  } catch (const ModelFactoryError& e) {
    return e.what();
  }
  return "";
}

// Gives the full dotted paths, such as "model.layers.0.mlp.fc1.weight". A set makes the comparison
// independent of the order in which the modules are walked.
std::set<std::string> parameterKeys(const nn::Module& module) {
  std::set<std::string> keys;
  for (const auto& [key, value] : module.parameters().flattened()) keys.insert(key);
  return keys;
}

std::set<std::string> keys(const Weights& weights) {
  std::set<std::string> out;
  for (const auto& [key, value] : weights) out.insert(key);
  return out;
}

// Each case changes one aspect of a configuration and expects the exact message. Sizes such as
// 2000000000 layers must be refused from the numbers alone, since building them first would
// exhaust memory.
TEST(DenseArchitecturesTest, MalformedValuesAreTypedErrorsBeforeAnythingIsBuilt) {
  struct Case {
    std::string type;
    std::string text;
    std::string error;
  };
  const std::string invalid = "Invalid model configuration: ";
  // An empty error means the model must be created, as in the last row. Some expectations follow
  // from the base record: 18 does not divide among 4 heads, and 16 / 4 heads gives heads 4 wide,
  // so "long_factor" needs 2 values, one per rotated pair.
  const Case cases[] = {
      {"phi", dense(kPhi + R"(, "hidden_size": 18)"),
       invalid + "hidden_size must be divisible by num_heads"},
      {"phi", dense(kPhi + R"(, "num_attention_heads": 0, "num_key_value_heads": 0)"),
       invalid + "PhiConfiguration: num_attention_heads must be at least 1, got 0"},
      {"phi", dense(kPhi + R"(, "partial_rotary_factor": 1.5)"),
       invalid + "PhiConfiguration: partial_rotary_factor must be between 0 and 1"},
      {"phi3", dense(kPhi3 + R"(, "vocab_size": 0)"),
       invalid + "Phi3Configuration: vocab_size must be at least 1, got 0"},
      {"phi3", dense(kPhi3 + R"(, "num_hidden_layers": -1)"),
       invalid + "Phi3Configuration: num_hidden_layers must not be negative, got -1"},
      {"phi3", dense(kPhi3 + R"(, "rope_scaling": {"type": "longrope", "long_factor": [1, 2, 3],
                                            "short_factor": [1, 2, 3]})"),
       invalid + "SuScaledRoPE long_factor must hold 2 values, got 3"},
      {"starcoder2", dense(R"("num_attention_heads": 0)"),
       invalid + "Starcoder2Configuration: num_attention_heads must be at least 1, got 0"},
      {"starcoder2", dense(R"("vocab_size": -3)"),
       invalid + "Starcoder2Configuration: vocab_size must be at least 1, got -3"},
      {"smollm3", dense(R"("no_rope_layer_interval": 0)"),
       "decoding: no_rope_layer_interval must not be 0 without no_rope_layers"},
      {"smollm3", dense(R"("num_hidden_layers": 2000000000)"),
       "decoding: num_hidden_layers must be at most 4096"},
      {"olmo2", dense(R"("num_attention_heads": 0, "num_key_value_heads": 1)"),
       invalid + "Olmo2Configuration: num_attention_heads must be at least 1, got 0"},
      {"olmo2", dense(R"("rope_scaling": {"type": "dynamic", "factor": 2})"),
       invalid + "Unsupported RoPE type: dynamic"},
      {"olmo3", dense(kOlmo3 + R"(, "layer_types": ["full_attention"])"),
       invalid + "Olmo3Configuration: layer_types must name every layer, got 1 for 2"},
      {"olmo3", dense(kOlmo3 + R"(, "num_hidden_layers": 2000000000)"),
       invalid + "Olmo3Configuration: num_hidden_layers must be at most 4096, got 2000000000"},
      {"mistral3", R"({"text_config": )" + dense(R"("num_attention_heads": 0)") + "}",
       invalid + "Mistral3TextConfiguration: num_attention_heads must be at least 1, got 0"},
      {"mistral3", dense(R"("rope_parameters": {"rope_type": "nonsense"})"),
       invalid + "Unsupported RoPE type: nonsense"},
      {"openelm", R"({"model_type": "openelm", "head_dim": 0, "num_transformer_layers": 2,
                      "model_dim": 32, "vocab_size": 12, "ffn_dim_divisor": 8})",
       "decoding: head_dim must be at least 1"},
      {"openelm", R"({"model_type": "openelm", "head_dim": 4, "num_transformer_layers": 2,
                      "model_dim": 2000000000, "vocab_size": 12, "ffn_dim_divisor": 8})",
       invalid + "OpenElmConfiguration layer 0: the layer sizes are too large"},
      {"openelm", R"({"model_type": "openelm", "head_dim": 1000000000, "num_transformer_layers": 2,
                      "model_dim": 32, "vocab_size": 12, "ffn_dim_divisor": 8})",
       "decoding: head_dim is too large"},
      {"openelm", R"({"model_type": "openelm", "head_dim": 4, "num_transformer_layers": 2,
                      "model_dim": 32, "vocab_size": 12, "ffn_dim_divisor": 0})",
       invalid + "OpenElmConfiguration: the feed-forward widths are out of range"},
      {"openelm", R"({"model_type": "openelm", "head_dim": 64, "num_transformer_layers": 2,
                      "model_dim": 8, "vocab_size": 12, "ffn_dim_divisor": 8})",
       ""},
  };
  for (const auto& c : cases) {
    // The configuration text goes into the message because several cases share a model type.
    EXPECT_EQ(creationError(c.type, c.text), c.error) << c.type << " " << c.text;
  }
}

TEST(DenseArchitecturesTest, PhiKeysShapesAndHead) {
  // Without "num_key_value_heads" every head has its keys; "rope_theta" defaults to 10000.
  auto model = create<PhiModel>("phi", R"({"hidden_size": 32, "num_hidden_layers": 1,
      "intermediate_size": 24, "num_attention_heads": 4, "vocab_size": 12,
      "max_position_embeddings": 64, "partial_rotary_factor": 0.5, "layer_norm_eps": 1e-5})");
  EXPECT_EQ(model->configuration.kvHeads, 4);
  EXPECT_EQ(model->configuration.ropeTheta, 10000.0f);
  // Heads are 32 / 4 = 8 wide and a factor of 0.5 rotates half of that, 4 features.
  EXPECT_EQ(model->configuration.ropeDimensions(), 4);
  // The whole set is compared, so an added, missing or renamed parameter fails. Phi has biases
  // throughout, even on its head, and one input norm per layer with no second norm before the MLP.
  EXPECT_EQ(parameterKeys(*model),
            (std::set<std::string>{
                "lm_head.bias", "lm_head.weight", "model.embed_tokens.weight",
                "model.final_layernorm.bias", "model.final_layernorm.weight",
                "model.layers.0.input_layernorm.bias", "model.layers.0.input_layernorm.weight",
                "model.layers.0.mlp.fc1.bias", "model.layers.0.mlp.fc1.weight",
                "model.layers.0.mlp.fc2.bias", "model.layers.0.mlp.fc2.weight",
                "model.layers.0.self_attn.dense.bias", "model.layers.0.self_attn.dense.weight",
                "model.layers.0.self_attn.k_proj.bias", "model.layers.0.self_attn.k_proj.weight",
                "model.layers.0.self_attn.q_proj.bias", "model.layers.0.self_attn.q_proj.weight",
                "model.layers.0.self_attn.v_proj.bias", "model.layers.0.self_attn.v_proj.weight"}));
  // partial_rotary_factor and max_position_embeddings are required.
  EXPECT_NE(creationError("phi", dense(R"("max_position_embeddings": 64, "layer_norm_eps": 1e-5)"))
                .find("partial_rotary_factor"),
            std::string::npos);
  // Only the key's name is looked for in the message, so its wording may change without breaking
  // this check.
  EXPECT_NE(creationError("phi", dense(R"("partial_rotary_factor": 0.4, "layer_norm_eps": 1e-5)"))
                .find("max_position_embeddings"),
            std::string::npos);
}

// Covers which "rope_scaling" records select the long-context embedding, which fall back to the
// plain one, and the scale that results.
TEST(DenseArchitecturesTest, Phi3ChoosesItsRotaryEmbedding) {
  struct Case {
    std::string scaling;
    bool longContext;
    float scale;
  };
  // The long-context embedding needs both factor lists; without "short_factor" the record falls
  // back to the plain one at scale 1. A linear factor of 4 becomes 1 / 4 = 0.25. In the last row
  // the kind stands under "rope_type", which is not read, so its factor has no effect.
  const Case cases[] = {
      {R"({"type": "longrope", "long_factor": [1, 2], "short_factor": [1, 1]})", true, 0},
      {R"({"type": "su", "long_factor": [1, 2], "short_factor": [1, 1]})", true, 0},
      {R"({"type": "longrope", "long_factor": [1, 2]})", false, 1},
      {R"({"type": "linear", "factor": 4})", false, 0.25f},
      {R"({"type": "linear"})", false, 1},
      {R"({"rope_type": "linear", "factor": 4})", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaling);
    auto model = create<Phi3Model>("phi3", dense(kPhi3 + R"(, "rope_scaling": )" + c.scaling));
    const auto& rope = model->model->layers[0]->attention->rope;
    // The scale column counts only for the plain embedding, so the zeros in the long-context rows
    // are placeholders.
    if (c.longContext) {
      EXPECT_NE(std::dynamic_pointer_cast<SuScaledRoPE>(rope), nullptr);
    } else {
      auto plain = std::dynamic_pointer_cast<nn::RoPE>(rope);
      ASSERT_NE(plain, nullptr);
      EXPECT_EQ(plain->scale, c.scale);
    }
  }
  // The long-context magnitude from the two context lengths: sqrt(1 + ln 32 / ln 4096).
  auto longContext = create<Phi3Model>(
      "phi3", dense(R"("max_position_embeddings": 131072, "original_max_position_embeddings": 4096,
                       "rope_scaling": {"type": "longrope", "long_factor": [1, 2],
                                        "short_factor": [1, 1]})"));
  auto su = std::dynamic_pointer_cast<SuScaledRoPE>(longContext->model->layers[0]->attention->rope);
  ASSERT_NE(su, nullptr);
  // The context grew by 131072 / 4096 = 32, and ln 32 / ln 4096 = 5 / 12, so the scale is
  // sqrt(1.41667), about 1.1902.
  EXPECT_NEAR(su->scale, 1.1902f, 1e-4f);
  // Half of a 96-wide head rotates 48 features; the fused projections load as they are.
  auto partial = create<Phi3Model>(
      "phi3", dense(kPhi3 + R"(, "hidden_size": 384, "partial_rotary_factor": 0.5)"));
  EXPECT_EQ(
      std::dynamic_pointer_cast<nn::RoPE>(partial->model->layers[0]->attention->rope)->dimensions,
      48);
  const auto shapes = partial->parameters().flattened();
  for (const auto& [key, value] : shapes) {
    if (key == "model.layers.0.self_attn.qkv_proj.weight") {
      // One matrix holds all three projections: 4 query heads, 2 key heads and 2 value heads, each
      // 96 wide, make 768 rows.
      EXPECT_EQ(value.shape(), (mx::Shape{(4 + 2 * 2) * 96, 384}));
    }
    if (key == "model.layers.0.mlp.gate_up_proj.weight") {
      // The gate and the up projection share one matrix, so it has 2 * 24 = 48 rows for an
      // intermediate size of 24.
      EXPECT_EQ(value.shape(), (mx::Shape{48, 384}));
    }
  }
  // Without the key Phi3 is untied, the opposite of Starcoder2 below.
  EXPECT_FALSE(create<Phi3Model>("phi3", dense(kPhi3))->configuration.tieWordEmbeddings);
  EXPECT_NE(creationError("phi3", dense(R"("original_max_position_embeddings": 64)"))
                .find("max_position_embeddings"),
            std::string::npos);
}

// A tied Starcoder2 has no head of its own, and a checkpoint's head is dropped; untied, the head
// has no bias and the checkpoint's head is kept.
TEST(DenseArchitecturesTest, Starcoder2HeadFollowsTieWordEmbeddings) {
  // One head weight and one other weight: the second shows that sanitizing removes the head alone
  // and not more.
  Weights weights{{"lm_head.weight", mx::zeros({12, 16})}, {"model.norm.weight", mx::zeros({16})}};
  auto tied = create<Starcoder2Model>("starcoder2", dense());
  // The base record does not name the tie, so this also fixes that Starcoder2 is tied by default.
  EXPECT_EQ(tied->lmHead, nullptr);
  EXPECT_EQ(keys(tied->sanitize(weights)), (std::set<std::string>{"model.norm.weight"}));
  // A reference into the model, valid as long as `tied` lives. The checks that follow read
  // defaults, since dense() sets none of these keys.
  const auto& c = tied->configuration;
  EXPECT_EQ(c.maxPositionEmbeddings, 16384);
  EXPECT_EQ(c.normEpsilon, 1e-5f);
  EXPECT_EQ(c.normType, "layer_norm");
  EXPECT_EQ(c.ropeTheta, 100000.0f);
  // Written out instead of using dense(), because dense() sets "vocab_size" and would hide the
  // default.
  EXPECT_EQ(create<Starcoder2Model>("starcoder2", R"({"hidden_size": 16, "num_hidden_layers": 1,
      "intermediate_size": 24, "num_attention_heads": 4, "num_key_value_heads": 2})")
                ->configuration.vocabularySize,
            49152);
  auto untied =
      create<Starcoder2Model>("starcoder2", dense(R"("tie_word_embeddings": false, "norm_type":
                                                 "rms_norm")"));
  ASSERT_NE(untied->lmHead, nullptr);
  EXPECT_FALSE(untied->lmHead->bias);
  EXPECT_EQ(keys(untied->sanitize(weights)),
            (std::set<std::string>{"lm_head.weight", "model.norm.weight"}));
  // Layer norms with bias whatever "norm_type" says.
  EXPECT_TRUE(parameterKeys(*untied).contains("model.layers.0.input_layernorm.bias"));
  EXPECT_TRUE(parameterKeys(*untied).contains("model.norm.bias"));
}

TEST(DenseArchitecturesTest, SmolLM3NoRopeLayers) {
  // The kind of embedding is read from the class of the object, because layers with and without
  // rotation hold it in the same member.
  auto isNoPE = [](const SmolLM3Model& model, int layer) {
    return std::dynamic_pointer_cast<NoPE>(model.model->layers[layer]->attention->rope) != nullptr;
  };
  auto derived = create<SmolLM3Model>("smollm3", dense(R"("num_hidden_layers": 8)"));
  // Without a list one is derived, with a 0 at each fourth layer: 1 keeps the rotary embedding, 0
  // drops it. Eight layers are enough to see the pattern twice.
  EXPECT_EQ(derived->configuration.noRopeLayers, (std::vector<int>{1, 1, 1, 0, 1, 1, 1, 0}));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(isNoPE(*derived, i), i == 3 || i == 7) << i;
  // Compares pointers, not contents: both layers must hold the very same NoPE object.
  EXPECT_EQ(derived->model->layers[3]->attention->rope, derived->model->layers[7]->attention->rope);
  // Only 0 selects NoPE; entries past the layers are ignored, layers past the list keep RoPE.
  auto listed = create<SmolLM3Model>(
      "smollm3", dense(R"("num_hidden_layers": 6, "no_rope_layers": [1, 2, 0, -1])"));
  // Layer 2 has the only 0. Layer 3 has -1, which does not count as 0, and layers 4 and 5 lie past
  // the end of the four entries.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(isNoPE(*listed, i), i == 2) << i;
  // One layer with three entries: the zeros belong to layers that do not exist and must neither
  // fail nor reach layer 0.
  auto longer = create<SmolLM3Model>(
      "smollm3", dense(R"("num_hidden_layers": 1, "no_rope_layers": [1, 0, 0])"));
  EXPECT_FALSE(isNoPE(*longer, 0));
  // An interval of 1 is the smallest one that works and takes the rotation from both layers; an
  // interval of 0 is refused in the error cases above.
  auto every = create<SmolLM3Model>("smollm3", dense(R"("no_rope_layer_interval": 1)"));
  EXPECT_TRUE(isNoPE(*every, 0) && isNoPE(*every, 1));
  // The derived list is written back; head_dim sets the widths.
  EXPECT_NE(json::encode(derived->configuration).find(R"("no_rope_layers":[1,1,1,0,1,1,1,0])"),
            std::string::npos);
  auto wide = create<SmolLM3Model>("smollm3", dense(R"("head_dim": 8)"));
  // Four heads of 8 make 32 rows over a hidden size of 16. Without "head_dim" the heads would be
  // 16 / 4 = 4 wide and the matrix square.
  EXPECT_EQ(wide->model->layers[0]->attention->wq->weight.shape(), (mx::Shape{32, 16}));
  // The scale follows the given head width of 8, not the 4 that the hidden size would give.
  EXPECT_EQ(wide->model->layers[0]->attention->scale, std::pow(8.0f, -0.5f));
}

TEST(DenseArchitecturesTest, Olmo2NormsAndBiases) {
  // The head width of 8 differs from 16 / 4 = 4, so the norm shapes below show which of the two
  // widths they use.
  auto model = create<Olmo2Model>(
      "olmo2", dense(R"("head_dim": 8, "attention_bias": true, "tie_word_embeddings": false)"));
  const auto keys = parameterKeys(*model);
  EXPECT_TRUE(keys.contains("lm_head.weight"));
  EXPECT_TRUE(keys.contains("model.layers.0.self_attn.o_proj.bias"));
  EXPECT_TRUE(keys.contains("model.layers.0.post_feedforward_layernorm.weight"));
  // Together with the line above this fixes the order of the block: the norms follow the
  // sublayers, and there is none on the input.
  EXPECT_FALSE(keys.contains("model.layers.0.input_layernorm.weight"));
  // "attention_bias" reaches the attention projections only and leaves the MLP without biases.
  EXPECT_FALSE(keys.contains("model.layers.0.mlp.up_proj.bias"));
  auto& attention = *model->model->layers[0]->attention;
  // The query norm spans all heads at once, 4 * 8 = 32 values, and not one head's 8. The key norm
  // has 16, as there are only 2 key heads.
  EXPECT_EQ(attention.qNorm->weight.shape(), (mx::Shape{4 * 8}));
  EXPECT_EQ(attention.kNorm->weight.shape(), (mx::Shape{2 * 8}));
  auto tied = create<Olmo2Model>("olmo2", dense());
  // The base record leaves the tie out, so the head is shared by default.
  EXPECT_EQ(tied->lmHead, nullptr);
  EXPECT_EQ(tied->kvHeads(), (std::vector<int>{2, 2}));
}

TEST(DenseArchitecturesTest, Olmo3LayerKindsMasksAndCaches) {
  // No "layer_types" is given, so the kinds are derived. Eight layers show the repeating pattern:
  // three sliding layers, then a full one.
  auto model = create<Olmo3Model>("olmo3", dense(kOlmo3 + R"(, "num_hidden_layers": 8,
      "rope_scaling": {"rope_type": "linear", "factor": 2})"));
  const auto& types = model->configuration.layerTypes;
  ASSERT_EQ(types.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    // The condition covers both comparisons, since || binds tighter than the conditional operator.
    EXPECT_EQ(types[i], i == 3 || i == 7 ? "full_attention" : "sliding_attention") << i;
    const auto& block = *model->model->layers[i];
    EXPECT_EQ(block.slidingWindowAttention, !(i == 3 || i == 7));
    // The scaling reaches the full layers only.
    auto rope = std::dynamic_pointer_cast<nn::RoPE>(block.attention->rope);
    ASSERT_NE(rope, nullptr);
    // A linear factor of 2 becomes a scale of 1 / 2 on layers 3 and 7, while the sliding layers
    // stay at 1.
    EXPECT_EQ(rope->scale, block.slidingWindowAttention ? 1.0f : 0.5f) << i;
  }
  GenerateParameters parameters;
  // Below the window of 4, so the test can tell which of the two limits sizes the cache.
  parameters.maxKVSize = 3;
  const auto caches = model->newCache(parameters);
  ASSERT_EQ(caches.size(), 8u);
  auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(caches[0]);
  ASSERT_NE(rotating, nullptr);
  // The smaller limit wins: min(3, 4) = 3.
  EXPECT_EQ(rotating->maxCacheSize(), 3);
  // Layer 3 is a full layer. With no size limit its cache has no reason to rotate.
  EXPECT_NE(std::dynamic_pointer_cast<KVCacheSimple>(model->newCache(std::nullopt)[3]), nullptr);
  // An entry other than "full_attention" slides; a longer list adds caches at the end.
  auto longer = create<Olmo3Model>(
      "olmo3", dense(kOlmo3 + R"(, "layer_types": ["full_attention", "other", "full_attention"])"));
  // The unknown name "other" is accepted and treated as sliding, not refused.
  EXPECT_TRUE(longer->model->layers[1]->slidingWindowAttention);
  // The base record has two layers but the list names three, and caches follow the list. A list
  // that is too short is an error, as the refusal cases show.
  EXPECT_EQ(longer->newCache(std::nullopt).size(), 3u);
  EXPECT_EQ(create<Olmo3Model>("olmo3", dense(kOlmo3))->lmHead != nullptr, true);
}

TEST(DenseArchitecturesTest, Mistral3TextConfigurationLayersAndCaches) {
  // The text keys from "text_config", the tie from the top level.
  auto nested = create<Mistral3TextModel>(
      "mistral3", R"({"tie_word_embeddings": true, "text_config": )" +
                      dense(R"("rope_theta": 5, "rope_parameters": {"rope_theta": 1000000})") +
                      "}");
  EXPECT_TRUE(nested->configuration.tieWordEmbeddings);
  EXPECT_EQ(nested->lmHead, nullptr);
  // The base in "rope_parameters" takes precedence over the top-level "rope_theta" of 5.
  EXPECT_EQ(nested->configuration.ropeBase(), 1000000.0f);
  // Without "layer_types" each of the two layers is a full one, which is also why the model has no
  // sliding blocks.
  EXPECT_EQ(nested->configuration.layerTypes,
            (std::vector<std::string>{"full_attention", "full_attention"}));
  EXPECT_FALSE(nested->model->hasSlidingBlocks());
  EXPECT_EQ(nested->toolCallFormat(), ToolCallFormat::mistral);
  // The record is written back flat.
  EXPECT_EQ(json::encode(nested->configuration).find("text_config"), std::string::npos);

  // The list names three layers while the base record says two; for this model the list decides
  // how many are built.
  auto sliding = create<Mistral3TextModel>(
      "mistral3", dense(R"("layer_types": ["sliding_attention", "full_attention",
                                           "sliding_attention"], "sliding_window": 4096)"));
  EXPECT_FALSE(sliding->configuration.tieWordEmbeddings);
  ASSERT_EQ(sliding->model->layers.size(), 3u);
  GenerateParameters parameters;
  parameters.maxKVSize = 1024;
  auto caches = sliding->newCache(parameters);
  ASSERT_EQ(caches.size(), 3u);
  // The cache limit of 1024 is below the window of 4096 and so sets the size. Layers 0 and 2 are
  // the sliding ones.
  EXPECT_EQ(std::dynamic_pointer_cast<RotatingKVCache>(caches[0])->maxCacheSize(), 1024);
  EXPECT_EQ(std::dynamic_pointer_cast<RotatingKVCache>(caches[2])->maxCacheSize(), 1024);
  // Layer 1 is the full layer between two sliding ones, so this checks that the cache kind is
  // chosen per layer.
  EXPECT_NE(std::dynamic_pointer_cast<KVCacheSimple>(sliding->newCache(std::nullopt)[1]), nullptr);
  // A sliding layer without a window is a full one; a window below 1 is refused.
  auto windowless =
      create<Mistral3TextModel>("mistral3", dense(R"("layer_types": ["sliding_attention"])"));
  // With no window there is no size to rotate at, so the layer gets the growing cache of a full
  // layer.
  EXPECT_NE(std::dynamic_pointer_cast<KVCacheSimple>(windowless->newCache(std::nullopt)[0]),
            nullptr);
  auto zero = create<Mistral3TextModel>(
      "mistral3", dense(R"("layer_types": ["sliding_attention"], "sliding_window": 0)"));
  // The model itself is built with a window of 0; the refusal comes only when its caches are made.
  EXPECT_THROW(zero->newCache(std::nullopt), KVCacheConfigurationError);
}

TEST(DenseArchitecturesTest, Mistral3SanitizeTakesTheLanguageModel) {
  auto model = create<Mistral3TextModel>("mistral3", dense(R"("tie_word_embeddings": true)"));
  // One entry for each fate: a weight to keep, a stored rotary table, a head, and two weights from
  // outside the language model.
  Weights weights{
      {"language_model.model.layers.0.self_attn.q_proj.weight", mx::ones({2, 2})},
      {"language_model.model.layers.0.self_attn.rotary_emb.inv_freq", mx::ones({2})},
      {"language_model.lm_head.weight", mx::ones({2, 2})},
      {"vision_tower.xyz", mx::ones({2})},
      {"multi_modal_projector.linear_1.weight", mx::ones({2})},
  };
  // The kept weight loses its "language_model." prefix so that it matches the module tree. The
  // rotary table is dropped, the head goes because this model is tied, and the vision and
  // projector weights have no place here.
  EXPECT_EQ(keys(model->sanitize(weights)),
            (std::set<std::string>{"model.layers.0.self_attn.q_proj.weight"}));
  // A flat checkpoint loads as it is.
  EXPECT_EQ(keys(model->sanitize({{"model.norm.weight", mx::ones({2})}})),
            (std::set<std::string>{"model.norm.weight"}));
}

// The query scale of a step: 1 + beta * ln(1 + floor(position / original context)).
TEST(DenseArchitecturesTest, Mistral3AttentionScaleFollowsThePosition) {
  // One layer keeps the effect easy to follow, and an original context of 8 lets ten tokens cross
  // the boundary.
  const auto text = dense(R"("num_hidden_layers": 1, "rope_parameters":
                            {"llama_4_scaling_beta": 0.1, "original_max_position_embeddings": 8})");
  auto scaled = create<Mistral3TextModel>("mistral3", text);
  // The pair is beta first, then the original context length.
  EXPECT_EQ(scaled->configuration.attentionScaling(), (std::pair<float, int>{0.1f, 8}));
  auto plain = create<Mistral3TextModel>("mistral3", dense(R"("num_hidden_layers": 1)"));
  // Without the two keys there is no scaling at all, which makes this model the baseline.
  EXPECT_FALSE(plain->configuration.attentionScaling());
  // Gives both models the same weights, so the query scale is the only thing left that can change
  // the logits.
  plain->update(scaled->parameters());
  // Below position 8 the scale is 1; from 8 on both models differ.
  auto tokens = mx::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 10});
  auto a = (*scaled)(tokens, std::nullopt);
  auto b = (*plain)(tokens, std::nullopt);
  // Positions 0 to 7: floor(p / 8) is 0 and ln 1 is 0, so the scale is exactly 1. The last bound,
  // 12, is the vocabulary size.
  auto early =
      mx::max(mx::abs(mx::slice(a, {0, 0, 0}, {1, 8, 12}) - mx::slice(b, {0, 0, 0}, {1, 8, 12})));
  // Positions 8 and 9: floor(p / 8) is 1, so the scale is 1 + 0.1 * ln 2, about 1.069.
  auto late =
      mx::max(mx::abs(mx::slice(a, {0, 8, 0}, {1, 10, 12}) - mx::slice(b, {0, 8, 0}, {1, 10, 12})));
  // This also needs attention to be causal: a scaled query at position 8 must not reach the logits
  // of earlier positions.
  EXPECT_LT(early.item<float>(), 1e-6f);
  EXPECT_GT(late.item<float>(), 1e-6f);
}

TEST(DenseArchitecturesTest, OpenELMDerivesItsLayers) {
  // Decodes the record alone, without building a model, so realistic sizes cost nothing here.
  auto decode = [](const std::string& extra) {
    return json::decode<OpenElmConfiguration>(R"({"model_type": "openelm", "vocab_size": 12, )" +
                                              extra + "}");
  };
  // The sevens are there to be ignored: the multipliers must be derived from the layer count, not
  // read.
  const auto four = decode(R"("num_transformer_layers": 4, "model_dim": 512, "head_dim": 64,
                              "ffn_dim_divisor": 256, "ffn_multipliers": [7, 7, 7, 7])");
  // Head counts grow with depth. The first layer has 0.5 * 512 / 64 = 4 query heads and the last
  // has 512 / 64 = 8; the key heads are a quarter of these.
  EXPECT_EQ(four.numQueryHeads, (std::vector<int>{4, 8, 8, 8}));
  EXPECT_EQ(four.kvHeads, (std::vector<int>{1, 2, 2, 2}));
  // Evenly spaced from 0.5 to 4 in steps of 3.5 / 3, rounded to two decimals.
  EXPECT_EQ(four.ffnMultipliers, (std::vector<float>{0.5f, 1.67f, 2.83f, 4.0f}));
  std::vector<int> widths;
  for (int i = 0; i < 4; ++i) widths.push_back(four.ffnDimensions(i));
  // Each width is the multiplier times 512, brought to a multiple of 256. Layer 1 gives 1.67 * 512
  // = 855.04 and goes up to 1024 although 768 is nearer; layer 2 gives 1448.96 and becomes 1536.
  EXPECT_EQ(widths, (std::vector<int>{256, 1024, 1536, 2048}));

  const auto sixteen = decode(R"("num_transformer_layers": 16, "model_dim": 1280,
                                 "head_dim": 64, "ffn_dim_divisor": 256)");
  // The fills go from the longest prefix to the shortest, each overwriting part of the one before.
  // The result is 12 heads for layers 0 to 4, 16 for 5 to 11 and 20 for 12 to 15.
  std::vector<int> heads(16, 20);
  std::fill(heads.begin(), heads.begin() + 12, 16);
  std::fill(heads.begin(), heads.begin() + 5, 12);
  EXPECT_EQ(sixteen.numQueryHeads, heads);
  // 0.5 * 1280 = 640 lies exactly between 512 and 768, and the upper multiple is taken.
  EXPECT_EQ(sixteen.ffnDimensions(0), 768);
  EXPECT_EQ(sixteen.ffnDimensions(15), 5120);

  // A single layer leaves no span to spread the multipliers over, so it takes the first value,
  // 0.5, and 256 / 64 = 4 heads.
  const auto one = decode(R"("num_transformer_layers": 1, "model_dim": 512, "head_dim": 64,
                             "ffn_dim_divisor": 256)");
  EXPECT_EQ(one.ffnMultipliers, (std::vector<float>{0.5f}));
  EXPECT_EQ(one.numQueryHeads, (std::vector<int>{4}));
  // Rounding to the nearest multiple would give 256, which falls too far below 343.04, so the next
  // one is taken. An exact multiple, as in the next check, stays as it is.
  EXPECT_EQ(makeDivisible(343.04f, 256), 512);
  EXPECT_EQ(makeDivisible(256, 256), 256);

  // The same sizes as the four-layer record above, now built as a model, with three switches set
  // to false to see what each one leaves out or adds.
  auto model = create<OpenELMModel>(
      "openelm", R"({"model_type": "openelm", "vocab_size": 12, "num_transformer_layers": 4,
                     "model_dim": 512, "head_dim": 64, "ffn_dim_divisor": 256,
                     "normalize_qk_projections": false, "share_input_output_layers": false,
                     "ffn_with_glu": false})");
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{1, 2, 2, 2}));
  const auto keys = parameterKeys(*model);
  // Not sharing the input and output layers is what gives the model a head of its own.
  EXPECT_TRUE(keys.contains("lm_head.weight"));
  EXPECT_TRUE(keys.contains("transformer.token_embeddings.weight"));
  EXPECT_FALSE(keys.contains("transformer.layers.0.attn.q_norm.weight"));
  for (const auto& [key, value] : model->parameters().flattened()) {
    if (key == "transformer.layers.1.ffn.proj_1.weight") {
      // Layer 1 is 1024 wide, and proj_1 puts out twice that, 2048, even though "ffn_with_glu" is
      // false here.
      EXPECT_EQ(value.shape(), (mx::Shape{2048, 512}));
    }
  }
  EXPECT_EQ(model->newCache(std::nullopt).size(), 4u);
  // A shared head keeps no "lm_head" of the checkpoint.
  auto shared = create<OpenELMModel>(
      "openelm", R"({"model_type": "openelm", "vocab_size": 12, "num_transformer_layers": 1,
                     "model_dim": 32, "head_dim": 8, "ffn_dim_divisor": 8})");
  EXPECT_EQ(parameterKeys(*shared).count("lm_head.weight"), 0u);
  // The head was the only entry, so nothing may remain after sanitizing.
  EXPECT_TRUE(shared->sanitize({{"lm_head.weight", mx::ones({2})}}).empty());
  // Encoding writes the derived multipliers, not the sevens that were read. They must appear in
  // short form: 1.67 widened from float to double would print as a long decimal and fail.
  EXPECT_NE(json::encode(four).find(R"("ffn_multipliers":[0.5,1.67,2.83,4])"), std::string::npos)
      << json::encode(four);
}

}  // namespace
