// The model-type registry and the three decoders' configuration records: which type builds
// which model, the decoding and validation errors with their texts, the construction limits,
// defaults, sanitizing, chat conventions and LoRA metadata.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <set>
#include <thread>

#include "VantrelCommon/generate/stream/QwenReasoningProtocol.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/JinaReranker.h"
#include "VantrelLLM/models/Llama.h"
#include "VantrelLLM/models/Qwen2.h"
#include "VantrelLLM/models/Qwen3.h"
#include "json/Decoder.h"
#include "json/Encoder.h"
#include "nn/RoPE.h"

using namespace VantrelLLM;

namespace {

// A configuration of the given type with the keys every decoder requires, then extra members.
std::string config(const std::string& type, const std::string& extra = "") {
  // A key given in extra appears twice in the text, and the later value is the one that counts:
  // with "head_dim": 8 the text holds 4 and then 8, and the model is built with 8. The cases below
  // override base values this way, so extra has to stay after the base keys.
  return R"({"model_type": ")" + type +
         R"(", "hidden_size": 16, "num_hidden_layers": 2, "intermediate_size": 24,
             "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 4,
             "rms_norm_eps": 1e-5, "vocab_size": 10)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// The type goes both into the text and to the registry as the lookup name. Errors are not caught
// here, so a test that expects one goes through creationError instead.
std::shared_ptr<LanguageModel> create(const std::string& type, const std::string& extra = "") {
  return LLMTypeRegistry::shared().createModel(config(type, extra), type);
}

// The error text of creating the model, "" when it is created.
std::string creationError(const std::string& type, const std::string& text) {
  // A decoding error gives its title and its description joined by ": ", while a factory error
  // gives what() alone. An exception of another kind passes through and fails the calling test, so
  // "" does mean that the model was built.
  try {
    LLMTypeRegistry::shared().createModel(text, type);
  } catch (const json::DecodingError& e) {
    return std::string(e.what()) + ": " + e.debugDescription();
  } catch (const ModelFactoryError& e) {
    return e.what();
  }
  return "";
}

// A dynamic_pointer_cast to the wrong class yields null, so a non-null result shows which class
// the registry chose behind the LanguageModel pointer.
TEST(TypeRegistryTest, EachTypeBuildsItsArchitecture) {
  EXPECT_NE(std::dynamic_pointer_cast<LlamaModel>(create("llama")), nullptr);
  // The mistral type shares the Llama class, and the sliding_window key in its configuration does
  // not stop the model from being built.
  EXPECT_NE(std::dynamic_pointer_cast<LlamaModel>(create("mistral", R"("sliding_window": 4)")),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<Qwen2Model>(create("qwen2")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<Qwen2Model>(create("acereason")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<Qwen3Model>(create("qwen3")), nullptr);
  // An empty architectures list counts like an absent one, and below it the lower-case
  // "jinaforranking" still yields a Qwen3Model, whereas
  // TheRerankerArchitectureBuildsTheJinaReranker selects the reranker with "JinaForRanking".
  EXPECT_NE(std::dynamic_pointer_cast<Qwen3Model>(create("qwen3", R"("architectures": [])")),
            nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<Qwen3Model>(
                create("qwen3", R"("architectures": ["jinaforranking"])")),
            nullptr);
}

// The names differ from registered ones by case, by a trailing space, by being empty or by being
// unknown. Neither trimming nor case folding may rescue them, and the message must repeat the name
// unchanged.
TEST(TypeRegistryTest, TypesAreMatchedExactly) {
  for (const std::string type : {"Qwen3", "qwen3 ", "LLAMA", "", "gemma9"}) {
    try {
      LLMTypeRegistry::shared().createModel(config(type), type);
      // Reached only when createModel returns instead of throwing. ADD_FAILURE does not leave the
      // loop, so the remaining names are still tried.
      ADD_FAILURE() << "created a model for '" << type << "'";
    } catch (const ModelFactoryError& e) {
      EXPECT_EQ(e.kind(), ModelFactoryError::Kind::unsupportedModelType);
      EXPECT_EQ(std::string(e.what()), "Unsupported model type: " + type);
    }
  }
}

TEST(TypeRegistryTest, TheTableHoldsEachTypeOnceAndTheSharedRegistryIsBuiltOnce) {
  std::set<std::string> types;
  // insert reports false in its second member for a name already in the set, which is how a
  // duplicate row in the table shows up. The same pass checks that the shared registry knows each
  // name of the table.
  for (const auto& [type, creator] : llmModelTypeTable()) {
    EXPECT_TRUE(types.insert(type).second) << type;
    EXPECT_TRUE(LLMTypeRegistry::shared().contains(type)) << type;
  }
  // The vector gets its full size before the threads start, so the references to its elements stay
  // valid and each thread writes an element of its own without a lock.
  std::vector<ModelTypeRegistry<LanguageModel>*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &LLMTypeRegistry::shared(); });
  // Joining has to come before the reads below: it makes the written pointers visible to this
  // thread, and destroying a std::thread that is still joinable would terminate the program.
  for (auto& t : threads) t.join();
  for (auto* r : seen) EXPECT_EQ(r, &LLMTypeRegistry::shared());
}

TEST(TypeRegistryTest, ConfigurationsMayUseJSON5) {
  // Covers a line comment, unquoted keys, a single-quoted string and a trailing comma in one text.
  // num_key_value_heads and head_dim are left out, which the llama record allows.
  const std::string text = R"({
    // the JSON5 forms a hand-edited config.json may use
    model_type: 'llama', hidden_size: 16, num_hidden_layers: 1, intermediate_size: 24,
    num_attention_heads: 4, rms_norm_eps: 1e-5, vocab_size: 10,
  })";
  EXPECT_NE(LLMTypeRegistry::shared().createModel(text, "llama"), nullptr);
}

// Pins what the Llama record accepts as rope_scaling and which complaint comes first. An empty
// dictionary lacks both the factor and the type, yet the error names the factor, so that check has
// to run before the one for the type.
TEST(TypeRegistryTest, LlamaRopeScalingChecks) {
  struct Case {
    std::string scaling;
    std::string error;  // "" when the model is built
  };
  // A type that is not a string is tolerated: 1 alone builds a model, and so does 1 beside a
  // rope_type of "yarn". The llama3 row with nothing but a factor shows that its frequency bounds
  // may be omitted.
  const Case cases[] = {
      {R"({"type": "llama3", "factor": 8, "low_freq_factor": 1, "high_freq_factor": 4,
           "original_max_position_embeddings": 8192})",
       ""},
      {R"({"rope_type": "llama3", "factor": 8})", ""},
      {R"({"type": "linear", "factor": 2})", ""},
      {R"({"type": 1, "factor": 2})", ""},
      {R"({"type": 1, "rope_type": "yarn", "factor": 2})", ""},
      {R"({"rope_type": "yarn", "factor": 4})", ""},
      {R"({"type": "dynamic", "factor": 2})", ""},
      {R"({"rope_type": "longrope", "factor": 4})",
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', 'yarn', or 'llama3'"},
      {R"({"type": "linear"})", "rope_scaling must contain 'factor'"},
      {R"({})", "rope_scaling must contain 'factor'"},
      {R"({"factor": 2})", "rope_scaling must contain either 'type' or 'rope_type'"},
  };
  for (const auto& c : cases) {
    const auto error = creationError("llama", config("llama", R"("rope_scaling": )" + c.scaling));
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.scaling;
    } else {
      // Looks for the message inside the text, because creationError puts the title of a decoding
      // error in front of its description.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.scaling << " gave: " << error;
    }
  }
}

// The decoding check admits "dynamic" and "yarn", and the rotary factory serves both.
TEST(TypeRegistryTest, LlamaDynamicAndYarnScalingsReachTheFactory) {
  auto dynamic = std::dynamic_pointer_cast<LlamaModel>(
      create("llama", R"("rope_scaling": {"type": "dynamic", "factor": 2})"));
  // ASSERT leaves the test on null, whereas EXPECT would carry on into the dereference on the next
  // line.
  ASSERT_NE(dynamic, nullptr);
  // The attention holds its rotary embedding through a base pointer, so the cast reveals which
  // class the factory picked. A plain embedding here would mean that the scaling was lost on the
  // way from the record to the layer.
  auto ntk = std::dynamic_pointer_cast<DynamicNTKRoPE>(dynamic->model->layers[0]->attention->rope);
  ASSERT_NE(ntk, nullptr);
  EXPECT_EQ(ntk->factor, 2.0f);
  auto yarn = std::dynamic_pointer_cast<LlamaModel>(
      create("llama", R"("rope_scaling": {"rope_type": "yarn", "factor": 4})"));
  ASSERT_NE(yarn, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<YarnRoPE>(yarn->model->layers[0]->attention->rope), nullptr);
}

// Qwen3 is stricter than Llama about the same dictionary: "dynamic" is refused, and so is a type
// that is not a string. The {"type": 3} case has no factor either, yet the error speaks of the
// type.
TEST(TypeRegistryTest, Qwen3ValidatesItsRopeScaling) {
  struct Case {
    std::string scaling;
    std::string error;
  };
  const Case cases[] = {
      {R"({"rope_type": "yarn", "factor": 4, "original_max_position_embeddings": 32768})", ""},
      {R"({"type": "dynamic", "factor": 2})",
       "Invalid model configuration: Qwen3Configuration.rope_scaling: unsupported type "
       "'dynamic'"},
      {R"({"type": 3})",
       "Invalid model configuration: Qwen3Configuration.rope_scaling: type must be a string"},
      {R"({"type": "linear", "factor": "x"})",
       "Invalid model configuration: Qwen3Configuration.rope_scaling: factor must be numeric"},
  };
  for (const auto& c : cases) {
    // Compares the whole text, including the name of the record and the field, so rewording a
    // message means changing these cases too.
    EXPECT_EQ(creationError("qwen3", config("qwen3", R"("rope_scaling": )" + c.scaling)), c.error)
        << c.scaling;
  }
  // The same dictionary in a llama file meets only Llama's decoding rules.
  EXPECT_NE(creationError("llama", config("llama", R"("rope_scaling": {"type": 3})")), "");
}

// Qwen2's scaling goes through the factory after its checks, under "type" or "rope_type".
TEST(TypeRegistryTest, Qwen2RopeScale) {
  struct Case {
    std::string scaling;
    float scale;
  };
  // The linear scale is the inverse of the factor: 4 gives 1 / 4 = 0.25 under either key. Without
  // a factor the scale stays 1, where Llama reports an error instead.
  const Case cases[] = {
      {R"({"type": "linear", "factor": 4})", 0.25f},
      {R"({"rope_type": "linear", "factor": 4})", 0.25f},
      {R"({"type": "linear"})", 1.0f},
  };
  for (const auto& c : cases) {
    auto model =
        std::dynamic_pointer_cast<Qwen2Model>(create("qwen2", R"("rope_scaling": )" + c.scaling));
    ASSERT_NE(model, nullptr) << c.scaling;
    auto rope = std::dynamic_pointer_cast<nn::RoPE>(model->model->layers[0]->attention->rope);
    ASSERT_NE(rope, nullptr);
    // Exact comparison of floats works here because 0.25 and 1 have exact binary forms. A factor
    // such as 3 would need a tolerance.
    EXPECT_EQ(rope->scale, c.scale) << c.scaling;
  }
  auto yarn = std::dynamic_pointer_cast<Qwen2Model>(
      create("qwen2", R"("rope_scaling": {"type": "yarn", "factor": 4})"));
  ASSERT_NE(yarn, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<YarnRoPE>(yarn->model->layers[0]->attention->rope), nullptr);
  EXPECT_EQ(creationError("qwen2",
                          config("qwen2", R"("rope_scaling": {"type": "linear", "factor": "x"})")),
            "Invalid model configuration: Qwen2Configuration.rope_scaling: factor must be numeric");
}

// Values that would divide by zero, build negative or non-dividing heads, or overflow sizes are
// typed errors before anything is built.
TEST(TypeRegistryTest, MalformedValuesAreTypedErrors) {
  struct Case {
    std::string type;
    std::string extra;
    std::string error;
  };
  // The prefix is shared by all the cases, so each row holds only the record's name and its
  // complaint.
  const std::string invalid = "Invalid model configuration: ";
  // A null head_dim makes Llama derive it: hidden_size 2 over 4 heads gives 0 in integer division,
  // and with 0 heads the head count must be rejected before that division happens. Qwen2 derives
  // it even though config supplies 4, so hidden_size 12 over 4 heads gives the odd size 3. The
  // value 2000000000 still fits a 32-bit int, so it is the limits that refuse it and not the
  // decoding of the number; as hidden and vocabulary size together it would mean 4e18 embedding
  // elements.
  const Case cases[] = {
      {"llama", R"("num_attention_heads": 0, "head_dim": null)",
       "LlamaConfiguration: num_attention_heads must be at least 1, got 0"},
      {"llama", R"("hidden_size": 2, "head_dim": null)",
       "LlamaConfiguration: head_dim must be at least 1, got 0"},
      {"llama", R"("num_hidden_layers": -1)",
       "LlamaConfiguration: num_hidden_layers must not be negative, got -1"},
      {"llama", R"("num_hidden_layers": 2000000000)",
       "LlamaConfiguration: num_hidden_layers must be at most 4096, got 2000000000"},
      {"llama", R"("num_key_value_heads": 3)",
       "LlamaConfiguration: num_attention_heads (4) must be a multiple of "
       "num_key_value_heads (3)"},
      {"llama", R"("num_key_value_heads": 0)",
       "LlamaConfiguration: num_key_value_heads must be at least 1, got 0"},
      {"llama", R"("vocab_size": 0)", "LlamaConfiguration: vocab_size must be at least 1, got 0"},
      {"llama", R"("rope_scaling": {"type": "linear", "factor": 0})",
       "LlamaConfiguration: rope_scaling factor must be a positive number"},
      {"qwen2", R"("num_attention_heads": 0)",
       "Qwen2Configuration: num_attention_heads must be at least 1, got 0"},
      {"qwen2", R"("hidden_size": 12)",
       "Qwen2Configuration: head_dim must be even for the rotary embedding, got 3"},
      {"qwen2", R"("rope_scaling": {"type": "linear", "factor": 0})",
       "Qwen2Configuration: rope_scaling factor must be a positive number"},
      {"qwen3", R"("head_dim": 0)", "Qwen3Configuration: head_dim must be at least 1, got 0"},
      {"qwen3", R"("intermediate_size": -5)",
       "Qwen3Configuration: intermediate_size must be at least 1, got -5"},
      {"qwen3", R"("hidden_size": 2000000000, "vocab_size": 2000000000)",
       "Qwen3Configuration: the layer sizes are too large"},
  };
  for (const auto& c : cases) {
    // Equality also fixes the order of the checks, since a configuration with several faults
    // reports just one of them.
    EXPECT_EQ(creationError(c.type, config(c.type, c.extra)), invalid + c.error)
        << c.type << " " << c.extra;
  }
}

TEST(TypeRegistryTest, MissingAndMistypedKeysAreDecodingErrors) {
  EXPECT_NE(creationError("qwen3", R"({"model_type": "qwen3", "hidden_size": 16})"), "");
  // Qwen3 never derives head_dim.
  EXPECT_NE(creationError("qwen3", R"({"hidden_size": 16, "num_hidden_layers": 1,
      "intermediate_size": 24, "num_attention_heads": 4, "num_key_value_heads": 2,
      "rms_norm_eps": 1e-5, "vocab_size": 10})")
                .find("head_dim"),
            std::string::npos);
  // Qwen2 requires num_key_value_heads.
  EXPECT_NE(creationError("qwen2", R"({"hidden_size": 16, "num_hidden_layers": 1,
      "intermediate_size": 24, "num_attention_heads": 4, "rms_norm_eps": 1e-5,
      "vocab_size": 10})")
                .find("num_key_value_heads"),
            std::string::npos);
  // The string "16" follows the valid number 16 under the same key and replaces it. It must not be
  // converted to a number.
  EXPECT_NE(creationError("llama", config("llama", R"("hidden_size": "16")")), "");
  // "architectures" must be a list of strings; its error comes before the record's.
  const auto error =
      creationError("qwen3", R"({"architectures": "Qwen3ForCausalLM", "hidden_size": 16})");
  EXPECT_NE(error.find("architectures"), std::string::npos) << error;
}

TEST(TypeRegistryTest, TheRerankerArchitectureBuildsTheJinaReranker) {
  // The reranker's name stands second in the list, so the whole list has to be searched and not
  // just its first entry.
  const auto model = create("qwen3", R"("architectures": ["Qwen3ForCausalLM", "JinaForRanking"])");
  EXPECT_NE(std::dynamic_pointer_cast<JinaRerankerModel>(model), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<Qwen3Model>(create("qwen3")), nullptr);
}

TEST(TypeRegistryTest, LlamaDefaultsFromTheRequiredKeysOnly) {
  // Leaves out num_key_value_heads, head_dim and model_type, which config would supply, so the
  // values checked below come from Llama's own defaults.
  const auto text = R"({"hidden_size": 16, "num_hidden_layers": 1, "intermediate_size": 24,
                        "num_attention_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": 10})";
  auto model =
      std::dynamic_pointer_cast<LlamaModel>(LLMTypeRegistry::shared().createModel(text, "llama"));
  ASSERT_NE(model, nullptr);
  const auto& c = model->configuration;
  // Derived from the required keys: hidden_size 16 over 4 heads is 4. The key-value head count
  // falls back to the number of attention heads, also 4.
  EXPECT_EQ(c.resolvedHeadDimensions(), 4);
  EXPECT_EQ(c.kvHeads, 4);
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_FALSE(c.tieWordEmbeddings);
  // The type passed to createModel serves the lookup and is not copied into the record, so the
  // field stays unset when the text has no model_type.
  EXPECT_FALSE(c.modelType);
  EXPECT_FALSE(model->model->layers[0]->attention->wq->bias);
  // One entry per layer, and this configuration has a single layer.
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{4}));
  // The tie is not said: a checkpoint without a head takes the embedding table.
  EXPECT_NE(model->lmHead, nullptr);
  // sanitize changes the model as well as the weights. An empty map holds no lm_head.weight, so
  // the head that existed a line earlier is dropped and the embedding table takes its place.
  EXPECT_TRUE(model->sanitize({}).empty());
  EXPECT_EQ(model->lmHead, nullptr);
  // Has to be read after sanitize, because until then the parameters still include the head. The
  // loop then also confirms that the default configuration creates no bias anywhere.
  auto parameters = model->parameters().flattened();
  for (const auto& [key, value] : parameters) {
    EXPECT_EQ(key.find("lm_head"), std::string::npos) << key;
    EXPECT_EQ(key.find("bias"), std::string::npos) << key;
  }
}

TEST(TypeRegistryTest, ModuleShapesFollowTheConfiguration) {
  // Linear weights are stored as (outputs, inputs). With head size 16 / 4 = 4, the queries have 4
  // * 4 = 16 outputs and the keys 2 * 4 = 8, which are the bias lengths below. The output
  // projection of Qwen2 has no bias.
  auto qwen2 = std::dynamic_pointer_cast<Qwen2Model>(create("qwen2"));
  const auto& a = *qwen2->model->layers[0]->attention;
  EXPECT_EQ(a.headDim, 4);
  EXPECT_EQ(a.wq->weight.shape(), (mx::Shape{16, 16}));
  EXPECT_EQ(a.wq->bias->shape(), (mx::Shape{16}));
  EXPECT_EQ(a.wk->bias->shape(), (mx::Shape{8}));
  EXPECT_FALSE(a.wo->bias);
  ASSERT_NE(qwen2->lmHead, nullptr);  // untied by default

  // head_dim unlike hidden / heads: the projections use Nq*D and Nkv*D.
  auto qwen3 = std::dynamic_pointer_cast<Qwen3Model>(create("qwen3", R"("head_dim": 8)"));
  const auto& q3 = *qwen3->model->layers[1]->attention;
  // With head_dim 8 the queries need 4 * 8 = 32 outputs and the keys 2 * 8 = 16, while the output
  // projection maps 32 back to the hidden size 16. The query norm works on a single head, hence
  // its length of 8.
  EXPECT_EQ(q3.wq->weight.shape(), (mx::Shape{32, 16}));
  EXPECT_EQ(q3.wk->weight.shape(), (mx::Shape{16, 16}));
  EXPECT_EQ(q3.wo->weight.shape(), (mx::Shape{16, 32}));
  EXPECT_EQ(q3.qNorm->weight.shape(), (mx::Shape{8}));
  // The configuration sets neither value, so these are Qwen3's defaults. Its rope theta of 1000000
  // differs from Llama's 10000.
  EXPECT_EQ(qwen3->configuration.ropeTheta, 1000000.0f);
  EXPECT_EQ(qwen3->configuration.maxPositionEmbeddings, 32768);

  auto llama = std::dynamic_pointer_cast<LlamaModel>(
      create("llama", R"("tie_word_embeddings": false, "attention_bias": true, "mlp_bias": true)"));
  ASSERT_NE(llama->lmHead, nullptr);
  // attention_bias reaches the output projection too, unlike in Qwen2, where that projection stays
  // without one.
  EXPECT_TRUE(llama->model->layers[0]->attention->wo->bias);
  EXPECT_TRUE(llama->model->layers[0]->mlp->gate->bias);
}

TEST(TypeRegistryTest, SanitizeDropsWhatTheModelDoesNotHold) {
  // Builds a new map on each call, so no case sees what an earlier sanitize removed. The arrays
  // are mere fillers, as only the keys are compared. The rotary key names layer 3 although config
  // has two layers, so it must be dropped whatever its layer index.
  auto weights = [] {
    Weights w;
    w.emplace("lm_head.weight", mx::zeros({1}));
    w.emplace("model.layers.3.self_attn.rotary_emb.inv_freq", mx::zeros({1}));
    w.emplace("model.norm.weight", mx::zeros({1}));
    return w;
  };
  // Collects the keys in an ordered set, so the comparison does not depend on the iteration order
  // of the weights.
  auto keys = [](const Weights& w) {
    std::set<std::string> out;
    for (const auto& [k, v] : w) out.insert(k);
    return out;
  };
  // An explicit tie removes the head's weight, and the rotary frequencies go in every case below,
  // tied or not.
  EXPECT_EQ(keys(create("llama", R"("tie_word_embeddings": true)")->sanitize(weights())),
            (std::set<std::string>{"model.norm.weight"}));
  // Without the key the checkpoint's head is kept.
  EXPECT_EQ(keys(create("llama")->sanitize(weights())),
            (std::set<std::string>{"lm_head.weight", "model.norm.weight"}));
  EXPECT_EQ(keys(create("llama", R"("tie_word_embeddings": false)")->sanitize(weights())),
            (std::set<std::string>{"lm_head.weight", "model.norm.weight"}));
  EXPECT_EQ(keys(create("qwen2", R"("tie_word_embeddings": true)")->sanitize(weights())),
            (std::set<std::string>{"model.norm.weight"}));
  // Qwen3 too: rotary inverse frequencies no module holds would fail the verified load.
  EXPECT_EQ(keys(create("qwen3", R"("tie_word_embeddings": true)")->sanitize(weights())),
            (std::set<std::string>{"model.norm.weight"}));
}

TEST(TypeRegistryTest, ChatConventions) {
  struct Case {
    std::string type;
    std::string extra;
    bool llama3;
  };
  // A llama type counts as Llama 3 by its vocabulary of 128256 or by a rope_type of "llama3", and
  // the case of model_type does not matter. The same scaling name under "type" does not count, and
  // a mistral model gets no format even with the large vocabulary.
  const Case cases[] = {
      {"llama", R"("model_type": "LLaMA", "vocab_size": 128256)", true},
      {"llama", R"("model_type": "llama", "vocab_size": 32000)", false},
      {"llama",
       R"("model_type": "llama", "vocab_size": 32000, "rope_scaling": {"rope_type": "llama3", "factor": 8})",
       true},
      {"llama",
       R"("model_type": "llama", "vocab_size": 32000, "rope_scaling": {"type": "llama3", "factor": 8})",
       false},
      {"mistral", R"("model_type": "mistral", "vocab_size": 128256)", false},
  };
  for (const auto& c : cases) {
    // Written out instead of using config, since each case brings its own model_type and
    // vocab_size.
    auto text = R"({"hidden_size": 16, "num_hidden_layers": 1, "intermediate_size": 24,
                    "num_attention_heads": 4, "rms_norm_eps": 1e-5, )" +
                c.extra + "}";
    auto model = LLMTypeRegistry::shared().createModel(text, c.type);
    // An empty optional means that the model names no tool call format, which differs from naming
    // some default one.
    EXPECT_EQ(model->toolCallFormat(),
              c.llama3 ? std::optional(ToolCallFormat::llama3) : std::nullopt)
        << c.extra;
    EXPECT_FALSE(model->reasoningConfig());
  }
  EXPECT_EQ(create("qwen3")->reasoningConfig(), QwenReasoningProtocol::qwen3());
  EXPECT_FALSE(create("qwen3")->toolCallFormat());
  EXPECT_FALSE(create("qwen2")->reasoningConfig());
}

// Besides the content of the metadata, this checks that computing it leaves the global random
// state untouched. The numbers drawn after seed 7 are recorded, the seed is set again, the
// metadata is requested, and the next draw must match the recorded one.
TEST(TypeRegistryTest, LoRAMetadataOfADenseDecoder) {
  auto& registry = LLMTypeRegistry::shared();
  mx::random::seed(7);
  auto expected = mx::random::bits({4});
  // MLX computes lazily, so eval turns the reference draw into actual numbers before the generator
  // is seeded again.
  mx::eval(expected);
  mx::random::seed(7);
  // The extra text holds a comment and a trailing comma, so this path has to accept JSON5 like
  // createModel does. The line break after the comment is needed, or the tie key would be part of
  // it.
  auto metadata =
      registry.loraMetadata(config("qwen3", "// JSON5\n\"tie_word_embeddings\": true,"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->layerCount, 2);
  // The keys are relative to a layer and in alphabetical order. They cover the linear projections
  // of the attention and the feed-forward block, and leave out the query and key norms.
  EXPECT_EQ(
      metadata->defaultKeys,
      (std::vector<std::string>{"mlp.down_proj", "mlp.gate_proj", "mlp.up_proj", "self_attn.k_proj",
                                "self_attn.o_proj", "self_attn.q_proj", "self_attn.v_proj"}));
  // Had loraMetadata drawn random numbers, for instance to initialise a model's weights, this draw
  // would continue from a later state and differ from expected.
  auto after = mx::random::bits({4});
  mx::eval(after);
  EXPECT_TRUE(mx::array_equal(after, expected).item<bool>());
}

}  // namespace

namespace {

// Encoding writes resolved defaults, such as num_key_value_heads 4 and rope_theta 10000, but omits
// what was never set, such as head_dim and model_type. Members of rope_scaling come out sorted,
// with factor before type, although the input has them the other way round.
TEST(TypeRegistryTest, RecordsAreWrittenBackUnderTheirKeys) {
  const auto text = R"({"hidden_size": 16, "num_hidden_layers": 1, "intermediate_size": 24,
                        "num_attention_heads": 4, "rms_norm_eps": 0.5, "vocab_size": 10,
                        "rope_scaling": {"type": "linear", "factor": 2}})";
  const auto llama = json::decode<LlamaConfiguration>(text);
  EXPECT_EQ(json::encode(llama),
            R"({"hidden_size":16,"num_hidden_layers":1,"intermediate_size":24,)"
            R"("num_attention_heads":4,"rms_norm_eps":0.5,"vocab_size":10,)"
            R"("num_key_value_heads":4,"rope_theta":10000,"rope_traditional":false,)"
            R"("rope_scaling":{"factor":2,"type":"linear"},)"
            R"("attention_bias":false,"mlp_bias":false})");
  // The encoded text differs from the input because of the added defaults, so stability is checked
  // one round later: decoding and encoding it again must change nothing.
  const auto again = json::decode<LlamaConfiguration>(json::encode(llama));
  EXPECT_EQ(json::encode(again), json::encode(llama));
  // Qwen3 gets the same round trip, here with head_dim present because its decoder requires the
  // key.
  const auto qwen3 = json::decode<Qwen3Configuration>(config("qwen3"));
  EXPECT_EQ(json::encode(json::decode<Qwen3Configuration>(json::encode(qwen3))),
            json::encode(qwen3));
}

}  // namespace
