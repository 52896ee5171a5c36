// Adapters on a real architecture: PEFT's adapters on a tiny random Llama against PEFT's own
// logits (tests/fixtures/make_tiny_lora.py), the DoRA and quantized layers against their
// references, and a short fine-tuning run.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "VantrelCommon/lora/LoRAContainer.h"
#include "VantrelCommon/lora/LoRALayer.h"
#include "VantrelCommon/lora/LoRATrain.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "json/Encoder.h"
#include "nn/Optimizers.h"
#include "nn/Quantized.h"
#include "support/TinyModelFolders.h"
#include "test-support/ControlTokenizer.h"
#include "test-support/TempFolder.h"

namespace {

using namespace VantrelCommon;
using llmtest::maxAbsDifference;
using llmtest::tinyFolder;

// Checks adapter code by comparing arrays, mostly logits, under a tolerance or for exact equality.
// The adapter calls change a model in place, so the tests depend on order: base logits are
// measured first, then an adapter is loaded, removed, fused or refused, and the logits are
// measured again. Where a changed model would spoil a later check, a fresh one is built from the
// same weights. Single-layer tests fill a layer from stored arrays and compare both its output and
// its fused form, and the training test goes on to reload the saved adapter into a rebuilt model.
const std::string kFixture = "tiny-lora-llama";

std::unordered_map<std::string, mx::array> fixtureArrays(const std::string& file) {
  return mx::load_safetensors((tinyFolder(kFixture) / file).string()).first;
}

// The reference arrays of the fixture together with the token ids they were computed for, so that
// every model in a test is run on the same input.
struct Goldens {
  Goldens() : arrays(fixtureArrays("golden.safetensors")) {
    const auto& t = arrays.at("tokens");
    // Adds the batch axis the model expects; logits() squeezes it away again.
    tokens = mx::reshape(t, {1, static_cast<int>(t.size())});
  }
  mx::array logits(LanguageModel& model) const {
    return mx::squeeze(model(tokens, std::nullopt), 0);
  }
  std::unordered_map<std::string, mx::array> arrays;
  // mx::array has no default constructor, so a scalar holds the place until the constructor body
  // assigns the ids.
  mx::array tokens = mx::array(0);
};

// Copies only the named arrays into the layer. The fixture files also hold inputs and expected
// outputs, which noUnusedKeys would reject, as it would a key the layer lacks; at() throws when
// the fixture lacks one.
void setArrays(nn::Module& layer, const std::unordered_map<std::string, mx::array>& arrays,
               const std::vector<std::string>& keys) {
  std::vector<std::pair<std::string, mx::array>> values;
  for (const auto& k : keys) values.emplace_back(k, arrays.at(k));
  layer.update(nn::ModuleParameters::unflattened(values), nn::Verify::noUnusedKeys);
}

TEST(LoRAGoldenTest, PEFTAdaptersLoadFuseAndUnloadToPEFTsLogits) {
  const Goldens golden;
  auto model = llmtest::loadTinyModel(kFixture);
  // Checked before any adapter is involved, so a failure here points at the model or the fixture
  // rather than at the adapter code.
  EXPECT_LT(maxAbsDifference(golden.logits(*model), golden.arrays.at("base")), 1e-4f);

  const auto container = LoRAContainer::fromPEFT(tinyFolder(kFixture) / "peft", 2);
  EXPECT_FLOAT_EQ(container.configuration.loraParameters.scale, 2.0f);
  EXPECT_EQ(container.configuration.loraParameters.keys->size(), 7u);
  loadAdapter(*model, container);
  EXPECT_LT(maxAbsDifference(golden.logits(*model), golden.arrays.at("lora")), 1e-4f);
  // Unloading has to bring the plain layers back, because the same model takes the adapter again
  // from the native folder below.
  unloadAdapter(*model, container);
  EXPECT_LT(maxAbsDifference(golden.logits(*model), golden.arrays.at("base")), 1e-4f);

  // The same adapter as a native folder.
  test_support::TempFolder folder;
  // The stream is a temporary, closed at the end of this statement, so the configuration is fully
  // on disk before LoRAContainer::from reads the folder.
  std::ofstream(folder.path() / "adapter_config.json") << json::encode(container.configuration);
  std::unordered_map<std::string, mx::array> arrays;
  for (const auto& [k, a] : container.parameters.flattened()) arrays.emplace(k, a);
  mx::save_safetensors((folder.path() / "adapters.safetensors").string(), arrays);
  loadAdapter(*model, LoRAContainer::from(folder.path()));
  EXPECT_LT(maxAbsDifference(golden.logits(*model), golden.arrays.at("lora")), 1e-4f);

  // The first model still carries adapter layers at this point, so fusing starts from a newly
  // loaded one.
  auto fused = llmtest::loadTinyModel(kFixture);
  fuseAdapter(*fused, container);
  EXPECT_LT(maxAbsDifference(golden.logits(*fused), golden.arrays.at("merged")), 1e-4f);

  auto stabilised = llmtest::loadTinyModel(kFixture);
  loadAdapter(*stabilised, LoRAContainer::fromPEFT(tinyFolder(kFixture) / "peft-rslora", 2));
  EXPECT_LT(maxAbsDifference(golden.logits(*stabilised), golden.arrays.at("rslora")), 1e-4f);
}

// The PEFT folder holds adapters for both layers; a count of one leaves layer 0 without adapter
// layers for its arrays.
TEST(LoRAGoldenTest, APEFTAdapterForLayersTheCountLeavesOutIsRefusedByLayer) {
  const Goldens golden;
  auto model = llmtest::loadTinyModel(kFixture);
  const auto container = LoRAContainer::fromPEFT(tinyFolder(kFixture) / "peft", 1);
  try {
    loadAdapter(*model, container);
    // Reached only when loadAdapter returns normally. An exception of another type passes the
    // handler and fails the test through gtest.
    ADD_FAILURE() << "no error";
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.kind(), ModelAdapterError::Kind::unsupportedAdapterType);
    EXPECT_NE(e.payload().find("are for LoRA layer 0 (model.layers.0), but num_layers 1 adapts "
                               "only the last 1 of the model's 2 LoRA layers"),
              std::string::npos)
        << e.payload();
  }
  // The refusal must come before any layer is changed: a half-applied adapter would show up here
  // as different logits.
  EXPECT_LT(maxAbsDifference(golden.logits(*model), golden.arrays.at("base")), 1e-4f);
}

// PEFT folders whose arrays do not fit the 128 → 128 q_proj they name (rank 8) on a Llama:
// each is refused at load, naming the tensor as the folder holds it, its shape and the layer's,
// and the model keeps its logits.
TEST(LoRAGoldenTest, PEFTArraysThatDoNotFitTheirLayerAreRefusedAndTheModelKeepsItsLogits) {
  auto model = VantrelLLM::LLMTypeRegistry::shared().createModel(
      R"({"model_type": "llama", "vocab_size": 64, "hidden_size": 128, "intermediate_size": 64,
          "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 4,
          "rms_norm_eps": 1e-5, "rope_theta": 10000.0})",
      "llama");
  const auto tokens = mx::array({1, 7, 42, 3, 63}, {1, 5});
  const auto before = (*model)(tokens, std::nullopt);
  // MLX evaluates lazily; this computes the reference logits now instead of during the first
  // comparison after a refused load.
  mx::eval(before);
  const std::string prefix = "base_model.model.model.layers.1.self_attn.q_proj.";
  const std::string a = prefix + "lora_A.weight";
  const std::string b = prefix + "lora_B.weight";
  struct Case {
    std::string tensor;
    mx::Shape shape;
    std::string message;
  };
  const std::string layer = " does not fit layer model.layers.1.self_attn.q_proj, which takes ";
  // With rank 8, lora_A is [8, 128] and lora_B is [128, 8]. The first two cases have a length of
  // one where 128 belongs: the product B·A would be [1, 128] or [128, 1], which broadcasts against
  // a [128, 128] weight instead of failing. The third gives [128, 100], which cannot broadcast.
  const std::vector<Case> cases = {
      {b, {1, 8}, "Adapter tensor " + b + " of shape [1, 8]" + layer + "[128, 8]"},
      {a, {8, 1}, "Adapter tensor " + a + " of shape [8, 1]" + layer + "[8, 128]"},
      {a, {8, 100}, "Adapter tensor " + a + " of shape [8, 100]" + layer + "[8, 128]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    test_support::TempFolder folder;
    std::ofstream(folder.path() / "adapter_config.json")
        << R"({"r": 8, "lora_alpha": 16, "target_modules": ["q_proj"]})";
    std::unordered_map<std::string, mx::array> tensors = {{a, mx::ones({8, 128})},
                                                          {b, mx::ones({128, 8})}};
    // Replaces one of the two fitting tensors; emplace would have kept the existing entry.
    tensors.insert_or_assign(c.tensor, mx::ones(c.shape));
    mx::save_safetensors((folder.path() / "adapter_model.safetensors").string(), tensors);
    // Outside the try block: reading the folder has to succeed, and the misfit is reported only
    // when the container meets the model.
    const auto container = LoRAContainer::fromPEFT(folder.path(), 2);
    for (const bool fuse : {false, true}) {
      try {
        fuse ? fuseAdapter(*model, container) : loadAdapter(*model, container);
        ADD_FAILURE() << "no error";
      } catch (const ModelAdapterError& e) {
        EXPECT_EQ(e.payload(), c.message);
      }
      // Exact equality, since a refused call may not touch the weights. One model serves all six
      // attempts, three cases each loaded and fused, so a leftover change would also distort the
      // following ones.
      EXPECT_EQ(maxAbsDifference((*model)(tokens, std::nullopt), before), 0.0f);
    }
  }
}

TEST(LoRAGoldenTest, DoRAMatchesPEFTsDoRALayer) {
  const auto a = fixtureArrays("dora.safetensors");
  const nn::Linear base(a.at("weight"), a.at("bias"));
  DoRALinear layer(base, 4, 2.0f);
  // Overwrites the values the layer set up for itself at construction with the reference ones.
  setArrays(layer, a, {"lora_a", "lora_b", "m"});
  EXPECT_LT(maxAbsDifference(layer(a.at("x")), a.at("y")), 1e-4f);
  auto fused = std::dynamic_pointer_cast<nn::Linear>(layer.fused());
  EXPECT_LT(maxAbsDifference(fused->weight, a.at("fused")), 1e-5f);
  EXPECT_LT(maxAbsDifference((*fused)(a.at("x")), a.at("y")), 1e-4f);
}

TEST(LoRAGoldenTest, QuantizedBasesMatchTheDequantizedReference) {
  const auto a = fixtureArrays("qlora.safetensors");
  // "bias" is the layer's additive bias, while "biases" holds the per-group offsets of the
  // quantization, next to "scales". The groups have 32 values of 4 bits each.
  const nn::QuantizedLinear base(a.at("codes"), a.at("bias"), a.at("scales"), a.at("biases"), 32,
                                 4);
  // Everything below builds on this base, so the test stops here if the codes do not unpack to the
  // reference weight.
  ASSERT_LT(maxAbsDifference(base.dequantizedWeight(), a.at("dequantized")), 1e-6f);
  // The fused layer is the merged reference quantized (a value on a rounding boundary may
  // land one step away).
  auto expectRequantized = [&](const nn::Module& m, const mx::array& reference) {
    // A cast to a reference throws when the type differs, so this also checks that fusing a
    // quantized layer yields a quantized layer.
    const auto& q = dynamic_cast<const nn::QuantizedLinear&>(m);
    const nn::QuantizedLinear expected(reference, a.at("bias"), 32, 4);
    // Neighbouring codes differ by one scale, so the largest scale bounds a one-step difference;
    // the factor 1.001 leaves room for float rounding.
    EXPECT_LE(maxAbsDifference(q.dequantizedWeight(), expected.dequantizedWeight()),
              mx::max(q.scales).item<float>() * 1.001f);
  };

  QLoRALinear lora(64, 16, 4, true, 2.0f, base);
  setArrays(lora, a, {"lora_a", "lora_b"});
  EXPECT_LT(maxAbsDifference(lora(a.at("x")), a.at("lora")), 1e-4f);
  expectRequantized(*lora.fused(), a.at("lora_fused"));

  QDoRALinear dora(base, 4, 2.0f);
  setArrays(dora, a, {"lora_a", "lora_b", "m"});
  EXPECT_LT(maxAbsDifference(dora(a.at("x")), a.at("dora")), 1e-4f);
  expectRequantized(*dora.fused(), a.at("dora_fused"));
}

// 16 short texts in the byte vocabulary of the fixture: each repeats a pair of characters of
// its own, so the next character follows from the current one after the first.
std::vector<std::string> repeatedPairs() {
  // 32 characters make 16 pairs with no character in common: i = 0 gives "abababab" and i = 15
  // gives "45454545".
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz012345";
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 16; ++i) {
    std::string text;
    for (int k = 0; k < 4; ++k) text += alphabet.substr(2 * i, 2);
    texts.push_back(text);
  }
  return texts;
}

struct TrainingCase {
  std::string name;
  LoRAConfiguration::FineTuneType type;
  bool quantized;
};

TEST(LoRATrainingTest, ATinyTaskHalvesTheValidationLossAndReloads) {
  test_support::ControlTokenizer tokenizer({});
  for (const auto& c :
       std::vector<TrainingCase>{{"lora", LoRAConfiguration::FineTuneType::lora, false},
                                 {"dora", LoRAConfiguration::FineTuneType::dora, false},
                                 {"4-bit lora", LoRAConfiguration::FineTuneType::lora, true}}) {
    // Called twice per case, once for the model that is trained and once for the one that receives
    // the saved adapter.
    auto makeModel = [&] {
      // A tiny random Llama: norms at one, every other weight of scale 0.2 (seeded).
      std::shared_ptr<LanguageModel> model = VantrelLLM::LLMTypeRegistry::shared().createModel(
          R"({"model_type": "llama", "hidden_size": 64, "num_hidden_layers": 2,
              "intermediate_size": 128, "num_attention_heads": 4, "num_key_value_heads": 2,
              "rms_norm_eps": 1e-5, "vocab_size": 128, "tie_word_embeddings": false})",
          "llama");
      // Seeding inside the lambda gives both calls the same base weights; without it the final
      // comparison could not be exact.
      mx::random::seed(11);
      std::vector<std::pair<std::string, mx::array>> weights;
      for (const auto& [k, a] : model->parameters().flattened()) {
        weights.emplace_back(k, k.find("norm") != std::string::npos
                                    ? mx::ones(a.shape())
                                    : mx::multiply(mx::random::normal(a.shape()), mx::array(0.2f)));
      }
      model->update(nn::ModuleParameters::unflattened(weights));
      if (c.quantized) {
        // Quantizes only the Linear layers inside the decoder blocks; whatever lies outside
        // "model.layers." stays in floating point.
        nn::quantize(*model, 32, 4, nn::QuantizationMode::Affine,
                     [](const std::string& path, nn::Module& m) {
                       return path.starts_with("model.layers.") &&
                              dynamic_cast<nn::Linear*>(&m) != nullptr;
                     });
      }
      return model;
    };
    const LoRAConfiguration config(2, c.type, LoRAConfiguration::LoRAParameters(8, 4.0f));
    auto model = makeModel();
    mx::random::seed(1);
    // Installs the adapter layers in the model itself, so the returned container is not needed.
    LoRAContainer::from(*model, config);
    std::vector<std::pair<std::string, mx::array>> base;
    for (const auto& [k, v] : model->parameters().flattened()) {
      // The snapshot is taken after the adapters are installed, so its names match those seen
      // after training. The dot in ".m" keeps other names that merely end in m.
      if (!k.ends_with("lora_a") && !k.ends_with("lora_b") && !k.ends_with(".m")) {
        base.emplace_back(k, v);
      }
    }

    test_support::TempFolder folder;
    LoRATrain::Parameters parameters;
    parameters.iterations = 100;
    // Equal to the iteration count, and the test expects exactly two validation reports from it.
    parameters.stepsPerEval = 100;
    parameters.validationBatches = 0;
    // Training writes the adapter here and the reload below reads it, so the folder has to live
    // until then.
    parameters.adapterURL = folder.path() / "adapters.safetensors";
    std::vector<float> validation;
    nn::Adam optimizer(1e-2f, 0.9f, 0.999f, 1e-8f, true);
    const auto texts = repeatedPairs();
    // The same texts serve for training and validation: the loss shows that the adapter can learn
    // the pairs, not that it generalises.
    LoRATrain::train(*model, texts, texts, optimizer, LoRATrain::loss, tokenizer, parameters,
                     [&](const LoRATrain::Progress& p) {
                       if (auto v = std::get_if<LoRATrain::ValidationReport>(&p)) {
                         validation.push_back(v->validationLoss);
                       }
                       return LoRATrain::ProgressDisposition::more;
                     });
    ASSERT_EQ(validation.size(), 2u) << c.name;
    EXPECT_LT(validation[1], 0.5f * validation[0]) << c.name << " " << validation[0];

    const auto params = model->parameters().flattened();
    // Compared bit for bit, as training may move only the adapter arrays; in the quantized case
    // this covers the stored codes and scales too.
    for (const auto& [k, before] : base) {
      for (const auto& [name, now] : params) {
        if (name == k) {
          EXPECT_TRUE(mx::array_equal(before, now).item<bool>()) << c.name << k;
        }
      }
    }

    model->train(false);
    const auto tokens = mx::array({116, 104, 101, 32, 99, 97, 116}, {1, 7}, mx::int32);
    const auto trained = (*model)(tokens, std::nullopt);
    auto reloaded = makeModel();
    // The adapter layers must exist before the weights are loaded, and come from the same
    // configuration so that names and shapes agree.
    LoRAContainer::from(*reloaded, config);
    LoRATrain::loadLoRAWeights(*reloaded, *parameters.adapterURL);
    reloaded->train(false);
    EXPECT_EQ(maxAbsDifference((*reloaded)(tokens, std::nullopt), trained), 0.0f) << c.name;
  }
}

}  // namespace
