// The configurations of every text architecture: which class each model type builds, the keys
// that are required, the values no model can be built from, the defaults of records made in
// code, and sanitizing, as tables with a row per architecture; then what each architecture
// derives from its keys (module trees, rotary layers, layer kinds, caches and chat conventions).

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "VantrelCommon/cache/KVCacheConfiguration.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/generate/stream/QwenReasoningProtocol.h"
#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/LLMUserInputProcessor.h"
#include "VantrelLLM/models/AfMoE.h"
#include "VantrelLLM/models/Apertus.h"
#include "VantrelLLM/models/BaichuanM1.h"
#include "VantrelLLM/models/BailingMoe.h"
#include "VantrelLLM/models/Bitnet.h"
#include "VantrelLLM/models/Cohere.h"
#include "VantrelLLM/models/DeepseekV2.h"
#include "VantrelLLM/models/DeepseekV3.h"
#include "VantrelLLM/models/Ernie45.h"
#include "VantrelLLM/models/Exaone4.h"
#include "VantrelLLM/models/FalconH1.h"
#include "VantrelLLM/models/GLM4.h"
#include "VantrelLLM/models/GLM4MoE.h"
#include "VantrelLLM/models/GLM4MoELite.h"
#include "VantrelLLM/models/GPTOSS.h"
#include "VantrelLLM/models/Gemma.h"
#include "VantrelLLM/models/Gemma2.h"
#include "VantrelLLM/models/Gemma3Text.h"
#include "VantrelLLM/models/Gemma3nText.h"
#include "VantrelLLM/models/Gemma4.h"
#include "VantrelLLM/models/Gemma4Text.h"
#include "VantrelLLM/models/Granite.h"
#include "VantrelLLM/models/GraniteMoeHybrid.h"
#include "VantrelLLM/models/Helium.h"
#include "VantrelLLM/models/Hunyuan.h"
#include "VantrelLLM/models/Internlm2.h"
#include "VantrelLLM/models/Jamba.h"
#include "VantrelLLM/models/LFM2.h"
#include "VantrelLLM/models/LFM2MoE.h"
#include "VantrelLLM/models/Lille130m.h"
#include "VantrelLLM/models/Llama.h"
#include "VantrelLLM/models/Mamba2.h"
#include "VantrelLLM/models/MiMo.h"
#include "VantrelLLM/models/MiMoV2Flash.h"
#include "VantrelLLM/models/MiniCPM.h"
#include "VantrelLLM/models/MiniMax.h"
#include "VantrelLLM/models/Mistral3Text.h"
#include "VantrelLLM/models/Nanbeige.h"
#include "VantrelLLM/models/NanoChat.h"
#include "VantrelLLM/models/NemotronH.h"
#include "VantrelLLM/models/NemotronLabsDiffusion.h"
#include "VantrelLLM/models/Olmo2.h"
#include "VantrelLLM/models/Olmo3.h"
#include "VantrelLLM/models/OpenELM.h"
#include "VantrelLLM/models/Phi.h"
#include "VantrelLLM/models/Phi3.h"
#include "VantrelLLM/models/Qwen2.h"
#include "VantrelLLM/models/Qwen3.h"
#include "VantrelLLM/models/Qwen35.h"
#include "VantrelLLM/models/Qwen35Text.h"
#include "VantrelLLM/models/Qwen3Next.h"
#include "VantrelLLM/models/SmolLM3.h"
#include "VantrelLLM/models/Starcoder2.h"
#include "json/Decoder.h"
#include "json/Encoder.h"
#include "nn/RoPE.h"
#include "support/TinyDecoders.h"
#include "support/TinyModelFolders.h"
#include "test-support/LibraryTokenizer.h"

using namespace VantrelLLM;

namespace {

// Three ways to write a configuration, each with the keys its architectures require:
// dense(extra): 16 wide, no model type; denseOfType(type, extra): 32 wide with the model type
// and max_position_embeddings 64; config(type, changes): kBase with single keys changed.

std::string dense(const std::string& extra = "") {
  // The head width that follows from these keys is 16 / 4 = 4, which many expected shapes below
  // rest on. extra is appended behind the fixed keys, so a repeated key stands twice in the text
  // and the tests count on the later one: "hidden_size": 18 in extra gives a configuration 18
  // wide.
  return R"({"hidden_size": 16, "num_hidden_layers": 2, "intermediate_size": 24,
             "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5,
             "vocab_size": 12)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// A fragment of keys without braces, meant for the extra argument of dense() and able to take
// further keys after a comma. With a head width of 4, the factor 0.5 leaves 2 features per head to
// rotate.
const std::string kPhi = R"("max_position_embeddings": 64, "partial_rotary_factor": 0.5,
                            "layer_norm_eps": 1e-5)";
// Both context lengths are equal here, so tests that need a long-context magnitude pass their own
// pair of lengths instead of this fragment.
const std::string kPhi3 = R"("max_position_embeddings": 64,
                             "original_max_position_embeddings": 64)";
// The window of 4 is larger than the cache limit of 3 that the Olmo3 test sets later, which lets
// that test see which of the two bounds a rotating cache.
const std::string kOlmo3 = R"("max_position_embeddings": 64, "sliding_window": 4)";
// A complete JSON object, unlike the fragments above, because this architecture names its sizes
// differently and shares almost no key with dense(). It cannot be passed as extra.
const std::string kOpenELM = R"({"model_type": "openelm", "vocab_size": 12,
    "num_transformer_layers": 1, "model_dim": 32, "head_dim": 8, "ffn_dim_divisor": 8})";

// Later keys win.
std::string denseOfType(const std::string& type, const std::string& extra = "") {
  // These sizes give a head width of 32 / 4 = 8. The type is written into the text as well as
  // being passed to the registry by the callers, for architectures that read "model_type" from
  // their own keys.
  return R"({"model_type": ")" + type +
         R"(", "hidden_size": 32, "num_hidden_layers": 2, "intermediate_size": 48,
             "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5,
             "vocab_size": 16, "max_position_embeddings": 64)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

// This architecture has its own key names, so it needs its own base text; the sizes match
// denseOfType(), with 4 heads of width 8 and 2 key-value heads. A key repeated in extra replaces
// the one written here.
std::string lille(const std::string& extra = "") {
  return R"({"model_type": "lille-130m", "block_size": 64, "layer_norm_eps": 1e-5,
             "n_embd": 32, "n_head": 4, "n_kv_heads": 2, "n_layer": 2, "rope_theta": 10000,
             "vocab_size": 16)" +
         (extra.empty() ? "" : ", " + extra) + "}";
}

using Keys = std::map<std::string, std::string>;

// Every key MiMo, Helium, Apertus, Cohere, Ernie 4.5, Exaone4, GLM4 and Granite require, as raw
// JSON.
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

// The keys Gemma2 requires beyond the base.
const Keys kGemma2 = {{"attn_logit_softcapping", "50"},
                      {"final_logit_softcapping", "30"},
                      {"query_pre_attn_scalar", "4"}};

// The base keys of the type with the changes: a value replaces or adds a key, "" removes it.
std::string config(const std::string& type, const Keys& changes = {}) {
  // Works on a copy, so one test's changes do not reach the next. The model type is set before the
  // changes are applied, which lets a test remove "model_type" itself, as the glm4, gemma and
  // gemma3 rows of the required keys do.
  Keys keys = kBase;
  keys["model_type"] = "\"" + type + "\"";
  for (const auto& [key, value] : changes) {
    if (value.empty()) {
      // An empty string can mean removal because it is not a valid JSON value. A JSON string that
      // is empty has to be written with its quotes, as "\"\"", and a JSON null as the word null.
      keys.erase(key);
    } else {
      keys[key] = value;
    }
  }
  // Values are pasted in as raw JSON, so a string must bring its own quotes while numbers, lists
  // and objects go in as they are. The text holds more than the opening brace once a key has been
  // written, which decides whether a comma is needed.
  std::string text = "{";
  for (const auto& [key, value] : keys) {
    text += (text.size() > 1 ? ", \"" : "\"") + key + "\": " + value;
  }
  return text + "}";
}

// The config.json of a tiny fixture folder with the keys of the JSON object changes replaced,
// or without one key.
std::string fixtureWith(const std::string& folder, const std::string& changes) {
  auto text =
      nlohmann::ordered_json::parse(llmtest::readText(llmtest::tinyFolder(folder) / "config.json"));
  // The update replaces whole top-level values and does not merge nested objects. Changing
  // "text_config" to an object with four keys therefore leaves a text configuration of just those
  // four keys, and the other nested keys of the fixture are gone.
  text.update(nlohmann::ordered_json::parse(changes));
  return text.dump();
}

// Removes a top-level key; a nested one needs its own edit, as the gemma3n row of the required
// keys shows. Erasing a key that the fixture does not have changes nothing, and the model would
// then be created without the error a test waits for.
std::string fixtureWithout(const std::string& folder, const std::string& key) {
  auto text =
      nlohmann::ordered_json::parse(llmtest::readText(llmtest::tinyFolder(folder) / "config.json"));
  text.erase(key);
  return text.dump();
}

// Builds through the shared registry, as a loader would, and narrows the result to the expected
// class. Another class records a failure and returns null without ending the test, so a caller
// that may get null should assert before it dereferences. Errors thrown by the registry pass
// through to the test.
template <class Model = LanguageModel>
std::shared_ptr<Model> create(const std::string& type, const std::string& text) {
  auto model = std::dynamic_pointer_cast<Model>(LLMTypeRegistry::shared().createModel(text, type));
  if (!model) ADD_FAILURE() << type << " built another class";
  return model;
}

// The type is used twice: as "model_type" in the text and as the registry's lookup name. The class
// is given by the caller, so a type that is registered to another class shows up as a recorded
// failure.
template <class Model>
std::shared_ptr<Model> createFromBase(const std::string& type, const Keys& changes = {}) {
  return create<Model>(type, config(type, changes));
}

// The error text of creating the model, "" when it is created: "decoding: " with the decoding
// error's summary and detail, or the model factory's error.
std::string creationError(const std::string& type, const std::string& text) {
  // The model itself is discarded, since only the outcome matters here. The two caught kinds tell
  // a key that could not be decoded from a value that was refused afterwards; an exception of
  // another kind is not turned into text and fails the calling test.
  try {
    LLMTypeRegistry::shared().createModel(text, type);
  } catch (const json::DecodingError& e) {
    // The prefix keeps the two kinds apart in the returned text. The debug description is appended
    // because the tables look for the name of the offending key in it.
    return std::string("decoding: ") + e.what() + ": " + e.debugDescription();
  } catch (const ModelFactoryError& e) {
    return e.what();
  }
  return "";
}

// The short form for architectures whose keys are covered by kBase; the changes follow the rules
// of config(), so an empty value removes a key.
std::string creationErrorFromBase(const std::string& type, const Keys& changes) {
  return creationError(type, config(type, changes));
}

// Compares complete flattened names such as "model.layers.0.mlp.up_proj.weight", so a prefix or a
// module name alone is not found. Asking for absence is meaningful only with the exact spelling of
// the parameter.
bool hasParameter(const nn::Module& module, const std::string& key) {
  const auto parameters = module.parameters().flattened();
  return std::any_of(parameters.begin(), parameters.end(),
                     [&](const auto& entry) { return entry.first == key; });
}

// A name that is not found gives an empty shape, so a comparison with an expected shape fails with
// a readable difference instead of throwing. A scalar parameter would give the same empty shape,
// so this does not tell the two apart.
mx::Shape shapeOf(const nn::Module& model, const std::string& key) {
  for (const auto& [name, value] : model.parameters().flattened()) {
    if (name == key) return value.shape();
  }
  return {};
}

// A set, so comparisons do not depend on the order in which modules register their parameters, and
// a mismatch prints sorted names.
std::set<std::string> parameterKeys(const nn::Module& module) {
  std::set<std::string> keys;
  for (const auto& [key, value] : module.parameters().flattened()) keys.insert(key);
  return keys;
}

// The counterpart of parameterKeys() for checkpoint tensors. Tests of sanitize() compare names
// through it and do not look at the tensor values, which is why their weights can be small arrays
// of zeros or ones.
std::set<std::string> keysOf(const Weights& weights) {
  std::set<std::string> out;
  for (const auto& [key, value] : weights) out.insert(key);
  return out;
}

// Null when the layer has another rotary class, such as a scaled or a no-rotation one. Tests use
// that as a check of the class too, and assert that the result is not null before they read its
// base or scale.
std::shared_ptr<nn::RoPE> plainRope(const DenseDecoderModel& model, int layer = 0) {
  return std::dynamic_pointer_cast<nn::RoPE>(model.model->layers[layer]->attention->rope);
}

// Covers the link from a type name to a class. Some classes serve two names: "llama" and "mistral"
// share one, as do "gemma3" and "gemma3_text", "gemma4" and "gemma4_unified", and "minimax" and
// "minimax_m2". A new architecture needs a row here with the smallest configuration that builds.
TEST(ArchitectureConfigurationsTest, EachTypeBuildsItsArchitecture) {
  struct Case {
    std::string type;
    std::string text;
    std::function<bool(const std::shared_ptr<LanguageModel>&)> isExpected;
  };
  // The argument is a null pointer that carries a type and is not dereferenced: T is read from its
  // static type, and the returned function tests whether a model can be cast to T. This lets rows
  // with different classes share one function type in the table.
  auto is = [](auto* tag) {
    using T = std::remove_pointer_t<decltype(tag)>;
    return [](const std::shared_ptr<LanguageModel>& m) {
      return std::dynamic_pointer_cast<T>(m) != nullptr;
    };
  };
  // The type stands beside the text because the registry receives it as a separate argument, so
  // dense() works here although it writes no "model_type". Architectures with many required keys
  // read the configuration of a tiny fixture folder instead of spelling it out.
  const Case cases[] = {
      {"llama", dense(), is(static_cast<LlamaModel*>(nullptr))},
      {"mistral", dense(), is(static_cast<LlamaModel*>(nullptr))},
      {"qwen2", dense(), is(static_cast<Qwen2Model*>(nullptr))},
      {"qwen3", dense(R"("head_dim": 4)"), is(static_cast<Qwen3Model*>(nullptr))},
      {"mistral3", dense(), is(static_cast<Mistral3TextModel*>(nullptr))},
      {"nemotron_labs_diffusion", dense(), is(static_cast<NemotronLabsDiffusionModel*>(nullptr))},
      {"phi", dense(kPhi), is(static_cast<PhiModel*>(nullptr))},
      {"phi3", dense(kPhi3), is(static_cast<Phi3Model*>(nullptr))},
      {"starcoder2", dense(), is(static_cast<Starcoder2Model*>(nullptr))},
      {"smollm3", dense(), is(static_cast<SmolLM3Model*>(nullptr))},
      {"olmo2", dense(), is(static_cast<Olmo2Model*>(nullptr))},
      {"olmo3", dense(kOlmo3), is(static_cast<Olmo3Model*>(nullptr))},
      {"openelm", kOpenELM, is(static_cast<OpenELMModel*>(nullptr))},
      {"mimo", config("mimo"), is(static_cast<MiMoModel*>(nullptr))},
      {"helium", config("helium"), is(static_cast<HeliumModel*>(nullptr))},
      {"apertus", config("apertus"), is(static_cast<ApertusModel*>(nullptr))},
      {"cohere", config("cohere"), is(static_cast<CohereModel*>(nullptr))},
      {"ernie4_5", config("ernie4_5"), is(static_cast<Ernie45Model*>(nullptr))},
      {"exaone4", config("exaone4"), is(static_cast<Exaone4Model*>(nullptr))},
      {"glm4", config("glm4"), is(static_cast<GLM4Model*>(nullptr))},
      {"granite", config("granite"), is(static_cast<GraniteModel*>(nullptr))},
      {"bitnet", denseOfType("bitnet"), is(static_cast<BitnetModel*>(nullptr))},
      {"hunyuan_v1_dense", denseOfType("hunyuan_v1_dense"),
       is(static_cast<HunyuanModel*>(nullptr))},
      {"internlm2", denseOfType("internlm2"), is(static_cast<InternLM2Model*>(nullptr))},
      {"lille-130m", lille(), is(static_cast<Lille130mModel*>(nullptr))},
      {"minicpm", denseOfType("minicpm"), is(static_cast<MiniCPMModel*>(nullptr))},
      {"nanbeige", denseOfType("nanbeige"), is(static_cast<NanbeigeModel*>(nullptr))},
      {"nanochat", denseOfType("nanochat"), is(static_cast<NanoChatModel*>(nullptr))},
      {"gemma", config("gemma"), is(static_cast<GemmaModel*>(nullptr))},
      {"gemma2", config("gemma2", kGemma2), is(static_cast<Gemma2Model*>(nullptr))},
      {"gemma3", config("gemma3"), is(static_cast<Gemma3TextModel*>(nullptr))},
      {"gemma3_text", config("gemma3_text"), is(static_cast<Gemma3TextModel*>(nullptr))},
      {"gemma3n", llmtest::readText(llmtest::tinyFolder("tiny-gemma3n") / "config.json"),
       is(static_cast<Gemma3nTextModel*>(nullptr))},
      {"gemma4_text", llmtest::readText(llmtest::tinyFolder("tiny-gemma4-text") / "config.json"),
       is(static_cast<Gemma4TextModel*>(nullptr))},
      {"gemma4", llmtest::readText(llmtest::tinyFolder("tiny-gemma4-multimodal") / "config.json"),
       is(static_cast<Gemma4Model*>(nullptr))},
      {"gemma4_unified",
       llmtest::readText(llmtest::tinyFolder("tiny-gemma4-multimodal") / "config.json"),
       is(static_cast<Gemma4Model*>(nullptr))},
      {"mamba2", R"({"num_heads": 2, "head_dim": 4, "vocab_size": 16, "hidden_size": 8,
                     "state_size": 4, "num_hidden_layers": 1, "conv_kernel": 3})",
       is(static_cast<Mamba2Model*>(nullptr))},
      {"nemotron_h", R"({"vocab_size": 16, "hidden_size": 8, "num_hidden_layers": 2,
          "num_attention_heads": 2, "num_key_value_heads": 1, "mamba_num_heads": 2,
          "mamba_head_dim": 4, "ssm_state_size": 4, "conv_kernel": 3, "n_groups": 1,
          "intermediate_size": 8, "moe_intermediate_size": 4,
          "moe_shared_expert_intermediate_size": 4, "n_routed_experts": 2,
          "num_experts_per_tok": 1, "hybrid_override_pattern": "M*"})",
       is(static_cast<NemotronHModel*>(nullptr))},
      {"falcon_h1", R"({"hidden_size": 8, "intermediate_size": 8, "num_hidden_layers": 1,
          "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 4, "vocab_size": 16,
          "mamba_d_ssm": 8, "mamba_n_heads": 2, "mamba_d_head": 4, "mamba_d_state": 4})",
       is(static_cast<FalconH1Model*>(nullptr))},
      {"granitemoehybrid",
       config("granitemoehybrid", {{"layer_types", R"(["mamba", "attention"])"},
                                   {"mamba_n_heads", "2"},
                                   {"mamba_d_head", "4"},
                                   {"mamba_d_state", "4"},
                                   {"mamba_d_conv", "3"},
                                   {"mamba_n_groups", "1"},
                                   {"rms_norm_eps", "1e-5"}}),
       is(static_cast<GraniteMoeHybridModel*>(nullptr))},
      {"deepseek_v2", llmtest::readText(llmtest::tinyFolder("tiny-deepseek-v2") / "config.json"),
       is(static_cast<DeepseekV2Model*>(nullptr))},
      {"deepseek_v3", llmtest::readText(llmtest::tinyFolder("tiny-deepseek-v3") / "config.json"),
       is(static_cast<DeepseekV3Model*>(nullptr))},
      {"glm4_moe_lite",
       llmtest::readText(llmtest::tinyFolder("tiny-glm4-moe-lite") / "config.json"),
       is(static_cast<GLM4MoELiteModel*>(nullptr))},
      {"afmoe", llmtest::readText(llmtest::tinyFolder("tiny-afmoe") / "config.json"),
       is(static_cast<AfMoEModel*>(nullptr))},
      {"bailing_moe", llmtest::readText(llmtest::tinyFolder("tiny-bailing-moe") / "config.json"),
       is(static_cast<BailingMoeModel*>(nullptr))},
      {"glm4_moe", llmtest::readText(llmtest::tinyFolder("tiny-glm4-moe") / "config.json"),
       is(static_cast<GLM4MoEModel*>(nullptr))},
      {"gpt_oss", llmtest::readText(llmtest::tinyFolder("tiny-gpt-oss") / "config.json"),
       is(static_cast<GPTOSSModel*>(nullptr))},
      {"mimo_v2_flash",
       llmtest::readText(llmtest::tinyFolder("tiny-mimo-v2-flash") / "config.json"),
       is(static_cast<MiMoV2FlashModel*>(nullptr))},
      {"lfm2", R"({"hidden_size": 8, "num_hidden_layers": 2, "num_attention_heads": 2,
          "num_key_value_heads": 1, "norm_eps": 1e-5, "full_attn_idxs": [1]})",
       is(static_cast<LFM2Model*>(nullptr))},
      {"lfm2_moe", R"({"model_type": "lfm2_moe", "vocab_size": 16, "hidden_size": 8,
          "intermediate_size": 8, "moe_intermediate_size": 4, "num_hidden_layers": 2,
          "num_experts": 2, "num_experts_per_tok": 1, "norm_topk_prob": false,
          "num_attention_heads": 2, "num_key_value_heads": 1, "max_position_embeddings": 32,
          "use_expert_bias": false, "num_dense_layers": 1, "norm_eps": 1e-5,
          "conv_bias": false, "conv_L_cache": 3})",
       is(static_cast<LFM2MoEModel*>(nullptr))},
      {"jamba", llmtest::readText(llmtest::tinyFolder("tiny-jamba") / "config.json"),
       is(static_cast<JambaModel*>(nullptr))},
      {"baichuan_m1", llmtest::readText(llmtest::tinyFolder("tiny-baichuan-m1") / "config.json"),
       is(static_cast<BaichuanM1Model*>(nullptr))},
      {"minimax", llmtest::readText(llmtest::tinyFolder("tiny-minimax") / "config.json"),
       is(static_cast<MiniMaxModel*>(nullptr))},
      {"minimax_m2", fixtureWith("tiny-minimax", R"({"model_type": "minimax_m2"})"),
       is(static_cast<MiniMaxModel*>(nullptr))},
      {"qwen3_next", llmtest::readText(llmtest::tinyFolder("tiny-qwen3-next") / "config.json"),
       is(static_cast<Qwen3NextModel*>(nullptr))},
      {"qwen3_5_text", llmtest::readText(llmtest::tinyFolder("tiny-qwen35-text") / "config.json"),
       is(static_cast<Qwen35TextModel*>(nullptr))},
      {"qwen3_5", llmtest::readText(llmtest::tinyFolder("tiny-qwen35") / "config.json"),
       is(static_cast<Qwen35Model*>(nullptr))},
      {"qwen3_5_moe", llmtest::readText(llmtest::tinyFolder("tiny-qwen35-moe") / "config.json"),
       is(static_cast<Qwen35MoEModel*>(nullptr))},
  };
  // The registry is called directly rather than through create(), so the type name is attached to
  // a failed expectation. A row whose configuration is refused throws, which fails the test and
  // leaves the rows after it unchecked.
  for (const auto& c : cases) {
    EXPECT_TRUE(c.isExpected(LLMTypeRegistry::shared().createModel(c.text, c.type))) << c.type;
  }
  // Names must match exactly: the registered ones are "lille-130m" with a hyphen and
  // "hunyuan_v1_dense" in full, and near spellings are reported as unsupported types, not mapped
  // to the closest architecture.
  EXPECT_EQ(creationError("lille130m", lille()), "Unsupported model type: lille130m");
  EXPECT_EQ(creationError("hunyuan", denseOfType("hunyuan")), "Unsupported model type: hunyuan");
}

// A decoding error that names the key (any decoding error where no key is given).
// A fixture's config.json without one key.
std::string withoutKey(const std::string& fixture, const std::string& key) {
  // Gives the same text as fixtureWithout(): the fixture's configuration is parsed, one top-level
  // key is erased and the rest is written back in its order. Tests below use either helper.
  auto text = nlohmann::ordered_json::parse(
      llmtest::readText(llmtest::tinyFolder(fixture) / "config.json"));
  text.erase(key);
  return text.dump();
}

// A missing or ill-typed required key has to fail while decoding, before a module is built, and
// the error has to say which key it was. An architecture that starts to default one of these keys
// must lose its row here.
TEST(ArchitectureConfigurationsTest, RequiredKeys) {
  struct Case {
    std::string type;
    std::string text;
    std::string key;
  };
  // Starts from the full base and removes one key, so the removed key is the one possible cause of
  // the error. It suits types that build from kBase unchanged; gemma2 needs keys beyond the base
  // and has rows of its own.
  auto without = [](const std::string& type, const std::string& key) {
    return Case{type, config(type, {{key, ""}}), key};
  };
  // Rows with two entries leave key empty, and an empty string is found in every text, so for them
  // just the kind of error is checked. The hunyuan_v1_dense row shows that null does not count as
  // a value for its "num_key_value_heads", although other architectures accept null there. The
  // three gemma2 rows add one key at a time to reach the next missing one.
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
      {"hunyuan_v1_dense", denseOfType("hunyuan_v1_dense", R"("num_key_value_heads": null)")},
      {"phi", dense(R"("max_position_embeddings": 64, "layer_norm_eps": 1e-5)"),
       "partial_rotary_factor"},
      {"phi", dense(R"("partial_rotary_factor": 0.4, "layer_norm_eps": 1e-5)"),
       "max_position_embeddings"},
      {"phi3", dense(R"("original_max_position_embeddings": 64)"), "max_position_embeddings"},
      without("mimo", "num_key_value_heads"),
      without("cohere", "num_key_value_heads"),
      without("cohere", "logit_scale"),
      without("cohere", "layer_norm_eps"),
      without("ernie4_5", "num_key_value_heads"),
      without("exaone4", "head_dim"),
      without("exaone4", "tie_word_embeddings"),
      without("exaone4", "rope_theta"),
      without("glm4", "model_type"),
      without("glm4", "partial_rotary_factor"),
      without("glm4", "attention_bias"),
      without("glm4", "head_dim"),
      without("granite", "logits_scaling"),
      without("granite", "attention_multiplier"),
      without("granite", "embedding_multiplier"),
      without("granite", "residual_multiplier"),
      without("granite", "tie_word_embeddings"),
      without("granite", "mlp_bias"),
      without("granite", "max_position_embeddings"),
      without("gemma", "model_type"),
      without("gemma", "head_dim"),
      without("gemma3", "model_type"),
      {"gemma2", config("gemma2"), "attn_logit_softcapping"},
      {"gemma2", config("gemma2", {{"attn_logit_softcapping", "50"}}), "final_logit_softcapping"},
      {"gemma2",
       config("gemma2", {{"attn_logit_softcapping", "50"}, {"final_logit_softcapping", "30"}}),
       "query_pre_attn_scalar"},
      {"gemma3n",
       [] {
         // The key to remove is nested in "text_config", which the fixture helpers do not reach,
         // so the text is edited in place by a function called at once while the table is built.
         auto text = nlohmann::ordered_json::parse(
             llmtest::readText(llmtest::tinyFolder("tiny-gemma3n") / "config.json"));
         text["text_config"].erase("layer_types");
         return text.dump();
       }(),
       "layer_types"},
      {"lfm2", R"({"hidden_size": 8, "num_hidden_layers": 2, "num_attention_heads": 2,
                   "num_key_value_heads": 1})",
       "norm_eps"},
      {"lfm2_moe", R"({"model_type": "lfm2_moe", "vocab_size": 16, "hidden_size": 8,
                       "intermediate_size": 8, "moe_intermediate_size": 4})",
       "num_hidden_layers"},
      {"jamba", fixtureWithout("tiny-jamba", "expert_layer_period"), "expert_layer_period"},
      {"jamba", fixtureWithout("tiny-jamba", "mamba_d_state"), "mamba_d_state"},
      {"baichuan_m1", fixtureWithout("tiny-baichuan-m1", "conv_window"), "conv_window"},
      {"baichuan_m1", fixtureWithout("tiny-baichuan-m1", "sliding_window_layers"),
       "sliding_window_layers"},
      {"minimax", fixtureWithout("tiny-minimax", "rotary_dim"), "rotary_dim"},
      {"minimax", fixtureWithout("tiny-minimax", "scoring_func"), "scoring_func"},
      {"minimax", fixtureWithout("tiny-minimax", "shared_intermediate_size"),
       "shared_intermediate_size"},
      {"qwen3_next", withoutKey("tiny-qwen3-next", "linear_conv_kernel_dim"),
       "linear_conv_kernel_dim"},
      {"qwen3_next", withoutKey("tiny-qwen3-next", "shared_expert_intermediate_size"),
       "shared_expert_intermediate_size"},
      // Of the wrong type.
      {"granite", config("granite", {{"attention_bias", "1"}})},
      {"deepseek_v3", withoutKey("tiny-deepseek-v3", "norm_topk_prob"), "norm_topk_prob"},
      {"deepseek_v3", withoutKey("tiny-deepseek-v3", "q_lora_rank"), "q_lora_rank"},
      {"glm4_moe_lite", withoutKey("tiny-glm4-moe-lite", "partial_rotary_factor"),
       "partial_rotary_factor"},
      {"glm4_moe_lite", withoutKey("tiny-glm4-moe-lite", "n_group"), "n_group"},
      {"mimo_v2_flash", withoutKey("tiny-mimo-v2-flash", "hybrid_layer_pattern"),
       "hybrid_layer_pattern"},
      {"mimo_v2_flash", withoutKey("tiny-mimo-v2-flash", "swa_v_head_dim"), "swa_v_head_dim"},
      {"nemotron_labs_diffusion", dense(R"("mask_token_id": "x")"), "mask_token_id"},
      {"nemotron_labs_diffusion", dense(R"("rope_parameters": 3)"), "rope_parameters"},
      {"nemotron_labs_diffusion", R"({"hidden_size": 16, "num_hidden_layers": 2,
          "intermediate_size": 24, "num_attention_heads": 4, "vocab_size": 12})",
       "rms_norm_eps"},
      {"qwen3_5", withoutKey("tiny-qwen35", "model_type"), "model_type"},
      {"qwen3_5_moe", fixtureWith("tiny-qwen35-moe", R"({"text_config": 3})"), "text_config"},
      {"qwen3_5_text", fixtureWith("tiny-qwen35-text", R"({"hidden_size": "wide"})"),
       "hidden_size"},
  };
  for (const auto& c : cases) {
    const auto error = creationError(c.type, c.text);
    // rfind with position 0 can match only at the start, which makes it a prefix test. A refusal
    // from the later value checks has another prefix and fails here, so a key that becomes
    // optional but is then refused is noticed.
    EXPECT_EQ(error.rfind("decoding: ", 0), 0u) << c.type << " " << c.text << ": " << error;
    EXPECT_NE(error.find(c.key), std::string::npos)
        << c.type << " without " << c.key << ": " << error;
  }
}

// Values that would divide by zero, leave heads that do not group, read past a ternary layer's
// packed bytes or exhaust memory are typed errors before anything is built; error "" marks a
// configuration that builds.
TEST(ArchitectureConfigurationsTest, ValuesNoModelCanBeBuiltFromAreRefused) {
  // An empty error marks a row that must build. Such rows sit next to refused ones to pin the edge
  // of a rule: a "full_attention_interval" of 4 builds with 4 layers while 5 is refused, and
  // "num_experts_per_tok" may be 8 of 8 experts but not 9.
  struct Case {
    std::string type;
    std::string text;
    std::string error;
  };
  // The prefix shared by refusals after decoding. Rows put it in front of their text, and the loop
  // below cuts it off again to compare the rest separately.
  const std::string invalid = "Invalid model configuration: ";
  // The numbers follow from the base texts. For phi3 a head is 16 / 4 = 4 wide, so longrope needs
  // 2 factors and 3 are refused. For bitnet, "head_dim" 16 with 4 heads gives 64, not the 32 of
  // the hidden size. For nanochat 36 / 4 = 9 is an odd head width. For nanbeige 4000 loops pass
  // the limit on loops alone, but 4000 × 2 layers = 8000 exceeds 4096.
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
      // A magnitude that is no positive number scales queries and keys to nothing or flips them.
      {"phi3", dense(kPhi3 + R"(, "rope_scaling": {"type": "longrope", "long_factor": [1, 2],
                                            "short_factor": [1, 2], "attention_factor": 0})"),
       invalid + "LongRoPE attention_factor must be a positive, finite number"},
      {"phi3", dense(kPhi3 + R"(, "max_position_embeddings": -4)"),
       invalid + "Phi3Configuration: max_position_embeddings must be at least 1, got -4"},
      {"phi3", dense(kPhi3 + R"(, "original_max_position_embeddings": 0)"),
       invalid + "Phi3Configuration: original_max_position_embeddings must be at least 1, got 0"},
      // An infinite attention scale.
      {"gemma3", config("gemma3", {{"query_pre_attn_scalar", "0"}}),
       invalid + "Gemma3TextConfiguration: query_pre_attn_scalar must be positive and finite"},
      {"gemma3_text", config("gemma3_text", {{"query_pre_attn_scalar", "-16"}}),
       invalid + "Gemma3TextConfiguration: query_pre_attn_scalar must be positive and finite"},
      {"gemma3", config("gemma3", {{"max_position_embeddings", "-1"}}),
       invalid + "Gemma3TextConfiguration: max_position_embeddings must be at least 1, got -1"},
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
      {"olmo2", dense(R"("rope_scaling": {"type": "dynamic", "factor": 2})"), ""},
      {"olmo2", dense(R"("rope_scaling": {"type": "ntk", "factor": 2})"),
       invalid + "Unsupported RoPE type: ntk"},
      {"olmo3", dense(kOlmo3 + R"(, "layer_types": ["full_attention"])"),
       invalid + "Olmo3Configuration: layer_types must name every layer, got 1 for 2"},
      {"olmo3", dense(kOlmo3 + R"(, "num_hidden_layers": 2000000000)"),
       invalid + "Olmo3Configuration: num_hidden_layers must be at most 4096, got 2000000000"},
      {"mistral3", R"({"text_config": )" + dense(R"("num_attention_heads": 0)") + "}",
       invalid + "Mistral3TextConfiguration: num_attention_heads must be at least 1, got 0"},
      {"mistral3", dense(R"("rope_parameters": {"rope_type": "nonsense"})"),
       invalid + "Unsupported RoPE type: nonsense"},
      {"nemotron_labs_diffusion", dense(R"("num_attention_heads": 0)"),
       invalid +
           "NemotronLabsDiffusionConfiguration: num_attention_heads must be at least 1, got 0"},
      {"nemotron_labs_diffusion", dense(R"("num_attention_heads": 3, "num_key_value_heads": 2)"),
       invalid + "NemotronLabsDiffusionConfiguration: num_attention_heads (3) must be a multiple "
                 "of num_key_value_heads (2)"},
      {"nemotron_labs_diffusion", dense(R"("rope_parameters": {"rope_type": "nonsense"})"),
       invalid + "Unsupported RoPE type: nonsense"},
      {"nemotron_labs_diffusion", dense(R"("rope_parameters": {"llama_4_scaling_beta": 0.1,
                                    "original_max_position_embeddings": 0})"),
       invalid + "NemotronLabsDiffusionConfiguration: original_max_position_embeddings of the "
                 "query scaling must be positive"},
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
      {"bitnet", denseOfType("bitnet", R"("hidden_size": 30, "num_attention_heads": 3,
                                          "num_key_value_heads": 1)"),
       invalid + "hidden_size must be a multiple of 4 for the ternary layers, got 30"},
      {"bitnet", denseOfType("bitnet", R"("intermediate_size": 50)"),
       invalid + "intermediate_size must be a multiple of 4 for the ternary layers, got 50"},
      {"bitnet", denseOfType("bitnet", R"("head_dim": 6, "num_key_value_heads": 1)"),
       invalid + "num_key_value_heads × head_dim must be a multiple of 4"},
      {"bitnet", denseOfType("bitnet", R"("head_dim": 16)"),
       invalid + "num_attention_heads × head_dim (64) must equal hidden_size (32)"},
      {"hunyuan_v1_dense", denseOfType("hunyuan_v1_dense", R"("attention_head_dim": 7)"),
       invalid + "head_dim must be even"},
      {"internlm2", denseOfType("internlm2", R"("num_key_value_heads": 3)"),
       invalid + "must be a multiple of num_key_value_heads"},
      {"internlm2", denseOfType("internlm2", R"("max_position_embeddings": 0)"),
       invalid + "max_position_embeddings must be at least 1"},
      {"minicpm", denseOfType("minicpm", R"("dim_model_base": 0)"),
       invalid + "dim_model_base must be at least 1"},
      {"minicpm", denseOfType("minicpm", R"("num_attention_heads": 0)"),
       invalid + "num_attention_heads must be at least 1"},
      {"lille-130m", lille(R"("vocab_size": 0)"), invalid + "vocab_size must be at least 1"},
      {"nanochat", denseOfType("nanochat", R"("hidden_size": 36)"),
       invalid + "head_dim must be even"},
      {"nanbeige", denseOfType("nanbeige", R"("num_loops": -1)"),
       invalid + "num_loops must not be negative"},
      {"nanbeige", denseOfType("nanbeige", R"("num_loops": 100000)"),
       invalid + "the loop count must be at most 4096, got 100000"},
      {"nanbeige", denseOfType("nanbeige", R"("num_loops": 4000)"),
       invalid + "the loops times num_hidden_layers must be at most 4096, got 8000"},
      {"jamba", fixtureWith("tiny-jamba", R"({"num_attention_heads": 0})"),
       invalid + "JambaConfiguration: attention heads must be positive"},
      {"jamba", fixtureWith("tiny-jamba", R"({"vocab_size": 0})"),
       invalid + "JambaConfiguration: vocab_size must be positive"},
      {"jamba", fixtureWith("tiny-jamba", R"({"attn_layer_period": 0})"),
       invalid + "JambaConfiguration: attn_layer_offset must lie within a positive"},
      {"jamba", fixtureWith("tiny-jamba", R"({"attn_layer_offset": 8})"),
       invalid + "JambaConfiguration: attn_layer_offset must lie within a positive"},
      {"jamba", fixtureWith("tiny-jamba", R"({"expert_layer_period": 0})"),
       invalid + "JambaConfiguration: expert_layer_offset must lie within a positive"},
      {"jamba", fixtureWith("tiny-jamba", R"({"expert_layer_offset": 2})"),
       invalid + "JambaConfiguration: expert_layer_offset must lie within a positive"},
      // One expert: dense layers everywhere, the expert period unread.
      {"jamba", fixtureWith("tiny-jamba", R"({"num_experts": 1, "expert_layer_period": 0})"), ""},
      {"jamba", fixtureWith("tiny-jamba", R"({"layers_block_type": ["mamba", "mamba"]})"),
       invalid + "JambaConfiguration: the layers need at least one attention and one mamba"},
      {"jamba", fixtureWith("tiny-jamba", R"({"layers_block_type": ["attention"]})"),
       invalid + "JambaConfiguration: the layers need at least one attention and one mamba"},
      {"jamba", fixtureWith("tiny-jamba", R"({"num_experts_per_tok": 5})"),
       invalid + "JambaConfiguration: num_experts_per_tok must be between 1"},
      {"jamba", fixtureWith("tiny-jamba", R"({"mamba_d_conv": 0})"),
       invalid + "JambaConfiguration: the mamba sizes must be positive"},
      {"baichuan_m1", fixtureWith("tiny-baichuan-m1", R"({"conv_window": 1})"),
       invalid + "BaichuanM1Configuration: conv_window must be at least 2"},
      {"baichuan_m1", fixtureWith("tiny-baichuan-m1", R"({"num_attention_heads": 0})"),
       invalid + "BaichuanM1Configuration: attention heads must be positive"},
      {"baichuan_m1", fixtureWith("tiny-baichuan-m1", R"({"num_swa_key_value_heads": 0})"),
       invalid + "BaichuanM1Configuration: attention heads must be positive"},
      {"baichuan_m1", fixtureWith("tiny-baichuan-m1", R"({"hidden_size": 30})"),
       invalid + "BaichuanM1Configuration: attention heads must be positive, divide hidden_size"},
      {"baichuan_m1", fixtureWith("tiny-baichuan-m1", R"({"vocab_size": -1})"),
       invalid + "BaichuanM1Configuration: vocab_size must be positive"},
      {"baichuan_m1", fixtureWith("tiny-baichuan-m1", R"({"sliding_window_layers": [3]})"),
       invalid + "BaichuanM1Configuration: sliding_window_layers names layer 3 of 3"},
      {"baichuan_m1", fixtureWith("tiny-baichuan-m1", R"({"sliding_window_layers": [-1]})"),
       invalid + "BaichuanM1Configuration: sliding_window_layers names layer -1 of 3"},
      {"baichuan_m1", fixtureWith("tiny-baichuan-m1", R"({"sliding_window": 0})"),
       invalid + "BaichuanM1Configuration: sliding_window must be positive"},
      {"gemma4_text", R"({"num_hidden_layers": 4, "sliding_window_pattern": 0})",
       "decoding: sliding_window_pattern must be at least 1 without layer_types"},
      {"gemma4", R"({"text_config": {"num_hidden_layers": 4, "layer_types": ["full_attention"]}})",
       invalid + "Gemma4TextConfiguration: layer_types has 1 entries for 4 layers"},
      {"qwen3_next", fixtureWith("tiny-qwen3-next", R"({"linear_num_value_heads": 3})"),
       invalid + "Qwen3NextConfiguration: linear_num_value_heads (3) must be a multiple of "
                 "linear_num_key_heads (2)"},
      {"qwen3_next", fixtureWith("tiny-qwen3-next", R"({"linear_conv_kernel_dim": 1})"),
       invalid +
           "Qwen3NextConfiguration: linear_conv_kernel_dim must be between 2 and 4096, got 1"},
      {"qwen3_next", fixtureWith("tiny-qwen3-next", R"({"full_attention_interval": 0})"),
       invalid + "Qwen3NextConfiguration: full_attention_interval must be between 1 and "
                 "num_hidden_layers (4), got 0"},
      {"qwen3_next", fixtureWith("tiny-qwen3-next", R"({"full_attention_interval": 5})"),
       invalid + "Qwen3NextConfiguration: full_attention_interval must be between 1 and "
                 "num_hidden_layers (4), got 5"},
      {"qwen3_next", fixtureWith("tiny-qwen3-next", R"({"full_attention_interval": 4})"), ""},
      // Every layer attends: the linear attention's sizes do not matter.
      {"qwen3_next",
       fixtureWith("tiny-qwen3-next",
                   R"({"full_attention_interval": 1, "linear_num_value_heads": 3})"),
       ""},
      {"qwen3_next",
       fixtureWith("tiny-qwen3-next",
                   R"({"layer_types": ["linear_attention", "linear_attention",
                                       "linear_attention", "full_attention"]})"),
       invalid + "Qwen3NextConfiguration: layer_types must follow full_attention_interval: "
                 "layer 1 is full_attention"},
      {"qwen3_next", fixtureWith("tiny-qwen3-next", R"({"num_experts_per_tok": 5})"),
       invalid + "Qwen3NextConfiguration: num_experts_per_tok must be between 1"},
      {"qwen3_next", fixtureWith("tiny-qwen3-next", R"({"decoder_sparse_step": 0})"),
       invalid + "Qwen3NextConfiguration: decoder_sparse_step must be at least 1, got 0"},
      {"qwen3_next", fixtureWith("tiny-qwen3-next", R"({"num_experts": 0})"), ""},
      {"qwen3_next", fixtureWith("tiny-qwen3-next", R"({"partial_rotary_factor": 0.1})"),
       invalid + "RoPE requires a positive, even number of dimensions, got 1"},
      {"qwen3_next", fixtureWith("tiny-qwen3-next", R"({"partial_rotary_factor": 0.25})"), ""},
      {"qwen3_next", fixtureWith("tiny-qwen3-next", R"({"rope_scaling": {"type": "dynamic"}})"),
       invalid + "Qwen3NextConfiguration.rope_scaling: unsupported type 'dynamic'"},
      {"qwen3_next",
       fixtureWith("tiny-qwen3-next", R"({"rope_scaling": {"type": "yarn", "factor": 2.0}})"), ""},
      {"minimax", fixtureWith("tiny-minimax", R"({"rotary_dim": 7})"),
       invalid +
           "MiniMaxConfiguration: rotary_dim must be even and between 2 and the head size 16"},
      {"minimax", fixtureWith("tiny-minimax", R"({"rotary_dim": 18})"),
       invalid + "MiniMaxConfiguration: rotary_dim must be even"},
      {"minimax", fixtureWith("tiny-minimax", R"({"rotary_dim": 16})"), ""},
      {"minimax", fixtureWith("tiny-minimax", R"({"num_experts_per_tok": 0})"),
       invalid + "MiniMaxConfiguration: num_experts_per_tok must be between 1 and the 8 experts"},
      {"minimax", fixtureWith("tiny-minimax", R"({"num_experts_per_tok": 9})"),
       invalid + "MiniMaxConfiguration: num_experts_per_tok must be between 1 and the 8 experts"},
      {"minimax", fixtureWith("tiny-minimax", R"({"num_experts_per_tok": 8})"), ""},
      {"minimax", fixtureWith("tiny-minimax", R"({"num_local_experts": 0})"),
       invalid + "MiniMaxConfiguration: the number of experts must be at least 1"},
      {"minimax", fixtureWith("tiny-minimax", R"({"num_hidden_layers": -1})"),
       invalid + "MiniMaxConfiguration: "},
      {"minimax", fixtureWith("tiny-minimax-fp8", R"({"num_attention_heads": 0})"),
       invalid + "MiniMaxConfiguration: "},
      {"minimax", fixtureWith("tiny-minimax", R"({"scoring_func": "softmax"})"),
       invalid + "MiniMaxConfiguration: scoring_func \"softmax\" is not supported"},
      {"minimax", fixtureWith("tiny-minimax", R"({"shared_intermediate_size": 16})"),
       invalid + "MiniMaxConfiguration: shared_intermediate_size must be 0"},
      {"qwen3_5_text", fixtureWith("tiny-qwen35-text", R"({"linear_num_value_heads": 3})"),
       invalid + "Qwen35TextConfiguration: linear_num_value_heads (3) must be a multiple of "
                 "linear_num_key_heads (2)"},
      {"qwen3_5_text", fixtureWith("tiny-qwen35-text", R"({"linear_conv_kernel_dim": 1})"),
       invalid + "Qwen35TextConfiguration: linear_conv_kernel_dim must be between 2 and 4096, "
                 "got 1"},
      {"qwen3_5_text", fixtureWith("tiny-qwen35-text", R"({"linear_num_key_heads": 0})"),
       invalid + "Qwen35TextConfiguration: linear_num_key_heads must be at least 1, got 0"},
      {"qwen3_5_text", fixtureWith("tiny-qwen35-text", R"({"linear_conv_kernel_dim": 2})"), ""},
      {"qwen3_5_text", fixtureWith("tiny-qwen35-text", R"({"full_attention_interval": 0})"),
       invalid + "Qwen35TextConfiguration: full_attention_interval must be between 1 and "
                 "num_hidden_layers (4), got 0"},
      {"qwen3_5_text", fixtureWith("tiny-qwen35-text", R"({"full_attention_interval": 5})"),
       invalid + "Qwen35TextConfiguration: full_attention_interval must be between 1 and "
                 "num_hidden_layers (4), got 5"},
      {"qwen3_5_text", fixtureWith("tiny-qwen35-text", R"({"full_attention_interval": 4})"), ""},
      {"qwen3_5_text", fixtureWith("tiny-qwen35-text", R"({"full_attention_interval": 1})"), ""},
      {"qwen3_5_text",
       fixtureWith("tiny-qwen35-text", R"({"rope_parameters": {"rope_type": "spiral"}})"),
       invalid + "spiral"},
      {"qwen3_5_text", fixtureWith("tiny-qwen35-text", R"({"partial_rotary_factor": 2})"), ""},
      {"qwen3_5_text",
       fixtureWith("tiny-qwen35-text",
                   R"({"rope_parameters": {"rope_type": "default", "partial_rotary_factor": 2}})"),
       invalid + "Qwen35TextConfiguration: partial_rotary_factor must be a number in (0, 1]"},
      {"qwen3_5_text", fixtureWith("tiny-qwen35-text", R"({"vocab_size": 0})"),
       invalid + "Qwen35TextConfiguration: vocab_size must be at least 1, got 0"},
      {"qwen3_5_text", fixtureWith("tiny-qwen35-text", R"({"num_key_value_heads": 3})"),
       invalid + "Qwen35TextConfiguration: num_attention_heads (4) must be a multiple of "
                 "num_key_value_heads (3)"},
      {"qwen3_5_moe", fixtureWith("tiny-qwen35-moe", R"({"text_config": {"num_experts": 2,
           "num_experts_per_tok": 3, "shared_expert_intermediate_size": 4,
           "moe_intermediate_size": 4}})"),
       invalid + "Qwen35TextConfiguration: num_experts_per_tok must be between 1 and the number "
                 "of experts (2), got 3"},
      {"qwen3_5_moe", fixtureWith("tiny-qwen35-moe", R"({"text_config": {"num_experts": 2,
           "num_experts_per_tok": 1, "shared_expert_intermediate_size": 0,
           "moe_intermediate_size": 4}})"),
       invalid + "Qwen35TextConfiguration: shared_expert_intermediate_size must be at least 1"},
  };
  // Three kinds of rows share one table, told apart by the expected text: empty for a model that
  // builds, "decoding: " for an error from reading the keys, and the common prefix for a refusal
  // of the values.
  for (const auto& c : cases) {
    const auto error = creationError(c.type, c.text);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.type << " " << c.text;
    } else if (c.error.starts_with("decoding: ")) {
      EXPECT_EQ(error.rfind("decoding: ", 0), 0u) << c.type << ": " << error;
      // The prefix "decoding: " is 10 characters long, so substr(10) leaves the message. It is
      // searched for rather than compared whole, because creationError() joins the summary and the
      // detail of a decoding error.
      EXPECT_NE(error.find(c.error.substr(10)), std::string::npos) << c.type << ": " << error;
    } else {
      // The prefix is required at the start, but what follows may stand anywhere in the error.
      // That is why rows can hold a fragment such as "must be a multiple of num_key_value_heads"
      // without the names and numbers around it.
      EXPECT_EQ(error.rfind(invalid, 0), 0u) << c.type << ": " << error;
      EXPECT_NE(error.find(c.error.substr(invalid.size())), std::string::npos)
          << c.type << ": " << error;
    }
  }
}

// These are the member initialisers of the records, which apply when a record is made in code and
// not decoded. They can differ from what decoding gives: an Ernie 4.5 record has no head width of
// its own, while a configuration text without "head_dim" decodes to 128, as a later test checks.
TEST(ArchitectureConfigurationsTest, RecordsMadeInCodeHoldTheirDeclaredDefaults) {
  const MiMoConfiguration mimo;
  EXPECT_FALSE(mimo.ropeScaling);
  const HeliumConfiguration helium;
  // One expectation over several flags joined by "or" passes only when all of them are false or
  // unset. The optional members take part through their conversion to bool, which asks whether a
  // value is held and not what the value is.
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
  // All three are optional, so this checks that nothing is held. A record made in code therefore
  // describes no window and no layer pattern until its maker sets them.
  EXPECT_FALSE(exaone4.ropeScaling || exaone4.slidingWindow || exaone4.slidingWindowPattern);
  const GLM4Configuration glm4;
  EXPECT_EQ(glm4.maxPositionEmbeddings, 32768);
  EXPECT_EQ(glm4.ropeTheta, 10000.0f);
  EXPECT_TRUE(glm4.ropeTraditional);
  EXPECT_FALSE(glm4.tieWordEmbeddings);
  // The tie defaults to true in the record although decoding demands the key, as the required-key
  // table shows. Code that fills a record by hand gets a tied head unless it says otherwise.
  const GraniteConfiguration granite;
  EXPECT_FALSE(granite.ropeScaling || granite.ropeTraditional);
  EXPECT_TRUE(granite.tieWordEmbeddings);

  // The key-value head count is unset here, whereas decoding a null count fills it with the number
  // of attention heads, as the Bitnet test below expects. Code that makes the record by hand has
  // to allow for the unset value.
  const BitnetConfiguration bitnet;
  EXPECT_FALSE(bitnet.headDimensions);
  EXPECT_FALSE(bitnet.kvHeads);
  EXPECT_FALSE(bitnet.maxPositionEmbeddings);
  EXPECT_FALSE(bitnet.ropeScaling);
  EXPECT_EQ(bitnet.modelType, "bitnet");
  EXPECT_TRUE(bitnet.tieWordEmbeddings);

  // The query and key norms are on by default, so a configuration that wants none has to say so;
  // the Hunyuan test below turns them off through "use_qk_norm".
  const HunyuanConfiguration hunyuan;
  EXPECT_FALSE(hunyuan.attentionBias);
  EXPECT_EQ(hunyuan.maxPositionEmbeddings, 32768);
  EXPECT_FALSE(hunyuan.ropeScaling);
  EXPECT_EQ(hunyuan.ropeTheta, 10000.0f);
  EXPECT_FALSE(hunyuan.tieWordEmbeddings);
  EXPECT_TRUE(hunyuan.useQkNorm);

  // The projections carry a bias by default, unlike the attention bias of most records in this
  // test. Checkpoints without one must set "bias" to false, which the InternLM2 test below does
  // for its tied model.
  const InternLM2Configuration internlm2;
  EXPECT_TRUE(internlm2.bias);
  EXPECT_EQ(internlm2.maxPositionEmbeddings, 32768);
  EXPECT_FALSE(internlm2.ropeScaling);
  EXPECT_EQ(internlm2.ropeTheta, 10000.0f);
  EXPECT_FALSE(internlm2.ropeTraditional);
  EXPECT_FALSE(internlm2.tieWordEmbeddings);

  // The tie is fixed for this architecture: the Lille test further down passes
  // "tie_word_embeddings": false and still finds it true.
  EXPECT_TRUE(Lille130mConfiguration().tieWordEmbeddings);

  // Both scales default to one, which leaves embeddings as they are and makes the residual scale
  // depend on the layer count alone; the MiniCPM test below works out such values.
  const MiniCPMConfiguration minicpm;
  EXPECT_EQ(minicpm.modelType, "minicpm");
  EXPECT_FALSE(minicpm.ropeScaling);
  EXPECT_EQ(minicpm.ropeTheta, 10000.0f);
  EXPECT_EQ(minicpm.scaleDepth, 1.0f);
  EXPECT_EQ(minicpm.scaleEmb, 1.0f);
  EXPECT_FALSE(minicpm.tieWordEmbeddings);

  // One loop and no loss weights describe a plain decoder that runs its layers once. The depth
  // attention, the double loop split and the shared key-value loop have to stay off for the model
  // to be built, as the Nanbeige test checks.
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

  // The soft cap of 15 is the bound that the NanoChat test later observes on the logits of an
  // enlarged head; a value of 0 turns the cap off.
  const NanoChatConfiguration nanochat;
  EXPECT_EQ(nanochat.modelType, "nanochat");
  EXPECT_EQ(nanochat.ropeTheta, 10000.0f);
  EXPECT_EQ(nanochat.rmsNormEps, 1e-5f);
  EXPECT_EQ(nanochat.logitsSoftcap, 15.0f);
}

// Empty values remove the three keys from the base, so what is read below comes from the decoder's
// defaults. The number of next-token prediction layers is not among the base keys and needs no
// removal.
TEST(ArchitectureConfigurationsTest, MiMoDefaults) {
  auto model = createFromBase<MiMoModel>(
      "mimo", {{"rope_theta", ""}, {"tie_word_embeddings", ""}, {"max_position_embeddings", ""}});
  const auto& c = model->configuration;
  EXPECT_EQ(c.ropeTheta, 10000.0f);
  EXPECT_EQ(c.maxPositionEmbeddings, 32768);
  EXPECT_EQ(c.numNextnPredictLayers, 2);
  // A missing tie counts as untied for this model, so it has a head of its own. The assertion
  // stops the test at this point when the head is null.
  ASSERT_NE(model->lmHead, nullptr);
  const auto& a = *model->model->layers[0]->attention;
  // Query, key and value have a bias and the output projection has none, although the base sends
  // "attention_bias": false. The layout is fixed by the architecture and the key has no effect on
  // it.
  EXPECT_TRUE(a.wq->bias && a.wk->bias && a.wv->bias);
  EXPECT_FALSE(a.wo->bias);
}

// Feeds keys that disagree with the fixed parts to show that they are ignored. "head_dim" is 8,
// yet the rotary width is 16 / 4 = 4 and the query weight is 16 × 16, that is 4 heads of width 4.
// Linear scaling by 4 would give a scale of 0.25, and the scale stays 1.
TEST(ArchitectureConfigurationsTest, HeliumFixesItsRotaryEmbeddingAndHeadWidth) {
  auto model =
      createFromBase<HeliumModel>("helium", {{"num_key_value_heads", ""},
                                             {"rope_theta", ""},
                                             {"tie_word_embeddings", ""},
                                             {"head_dim", "8"},
                                             {"rope_traditional", "false"},
                                             {"rope_scaling", R"({"type": "linear", "factor": 4})"},
                                             {"attention_bias", "true"}});
  // The removed count falls back to the number of attention heads, and the vector has one entry
  // per layer: 4 heads for each of the 2 layers.
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{4, 4}));
  auto rope = plainRope(*model);
  ASSERT_NE(rope, nullptr);
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(rope->base, 100000.0f);
  EXPECT_EQ(rope->scale, 1.0f);
  EXPECT_EQ(rope->dimensions, 4);
  const auto& a = *model->model->layers[0]->attention;
  EXPECT_EQ(a.wq->weight.shape(), (mx::Shape{16, 16}));
  // The attention bias key is followed, but for query, key and value only; the output projection
  // stays without one. The gate of the MLP follows its own key, which the base sets to false.
  EXPECT_TRUE(a.wq->bias && a.wk->bias && a.wv->bias);
  EXPECT_FALSE(a.wo->bias);
  EXPECT_FALSE(model->model->layers[0]->mlp->gate->bias);
  EXPECT_NE(model->lmHead, nullptr);
  // Written back under its keys, the fixed layout flag not among them.
  const auto text = json::encode(model->configuration);
  EXPECT_EQ(text.find("rope_traditional"), std::string::npos) << text;
  // The ignored head width is still written back as it was read, so decoding and encoding a
  // configuration keeps the value even though the model does not use it.
  EXPECT_NE(text.find("\"head_dim\":8"), std::string::npos) << text;
}

// Removes three keys to see the defaults, then goes through the forms of "rope_scaling". The
// parameter names checked in between fix the module tree that checkpoint tensors are matched
// against, including the learned parameters of the activation.
TEST(ArchitectureConfigurationsTest, ApertusDefaultsAndRopeScalingChecks) {
  auto model = createFromBase<ApertusModel>(
      "apertus", {{"rope_theta", ""}, {"tie_word_embeddings", ""}, {"num_key_value_heads", ""}});
  EXPECT_EQ(model->configuration.ropeTheta, 1000000.0f);
  EXPECT_FALSE(model->configuration.tieWordEmbeddings);
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{4, 4}));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.attention_layernorm.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.feedforward_layernorm.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.0.mlp.act_fn.alpha_p"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.0.self_attn.k_norm.weight"));

  // The first group of rows must build, and it contains a "type" that is a number and a null that
  // counts as no scaling. The refused ones show the order of the checks: an empty object lacks
  // both keys and is reported for its missing factor, so the type is asked for only once a factor
  // is there.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"factor": 8, "rope_type": "llama3"})", ""},
      {R"({"factor": 2, "type": 1})", ""},
      {"null", ""},
      {R"({"type": "yarn", "factor": 4})", ""},
      {R"({"type": "dynamic", "factor": 2})", ""},
      {R"({"type": "longrope", "factor": 4})",
       "rope_scaling 'type' currently only supports 'linear', 'dynamic', 'yarn', or 'llama3'"},
      {R"({"type": "linear"})", "rope_scaling must contain 'factor'"},
      {R"({})", "rope_scaling must contain 'factor'"},
      {R"({"factor": 2})", "rope_scaling must contain either 'type' or 'rope_type'"},
  };
  // The expected text is searched for inside the whole error because creationError() may put a
  // prefix in front of it; rows with an empty text require that no error came at all.
  for (const auto& [scaling, error] : cases) {
    const auto got = creationErrorFromBase("apertus", {{"rope_scaling", scaling}});
    if (error.empty()) {
      EXPECT_EQ(got, "") << scaling;
    } else {
      EXPECT_NE(got.find(error), std::string::npos) << scaling << " gave: " << got;
    }
  }
}

// Apertus asks the chat template whether it takes a system message, as Llama does.
TEST(ArchitectureConfigurationsTest, ApertusProbesItsChatTemplateForSystemMessages) {
  // The loader is shared by both calls of the function below, while each call writes its own model
  // folder, so the two chat templates cannot influence each other.
  const test_support::LibraryTokenizerLoader loader;
  // Loads a complete model folder and returns just the message generator. The temporary folder is
  // local to the call, so the generator must not need the files afterwards. The processor is
  // expected to be the language-model one; the cast would give null for another.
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
  // Two checks are made on the open template: that the restricted generator was not chosen, and
  // that the default one was. The first alone would also pass for some third kind of generator.
  EXPECT_EQ(std::dynamic_pointer_cast<const NoSystemMessageGenerator>(open), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const DefaultMessageGenerator>(open), nullptr);
}

// xIELU at 0 takes the negative branch, an (exp(eps) - 1); far below 0 it approaches
// -an - (an - beta) x; above 0 it is ap x^2 + beta x.
TEST(ArchitectureConfigurationsTest, XIELUBranches) {
  // The expected numbers follow from a default-constructed activation: the softplus of 0.55 is
  // about 1.0055, so ap is about 1.0055 and an, half a unit more, about 1.5055.
  XIELU act;
  const float softplus = std::log(std::exp(0.55f) + 1.0f);
  const float ap = softplus;
  const float an = 0.5f + softplus;
  auto y = act(mx::array({0.0f, 2.0f, -30.0f}));
  y.eval();
  EXPECT_EQ(y.dtype(), mx::float32);
  // About -1.5e-6, which explains the very small tolerance: with 1e-5, a result of plain 0 from
  // the positive branch would pass as well.
  EXPECT_NEAR(y.data<float>()[0], an * (std::exp(-1e-6f) - 1.0f), 1e-9);
  // Traced: 1.0055 × 4 + 0.5 × 2 is about 5.022.
  EXPECT_NEAR(y.data<float>()[1], ap * 4.0f + 0.5f * 2.0f, 1e-5);
  // So far below zero the exponential has vanished and the linear part remains: -1.5055 + 1.0055 ×
  // 30 is about 28.66.
  EXPECT_NEAR(y.data<float>()[2], -an - (an - 0.5f) * -30.0f, 1e-4);
}

// The traditional rotary layout is fixed, so the false in the text has no effect, and a scaling
// object that names no type leaves the scale at 1. The tie, the query and key norms and a
// well-formed scaling do follow their keys.
TEST(ArchitectureConfigurationsTest, CohereKeepsItsRotaryLayoutAndFollowsItsKeys) {
  auto model = createFromBase<CohereModel>("cohere", {{"rope_theta", ""},
                                                      {"rope_traditional", "false"},
                                                      {"rope_scaling", R"({"anything": 1})"},
                                                      {"tie_word_embeddings", "false"}});
  auto rope = plainRope(*model);
  ASSERT_NE(rope, nullptr);
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(rope->base, 8000000.0f);
  EXPECT_EQ(rope->scale, 1.0f);
  // An untied configuration keeps the checkpoint's head; the default ties it.
  EXPECT_NE(model->lmHead, nullptr);
  // The base sets the tie to false, so removing the key is what shows the default: tied, with no
  // head module.
  EXPECT_EQ(createFromBase<CohereModel>("cohere", {{"tie_word_embeddings", ""}})->lmHead, nullptr);
  EXPECT_FALSE(hasParameter(*model, "model.layers.0.self_attn.q_norm.weight"));
  // The norms hold one row per head: 4 query heads and 2 key heads, both 4 wide. Without the key
  // the parameters are absent, as the expectation above requires.
  auto normed = createFromBase<CohereModel>("cohere", {{"use_qk_norm", "true"}});
  EXPECT_EQ(shapeOf(*normed, "model.layers.1.self_attn.q_norm.weight"), (mx::Shape{4, 4}));
  EXPECT_EQ(shapeOf(*normed, "model.layers.1.self_attn.k_norm.weight"), (mx::Shape{2, 4}));
  // The scaling reaches the factory, after the factory's checks.
  auto scaled = createFromBase<CohereModel>(
      "cohere", {{"rope_scaling", R"({"type": "linear", "factor": 4})"}});
  // A linear factor of 4 divides positions by 4, so the scale is 1 / 4 = 0.25, and the traditional
  // layout holds with scaling too.
  EXPECT_EQ(plainRope(*scaled)->scale, 0.25f);
  EXPECT_TRUE(plainRope(*scaled)->traditional);
  EXPECT_EQ(
      creationErrorFromBase("cohere", {{"rope_scaling", R"({"type": "dynamic", "factor": 2})"}}),
      "Invalid model configuration: CohereConfiguration.rope_scaling: unsupported type "
      "'dynamic'");
  // One norm per block feeds both the attention and the MLP, so there is no second norm for a
  // checkpoint to fill. The bias of that norm exists in a freshly built model, before a checkpoint
  // decides whether it stays.
  EXPECT_FALSE(hasParameter(*model, "model.layers.0.post_attention_layernorm.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.0.input_layernorm.bias"));
  // The fixed layout is written as true although the text that was read said false, so a saved
  // configuration describes what the model does.
  EXPECT_NE(json::encode(model->configuration).find("\"rope_traditional\":true"),
            std::string::npos);
}

// Published checkpoints have no layer-norm bias: they load, and the norms run without one. A
// checkpoint with a bias has it applied: a bias b on the final norm adds logit_scale * E b to
// every row of logits.
TEST(ArchitectureConfigurationsTest, CohereLayerNormsTakeTheirBiasWhenPresent) {
  // Uses a fixture with recorded logits, so the comparison covers the whole forward pass and not
  // just the names of the parameters.
  const auto folder = llmtest::tinyFolder("tiny-cohere");
  const auto text = llmtest::readText(folder / "config.json");
  auto [checkpoint, metadata] = mx::load_safetensors((folder / "model.safetensors").string());
  // A precondition of the test: if the fixture had this bias, the first half would no longer show
  // what happens without one.
  ASSERT_EQ(checkpoint.count("model.norm.bias"), 0u);
  const auto golden = llmtest::tinyGolden("tiny-cohere");
  const auto tokens = mx::expand_dims(golden.tokens, 0);

  auto model = LLMTypeRegistry::shared().createModel(text, "cohere");
  // sanitize() has to run on the same model that is then updated. A new model carries biases for
  // its norms, and Verify::all demands that parameters and tensors match, so the biases the
  // checkpoint lacks must be gone from the model before the update.
  model->update(nn::ModuleParameters::unflattened(model->sanitize(checkpoint)), nn::Verify::all);
  EXPECT_FALSE(hasParameter(*model, "model.norm.bias"));
  EXPECT_LT(
      llmtest::maxAbsDifference(mx::squeeze((*model)(tokens, std::nullopt), 0), golden.logits),
      2e-4f);

  // 32 values, one per channel of the fixture's width, all different across the range, so a bias
  // applied to the wrong channels would not go unnoticed.
  const auto bias = mx::linspace(-0.5, 0.5, 32);
  auto biased = checkpoint;
  // Added to a copy, which leaves the loaded checkpoint as it was for the shift computed below.
  biased.insert_or_assign("model.norm.bias", bias);
  auto withBias = LLMTypeRegistry::shared().createModel(text, "cohere");
  withBias->update(nn::ModuleParameters::unflattened(withBias->sanitize(biased)), nn::Verify::all);
  EXPECT_TRUE(hasParameter(*withBias, "model.norm.bias"));
  // The final norm feeds the tied head directly, so a bias b changes the logits from scale · E n
  // to scale · E (n + b). The difference, scale · E b, is the same for all positions. The 0.5 has
  // to equal the logit scale in the fixture's configuration.
  const auto shift = mx::matmul(checkpoint.at("model.embed_tokens.weight"), bias) * mx::array(0.5f);
  EXPECT_LT(llmtest::maxAbsDifference(mx::squeeze((*withBias)(tokens, std::nullopt), 0),
                                      golden.logits + shift),
            2e-4f);
}

// The head width is taken from its key here: 4 heads of 8 make the query weight 32 × 16, and the
// output projection maps 32 back to 16. Weights are stored as [out, in], which is why the two
// shapes are mirrored.
TEST(ArchitectureConfigurationsTest, ErnieBiasFlagAndHeadWidth) {
  auto model = createFromBase<Ernie45Model>(
      "ernie4_5", {{"use_bias", "true"}, {"head_dim", "8"}, {"tie_word_embeddings", "true"}});
  const auto& block = *model->model->layers[0];
  EXPECT_EQ(block.attention->wq->weight.shape(), (mx::Shape{32, 16}));
  EXPECT_EQ(block.attention->wo->weight.shape(), (mx::Shape{16, 32}));
  // The one flag reaches the four attention projections and the three of the MLP alike, so all
  // seven are checked by pointer in one loop.
  for (const auto* linear : {block.attention->wq.get(), block.attention->wk.get(),
                             block.attention->wv.get(), block.attention->wo.get(),
                             block.mlp->gate.get(), block.mlp->up.get(), block.mlp->down.get()}) {
    EXPECT_TRUE(linear->bias);
  }
  auto rope = plainRope(*model);
  ASSERT_NE(rope, nullptr);
  EXPECT_TRUE(rope->traditional);
  // The rotary width equals the head width of 8, so the rotation covers the complete head and not
  // the 4 that hidden size over heads would give.
  EXPECT_EQ(rope->dimensions, 8);
  EXPECT_EQ(model->lmHead, nullptr);
}

TEST(ArchitectureConfigurationsTest, Exaone4LayerKindsAndCaches) {
  // Three lists per row, because they can differ: local says which layers have the sliding kind,
  // rotating which ones have a rotary embedding, and rotatingCache which ones get a bounded cache.
  struct Case {
    const char* name;
    Keys changes;
    std::vector<bool> local;
    std::vector<bool> rotating;
    std::vector<bool> rotatingCache;
  };
  // The tests run with 8 layers so that a pattern of four is seen to repeat: layers 3 and 7 are
  // the global ones in the shared list.
  const std::vector<bool> none(8, false), all(8, true);
  const std::vector<bool> lllg = {true, true, true, false, true, true, true, false};
  // With a pattern, the global layers go without rotation, so local and rotating agree. A pattern
  // without a window keeps the layer kinds but gives plain caches. A period without a window
  // leaves rotation on everywhere, and no pattern at all makes every layer a global one that
  // rotates. A list in "layer_types" overrides a period of 2.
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
      // As transformers writes it: every 4th layer global; without a window every layer
      // rotates.
      {"period", {{"sliding_window", "3"}, {"sliding_window_pattern", "4"}}, lllg, lllg, lllg},
      {"period without a window", {{"sliding_window_pattern", "4"}}, lllg, all, none},
      {"layer_types win",
       {{"sliding_window", "3"},
        {"sliding_window_pattern", "2"},
        {"layer_types", R"(["sliding_attention", "sliding_attention", "sliding_attention",
                           "full_attention", "sliding_attention", "sliding_attention",
                           "sliding_attention", "full_attention"])"}},
       lllg,
       lllg,
       lllg},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since the table is constant; the layer count is added here once instead of in each
    // row.
    auto changes = c.changes;
    changes["num_hidden_layers"] = "8";
    auto model = createFromBase<Exaone4Model>("exaone4", changes);
    EXPECT_EQ(model->configuration.localLayers(), c.local);
    auto cache = model->newCache(std::nullopt);
    ASSERT_EQ(cache.size(), 8u);
    for (int i = 0; i < 8; ++i) {
      const auto& rope = model->model->layers[i]->attention->rope;
      // The expectation is written as "not the no-rotation class", so a row that expects true
      // passes with whichever rotary class the factory built.
      EXPECT_EQ(std::dynamic_pointer_cast<NoRotation>(rope) == nullptr, c.rotating[i]) << i;
      auto rotatingCache = std::dynamic_pointer_cast<RotatingKVCache>(cache[i]);
      EXPECT_EQ(rotatingCache != nullptr, c.rotatingCache[i]) << i;
      // A bounded cache must hold exactly the window of 3 that the rows set; otherwise the cache
      // has to be the plain growing one and not some third kind.
      if (rotatingCache) {
        EXPECT_EQ(rotatingCache->maxSize(), 3);
      } else {
        EXPECT_NE(std::dynamic_pointer_cast<KVCacheSimple>(cache[i]), nullptr);
      }
    }
  }
  // Three malformed patterns, one message each: a period of 0, which names no layer, a list where
  // a string or an integer is expected, and a string without letters.
  EXPECT_EQ(creationErrorFromBase("exaone4", {{"sliding_window_pattern", "0"}}),
            "Invalid model configuration: Exaone4Configuration: sliding_window_pattern must be at "
            "least 1");
  EXPECT_EQ(creationErrorFromBase("exaone4", {{"sliding_window_pattern", "[1, 2]"}}),
            "Invalid model configuration: Exaone4Configuration: sliding_window_pattern must be a "
            "string or an integer");
  EXPECT_EQ(creationErrorFromBase("exaone4", {{"sliding_window_pattern", "\"\""}}),
            "Invalid model configuration: Exaone4Configuration: sliding_window_pattern must not "
            "be empty");
  // The blocks of this architecture have no norm in front of the attention, so a checkpoint tensor
  // of that name would have no module to go to.
  EXPECT_FALSE(hasParameter(*createFromBase<Exaone4Model>("exaone4"),
                            "model.layers.0.input_layernorm.weight"));
}

// A head width of 0 counts as unset and becomes 16 / 4 = 4. From it follow the attention scale 1 /
// sqrt(4) = 0.5 and, with a partial factor of 0.5, a rotary width of 2.
TEST(ArchitectureConfigurationsTest, GLM4HeadWidthPartialRotationAndHead) {
  auto model = createFromBase<GLM4Model>("glm4", {{"head_dim", "0"},
                                                  {"rope_theta", ""},
                                                  {"max_position_embeddings", ""},
                                                  {"tie_word_embeddings", ""},
                                                  {"attention_bias", "true"}});
  const auto& a = *model->model->layers[0]->attention;
  EXPECT_EQ(a.headDim, 4);
  EXPECT_FLOAT_EQ(a.scale, 0.5f);
  // The bias key reaches the input projections but not the output one, the same split as in the
  // Helium test.
  EXPECT_TRUE(a.wq->bias);
  EXPECT_FALSE(a.wo->bias);
  auto rope = plainRope(*model);
  ASSERT_NE(rope, nullptr);
  EXPECT_EQ(rope->dimensions, 2);
  EXPECT_TRUE(rope->traditional);
  EXPECT_EQ(rope->base, 10000.0f);
  EXPECT_EQ(model->configuration.maxPositionEmbeddings, 32768);
  EXPECT_NE(model->lmHead, nullptr);
  // The model itself names the format of its tool calls, so a caller can pick the parser from the
  // model and does not need to look at the configuration.
  EXPECT_EQ(model->toolCallFormat(), ToolCallFormat::glm4);
  EXPECT_EQ(model->modelType, "glm4");
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.mlp.gate_up_proj.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.post_self_attn_layernorm.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.post_mlp_layernorm.weight"));

  // Tied checkpoints carry no head of their own: the embedding table serves.
  auto tied = createFromBase<GLM4Model>("glm4", {{"tie_word_embeddings", "true"}});
  EXPECT_EQ(tied->lmHead, nullptr);
  EXPECT_FALSE(hasParameter(*tied, "lm_head.weight"));
  EXPECT_NE(plainRope(*createFromBase<GLM4Model>("glm4", {{"rope_traditional", "false"}})),
            nullptr);
  // Unlike Helium and Cohere, this architecture follows the layout key, so false must reach the
  // rotary layer.
  EXPECT_FALSE(
      plainRope(*createFromBase<GLM4Model>("glm4", {{"rope_traditional", "false"}}))->traditional);
  // A huge factor, one above 1 and zero must all be refused. Just the presence of an error is
  // checked, since the rule that catches each of them may differ.
  EXPECT_NE(creationErrorFromBase("glm4", {{"partial_rotary_factor", "1e30"}}), "");
  EXPECT_NE(creationErrorFromBase("glm4", {{"partial_rotary_factor", "2"}}), "");
  EXPECT_NE(creationErrorFromBase("glm4", {{"partial_rotary_factor", "0"}}), "");
}

// The attention scale is the multiplier from the configuration, 0.0078125, and not the usual 1 /
// sqrt(4) = 0.5 of a head 4 wide. The output projection follows the attention bias here, unlike in
// MiMo, Helium and GLM4.
TEST(ArchitectureConfigurationsTest, GraniteMultipliers) {
  auto model =
      createFromBase<GraniteModel>("granite", {{"rope_theta", ""}, {"attention_bias", "true"}});
  auto rope = plainRope(*model);
  ASSERT_NE(rope, nullptr);
  EXPECT_EQ(rope->base, 10000000.0f);
  EXPECT_FALSE(rope->traditional);
  const auto& a = *model->model->layers[0]->attention;
  EXPECT_EQ(a.scale, 0.0078125f);
  EXPECT_TRUE(a.wo->bias);
  // Holds the value of "logits_scaling" as read. With the tie set to false the model has a head,
  // and with true it has none, as the next lines check.
  EXPECT_EQ(model->logitsScaling, 8.0f);
  EXPECT_NE(model->lmHead, nullptr);
  EXPECT_EQ(createFromBase<GraniteModel>("granite", {{"tie_word_embeddings", "true"}})->lmHead,
            nullptr);
}

TEST(ArchitectureConfigurationsTest, SanitizeDropsWhatNoModuleHolds) {
  // Shapes do not matter for this test, because the decision to drop a tensor is seen through its
  // name; single zeros are enough.
  Weights weights;
  for (const auto* key : {"lm_head.weight", "model.layers.0.self_attn.rotary_emb.inv_freq",
                          "model.norm.weight", "model.mtp_layers.0.eh_proj.weight",
                          "model.mtp_layers.1.norm.weight", "mtp_layers.0.weight"}) {
    weights.emplace(key, mx::zeros({1}));
  }
  // What a tied model of the general kind keeps. The rotary frequencies are dropped everywhere in
  // this test, and the prediction layers stay for architectures that do not know them.
  const std::set<std::string> kept = {"model.norm.weight", "model.mtp_layers.0.eh_proj.weight",
                                      "model.mtp_layers.1.norm.weight", "mtp_layers.0.weight"};
  auto withHead = kept;
  withHead.insert("lm_head.weight");
  // MiMo drops the tensors under "model.mtp_layers." but keeps "mtp_layers.0.weight", which lacks
  // the leading "model.". A match on "mtp_layers" alone would drop that one too and fail here.
  EXPECT_EQ(keysOf(createFromBase<MiMoModel>("mimo")->sanitize(weights)),
            (std::set<std::string>{"lm_head.weight", "model.norm.weight", "mtp_layers.0.weight"}));
  EXPECT_EQ(
      keysOf(
          createFromBase<MiMoModel>("mimo", {{"tie_word_embeddings", "true"}})->sanitize(weights)),
      (std::set<std::string>{"model.norm.weight", "mtp_layers.0.weight"}));
  const std::pair<std::string, std::string> tiedTypes[] = {
      {"helium", "tie_word_embeddings"},   {"apertus", "tie_word_embeddings"},
      {"ernie4_5", "tie_word_embeddings"}, {"exaone4", "tie_word_embeddings"},
      {"glm4", "tie_word_embeddings"},     {"granite", "tie_word_embeddings"},
  };
  // Each type is built twice from the same base, so the tie is the one difference between the two
  // results, and the checkpoint's head must be dropped in the first and kept in the second.
  for (const auto& [type, key] : tiedTypes) {
    auto tied = LLMTypeRegistry::shared().createModel(config(type, {{key, "true"}}), type);
    EXPECT_EQ(keysOf(tied->sanitize(weights)), kept) << type;
    auto untied = LLMTypeRegistry::shared().createModel(config(type, {{key, "false"}}), type);
    EXPECT_EQ(keysOf(untied->sanitize(weights)), withHead) << type;
  }
  // Cohere stands outside the table with the key written out both ways: true drops the head, and
  // the false from the base keeps it.
  EXPECT_EQ(keysOf(createFromBase<CohereModel>("cohere", {{"tie_word_embeddings", "true"}})
                       ->sanitize(weights)),
            kept);
  EXPECT_EQ(keysOf(createFromBase<CohereModel>("cohere")->sanitize(weights)), withHead);
}

// Apertus attends through the shared cache-update path: group-quantized caches serve it. The
// step-by-step logits over 8-bit caches stay near the full forward's.
TEST(ArchitectureConfigurationsTest, ApertusDecodesOverQuantizedCaches) {
  // The seed is set before the model is made, because its random initial weights are what is
  // tested; the tolerance below then meets the same numbers on each run.
  mx::random::seed(7);
  // Heads of 64 / 2 = 32 channels fill exactly one quantization group of 32. With the narrow heads
  // of the base, the cache could not form a group.
  auto model = createFromBase<ApertusModel>("apertus", {{"hidden_size", "64"},
                                                        {"num_attention_heads", "2"},
                                                        {"num_key_value_heads", "1"},
                                                        {"intermediate_size", "32"}});
  const auto tokens = mx::array({1, 5, 3, 7, 2, 9}, {1, 6});
  // The reference: all 6 tokens in one pass without a cache. The steps below must reproduce its
  // rows 4 and 5.
  const auto full = (*model)(tokens, std::nullopt);
  KVCacheList cache;
  // One cache per layer, with groups of 32 values at 8 bits. The call that follows fills them with
  // the first 4 tokens, and its logits are not needed.
  for (int i = 0; i < 2; ++i) cache.push_back(std::make_shared<QuantizedKVCache>(32, 8));
  (*model)(mx::slice(tokens, {0, 0}, {1, 4}), cache);
  for (int i = 4; i < 6; ++i) {
    // One token at a time, with the cache supplying the earlier ones. The slice keeps the length
    // axis, so the step has the shape [1, 1, 10] of the expected row.
    auto step = (*model)(mx::slice(tokens, {0, i}, {1, i + 1}), cache);
    const auto expected = mx::slice(full, {0, i, 0}, {1, i + 1, 10});
    EXPECT_LT(llmtest::maxAbsDifference(step, expected), 0.05f) << "position " << i;
  }
  // 4 tokens at once and 2 single steps make 6 positions; a step that bypassed the cache would
  // leave a smaller number.
  EXPECT_EQ(cache[0]->offset(), 6);
}

TEST(ArchitectureConfigurationsTest, PhiKeysShapesAndHead) {
  // Without "num_key_value_heads" every head has its keys; "rope_theta" defaults to 10000.
  auto model = create<PhiModel>("phi", R"({"hidden_size": 32, "num_hidden_layers": 1,
      "intermediate_size": 24, "num_attention_heads": 4, "vocab_size": 12,
      "max_position_embeddings": 64, "partial_rotary_factor": 0.5, "layer_norm_eps": 1e-5})");
  // The missing count falls back to the 4 attention heads. Half of the 32 / 4 = 8 channels of a
  // head rotate, which gives 4 rotary dimensions.
  EXPECT_EQ(model->configuration.kvHeads, 4);
  EXPECT_EQ(model->configuration.ropeTheta, 10000.0f);
  EXPECT_EQ(model->configuration.ropeDimensions(), 4);
  // The complete set is compared, so an additional parameter fails as well as a missing one. It
  // shows a bias on each projection, on both norms and on the head, and the output projection of
  // the attention under the name "dense".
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
}

// The third member is the position scale of a plain rotary layer; for the rows that expect the
// long-context class it is a filler that is not compared.
TEST(ArchitectureConfigurationsTest, Phi3ChoosesItsRotaryEmbedding) {
  struct Case {
    std::string scaling;
    bool longContext;
    float scale;
  };
  // The long-context class needs both factor lists: without the short one the model falls back to
  // plain rotation at scale 1. Linear scaling without a factor also stays at 1, and so does the
  // row that says "rope_type", since this architecture reads the "type" key. The lists have 2
  // entries because a head is 4 wide.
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
    // The scaling object is pasted behind the last key of the text, so each row holds the JSON
    // value alone.
    auto model = create<Phi3Model>("phi3", dense(kPhi3 + R"(, "rope_scaling": )" + c.scaling));
    const auto& rope = model->model->layers[0]->attention->rope;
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
  // The lengths give 131072 / 4096 = 32, and ln 32 / ln 4096 is 5 / 12, so the magnitude is
  // sqrt(1.41667), about 1.1902. The other rows use equal lengths, where this ratio would be 1.
  EXPECT_NEAR(su->scale, 1.1902f, 1e-4f);
  // Half of a 96-wide head rotates 48 features; the fused projections load as they are.
  auto partial = create<Phi3Model>(
      "phi3", dense(kPhi3 + R"(, "hidden_size": 384, "partial_rotary_factor": 0.5)"));
  EXPECT_EQ(
      std::dynamic_pointer_cast<nn::RoPE>(partial->model->layers[0]->attention->rope)->dimensions,
      48);
  // The expected shapes come from the same configuration: query, key and value are stored as one
  // matrix of (4 + 2 + 2) × 96 = 768 rows, and gate and up projections as one of 2 × 24 = 48 rows.
  const auto shapes = partial->parameters().flattened();
  for (const auto& [key, value] : shapes) {
    if (key == "model.layers.0.self_attn.qkv_proj.weight") {
      EXPECT_EQ(value.shape(), (mx::Shape{(4 + 2 * 2) * 96, 384}));
    }
    if (key == "model.layers.0.mlp.gate_up_proj.weight") {
      EXPECT_EQ(value.shape(), (mx::Shape{48, 384}));
    }
  }
  // A configuration without the key is untied, so the checkpoint needs a head of its own.
  EXPECT_FALSE(create<Phi3Model>("phi3", dense(kPhi3))->configuration.tieWordEmbeddings);
}

// A tied Starcoder2 has no head of its own, and a checkpoint's head is dropped; untied, the head
// has no bias and the checkpoint's head is kept.
TEST(ArchitectureConfigurationsTest, Starcoder2HeadFollowsTieWordEmbeddings) {
  // The head and one norm are enough to see what sanitize() drops: the norm must survive in both
  // cases, the head only in the untied one.
  Weights weights{{"lm_head.weight", mx::zeros({12, 16})}, {"model.norm.weight", mx::zeros({16})}};
  auto tied = create<Starcoder2Model>("starcoder2", dense());
  EXPECT_EQ(tied->lmHead, nullptr);
  EXPECT_EQ(keysOf(tied->sanitize(weights)), (std::set<std::string>{"model.norm.weight"}));
  // Defaults for keys that dense() does not write. The epsilon deserves care: dense() does set
  // "rms_norm_eps", but the value checked here belongs to another key.
  const auto& c = tied->configuration;
  EXPECT_EQ(c.maxPositionEmbeddings, 16384);
  EXPECT_EQ(c.normEpsilon, 1e-5f);
  EXPECT_EQ(c.normType, "layer_norm");
  EXPECT_EQ(c.ropeTheta, 100000.0f);
  // The vocabulary size also has a default, but dense() sets it to 12, so this needs a text of its
  // own without that key.
  EXPECT_EQ(create<Starcoder2Model>("starcoder2", R"({"hidden_size": 16, "num_hidden_layers": 1,
      "intermediate_size": 24, "num_attention_heads": 4, "num_key_value_heads": 2})")
                ->configuration.vocabularySize,
            49152);
  auto untied =
      create<Starcoder2Model>("starcoder2", dense(R"("tie_word_embeddings": false, "norm_type":
                                                 "rms_norm")"));
  ASSERT_NE(untied->lmHead, nullptr);
  // The head has no bias even though the projections of this architecture have one by default, as
  // the next test shows.
  EXPECT_FALSE(untied->lmHead->bias);
  EXPECT_EQ(keysOf(untied->sanitize(weights)),
            (std::set<std::string>{"lm_head.weight", "model.norm.weight"}));
  // Layer norms with bias whatever "norm_type" says.
  EXPECT_TRUE(parameterKeys(*untied).contains("model.layers.0.input_layernorm.bias"));
  EXPECT_TRUE(parameterKeys(*untied).contains("model.norm.bias"));
}

TEST(ArchitectureConfigurationsTest, Starcoder2ActivationBiasAndWindow) {
  // The last member is compared for rows that build; the refused row carries a filler there.
  struct Case {
    std::string extra;
    std::string error;  // "" when built
    nn::GELU::Approximation approximation;
  };
  // Without the key the tanh approximation is used, the same as for "gelu_new", while "gelu"
  // selects the exact function. Treating the default as plain "gelu" would change the outputs
  // slightly without failing to load.
  const Case cases[] = {
      {"", "", nn::GELU::Approximation::tanh},
      {R"("hidden_act": "gelu")", "", nn::GELU::Approximation::none},
      {R"("hidden_act": "gelu_new")", "", nn::GELU::Approximation::tanh},
      {R"("hidden_act": "relu")",
       "Invalid model configuration: Starcoder2Configuration: unsupported hidden_act 'relu'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Compared whole, so this covers both kinds of rows: an empty text demands that the model
    // builds, and the refused row must give its message exactly. The refused row stops here, as
    // there is no model to look at.
    EXPECT_EQ(creationError("starcoder2", dense(c.extra)), c.error);
    if (!c.error.empty()) continue;
    auto model = create<Starcoder2Model>("starcoder2", dense(c.extra));
    auto mlp = std::dynamic_pointer_cast<DecoderGELUMLP>(model->model->layers[0]->mlp);
    ASSERT_NE(mlp, nullptr);
    EXPECT_EQ(mlp->approximation, c.approximation);
  }
  const auto plain = parameterKeys(*create<Starcoder2Model>("starcoder2", dense()));
  EXPECT_TRUE(plain.contains("model.layers.0.self_attn.o_proj.bias"));
  // The bias key reaches the attention and the MLP. The norms keep theirs, as the last expectation
  // of the test requires, so a checkpoint without projection biases still has to bring those of
  // the norms.
  const auto unbiased =
      parameterKeys(*create<Starcoder2Model>("starcoder2", dense(R"("use_bias": false)")));
  for (const char* key :
       {"model.layers.0.self_attn.q_proj.bias", "model.layers.0.self_attn.o_proj.bias",
        "model.layers.0.mlp.c_fc.bias", "model.layers.0.mlp.c_proj.bias"}) {
    EXPECT_FALSE(unbiased.contains(key)) << key;
  }
  EXPECT_TRUE(unbiased.contains("model.layers.0.input_layernorm.bias"));
}

// The window of each configuration reaches the blocks it names and their caches; "mistral"
// defaults it, "llama" never reads it.
TEST(ArchitectureConfigurationsTest, SlidingWindowsReachTheirBlocksAndCaches) {
  // The lists have one entry per layer of the two-layer base. The window is compared for sliding
  // layers alone, so rows without one put 0 there.
  struct Case {
    std::string type;
    std::string text;
    std::vector<bool> sliding;
    int window;
  };
  // The third list marks the second layer as sliding, the case where a model mixes full and
  // sliding blocks.
  const std::vector<bool> none = {false, false}, both = {true, true}, second = {false, true};
  // What turns the window on differs by architecture: the key alone for phi3, starcoder2 and
  // mistral3, an additional "use_sliding_window" for qwen2, qwen3 and smollm3. With
  // "max_window_layers" 1 the first layer stays full and the second slides. An explicit null
  // switches the window of "mistral" off, while a missing key gives 4096. In smollm3 the sliding
  // layer is the one without rotation.
  const Case cases[] = {
      {"mistral", dense(R"("model_type": "mistral")"), both, 4096},
      {"mistral", dense(R"("model_type": "mistral", "sliding_window": 6)"), both, 6},
      {"mistral", dense(R"("model_type": "mistral", "sliding_window": null)"), none, 0},
      {"llama", dense(R"("model_type": "llama", "sliding_window": 6)"), none, 0},
      {"qwen2", dense(R"("sliding_window": 6)"), none, 0},
      {"qwen2", dense(R"("use_sliding_window": true, "sliding_window": 6, "max_window_layers": 1)"),
       second, 6},
      {"qwen2", dense(R"("use_sliding_window": true)"), none, 0},  // 28 full layers first
      {"qwen3", dense(R"("head_dim": 4, "use_sliding_window": true, "max_window_layers": 0)"), both,
       4096},
      {"qwen3", dense(R"("head_dim": 4, "use_sliding_window": true, "sliding_window": 6,
                          "layer_types": ["full_attention", "sliding_attention"])"),
       second, 6},
      {"phi3", dense(kPhi3 + R"(, "sliding_window": 6)"), both, 6},
      {"phi3", dense(kPhi3), none, 0},
      {"starcoder2", dense(R"("sliding_window": 6)"), both, 6},
      {"mistral3", dense(R"("sliding_window": 6)"), both, 6},
      {"smollm3", dense(R"("no_rope_layer_interval": 2, "use_sliding_window": true,
                            "sliding_window": 6)"),
       second, 6},
      {"smollm3", dense(R"("no_rope_layer_interval": 2, "sliding_window": 6)"), none, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.text);
    // Cast to the common decoder class, so one loop can read the blocks of the different
    // architectures.
    auto model = create<DenseDecoderModel>(c.type, c.text);
    ASSERT_NE(model, nullptr);
    const auto caches = model->newCache(std::nullopt);
    ASSERT_EQ(caches.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      // The flag on the block and the kind of its cache are checked side by side: a sliding block
      // with a growing cache, or the reverse, would mean that mask and cache disagree about which
      // positions are kept.
      EXPECT_EQ(model->model->layers[i]->slidingWindowAttention, c.sliding[i]) << i;
      auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(caches[i]);
      EXPECT_EQ(rotating != nullptr, c.sliding[i]) << i;
      if (rotating) {
        EXPECT_EQ(rotating->maxSize(), c.window) << i;
      }
    }
  }
  // The smallest allowed window is 1. A window of 0 is refused when the model is created and not
  // when its first cache is made, which is where Mistral3 reports it.
  EXPECT_EQ(creationError("phi3", dense(kPhi3 + R"(, "sliding_window": 0)")),
            "Invalid model configuration: Phi3Configuration: sliding_window must be at least 1, "
            "got 0");
}

// Qwen2, SmolLM3 and Cohere build their rotary layer with the factory after its checks; Llama
// accepts "yarn" and "dynamic" too.
TEST(ArchitectureConfigurationsTest, RotaryScalingsReachTheFactory) {
  // The two texts name their type under different keys, "rope_type" and "type", so both spellings
  // are covered by the rows below.
  const std::string yarn = R"("rope_scaling": {"rope_type": "yarn", "factor": 4})";
  const std::string dynamic = R"("rope_scaling": {"type": "dynamic", "factor": 2})";
  // Works on the common decoder class and one layer index, because the SmolLM3 case has to look at
  // a particular layer: the first of its two scales, the second does not rotate.
  auto isYarn = [](const std::shared_ptr<DenseDecoderModel>& model, int layer) {
    return std::dynamic_pointer_cast<YarnRoPE>(model->model->layers[layer]->attention->rope) !=
           nullptr;
  };
  EXPECT_TRUE(isYarn(create<DenseDecoderModel>("qwen2", dense(yarn)), 0));
  EXPECT_TRUE(isYarn(create<DenseDecoderModel>("llama", dense(yarn)), 0));
  // The NoPE layer (the second) stays without rotation.
  auto smollm3 =
      create<DenseDecoderModel>("smollm3", dense(yarn + R"(, "no_rope_layer_interval": 2)"));
  EXPECT_TRUE(isYarn(smollm3, 0));
  EXPECT_NE(std::dynamic_pointer_cast<NoPE>(smollm3->model->layers[1]->attention->rope), nullptr);
  auto llama =
      create<DenseDecoderModel>("llama", dense(dynamic + R"(, "max_position_embeddings": 64)"));
  // The dynamic layer needs the length it was trained for: 64 comes from "max_position_embeddings"
  // and 2 from the factor. It cannot be checked through plainRope(), which expects the unscaled
  // class.
  auto ntk = std::dynamic_pointer_cast<DynamicNTKRoPE>(llama->model->layers[0]->attention->rope);
  ASSERT_NE(ntk, nullptr);
  EXPECT_EQ(ntk->maxPositionEmbeddings, 64);
  EXPECT_EQ(ntk->factor, 2.0f);
  // Linear scaling needs no class of its own: it is a plain rotary layer whose position scale is 1
  // / 4.
  EXPECT_EQ(
      plainRope(*create<DenseDecoderModel>(
                    "qwen2", dense(R"("rope_scaling": {"rope_type": "linear", "factor": 4})")))
          ->scale,
      0.25f);
  // The same dynamic scaling that Llama accepts is refused by these two, and the message names the
  // configuration it came from.
  const std::pair<std::string, std::string> refused[] = {
      {"qwen2",
       "Invalid model configuration: Qwen2Configuration.rope_scaling: unsupported type "
       "'dynamic'"},
      {"smollm3",
       "Invalid model configuration: SmolLM3Configuration.rope_scaling: unsupported "
       "type 'dynamic'"},
  };
  for (const auto& [type, error] : refused) EXPECT_EQ(creationError(type, dense(dynamic)), error);
  // The type is supported here and the factor is a string, so this reaches the check behind the
  // one for the type.
  EXPECT_EQ(creationError("qwen2", dense(R"("rope_scaling": {"type": "linear", "factor": "x"})")),
            "Invalid model configuration: Qwen2Configuration.rope_scaling: factor must be numeric");
}

// Removes the keys for which the architecture has defaults of its own. The head width becomes 128,
// not 16 / 4 = 4, so the query weight has 4 × 128 = 512 rows for 16 input channels. The tie
// defaults to true, which leaves the model without a head.
TEST(ArchitectureConfigurationsTest, ErnieTakesTransformersDefaults) {
  auto model = createFromBase<Ernie45Model>("ernie4_5", {{"head_dim", ""},
                                                         {"use_bias", ""},
                                                         {"tie_word_embeddings", ""},
                                                         {"max_position_embeddings", ""},
                                                         {"rope_theta", ""}});
  const auto& c = model->configuration;
  EXPECT_EQ(c.headDim, 128);
  EXPECT_FALSE(c.useBias);
  EXPECT_TRUE(c.tieWordEmbeddings);
  EXPECT_EQ(c.maxPositionEmbeddings, 131072);
  EXPECT_EQ(c.ropeTheta, 500000.0f);
  EXPECT_EQ(model->lmHead, nullptr);
  EXPECT_EQ(plainRope(*model)->base, 500000.0f);
  EXPECT_EQ(model->model->layers[0]->attention->wq->weight.shape(), (mx::Shape{512, 16}));
}

// The key adds norms for queries and keys, with weight and bias, to the blocks. Their width is
// that of one head, 16 / 4 = 4, so a single norm serves the heads in turn; a norm over the
// complete projection would have 16 entries.
TEST(ArchitectureConfigurationsTest, PhiPerHeadLayerNorms) {
  auto normed = create<PhiModel>("phi", dense(kPhi + R"(, "qk_layernorm": true)"));
  const auto keys = parameterKeys(*normed);
  for (const char* key :
       {"model.layers.0.self_attn.q_layernorm.weight", "model.layers.0.self_attn.q_layernorm.bias",
        "model.layers.1.self_attn.k_layernorm.weight",
        "model.layers.1.self_attn.k_layernorm.bias"}) {
    EXPECT_TRUE(keys.contains(key)) << key;
  }
  EXPECT_EQ(shapeOf(*normed, "model.layers.0.self_attn.q_layernorm.weight"), (mx::Shape{4}));
  // Without the key the parameters must be absent and not merely unused, because a checkpoint
  // without them could otherwise not fill the model.
  EXPECT_FALSE(parameterKeys(*create<PhiModel>("phi", dense(kPhi)))
                   .contains("model.layers.0.self_attn.q_layernorm.weight"));
}

TEST(ArchitectureConfigurationsTest, SmolLM3NoRopeLayers) {
  // Tells a layer without rotation by its class. It takes the layer index, so the loops below can
  // compare the whole pattern.
  auto isNoPE = [](const SmolLM3Model& model, int layer) {
    return std::dynamic_pointer_cast<NoPE>(model.model->layers[layer]->attention->rope) != nullptr;
  };
  // Nothing in the text speaks of such layers, so the list comes from the default interval of 4:
  // the 4th and the 8th layer, at indices 3 and 7, hold 0 and go without rotation.
  auto derived = create<SmolLM3Model>("smollm3", dense(R"("num_hidden_layers": 8)"));
  EXPECT_EQ(derived->configuration.noRopeLayers, (std::vector<int>{1, 1, 1, 0, 1, 1, 1, 0}));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(isNoPE(*derived, i), i == 3 || i == 7) << i;
  // Both layers point to the same object, so whatever state it held would be shared between them.
  EXPECT_EQ(derived->model->layers[3]->attention->rope, derived->model->layers[7]->attention->rope);
  // Only 0 selects NoPE; entries past the layers are ignored, layers past the list keep RoPE.
  auto listed = create<SmolLM3Model>(
      "smollm3", dense(R"("num_hidden_layers": 6, "no_rope_layers": [1, 2, 0, -1])"));
  // The list has 4 entries for 6 layers. 2 and -1 are not 0 and count as rotating, and layers 4
  // and 5 have no entry, which leaves index 2 as the one without rotation.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(isNoPE(*listed, i), i == 2) << i;
  auto longer = create<SmolLM3Model>(
      "smollm3", dense(R"("num_hidden_layers": 1, "no_rope_layers": [1, 0, 0])"));
  // The zeros at indices 1 and 2 belong to layers that do not exist; the single layer has a 1 and
  // rotates.
  EXPECT_FALSE(isNoPE(*longer, 0));
  auto every = create<SmolLM3Model>("smollm3", dense(R"("no_rope_layer_interval": 1)"));
  // With an interval of 1 each layer is the last of its interval, so neither of the two rotates.
  // An interval of 0 is refused in the table of values above.
  EXPECT_TRUE(isNoPE(*every, 0) && isNoPE(*every, 1));
  // The derived list is written back; head_dim sets the widths.
  EXPECT_NE(json::encode(derived->configuration).find(R"("no_rope_layers":[1,1,1,0,1,1,1,0])"),
            std::string::npos);
  auto wide = create<SmolLM3Model>("smollm3", dense(R"("head_dim": 8)"));
  // 4 heads of 8 channels give 32 rows for 16 input channels, and the attention scale follows the
  // stated width as well: 8 to the power -0.5, about 0.354, and not the 0.5 of a head 4 wide.
  EXPECT_EQ(wide->model->layers[0]->attention->wq->weight.shape(), (mx::Shape{32, 16}));
  EXPECT_EQ(wide->model->layers[0]->attention->scale, std::pow(8.0f, -0.5f));
}

// The norms sit behind the attention and the feed-forward part, so there is no input norm to load.
// The attention bias covers the output projection too and leaves the MLP without one.
TEST(ArchitectureConfigurationsTest, Olmo2NormsAndBiases) {
  auto model = create<Olmo2Model>(
      "olmo2", dense(R"("head_dim": 8, "attention_bias": true, "tie_word_embeddings": false)"));
  const auto keys = parameterKeys(*model);
  EXPECT_TRUE(keys.contains("lm_head.weight"));
  EXPECT_TRUE(keys.contains("model.layers.0.self_attn.o_proj.bias"));
  EXPECT_TRUE(keys.contains("model.layers.0.post_feedforward_layernorm.weight"));
  EXPECT_FALSE(keys.contains("model.layers.0.input_layernorm.weight"));
  EXPECT_FALSE(keys.contains("model.layers.0.mlp.up_proj.bias"));
  auto& attention = *model->model->layers[0]->attention;
  // The query and key norms span the complete projections, 4 × 8 = 32 and 2 × 8 = 16 entries, and
  // not one head. They must therefore be applied before the projections are split into heads.
  EXPECT_EQ(attention.qNorm->weight.shape(), (mx::Shape{4 * 8}));
  EXPECT_EQ(attention.kNorm->weight.shape(), (mx::Shape{2 * 8}));
  // Without the key the configuration counts as untied, although what the model ends up with
  // depends on the checkpoint, as the next test shows.
  auto unsaid = create<Olmo2Model>("olmo2", dense());
  EXPECT_FALSE(unsaid->configuration.tieWordEmbeddings);
  EXPECT_EQ(unsaid->kvHeads(), (std::vector<int>{2, 2}));
  EXPECT_EQ(create<Olmo2Model>("olmo2", dense(R"("tie_word_embeddings": true)"))->lmHead, nullptr);
}

// Without "tie_word_embeddings" the head is the checkpoint's "lm_head.weight", never dropped;
// a checkpoint without one takes the embedding table. Said either way, the key decides.
TEST(ArchitectureConfigurationsTest, AMissingTieTakesTheCheckpointsHead) {
  const Weights withHead{{"lm_head.weight", mx::zeros({12, 16})},
                         {"model.norm.weight", mx::zeros({16})}};
  const Weights withoutHead{{"model.norm.weight", mx::zeros({16})}};
  // Three architectures that share this behaviour, all built from the same small text, which does
  // not mention the tie.
  const std::pair<std::string, std::string> types[] = {
      {"llama", dense()}, {"olmo2", dense()}, {"apertus", dense()}};
  for (const auto& [type, text] : types) {
    SCOPED_TRACE(type);
    auto model = std::dynamic_pointer_cast<DenseDecoderModel>(create(type, text));
    ASSERT_NE(model, nullptr);
    // Before a checkpoint is seen the model has a head, since the configuration alone cannot tell
    // whether one will come.
    ASSERT_NE(model->lmHead, nullptr);
    EXPECT_EQ(keysOf(model->sanitize(withHead)), keysOf(withHead));
    EXPECT_NE(model->lmHead, nullptr);
    auto headless = std::dynamic_pointer_cast<DenseDecoderModel>(create(type, text));
    // Here sanitize() acts on the model as well as on the weights: finding no head tensor, it
    // removes the head module, so that a strict load does not ask for it afterwards. It must
    // therefore run before the weights are loaded.
    EXPECT_EQ(keysOf(headless->sanitize(withoutHead)), keysOf(withoutHead));
    EXPECT_EQ(headless->lmHead, nullptr);
    EXPECT_FALSE(hasParameter(*headless, "lm_head.weight"));
    // The model still produces 12 logits per position, one per vocabulary entry, now from the
    // embedding table.
    EXPECT_EQ((*headless)(mx::array({1, 2}, {1, 2}), std::nullopt).shape(), (mx::Shape{1, 2, 12}));
    for (const char* tie : {"true", "false"}) {
      auto said = std::dynamic_pointer_cast<DenseDecoderModel>(
          create(type, dense(std::string(R"("tie_word_embeddings": )") + tie)));
      // Called for its effect on the model; the returned weights do not matter. With the key set
      // to false the head stays although the checkpoint has none, because an explicit choice is
      // not overridden.
      said->sanitize(withoutHead);
      EXPECT_EQ(said->lmHead != nullptr, std::string(tie) == "false") << tie;
    }
  }
}

TEST(ArchitectureConfigurationsTest, Olmo3LayerKindsMasksAndCaches) {
  // 8 layers show the derived pattern twice, with layers 3 and 7 attending fully and the others
  // sliding. A linear factor of 2 is added to see which layers take it.
  auto model = create<Olmo3Model>("olmo3", dense(kOlmo3 + R"(, "num_hidden_layers": 8,
      "rope_scaling": {"rope_type": "linear", "factor": 2})"));
  const auto& types = model->configuration.layerTypes;
  ASSERT_EQ(types.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(types[i], i == 3 || i == 7 ? "full_attention" : "sliding_attention") << i;
    const auto& block = *model->model->layers[i];
    EXPECT_EQ(block.slidingWindowAttention, !(i == 3 || i == 7));
    // The scaling reaches the full layers only.
    auto rope = std::dynamic_pointer_cast<nn::RoPE>(block.attention->rope);
    ASSERT_NE(rope, nullptr);
    // The full layers use 1 / 2 = 0.5 and the sliding ones stay at 1. Two rotary layers with
    // different scales therefore exist side by side in one model.
    EXPECT_EQ(rope->scale, block.slidingWindowAttention ? 1.0f : 0.5f) << i;
  }
  GenerateParameters parameters;
  // A limit below the window of 4 from kOlmo3, so the smaller of the two bounds the sliding
  // layer's cache and 3 is expected below.
  parameters.maxKVSize = 3;
  const auto caches = model->newCache(parameters);
  ASSERT_EQ(caches.size(), 8u);
  auto rotating = std::dynamic_pointer_cast<RotatingKVCache>(caches[0]);
  ASSERT_NE(rotating, nullptr);
  EXPECT_EQ(rotating->maxCacheSize(), 3);
  // Asked without parameters, because a cache limit could change the kind of cache a full layer
  // gets; without one it is the plain growing cache.
  EXPECT_NE(std::dynamic_pointer_cast<KVCacheSimple>(model->newCache(std::nullopt)[3]), nullptr);
  // An entry other than "full_attention" slides; a longer list adds caches at the end.
  auto longer = create<Olmo3Model>(
      "olmo3", dense(kOlmo3 + R"(, "layer_types": ["full_attention", "other", "full_attention"])"));
  EXPECT_TRUE(longer->model->layers[1]->slidingWindowAttention);
  // The model still has the 2 layers of its configuration, while the caches follow the 3 names of
  // the list. Code that pairs layers with caches by index has to accept the surplus.
  EXPECT_EQ(longer->newCache(std::nullopt).size(), 3u);
  EXPECT_EQ(create<Olmo3Model>("olmo3", dense(kOlmo3))->lmHead != nullptr, true);
}

TEST(ArchitectureConfigurationsTest, Mistral3TextConfigurationLayersAndCaches) {
  // The text keys from "text_config", the tie from the top level.
  auto nested = create<Mistral3TextModel>(
      "mistral3", R"({"tie_word_embeddings": true, "text_config": )" +
                      dense(R"("rope_theta": 5, "rope_parameters": {"rope_theta": 1000000})") +
                      "}");
  EXPECT_TRUE(nested->configuration.tieWordEmbeddings);
  EXPECT_EQ(nested->lmHead, nullptr);
  // "rope_theta" appears twice, as 5 beside the other text keys and as 1000000 inside
  // "rope_parameters"; the nested one wins.
  EXPECT_EQ(nested->configuration.ropeBase(), 1000000.0f);
  // No window and no list were given, so the derived list marks both layers as full and the model
  // has no sliding block.
  EXPECT_EQ(nested->configuration.layerTypes,
            (std::vector<std::string>{"full_attention", "full_attention"}));
  EXPECT_FALSE(nested->model->hasSlidingBlocks());
  EXPECT_EQ(nested->toolCallFormat(), ToolCallFormat::mistral);
  // The record is written back flat.
  EXPECT_EQ(json::encode(nested->configuration).find("text_config"), std::string::npos);

  auto sliding = create<Mistral3TextModel>(
      "mistral3", dense(R"("layer_types": ["sliding_attention", "full_attention",
                                           "sliding_attention"], "sliding_window": 4096)"));
  EXPECT_FALSE(sliding->configuration.tieWordEmbeddings);
  // The list of layer types decides the number of layers: 3 are built although the text says
  // "num_hidden_layers": 2. This differs from Olmo3, where the list adds caches but no layers.
  ASSERT_EQ(sliding->model->layers.size(), 3u);
  GenerateParameters parameters;
  // Lower than the window of 4096, so the limit of 1024 becomes the size of the caches of the two
  // sliding layers.
  parameters.maxKVSize = 1024;
  auto caches = sliding->newCache(parameters);
  ASSERT_EQ(caches.size(), 3u);
  EXPECT_EQ(std::dynamic_pointer_cast<RotatingKVCache>(caches[0])->maxCacheSize(), 1024);
  EXPECT_EQ(std::dynamic_pointer_cast<RotatingKVCache>(caches[2])->maxCacheSize(), 1024);
  EXPECT_NE(std::dynamic_pointer_cast<KVCacheSimple>(sliding->newCache(std::nullopt)[1]), nullptr);
  // A sliding layer without a window is a full one; a window below 1 is refused.
  auto windowless =
      create<Mistral3TextModel>("mistral3", dense(R"("layer_types": ["sliding_attention"])"));
  // A sliding type without a window has nothing to bound its cache with, and the layer gets the
  // plain growing one.
  EXPECT_NE(std::dynamic_pointer_cast<KVCacheSimple>(windowless->newCache(std::nullopt)[0]),
            nullptr);
  auto zero = create<Mistral3TextModel>(
      "mistral3", dense(R"("layer_types": ["sliding_attention"], "sliding_window": 0)"));
  // The model is created without complaint and the error comes when its cache is asked for, unlike
  // Phi3, which refuses a window of 0 at creation.
  EXPECT_THROW(zero->newCache(std::nullopt), KVCacheConfigurationError);
}

TEST(ArchitectureConfigurationsTest, Mistral3SanitizeTakesTheLanguageModel) {
  auto model = create<Mistral3TextModel>("mistral3", dense(R"("tie_word_embeddings": true)"));
  // One tensor for each rule: a layer weight whose "language_model." prefix is removed, rotary
  // frequencies, a head that the tie makes superfluous, and two tensors of the vision side, which
  // this text model has no modules for.
  Weights weights{
      {"language_model.model.layers.0.self_attn.q_proj.weight", mx::ones({2, 2})},
      {"language_model.model.layers.0.self_attn.rotary_emb.inv_freq", mx::ones({2})},
      {"language_model.lm_head.weight", mx::ones({2, 2})},
      {"vision_tower.xyz", mx::ones({2})},
      {"multi_modal_projector.linear_1.weight", mx::ones({2})},
  };
  // Just the layer weight is left, under the name the model's own parameters use.
  EXPECT_EQ(keysOf(model->sanitize(weights)),
            (std::set<std::string>{"model.layers.0.self_attn.q_proj.weight"}));
  // A flat checkpoint loads as it is.
  EXPECT_EQ(keysOf(model->sanitize({{"model.norm.weight", mx::ones({2})}})),
            (std::set<std::string>{"model.norm.weight"}));
}

// The query scale of a step: 1 + beta * ln(1 + floor(position / original context)).
TEST(ArchitectureConfigurationsTest, Mistral3AttentionScaleFollowsThePosition) {
  // One layer is enough, since the scale acts inside the attention. With an original context of 8,
  // positions 0 to 7 give ln(1 + 0) = 0 and a scale of 1, and positions 8 and 9 give 1 + 0.1 × ln
  // 2, about 1.069.
  const auto text = dense(R"("num_hidden_layers": 1, "rope_parameters":
                            {"llama_4_scaling_beta": 0.1, "original_max_position_embeddings": 8})");
  auto scaled = create<Mistral3TextModel>("mistral3", text);
  EXPECT_EQ(scaled->configuration.attentionScaling(), (std::pair<float, int>{0.1f, 8}));
  auto plain = create<Mistral3TextModel>("mistral3", dense(R"("num_hidden_layers": 1)"));
  EXPECT_FALSE(plain->configuration.attentionScaling());
  // Both models must hold the same weights, or their random starting values would hide the effect
  // of the scale.
  plain->update(scaled->parameters());
  // Below position 8 the scale is 1; from 8 on both models differ.
  auto tokens = mx::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {1, 10});
  auto a = (*scaled)(tokens, std::nullopt);
  auto b = (*plain)(tokens, std::nullopt);
  // The first 8 rows must agree although the later tokens are in the same call: attention looks
  // backwards, so the scaled positions cannot reach them.
  auto early =
      mx::max(mx::abs(mx::slice(a, {0, 0, 0}, {1, 8, 12}) - mx::slice(b, {0, 0, 0}, {1, 8, 12})));
  auto late =
      mx::max(mx::abs(mx::slice(a, {0, 8, 0}, {1, 10, 12}) - mx::slice(b, {0, 8, 0}, {1, 10, 12})));
  // The same threshold serves both sides: differences below it count as equal and those above as
  // the effect of the scale. If the scale depended on the length of the call and not on each
  // position, the early rows would differ too.
  EXPECT_LT(early.item<float>(), 1e-6f);
  EXPECT_GT(late.item<float>(), 1e-6f);
}

TEST(ArchitectureConfigurationsTest, OpenELMDerivesItsLayers) {
  // Decodes the record alone, because the derived lists can be checked without building the
  // layers, which would be large for these widths.
  auto decode = [](const std::string& extra) {
    return json::decode<OpenElmConfiguration>(R"({"model_type": "openelm", "vocab_size": 12, )" +
                                              extra + "}");
  };
  const auto four = decode(R"("num_transformer_layers": 4, "model_dim": 512, "head_dim": 64,
                              "ffn_dim_divisor": 256, "ffn_multipliers": [7, 7, 7, 7])");
  // 512 / 64 = 8 heads is the full width, and the first layer gets half of it. The key-value heads
  // are a quarter of the query heads throughout. The multipliers of 7 in the text are ignored: the
  // derived ones rise from 0.5 to 4 in even steps, rounded to two decimals.
  EXPECT_EQ(four.numQueryHeads, (std::vector<int>{4, 8, 8, 8}));
  EXPECT_EQ(four.kvHeads, (std::vector<int>{1, 2, 2, 2}));
  EXPECT_EQ(four.ffnMultipliers, (std::vector<float>{0.5f, 1.67f, 2.83f, 4.0f}));
  std::vector<int> widths;
  for (int i = 0; i < 4; ++i) widths.push_back(four.ffnDimensions(i));
  // The widths are multiplier times 512, brought to a multiple of 256: 0.5 gives 256 as it is,
  // 1.67 gives 855.04 and becomes 1024, 2.83 gives 1448.96 and becomes 1536, and 4 gives 2048.
  EXPECT_EQ(widths, (std::vector<int>{256, 1024, 1536, 2048}));

  const auto sixteen = decode(R"("num_transformer_layers": 16, "model_dim": 1280,
                                 "head_dim": 64, "ffn_dim_divisor": 256)");
  // The later fills overwrite the front of the earlier ones: 16 layers of 20 heads, then the first
  // 12 set to 16, then the first 5 set to 12. That leaves 5 layers of 12, 7 of 16 and 4 of 20,
  // where 20 is 1280 / 64.
  std::vector<int> heads(16, 20);
  std::fill(heads.begin(), heads.begin() + 12, 16);
  std::fill(heads.begin(), heads.begin() + 5, 12);
  EXPECT_EQ(sixteen.numQueryHeads, heads);
  // Half of 1280 is 640, halfway between 512 and 768, and 768 is expected. The last layer needs no
  // rounding: 4 × 1280 = 5120 is 20 × 256.
  EXPECT_EQ(sixteen.ffnDimensions(0), 768);
  EXPECT_EQ(sixteen.ffnDimensions(15), 5120);

  const auto one = decode(R"("num_transformer_layers": 1, "model_dim": 512, "head_dim": 64,
                             "ffn_dim_divisor": 256)");
  // With a single layer there is no range to spread the multipliers over, so the layer takes the
  // first value; a division by the number of layers less one would be by zero.
  EXPECT_EQ(one.ffnMultipliers, (std::vector<float>{0.5f}));
  EXPECT_EQ(one.numQueryHeads, (std::vector<int>{4}));
  // 343.04 goes up to 512 although 256 is the nearer multiple, so this is not plain rounding to
  // the nearest; 256 is a multiple already and stays.
  EXPECT_EQ(makeDivisible(343.04f, 256), 512);
  EXPECT_EQ(makeDivisible(256, 256), 256);

  // Turns three switches off to see which are followed. The head is separate and the query norm is
  // gone as asked.
  auto model = create<OpenELMModel>(
      "openelm", R"({"model_type": "openelm", "vocab_size": 12, "num_transformer_layers": 4,
                     "model_dim": 512, "head_dim": 64, "ffn_dim_divisor": 256,
                     "normalize_qk_projections": false, "share_input_output_layers": false,
                     "ffn_with_glu": false})");
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{1, 2, 2, 2}));
  const auto keys = parameterKeys(*model);
  EXPECT_TRUE(keys.contains("lm_head.weight"));
  EXPECT_TRUE(keys.contains("transformer.token_embeddings.weight"));
  EXPECT_FALSE(keys.contains("transformer.layers.0.attn.q_norm.weight"));
  for (const auto& [key, value] : model->parameters().flattened()) {
    if (key == "transformer.layers.1.ffn.proj_1.weight") {
      // The width of layer 1 is 1024, and the projection has 2 × 1024 = 2048 rows, room for a gate
      // and a value half, although the text sets "ffn_with_glu" to false.
      EXPECT_EQ(value.shape(), (mx::Shape{2048, 512}));
    }
  }
  EXPECT_EQ(model->newCache(std::nullopt).size(), 4u);
  // A shared head keeps no "lm_head" of the checkpoint.
  auto shared = create<OpenELMModel>(
      "openelm", R"({"model_type": "openelm", "vocab_size": 12, "num_transformer_layers": 1,
                     "model_dim": 32, "head_dim": 8, "ffn_dim_divisor": 8})");
  EXPECT_EQ(parameterKeys(*shared).count("lm_head.weight"), 0u);
  // The only tensor given is the head, and a model that shares its embedding has no place for it,
  // so nothing remains.
  EXPECT_TRUE(shared->sanitize({{"lm_head.weight", mx::ones({2})}}).empty());
  // The derived multipliers are written, not the sevens that were read. They must print in their
  // short form, so 1.67 may not appear with the digits of its binary approximation.
  EXPECT_NE(json::encode(four).find(R"("ffn_multipliers":[0.5,1.67,2.83,4])"), std::string::npos)
      << json::encode(four);
}

TEST(ArchitectureConfigurationsTest, BitnetDefaults) {
  // The null comes after the 2 that denseOfType() writes and replaces it, so the count falls back
  // to the 4 attention heads.
  auto model = std::dynamic_pointer_cast<BitnetModel>(
      create("bitnet", denseOfType("bitnet", R"("num_key_value_heads": null)")));
  EXPECT_EQ(model->lmHead, nullptr);
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{4, 4}));
  EXPECT_EQ(model->configuration.kvHeads, 4);
  EXPECT_EQ(model->configuration.ropeTheta, 10000.0f);
  // The ternary weights are packed four to a byte along the output axis: 4 key heads of 8 make 32
  // rows, stored as 32 / 4 = 8. This is why the refused values earlier include sizes that are no
  // multiple of 4.
  EXPECT_EQ(shapeOf(*model, "model.layers.0.self_attn.k_proj.weight"), (mx::Shape{8, 32}));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.self_attn.attn_sub_norm.weight"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.mlp.ffn_sub_norm.weight"));
  // Each packed layer has a scale beside its weight; without it the codes alone would not give the
  // size of the values.
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.mlp.down_proj.weight_scale"));
  EXPECT_FALSE(hasParameter(*model, "model.layers.0.self_attn.q_proj.bias"));

  auto untied = std::dynamic_pointer_cast<BitnetModel>(create(
      "bitnet", denseOfType("bitnet", R"("tie_word_embeddings": false, "attention_bias": true,
                                   "head_dim": 8, "num_attention_heads": 4)")));
  ASSERT_NE(untied->lmHead, nullptr);
  // The head is an ordinary matrix of 16 × 32, not a packed one, so its first axis is the full
  // vocabulary.
  EXPECT_EQ(shapeOf(*untied, "lm_head.weight"), (mx::Shape{16, 32}));
  EXPECT_TRUE(hasParameter(*untied, "model.layers.0.self_attn.o_proj.bias"));

  Weights weights{{"model.layers.1.self_attn.rotary_emb.inv_freq", mx::zeros({4})},
                  {"lm_head.weight", mx::zeros({16, 32})},
                  {"model.norm.weight", mx::zeros({32})}};
  // The rotary frequencies go in both cases. The tied model also drops the head, which leaves the
  // norm alone, and the untied one keeps two tensors.
  EXPECT_EQ(model->sanitize(weights).size(), 1u);
  EXPECT_EQ(untied->sanitize(weights).size(), 2u);
}

// Bitnet attends through the shared attention-with-cache-update path: 8-bit quantized caches
// serve it, within the quantization's error of the unquantized forward.
TEST(ArchitectureConfigurationsTest, BitnetQuantizedCachesServeDecoding) {
  // 64 / 2 = 32 channels per head, which is one whole group of the quantized caches made below.
  auto model = std::dynamic_pointer_cast<BitnetModel>(
      create("bitnet", denseOfType("bitnet", R"("hidden_size": 64, "num_attention_heads": 2,
                                   "num_key_value_heads": 1, "intermediate_size": 64)")));
  mx::random::seed(11);
  // Replaces the initial parameters with random ones of the same shapes, because the test needs
  // logits that vary. Three kinds are told apart: packed bytes, single-element scales and
  // everything else.
  auto randomized = model->parameters().mapValues<mx::array>([](const mx::array& a) {
    if (a.dtype() == mx::uint8) {
      // The upper bound is exclusive, so the codes are 0, 1 and 2, the three states of a ternary
      // weight; the fourth pattern of two bits does not occur. The first axis holds the 4 codes
      // that share a byte.
      auto codes = mx::random::randint(0, 3, {4, a.shape(0), a.shape(1)}, mx::uint8);
      auto packed = mx::zeros(a.shape(), mx::uint8);
      for (int k = 0; k < 4; ++k) {
        auto slice = mx::squeeze(mx::slice(codes, {k, 0, 0}, {k + 1, a.shape(0), a.shape(1)}), 0);
        // Code k goes to bits 2k and 2k + 1. The codes 1, 2, 0, 1 give 1 + 2 × 4 + 0 + 1 × 64 =
        // 73.
        packed = mx::bitwise_or(packed, mx::left_shift(slice, mx::array(2 * k, mx::uint8)));
      }
      return packed;
    }
    // The scales are small and the remaining parameters lie around 1, so norms stay near their
    // neutral value and activations do not blow up over the layers.
    if (a.size() == 1) return mx::array({0.1f});
    return 1.0f + 0.1f * mx::random::normal(a.shape());
  });
  model->update(randomized, nn::Verify::all);
  const auto tokens = mx::array({1, 5, 9, 2, 7, 3, 11, 4}, {1, 8});
  // The reference pass over all 8 tokens without a cache; rows 6 and 7 are compared with the
  // cached steps.
  auto full = (*model)(tokens, std::nullopt);
  KVCacheList cache{std::make_shared<QuantizedKVCache>(32, 8),
                    std::make_shared<QuantizedKVCache>(32, 8)};
  (*model)(mx::slice(tokens, {0, 0}, {1, 6}), cache);
  for (int i = 6; i < 8; ++i) {
    auto step = (*model)(mx::slice(tokens, {0, i}, {1, i + 1}), cache);
    auto expected = mx::slice(full, {0, i, 0}, {1, i + 1, 16});
    // The tolerance is relative to the largest expected logit, since random weights do not fix its
    // size, and it does not fall below 0.05 when the logits are small.
    const float scale = mx::max(mx::abs(expected)).item<float>();
    EXPECT_LT(llmtest::maxAbsDifference(step, expected), 0.05f * std::max(scale, 1.0f)) << i;
  }
  // 6 tokens in the first call and 2 single steps make 8 positions in the cache.
  EXPECT_EQ(cache[0]->offset(), 8);
}

TEST(ArchitectureConfigurationsTest, HunyuanHeadWidthKeysNormsAndAlpha) {
  // Adds keys to the common text and casts the result, so each check below needs just the keys it
  // is about.
  auto hunyuan = [](const std::string& extra) {
    return std::dynamic_pointer_cast<HunyuanModel>(
        create("hunyuan_v1_dense", denseOfType("hunyuan_v1_dense", extra)));
  };
  // The order of precedence: "head_dim" wins over "attention_head_dim", and without either the
  // width is 32 / 4 = 8.
  EXPECT_EQ(hunyuan("")->configuration.headDim, 8);
  EXPECT_EQ(hunyuan(R"("attention_head_dim": 16)")->configuration.headDim, 16);
  EXPECT_EQ(hunyuan(R"("attention_head_dim": 16, "head_dim": 4)")->configuration.headDim, 4);
  auto model = hunyuan(R"("attention_head_dim": 16)");
  // 4 heads of 16 give 64 rows for 32 input channels, and the norms are as wide as one head, 16
  // entries.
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
  // Only a numeric alpha counts. A scaling object that holds a factor alone, or an alpha that is a
  // string, behaves like no scaling at all, with an alpha of 1 and no error.
  const AlphaCase cases[] = {{"", 1.0f},
                             {R"("rope_scaling": {"alpha": 1000.0, "type": "dynamic"})", 1000.0f},
                             {R"("rope_scaling": {"factor": 2.0})", 1.0f},
                             {R"("rope_scaling": {"alpha": "x"})", 1.0f}};
  for (const auto& c : cases) {
    // A single head of 128 makes d in the formula below 128, so its exponent is 128 / 126. The
    // separator is added only when the row has text, which keeps the JSON valid for the empty row.
    auto m = hunyuan(c.scaling + (c.scaling.empty() ? "" : ", ") + R"("head_dim": 128,
                     "num_attention_heads": 1, "num_key_value_heads": 1)");
    EXPECT_EQ(m->configuration.alpha(), c.alpha) << c.scaling;
    auto rope =
        std::dynamic_pointer_cast<DynamicNTKAlphaRoPE>(m->model->layers[0]->attention->rope);
    ASSERT_NE(rope, nullptr);
    // freqs[1] = base^(2/d) with base = theta · alpha^(d / (d - 2)).
    const double base = 10000.0 * std::pow(static_cast<double>(c.alpha), 128.0 / 126.0);
    // With an alpha of 1 the value is 10000^(1/64), about 1.155, and with 1000 about 1.289, so the
    // tolerance of 0.001 separates the two clearly. Entry 1 is used because entry 0 is 1 for any
    // base.
    EXPECT_NEAR(mx::slice(rope->freqs, {1}, {2}).item<float>(), std::pow(base, 2.0 / 128.0), 1e-3)
        << c.scaling;
  }
}

TEST(ArchitectureConfigurationsTest, InternLM2RopeScalingChecksAndPositionScale) {
  struct Case {
    std::string scaling;
    std::string error;  // "" when built
    float scale;
  };
  // A dynamic factor leaves the position scale at 1, since it acts on the base instead, while a
  // linear factor of 2 gives 1 / 2. The factor is checked for its presence first and for its type
  // later, with different messages.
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
    const auto text = denseOfType("internlm2", R"("rope_scaling": )" + c.scaling);
    const auto error = creationError("internlm2", text);
    if (c.error.empty()) {
      ASSERT_EQ(error, "") << c.scaling;
      auto model = std::dynamic_pointer_cast<InternLM2Model>(create("internlm2", text));
      auto rope = std::dynamic_pointer_cast<Internlm2DynamicNTKScalingRoPE>(
          model->model->layers[0]->attention->rope);
      // Both accepted types build the same rotary class, which differs just in its scale, so the
      // cast holds for each row that builds.
      ASSERT_NE(rope, nullptr);
      EXPECT_EQ(rope->scale, c.scale) << c.scaling;
    } else {
      // The message is searched for and not compared whole, because the rows hold it without the
      // prefix that the kind of error adds.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.scaling << " gave: " << error;
    }
  }
}

TEST(ArchitectureConfigurationsTest, InternLM2PackedProjectionsBiasAndSanitizing) {
  // The null replaces the 2 of the common text, so the keys and values have as many heads as the
  // queries, which the packed shape below reflects.
  auto model = std::dynamic_pointer_cast<InternLM2Model>(
      create("internlm2", denseOfType("internlm2", R"("num_key_value_heads": null)")));
  EXPECT_EQ(model->kvHeads(), (std::vector<int>{4, 4}));
  // (4 + 2 · 4) heads of width 8.
  EXPECT_EQ(shapeOf(*model, "model.layers.0.attention.wqkv.weight"), (mx::Shape{96, 32}));
  // One bias serves the packed query, key and value matrix and another the output projection; the
  // default of the "bias" key is true.
  EXPECT_TRUE(hasParameter(*model, "model.layers.0.attention.wqkv.bias"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.0.attention.wo.bias"));
  EXPECT_TRUE(hasParameter(*model, "model.layers.1.feed_forward.w2.weight"));
  EXPECT_TRUE(hasParameter(*model, "output.weight"));
  Weights weights{{"model.layers.0.attention.rope.inv_freq", mx::zeros({4})},
                  {"output.weight", mx::zeros({16, 32})}};
  // The untied model keeps its "output.weight" and loses the rotary frequencies, which are derived
  // and not a parameter of it.
  EXPECT_EQ(model->sanitize(weights).size(), 1u);
  auto tied = create("internlm2", denseOfType("internlm2", R"("tie_word_embeddings": true,
                                                        "bias": false)"));
  EXPECT_FALSE(hasParameter(*tied, "output.weight"));
  EXPECT_FALSE(hasParameter(*tied, "model.layers.0.attention.wqkv.bias"));
  // A tied checkpoint's stray head is no module's: dropped, not a load failure.
  EXPECT_TRUE(tied->sanitize(weights).empty());
}

// The base grows with the positions the call reaches (offset plus new positions), never with
// the head count that stands on the axis before them.
TEST(ArchitectureConfigurationsTest, InternLM2DynamicNTKBaseFollowsPositions) {
  // A width of 8 channels, 8 trained positions, the non-traditional layout, a base of 10000 and a
  // position scale of 0.5, the numbers used in the formula below.
  Internlm2DynamicNTKScalingRoPE rope(8, 8, false, 10000.0f, 0.5f);
  EXPECT_EQ(rope.base(8), 10000.0f);
  // For 9 positions the factor is 0.5 × 9 / 8 + 0.5 = 1.0625, raised to 8 / 6 gives about 1.084,
  // so the base grows to about 10842. At 8 positions the factor would be exactly 1, which joins
  // both ranges without a jump.
  const float grown = 10000.0f * std::pow(0.5f * 9 / 8 - (0.5f - 1), 8.0f / 6.0f);
  EXPECT_FLOAT_EQ(rope.base(9), grown);
  mx::random::seed(5);
  // The 16 heads exceed the 8 trained positions on purpose: reading the length from the wrong axis
  // would grow the base in the last check too, where 5 + 3 = 8 positions must leave it alone. Here
  // 6 + 3 = 9 positions are reached.
  auto x = mx::random::normal({2, 16, 3, 8});  // 16 heads, 3 new positions
  EXPECT_LT(llmtest::maxAbsDifference(rope(x, 6), mx::fast::rope(x, 8, false, grown, 0.5f, 6)),
            1e-6f);
  // Per-sequence offsets: the largest decides the base of the batch.
  const auto offsets = mx::array({6, 2});
  // The sequences reach 6 + 3 = 9 and 2 + 3 = 5 positions. The second alone would keep the
  // original base, but the batch shares one, so the grown base is expected for both.
  EXPECT_LT(llmtest::maxAbsDifference(rope(x, offsets),
                                      mx::fast::rope(x, 8, false, grown, 0.5f, offsets)),
            1e-6f);
  // Within the maximum the base stays at rope_theta.
  EXPECT_LT(llmtest::maxAbsDifference(rope(x, 5), mx::fast::rope(x, 8, false, 10000.0f, 0.5f, 5)),
            1e-6f);
}

TEST(ArchitectureConfigurationsTest, Lille130mMlpWidthTieAndSanitizing) {
  // The expected widths fit 8/3 of the hidden size rounded to a multiple of 256: 768 gives 2048,
  // 640 gives 1706.7 and becomes 1792, and 48 gives 128, half a step, which goes up to 256. 16 and
  // 32 would round to 0 and are given a width of 1, so the layer can still be made.
  for (auto [width, expected] : {std::pair{768, 2048}, {640, 1792}, {48, 256}, {16, 1}, {32, 1}}) {
    Lille130mConfiguration c;
    c.hiddenSize = width;
    EXPECT_EQ(c.mlpWidth(), expected) << width;
  }
  auto model = std::dynamic_pointer_cast<Lille130mModel>(
      create("lille-130m", lille(R"("tie_word_embeddings": false)")));
  // The text says false, and the record still says true: this architecture shares its embedding
  // whatever the key says, and no head parameter exists.
  EXPECT_TRUE(model->configuration.tieWordEmbeddings);
  EXPECT_FALSE(hasParameter(*model, "lm_head.weight"));
  // Query, key and value share one matrix of (4 + 2 + 2) × 8 = 64 rows.
  EXPECT_EQ(shapeOf(*model, "transformer.layers.0.attention.qkv_proj.weight"), (mx::Shape{64, 32}));
  EXPECT_TRUE(hasParameter(*model, "transformer.layers.1.feed_forward.norm.weight"));
  Weights weights{{"transformer.layers.0.attention.rotary_emb.inv_freq", mx::zeros({4})},
                  {"lm_head.weight", mx::zeros({16, 32})},
                  {"transformer.norm.weight", mx::zeros({32})}};
  // The frequencies and the head are dropped, and the norm remains.
  EXPECT_EQ(model->sanitize(weights).size(), 1u);
  const auto written = json::encode(model->configuration);
  // A fixed property is not written back as though it could be chosen, while the keys that were
  // read return under their own names, such as "block_size".
  EXPECT_EQ(written.find("tie_word_embeddings"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("block_size":64)"), std::string::npos) << written;
}

TEST(ArchitectureConfigurationsTest, MiniCPMScalings) {
  auto defaults = std::dynamic_pointer_cast<MiniCPMModel>(
      create("minicpm", denseOfType("minicpm", R"("num_key_value_heads": null)")));
  // The base width defaults to the hidden size of 32, so the divisor of the output is 32 / 32 = 1
  // and nothing is scaled.
  EXPECT_EQ(defaults->configuration.dimModelBase, 32);
  EXPECT_EQ(defaults->configuration.outputDivisor(), 1.0f);
  EXPECT_EQ(defaults->configuration.scaleEmb, 1.0f);
  EXPECT_EQ(defaults->configuration.kvHeads, 4);
  // With a depth scale of 1 and 2 layers the residual scale is 1 / sqrt(2), about 0.707; the layer
  // count matters even when no scale was given.
  EXPECT_FLOAT_EQ(defaults->configuration.residualScale(), 1.0f / std::sqrt(2.0f));
  EXPECT_TRUE(hasParameter(*defaults, "lm_head.weight"));
  // A record made in code, so the formulas can be checked for sizes that would be costly to build:
  // 1.4 / sqrt(40) is about 0.2214 and 2304 / 256 is 9.
  MiniCPMConfiguration c;
  c.scaleDepth = 1.4f;
  c.hiddenLayers = 40;
  c.hiddenSize = 2304;
  c.dimModelBase = 256;
  EXPECT_NEAR(c.residualScale(), 0.2214f, 1e-4f);
  EXPECT_EQ(c.outputDivisor(), 9.0f);
  auto tied = create("minicpm", denseOfType("minicpm", R"("tie_word_embeddings": true)"));
  EXPECT_FALSE(hasParameter(*tied, "lm_head.weight"));
  // The head is the only tensor and the model is tied, so the result is empty.
  EXPECT_TRUE(tied->sanitize(Weights{{"lm_head.weight", mx::zeros({16, 32})}}).empty());
}

TEST(ArchitectureConfigurationsTest, NanbeigeLoopsCachesValidationAndConventions) {
  struct Case {
    std::string extra;
    int loops;
  };
  // The loss weights can raise the number of loops: two of them with one loop give 3, while an
  // empty list leaves the stated 2. Zero loops is accepted and makes a model that runs no layer.
  const Case cases[] = {{"", 1},
                        {R"("num_loops": 2)", 2},
                        {R"("num_loops": 1, "loop_loss_weights": [0.5, 0.5])", 3},
                        {R"("num_loops": 2, "loop_loss_weights": [])", 2},
                        {R"("num_loops": 0)", 0}};
  for (const auto& c : cases) {
    auto model = std::dynamic_pointer_cast<NanbeigeModel>(
        create("nanbeige", denseOfType("nanbeige", c.extra)));
    ASSERT_NE(model, nullptr) << c.extra;
    EXPECT_EQ(model->numLoops, c.loops) << c.extra;
    auto cache = model->newCache(std::nullopt);
    // Each pass over the 2 layers has caches of its own, since the same layer sees different
    // inputs in each loop: 3 loops need 6 caches. With zero loops the list is empty.
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(2 * c.loops)) << c.extra;
    auto logits = (*model)(mx::array({1, 2, 3}, {1, 3}), cache);
    EXPECT_EQ(logits.shape(), (mx::Shape{1, 3, 16}));
    // The caches of all loops must have taken the 3 tokens. If a loop used those of the loop
    // before, some would stand at 6 and others at 0.
    for (const auto& entry : cache) EXPECT_EQ(entry->offset(), 3);
    // The layers are shared between the loops, so there are 2 to adapt however often they run.
    EXPECT_EQ(model->loraLayers().size(), 2u);
  }
  // Each feature is switched on alone, and the one message that lists all three is expected for
  // each of them. An ordinary refusal at creation is better here than a model that ignores the
  // key.
  for (const std::string feature :
       {"enable_double_loop_split", "loop_share_kv", "enable_depth_attention"}) {
    EXPECT_EQ(creationError("nanbeige", denseOfType("nanbeige", "\"" + feature + "\": true")),
              "Invalid model configuration: NanbeigeConfiguration: enable_double_loop_split, "
              "loop_share_kv, and enable_depth_attention are not yet supported.");
  }
  EXPECT_NE(
      creationError("nanbeige",
                    denseOfType("nanbeige", R"("rope_scaling": {"type": "dynamic", "factor": 2})"))
          .find("NanbeigeConfiguration.rope_scaling"),
      std::string::npos);
  auto model = create("nanbeige", denseOfType("nanbeige", R"("head_dim": 16)"));
  // 4 heads of the stated width of 16 give 64 rows, not the 32 of the hidden size.
  EXPECT_EQ(shapeOf(*model, "model.layers.0.self_attn.q_proj.weight"), (mx::Shape{64, 32}));
  EXPECT_EQ(model->toolCallFormat(), ToolCallFormat::xmlFunction);
  // An assertion and not an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(model->reasoningConfig().has_value());
  EXPECT_EQ(*model->reasoningConfig(), QwenReasoningProtocol::tagged());
}

TEST(ArchitectureConfigurationsTest, NanoChatRotationSoftcapAndKeys) {
  // Head width 4 at position 3: the first pair turns by -3 radians, the second by -0.03.
  NanoChatRoPE rope(4, 10000.0f);
  // The input is (1, 1, 0, 0), shaped as one head at one position. Channel i is paired with
  // channel i + 2, so the first half holds the cosines of the two angles after the turn and the
  // second half the sines.
  auto x = mx::reshape(mx::array({1.0f, 1.0f, 0.0f, 0.0f}), {1, 1, 1, 4});
  auto turned = mx::reshape(rope(x, 3), {-1});
  mx::eval(turned);
  const float* v = turned.data<float>();
  // The frequencies for a width of 4 are 1 and 1 / sqrt(10000) = 0.01, so position 3 gives the
  // angles 3 and 0.03. The indices alternate because of the pairing: 0 with 2, and 1 with 3.
  EXPECT_NEAR(v[0], std::cos(-3.0f), 1e-5f);
  EXPECT_NEAR(v[2], std::sin(-3.0f), 1e-5f);
  EXPECT_NEAR(v[1], std::cos(-0.03f), 1e-5f);
  EXPECT_NEAR(v[3], std::sin(-0.03f), 1e-5f);

  // The null count gives the keys as many heads as the queries, and the cap and the epsilon come
  // out as in a record made in code.
  auto model = std::dynamic_pointer_cast<NanoChatModel>(
      create("nanochat", denseOfType("nanochat", R"("num_key_value_heads": null)")));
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
  // Verify::all makes the missing frequencies an error. Without that strictness the model would go
  // on with the values it was built with, and an incomplete checkpoint would pass.
  EXPECT_THROW(model->update(nn::ModuleParameters::unflattened(withoutFreqs), nn::Verify::all),
               nn::UpdateError);

  // Logits of a large head stay inside (-15, 15); with the cap off they are raw.
  model->lmHead->weight = model->lmHead->weight * 1000.0f;
  auto capped = (*model)(mx::array({1, 2}, {1, 2}), std::nullopt);
  // The bound may be reached exactly, since a value very close to 15 rounds to it in float32, so
  // the comparison allows equality.
  EXPECT_LE(mx::max(mx::abs(capped)).item<float>(), 15.0f);
  // The cap is read from the model's configuration at each call, so changing it here takes effect
  // without building the model again. The larger logits that follow show that the bound above came
  // from the cap and not from the weights.
  model->config.logitsSoftcap = 0;
  EXPECT_GT(mx::max(mx::abs((*model)(mx::array({1, 2}, {1, 2}), std::nullopt))).item<float>(),
            15.0f);
}

}  // namespace
