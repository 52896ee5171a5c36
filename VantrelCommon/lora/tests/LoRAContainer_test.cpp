/*
 * Checks adapters from configuration to logits on a small toy model: which layers are wrapped,
 * whether a saved folder reproduces the outputs it was made from, and what is refused. The helpers
 * write adapter folders and compare parameter names, layer types and outputs before and after an
 * operation. Refusal tests look at the model as well as the error, since a failed load has to
 * leave plain layers behind. A recording adapter covers the order of load, unload and state
 * preparation, and the last test feeds malformed weight files to three readers.
 */
#include "VantrelCommon/lora/LoRAContainer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "VantrelCommon/load/SafetensorsHeader.h"
#include "VantrelCommon/lora/LoRALayer.h"
#include "VantrelCommon/lora/LoRATrain.h"
#include "json/Encoder.h"
#include "nn/ModuleReplacement.h"
#include "nn/QuantizedLinear.h"
#include "support/ToyLoRAModel.h"
#include "test-support/TempFolder.h"

namespace {

using namespace VantrelCommon;
using loratest::maxDifference;
using loratest::ToyLoRAModel;
using Parameters = LoRAConfiguration::LoRAParameters;
using Type = LoRAConfiguration::FineTuneType;

std::vector<std::string> keysOf(const nn::ModuleParameters& p) {
  std::vector<std::string> keys;
  for (const auto& [k, _] : p.flattened()) keys.push_back(k);
  // Sorted so that comparisons with the literal lists do not depend on the order in which
  // flattened() walks the modules.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string typeAt(nn::Module& model, const std::string& path) {
  for (const auto& [p, m] : model.namedModules()) {
    if (p == path) return m->typeName();
  }
  // A missing path gives an empty name, which fails the comparison with the expected type instead
  // of crashing the test.
  return "";
}

// Takes the place of training: the trainable arrays get seeded random values, so the adapter has a
// visible and repeatable effect. Frozen base weights are not in the list and keep their values.
void perturbAdapters(nn::Module& model) {
  mx::random::seed(21);
  std::vector<std::pair<std::string, mx::array>> values;
  for (const auto& [k, a] : model.trainableParameters().flattened()) {
    values.emplace_back(k, mx::multiply(mx::random::normal(a.shape()), mx::array(0.5f)));
  }
  model.update(nn::ModuleParameters::unflattened(values));
}

void writeText(const std::filesystem::path& file, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // a reader opens it.
  std::ofstream(file) << text;
}

// A native adapter folder holding the model's trainable arrays.
void writeNativeFolder(const std::filesystem::path& folder, const LoRAConfiguration& config,
                       const nn::Module& model) {
  writeText(folder / "adapter_config.json", json::encode(config));
  std::unordered_map<std::string, mx::array> arrays;
  for (const auto& [k, a] : model.trainableParameters().flattened()) arrays.emplace(k, a);
  mx::save_safetensors((folder / "adapters.safetensors").string(), arrays);
}

// Runs from() with varied layer counts and key lists and compares the resulting names twice, in
// the container and in the model. Base weights must be missing from both, which shows that they
// were frozen.
TEST(LoRAContainerTest, PreparingAModelWrapsTheLastLayersAndLeavesOnlyAdaptersTrainable) {
  struct Case {
    int numLayers;
    std::optional<std::vector<std::string>> keys;
    std::vector<std::string> trainable;
  };
  // The toy model has three layers and the count takes them from the end: 1 selects layers.2, 2
  // adds layers.1, and 9 is cut to the three there are. Absent keys select the layer's three
  // projections, whereas an empty list selects nothing. The names "attn.norm" and "nothing" yield
  // no adapter and no error.
  const std::vector<Case> cases = {
      {1,
       std::nullopt,
       {"layers.2.attn.q_proj.lora_a", "layers.2.attn.q_proj.lora_b",
        "layers.2.mlp.down_proj.lora_a", "layers.2.mlp.down_proj.lora_b",
        "layers.2.mlp.up_proj.lora_a", "layers.2.mlp.up_proj.lora_b"}},
      {2,
       std::vector<std::string>{"mlp.up_proj", "attn.norm", "nothing"},
       {"layers.1.mlp.up_proj.lora_a", "layers.1.mlp.up_proj.lora_b", "layers.2.mlp.up_proj.lora_a",
        "layers.2.mlp.up_proj.lora_b"}},
      {9,
       std::vector<std::string>{"attn.q_proj"},
       {"layers.0.attn.q_proj.lora_a", "layers.0.attn.q_proj.lora_b", "layers.1.attn.q_proj.lora_a",
        "layers.1.attn.q_proj.lora_b", "layers.2.attn.q_proj.lora_a",
        "layers.2.attn.q_proj.lora_b"}},
      {0, std::nullopt, {}},
      {3, std::vector<std::string>{}, {}},
  };
  for (const auto& c : cases) {
    ToyLoRAModel model;
    auto container = LoRAContainer::from(
        model, LoRAConfiguration(c.numLayers, Type::lora, Parameters(4, 2.0f, 0.0f, c.keys)));
    EXPECT_EQ(keysOf(container.parameters), c.trainable) << c.numLayers;
    EXPECT_EQ(keysOf(model.trainableParameters()), c.trainable) << c.numLayers;
  }
}

// Covers the four pairings of fine-tune type and base layer kind, and checks that the new layer
// takes over evaluation mode.
TEST(LoRAContainerTest, FineTuneTypeAndBaseKindPickTheAdapterClass) {
  struct Case {
    Type type;
    bool quantized;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{Type::lora, false, "VantrelCommon::LoRALinear"},
                                         {Type::lora, true, "VantrelCommon::QLoRALinear"},
                                         {Type::dora, false, "VantrelCommon::DoRALinear"},
                                         {Type::dora, true, "VantrelCommon::QDoRALinear"}}) {
    ToyLoRAModel model(128, 32, 2);
    if (c.quantized) {
      // The base has to be quantized before from() runs, because the adapter class follows from
      // the layer found at that path.
      nn::replaceModules(model,
                         {{"layers.1.mlp.up_proj",
                           nn::QuantizedLinear::from(*model.layers[1]->mlp->upProj, 32, 4)}});
    }
    // Set before wrapping, so the check below fails if the replacement layer starts in its own
    // training mode.
    model.train(false);
    LoRAContainer::from(model, LoRAConfiguration(1, c.type, Parameters(4, 1.0f)));
    EXPECT_EQ(typeAt(model, "layers.1.mlp.up_proj"), c.expected);
    for (const auto& [p, m] : model.namedModules()) {
      if (p == "layers.1.mlp.up_proj") {
        // A wrapped layer left in training mode would apply its dropout during inference.
        EXPECT_FALSE(m->training());
      }
    }
  }
}

// Saves one model's adapters to a folder and applies them to a second model with equal base
// weights. The outputs must match after a load, return to the base after an unload, and match
// again after a fuse.
TEST(LoRAContainerTest, FolderLoadsReproduceFusesAndUnloadsTheTrainedOutputs) {
  for (auto type : {Type::lora, Type::dora}) {
    test_support::TempFolder folder;
    const LoRAConfiguration config(2, type, Parameters(4, 2.0f, 0.0f));
    const auto x = loratest::tokens({5, 9, 2, 77});

    ToyLoRAModel trained;
    // The second model below is randomized with the same seed 5, so the two differ by the adapter
    // alone.
    loratest::randomize(trained, 5);
    LoRAContainer::from(trained, config);
    perturbAdapters(trained);
    trained.train(false);
    const auto expected = trained(x, std::nullopt);
    writeNativeFolder(folder.path(), config, trained);

    ToyLoRAModel model;
    loratest::randomize(model, 5);
    model.train(false);
    const auto base = model(x, std::nullopt);
    // Kept for its id: after the unload, the plain layer must hold this very array, not a
    // recomputed copy with near values.
    const auto weight = model.layers[2]->mlp->upProj->weight;
    const auto container = LoRAContainer::from(folder.path());
    EXPECT_EQ(container.configuration, config);

    container.load(model);
    EXPECT_LT(maxDifference(model(x, std::nullopt), expected), 1e-5f);
    container.unload(model);
    EXPECT_EQ(typeAt(model, "layers.2.mlp.up_proj"), "nn::Linear");
    EXPECT_EQ(model.layers[2]->mlp->upProj->weight.id(), weight.id());
    // Exact equality is fair here because the original weights come back untouched. The fused
    // comparison below allows 1e-4, since merging into the weights rounds differently from adding
    // the adapter's output.
    EXPECT_EQ(maxDifference(model(x, std::nullopt), base), 0.0f);

    container.fuse(model);
    EXPECT_EQ(typeAt(model, "layers.2.mlp.up_proj"), "nn::Linear");
    EXPECT_LT(maxDifference(model(x, std::nullopt), expected), 1e-4f);
    // Fused layers are no adapters: unloading leaves the merged weights.
    container.unload(model);
    EXPECT_LT(maxDifference(model(x, std::nullopt), expected), 1e-4f);
  }
}

// Arrays without a converted layer to go to must fail the load and leave plain layers. Two routes
// lead there: a layer count that is too small and keys that are too narrow.
TEST(LoRAContainerTest, ArraysThatMatchNoConvertedLayerFailTheLoad) {
  ToyLoRAModel trained;
  auto container = LoRAContainer::from(trained, LoRAConfiguration(3, Type::lora, Parameters(4, 1)));
  ToyLoRAModel model;
  // Arrays of layers the count leaves out: refused by layer before the model changes.
  const LoRAContainer fewer(LoRAConfiguration(1, Type::lora, Parameters(4, 1)),
                            container.parameters);
  // The arrays cover layers 0 to 2, but a count of 1 adapts layer 2 alone, so the message names
  // layer 0, the first one left out.
  try {
    fewer.load(model);
    ADD_FAILURE() << "no error";
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.kind(), ModelAdapterError::Kind::unsupportedAdapterType);
    EXPECT_THAT(e.payload(),
                ::testing::MatchesRegex("adapter weights layers\\.0\\..* are for LoRA layer 0 "
                                        "\\(layers\\.0\\), but num_layers 1 adapts only the last 1 "
                                        "of the model's 3 LoRA layers"));
  }
  EXPECT_EQ(typeAt(model, "layers.2.mlp.up_proj"), "nn::Linear");
  // Arrays of modules the keys leave out: the update's error.
  const LoRAContainer otherKeys(
      LoRAConfiguration(3, Type::lora,
                        Parameters(4, 1, 0, std::vector<std::string>{"attn.q_proj"})),
      container.parameters);
  // The count of 3 covers every layer here, so the layer check passes and the mlp arrays fail
  // later, when no parameter matches them. The q_proj layers do match the keys, so finding one
  // plain afterwards shows that the failed load left no adapter behind.
  EXPECT_THROW(otherKeys.load(model), nn::UpdateError);
  EXPECT_EQ(typeAt(model, "layers.2.attn.q_proj"), "nn::Linear");
  const LoRAContainer none(
      LoRAConfiguration(3, Type::lora, Parameters(4, 1, 0, std::vector<std::string>{})),
      nn::ModuleParameters());
  // No keys and no arrays is a valid, empty adapter, not an error.
  EXPECT_NO_THROW(none.load(model));
}

// Arrays that do not fit the 128 → 128 q_proj they name (rank 8): each is refused at load,
// naming the array, its shape or type and the layer's, before anything of the model changes; the
// fitting container loads and changes the logits.
TEST(LoRAContainerTest, ArraysThatDoNotFitTheirLayerAreRefusedAndTheModelKeepsItsLogits) {
  const std::string a = "layers.1.attn.q_proj.lora_a";
  const std::string b = "layers.1.attn.q_proj.lora_b";
  struct Case {
    std::string array;
    mx::array value;
    std::string message;  // empty: the container loads
  };
  const std::string layer = " does not fit layer layers.1.attn.q_proj, which takes ";
  // The shape [8, 1] is the quiet mistake: the adapter's product would have one column, which
  // broadcasts over 128 outputs without an error. The last two cases part the types: int32 is
  // refused, while float16 is accepted for a float32 layer.
  const std::vector<Case> cases = {
      {b, mx::ones({8, 1}), "Adapter tensor " + b + " of shape [8, 1]" + layer + "[8, 128]"},
      {a, mx::ones({1, 8}), "Adapter tensor " + a + " of shape [1, 8]" + layer + "[128, 8]"},
      {a, mx::ones({100, 8}), "Adapter tensor " + a + " of shape [100, 8]" + layer + "[128, 8]"},
      {a, mx::ones({128, 4}), "Adapter tensor " + a + " of shape [128, 4]" + layer + "[128, 8]"},
      {a, mx::ones({128, 8}, mx::int32),
       "Adapter tensor " + a + " of type int32" + layer + "float32"},
      {a, mx::ones({128, 8}, mx::float16), ""},
  };
  ToyLoRAModel model(64, 128, 2);
  loratest::randomize(model, 9);
  const auto x = mx::array({3, 1, 4, 1, 5}, {1, 5});
  const auto before = model(x, std::nullopt);
  // MLX evaluates lazily, so this computes the baseline now, before any case changes the layers.
  mx::eval(before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.empty() ? "fitting" : c.message);
    // Layer 0's pair fits, and its zeros add nothing to the output. The misfit sits in layer 1, so
    // a reader that converted layer by layer would leave layer 0 wrapped, which the checks below
    // would catch.
    std::vector<std::pair<std::string, mx::array>> arrays = {
        {"layers.0.attn.q_proj.lora_a", mx::zeros({128, 8})},
        {"layers.0.attn.q_proj.lora_b", mx::zeros({8, 128})},
        {a, mx::random::normal({128, 8}, mx::float32, mx::random::key(1))},
        {b, mx::random::normal({8, 128}, mx::float32, mx::random::key(2))}};
    for (auto& [name, value] : arrays) {
      if (name == c.array) value = c.value;
    }
    const LoRAContainer container(LoRAConfiguration(2, Type::lora, Parameters(8, 1)),
                                  nn::ModuleParameters::unflattened(arrays));
    if (c.message.empty()) {
      container.load(model);
      EXPECT_GT(maxDifference(model(x, std::nullopt), before), 1e-3f);
      // Unloading puts the shared model back to its baseline for whatever case follows, and the
      // exact comparison proves it.
      container.unload(model);
      EXPECT_EQ(maxDifference(model(x, std::nullopt), before), 0.0f);
      continue;
    }
    // Fusing needs the same refusal as loading, since a misfit merged into the base weights could
    // not be unloaded again.
    for (const bool fuse : {false, true}) {
      try {
        fuse ? container.fuse(model) : container.load(model);
        ADD_FAILURE() << "no error";
      } catch (const ModelAdapterError& e) {
        EXPECT_EQ(e.kind(), ModelAdapterError::Kind::unsupportedAdapterType);
        EXPECT_EQ(e.payload(), c.message);
      }
      EXPECT_EQ(typeAt(model, "layers.1.attn.q_proj"), "nn::Linear");
      EXPECT_EQ(typeAt(model, "layers.0.attn.q_proj"), "nn::Linear");
      EXPECT_EQ(maxDifference(model(x, std::nullopt), before), 0.0f);
    }
  }
}

// A language model that offers no LoRA layers gives incompatibleModelType from the factory
// function, and load and fuse refuse it too. Unloading is accepted, as there is nothing to remove.
TEST(LoRAContainerTest, AModelWithoutLoRALayersIsRefused) {
  class Plain : public LanguageModel {
   public:
    using LanguageModel::prepare;
    PrepareResult prepare(const LMInput& input, const KVCacheList&,
                          const std::optional<LMOutput::State>&,
                          const PrefillParameters&) override {
      return PrepareResult::tokens(input.text);
    }
  } plain;
  const LoRAConfiguration config(1, Type::lora, Parameters(4, 1));
  try {
    LoRAContainer::from(plain, config);
    FAIL();
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.kind(), ModelAdapterError::Kind::incompatibleModelType);
  }
  const LoRAContainer container(config, nn::ModuleParameters());
  EXPECT_THROW(container.load(plain), ModelAdapterError);
  EXPECT_THROW(container.fuse(plain), ModelAdapterError);
  EXPECT_NO_THROW(container.unload(plain));
}

// Decoding fills in an absent dropout with 0 and ignores the unknown key "extra". The encoded text
// is compared literally, which pins the key order and the number format, and then decoded again to
// close the round trip.
TEST(LoRAContainerTest, ConfigurationDecodesWithDefaultsAndRefusesBadValues) {
  const auto config = LoRAConfiguration::fromJSON(
      R"({"num_layers": 4, "fine_tune_type": "dora", "extra": 1,
          "lora_parameters": {"rank": 8, "scale": 10}})");
  EXPECT_EQ(config, LoRAConfiguration(4, Type::dora, Parameters(8, 10.0f, 0.0f)));
  EXPECT_EQ(
      json::encode(config),
      R"({"num_layers":4,"fine_tune_type":"dora","lora_parameters":{"rank":8,"scale":10,"dropout":0}})");
  EXPECT_EQ(LoRAConfiguration::fromJSON(json::encode(config)), config);

  struct Bad {
    std::string json;
    std::string message;
  };
  // A dropout of exactly 1.0 tests the excluded end of the range, and the last entry leaves out
  // the required type.
  const std::vector<Bad> bad = {
      {R"({"num_layers": 4, "fine_tune_type": "lora", "lora_parameters": {"rank": 8, "scale": 1, "dropout": 1.0}})",
       "LoRA dropout must be in the range [0, 1)"},
      {R"({"num_layers": -1, "fine_tune_type": "lora", "lora_parameters": {"rank": 8, "scale": 1}})",
       "LoRA num_layers must not be negative"},
      {R"({"num_layers": 1, "fine_tune_type": "xlora", "lora_parameters": {"rank": 8, "scale": 1}})",
       "xlora"},
      {R"({"num_layers": 1, "lora_parameters": {"rank": 8, "scale": 1}})", "fine_tune_type"},
  };
  for (const auto& b : bad) {
    try {
      LoRAConfiguration::fromJSON(b.json);
      FAIL() << b.json;
    } catch (const json::DecodingError& e) {
      // The telling words may be in the error's text, its description or its key, so the three are
      // joined and searched at once.
      EXPECT_THAT(std::string(e.what()) + ": " + e.debugDescription() + e.key(),
                  ::testing::HasSubstr(b.message));
    }
  }
}

// Records the calls an adapter receives.
class RecordingAdapter : public ModelAdapter {
 public:
  explicit RecordingAdapter(bool failLoad) : failLoad(failLoad) {}
  void load(LanguageModel&) const override {
    // Recorded before the throw, so a failed load still shows up in the list.
    calls.push_back("load");
    if (failLoad) throw std::runtime_error("load failed");
  }
  void fuse(LanguageModel&) const override { calls.push_back("fuse"); }
  void unload(LanguageModel&) const override { calls.push_back("unload"); }
  bool failLoad;
  // Mutable because the adapter interface's methods are const.
  mutable std::vector<std::string> calls;
};

TEST(ModelAdapterTest, PerformUnloadsInEveryOutcomeAndPreparesAfterEachChange) {
  ToyLoRAModel model;
  RecordingAdapter adapter(false);
  EXPECT_EQ(performWithAdapter(model, adapter, [] { return 7; }), 7);
  // One preparation follows the load and one the unload.
  EXPECT_EQ(model.prepareCalls, 2);
  EXPECT_THROW(performWithAdapter(model, adapter, []() -> int { throw std::logic_error("body"); }),
               std::logic_error);
  EXPECT_EQ(adapter.calls, (std::vector<std::string>{"load", "unload", "load", "unload"}));

  RecordingAdapter failing(true);
  bool ran = false;
  model.prepareCalls = 0;
  EXPECT_THROW(performWithAdapter(model, failing, [&] { ran = true; }), std::runtime_error);
  EXPECT_FALSE(ran);
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"load", "unload"}));
  // The failed load threw before its own preparation, so the single one comes from the unload that
  // the scope guard runs. The unload happens even though the load did not finish.
  EXPECT_EQ(model.prepareCalls, 1);

  model.prepareCalls = 0;
  EXPECT_THROW(loadAdapter(model, failing), std::runtime_error);
  fuseAdapter(model, failing);
  unloadAdapter(model, failing);
  // Here loadAdapter prepares even after its load fails, and the fuse and the unload add one each:
  // three in total.
  EXPECT_EQ(model.prepareCalls, 3);
}

}  // namespace

namespace {

// Both ways of making a container refuse a count of -1, and the toy model's own parameters stay
// trainable, so the refusal came before the base was frozen.
TEST(LoRAContainerTest, ANegativeLayerCountIsRefusedBeforeTheModelChanges) {
  ToyLoRAModel model;
  const LoRAConfiguration config(-1, Type::lora, Parameters(4, 1));
  EXPECT_THROW(LoRAContainer(config, nn::ModuleParameters()), std::invalid_argument);
  EXPECT_THROW(LoRAContainer::from(model, config), std::invalid_argument);
  EXPECT_FALSE(model.trainableParameters().flattened().empty());
}

}  // namespace

namespace {

// A safetensors file of one float32 tensor of the given shape text over `bytes` data bytes.
void writeTensorFile(const std::filesystem::path& file, const std::string& name,
                     const std::string& shape, int bytes) {
  const std::string header = R"({")" + name + R"(":{"dtype":"F32","shape":)" + shape +
                             R"(,"data_offsets":[0,)" + std::to_string(bytes) + "]}}";
  std::string content(8, '\0');
  // The format opens with the header's length as eight bytes, lowest first, followed by the JSON
  // header and the data. A header of 300 bytes (0x012c) gives 0x2c, 0x01 and six zeros.
  for (int i = 0; i < 8; ++i) content[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
  std::ofstream(file, std::ios::binary) << content << header << std::string(bytes, '\0');
}

// The three readers of adapter weights take the checks and the named-pipe guard of the weights
// reader: a pipe in place of the file, a negative shape and one beyond 32 bits (read by the
// framework alone as [-1, -4] and [1] arrays) are refused with its error.
TEST(LoRAContainerTest, AdapterFilesAreReadWithTheWeightsChecks) {
  struct Reader {
    std::string name;
    std::string configuration;  // adapter_config.json
    std::string weightsFile;
    std::string tensor;
    std::function<void(const std::filesystem::path& folder)> read;
  };
  const std::vector<Reader> readers = {
      {"native", json::encode(LoRAConfiguration(1, Type::lora, Parameters(4, 1))),
       "adapters.safetensors", "layers.2.attn.q_proj.lora_a",
       [](const auto& folder) { LoRAContainer::from(folder); }},
      {"PEFT", R"({"r": 4, "lora_alpha": 4, "target_modules": ["q_proj"]})",
       "adapter_model.safetensors", "base_model.model.model.layers.0.q_proj.lora_A.weight",
       [](const auto& folder) { LoRAContainer::fromPEFT(folder, 1); }},
      {"training", "{}", "adapters.safetensors", "layers.2.attn.q_proj.lora_a",
       [](const auto& folder) {
         ToyLoRAModel model;
         LoRATrain::loadLoRAWeights(model, folder / "adapters.safetensors");
       }},
  };
  // The byte counts are chosen to agree with the shapes once misread, so a size check alone would
  // not catch them. The product of -1 and -4 is 4 floats, or 16 bytes; 4294967297 is 2^32 + 1,
  // which cut to 32 bits is 1 float, or 4 bytes.
  const struct {
    std::string shape;  // "pipe": a named pipe instead
    int bytes;
    std::string problem;
  } files[] = {
      {"pipe", 0, "is not a regular file"},
      {"[-1, -4]", 16, "has an invalid shape"},
      {"[4294967297]", 4, "has an invalid shape"},
  };
  for (const auto& reader : readers) {
    for (const auto& [file, bytes, problem] : files) {
      test_support::TempFolder folder;
      writeText(folder.path() / "adapter_config.json", reader.configuration);
      const auto weights = folder.path() / reader.weightsFile;
      if (file == "pipe") {
        // Nothing opens this pipe for writing, so a reader that opened it the ordinary blocking
        // way would hang the test instead of failing it.
        ASSERT_EQ(::mkfifo(weights.c_str(), 0600), 0);
      } else {
        writeTensorFile(weights, reader.tensor, file, bytes);
      }
      try {
        reader.read(folder.path());
        ADD_FAILURE() << reader.name << " " << file << ": read";
      } catch (const SafetensorsError& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr(problem)) << reader.name << " " << file;
      }
    }
  }
}

}  // namespace
