/*
 * Checks how a folder of safetensors files becomes a loaded model: which files are picked, how
 * index errors surface, how each layer's quantization is decided and what loadWeights leaves
 * behind. The tests write real files into a TemporaryDirectory, so selection and loading run
 * against the file system. The load tests draw seeded random weights for one small configuration,
 * save them under the model's parameter names and load them into a fresh TinyLanguageModel. They
 * then look at its values, the types of its layers or the error that was thrown.
 */
#include "VantrelCommon/load/WeightLoading.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "VantrelCommon/generate/InferenceStatePreparation.h"
#include "VantrelCommon/load/AdditionalWeightFilesProviding.h"
#include "VantrelCommon/load/SafetensorsIndex.h"
#include "json/DecodingError.h"
#include "nn/QuantizedLinear.h"
#include "support/TemporaryDirectory.h"
#include "support/TinyLanguageModel.h"
#include "test-support/ArrayValues.h"

using namespace VantrelCommon;
using loadtest::TemporaryDirectory;
using loadtest::TinyConfiguration;
using loadtest::TinyLanguageModel;
using loadtest::writeFile;
namespace fs = std::filesystem;

namespace {

// Goes by the extension: a .safetensors name gets a real one-tensor file, any other name gets
// plain text, so a case can place a file that must not be selected.
void touchSafetensors(const fs::path& file) {
  if (file.extension() != ".safetensors") return writeFile(file, "not weights");
  mx::save_safetensors(file.string(), {{"x", mx::array({1.0f})}});
}

// Keeps the order it is given, so comparisons check the order of a selection as well as its
// members. The folder part is dropped because it differs on every run.
std::vector<std::string> names(const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.filename().string());
  return out;
}

TEST(SafetensorWeightURLsTest, SelectionCases) {
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::optional<std::string> index;
    WeightFileSelection selection;
    std::vector<std::string> extra;
    std::vector<std::string> expected;
  };
  // Two tensors share the first shard and the second shard is named first, so the expected list
  // holds only if duplicates collapse and the result is ordered by file name.
  const std::string twoShards =
      R"({"metadata":{"total_size":8},"weight_map":{"b":"model-00002-of-00002.safetensors",)"
      R"("a":"model-00001-of-00002.safetensors","c":"model-00001-of-00002.safetensors"}})";
  // Tensor c points to a file the case does not create. The index is then set aside as a whole and
  // the file name prefix decides, which leaves extra.safetensors out.
  const std::string threeShards =
      R"({"weight_map":{"a":"model-00001-of-00002.safetensors",)"
      R"("b":"model-00002-of-00002.safetensors","c":"missing.safetensors"}})";
  // Each expected list is in byte order of the names, whatever order the files were created in.
  // That is why "Model.safetensors" comes before "b.safetensors": 'M' is 77 and 'b' is 98. The
  // "weight prefix" and "every file" cases use the same two files, so only the selection mode
  // accounts for their different results.
  const Case cases[] = {
      {"index names two shards",
       {"model-00002-of-00002.safetensors", "model-00001-of-00002.safetensors",
        "other.safetensors"},
       twoShards,
       WeightFileSelection::automatic,
       {},
       {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}},
      {"index names an absent file: prefix rule",
       {"model-00002-of-00002.safetensors", "model-00001-of-00002.safetensors",
        "extra.safetensors"},
       threeShards,
       WeightFileSelection::automatic,
       {},
       {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}},
      {"empty index: prefix rule",
       {"model.safetensors", "a.safetensors"},
       R"({"weight_map":{}})",
       WeightFileSelection::automatic,
       {},
       {"model.safetensors"}},
      {"weight prefix",
       {"weights.safetensors", "adapter.safetensors"},
       std::nullopt,
       WeightFileSelection::automatic,
       {},
       {"weights.safetensors"}},
      {"every file",
       {"weights.safetensors", "adapter.safetensors"},
       std::nullopt,
       WeightFileSelection::allFilesPresent,
       {},
       {"adapter.safetensors", "weights.safetensors"}},
      {"no prefix matches: all",
       {"b.safetensors", "a.safetensors", "notes.txt"},
       std::nullopt,
       WeightFileSelection::automatic,
       {},
       {"a.safetensors", "b.safetensors"}},
      {"prefix is case-sensitive",
       {"Model.safetensors", "b.safetensors"},
       std::nullopt,
       WeightFileSelection::automatic,
       {},
       {"Model.safetensors", "b.safetensors"}},
      {"extra files: selected ones once, absent ones skipped",
       {"model.safetensors", "projector.safetensors"},
       std::nullopt,
       WeightFileSelection::automatic,
       {"model.safetensors", "projector.safetensors", "gone.safetensors"},
       {"model.safetensors", "projector.safetensors"}},
  };
  for (const auto& c : cases) {
    TemporaryDirectory dir;
    for (const auto& f : c.files) touchSafetensors(dir / f);
    // No index text means no index file at all, unlike the empty index case, where the file exists
    // but names nothing.
    if (c.index) writeFile(dir / "model.safetensors.index.json", *c.index);
    EXPECT_EQ(names(safetensorWeightURLs(dir.path(), c.selection, c.extra)), c.expected) << c.what;
  }
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(safetensorWeightURLs("/nonexistent/model/folder").empty());
}

// A usable model.safetensors lies beside each index, so falling back to the prefix rule would
// succeed. The test requires an error instead: a malformed index is not treated like an absent one
// or like one naming an absent file.
TEST(SafetensorWeightURLsTest, UnusableIndexFilesAreErrors) {
  struct Case {
    std::string index;
    std::string summary;
  };
  // The first three fail at parsing, at a required field and at a value's type; the rest are
  // well-formed JSON whose file name is refused. Apart from the parse error, each summary carries
  // the path to the failing entry.
  const Case cases[] = {
      {"{not json", "Invalid JSON"},
      {R"({"metadata":{}})", "Missing field 'weight_map'"},
      {R"({"weight_map":{"a":3}})", "Type mismatch at 'weight_map.a'"},
      // Only plain file names inside the folder are accepted.
      {R"({"weight_map":{"a":"../outside.safetensors"}})", "Invalid data at 'weight_map.a'"},
      {R"({"weight_map":{"a":"/etc/model.safetensors"}})", "Invalid data at 'weight_map.a'"},
      {R"({"weight_map":{"a":"sub/model.safetensors"}})", "Invalid data at 'weight_map.a'"},
      {R"({"weight_map":{"a":".."}})", "Invalid data at 'weight_map.a'"},
      {R"({"weight_map":{"a":""}})", "Invalid data at 'weight_map.a'"},
  };
  for (const auto& c : cases) {
    TemporaryDirectory dir;
    touchSafetensors(dir / "model.safetensors");
    writeFile(dir / "model.safetensors.index.json", c.index);
    try {
      safetensorWeightURLs(dir.path());
      // Reached only when the index was accepted. FAIL returns from the test body, so the cases
      // after it do not run.
      FAIL() << c.index;
    } catch (const json::DecodingError& e) {
      EXPECT_EQ(e.summary(), c.summary) << c.index;
    }
  }
}

// "..x" is accepted and ".." is not, so leading dots alone do not disqualify a name. The backslash
// is refused on every platform, including those where it is no separator.
TEST(SafetensorsIndexTest, PlainFileNames) {
  for (const char* name : {"model.safetensors", "model-00001-of-00002.safetensors", "..x", "a b"}) {
    EXPECT_TRUE(isPlainFileName(name)) << name;
  }
  // The explicit length 3 keeps the NUL inside the view. Built from the literal alone, the view
  // would end at the NUL and hold just "a", a plain name.
  for (std::string_view name : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "/a", "a\\b", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(isPlainFileName(name)) << name;
  }
}

TEST(WeightLoadingQuantizationTest, ScalesAndThePerLayerTableDecide) {
  using Q = BaseConfiguration::Quantization;
  // Layers a and b have scales and c has none, which separates what the checkpoint stores from
  // what the configuration asks for: c has its own table entry below and still comes out
  // unquantized.
  Weights weights{{"a.scales", mx::array(1.0f)}, {"b.scales", mx::array(1.0f)}};
  BaseConfiguration::PerLayerQuantization perLayer{
      Q(64, 4),
      {{"a", BaseConfiguration::QuantizationOption::skip()},
       {"c", BaseConfiguration::QuantizationOption::quantize(Q(32, 8))}}};
  // A skipped layer stays unquantized, others take the table's default.
  EXPECT_EQ(weightLoadingQuantization("a", weights, std::nullopt, perLayer), std::nullopt);
  EXPECT_EQ(weightLoadingQuantization("b", weights, std::nullopt, perLayer), Q(64, 4));
  // Without scales in the checkpoint a layer is never quantized.
  EXPECT_EQ(weightLoadingQuantization("c", weights, Q(32, 8), perLayer), std::nullopt);
  // The per-layer table wins over the global quantization.
  EXPECT_EQ(weightLoadingQuantization("b", weights, Q(32, 8), perLayer), Q(64, 4));
  // The global value counts only when there is no per-layer table.
  EXPECT_EQ(weightLoadingQuantization("b", weights, Q(32, 8), std::nullopt), Q(32, 8));
  // Scales alone do not supply a group size or bits, so with no configuration the layer stays
  // unquantized. Loading such a checkpoint then fails on the scales, as the "no quantization" case
  // below shows.
  EXPECT_EQ(weightLoadingQuantization("b", weights, std::nullopt, std::nullopt), std::nullopt);
  // An empty table still overrides the global value: its presence decides, not whether it has an
  // entry or a default for the layer.
  BaseConfiguration::PerLayerQuantization noDefault{std::nullopt, {}};
  EXPECT_EQ(weightLoadingQuantization("b", weights, Q(32, 8), noDefault), std::nullopt);
}

// Hidden size and vocabulary are both multiples of 32, the group size used below. mx::quantize
// rejects a weight whose last dimension is not a multiple of the group size.
const TinyConfiguration kTiny{.hiddenSize = 64, .vocabularySize = 32, .layerCount = 2};

// The map's keys become the tensor names in the file, so they have to be the model's parameter
// paths for the load to match them.
void save(const fs::path& file, const Weights& weights) {
  mx::save_safetensors(file.string(), weights);
}

// The tiny checkpoint with layer 0 stored 4-bit quantized (group 32).
Weights quantizedCheckpoint(const Weights& weights) {
  Weights out = weights;
  // The result holds the packed codes, the scales and the biases, in that order. At 4 bits a group
  // of 32 values takes 128 bits, or four uint32 words, with one scale and one bias.
  auto q = mx::quantize(weights.at("layers.0.weight"), 32, 4);
  // insert leaves an existing key untouched, so without this erase the float weight would stay in
  // place beside the new scales.
  out.erase("layers.0.weight");
  out.insert({"layers.0.weight", q[0]});
  out.insert({"layers.0.scales", q[1]});
  out.insert({"layers.0.biases", q[2]});
  return out;
}

// Each tensor lives in just one of the two shards, so the load succeeds only if both are read and
// merged.
TEST(LoadWeightsTest, ShardedCheckpointLoadsIntoTheModelAndIsEvaluated) {
  TemporaryDirectory dir;
  auto weights = TinyLanguageModel::randomWeights(kTiny, 7);
  Weights first{{"embed_tokens.weight", weights.at("embed_tokens.weight")},
                {"layers.0.weight", weights.at("layers.0.weight")}};
  Weights second{{"layers.1.weight", weights.at("layers.1.weight")},
                 {"lm_head.weight", weights.at("lm_head.weight")}};
  save(dir / "model-00001-of-00002.safetensors", first);
  save(dir / "model-00002-of-00002.safetensors", second);
  writeFile(dir / "model.safetensors.index.json",
            R"({"weight_map":{"embed_tokens.weight":"model-00001-of-00002.safetensors",)"
            R"("layers.0.weight":"model-00001-of-00002.safetensors",)"
            R"("layers.1.weight":"model-00002-of-00002.safetensors",)"
            R"("lm_head.weight":"model-00002-of-00002.safetensors"}})");

  TinyLanguageModel model(kTiny);
  loadWeights(dir.path(), model, std::nullopt, std::nullopt, WeightFileSelection::automatic);
  EXPECT_EQ(model.prepareCalls, 1);
  for (const auto& [name, array] : model.parameters().flattened()) {
    // Has to be asked before the values are read: reading them evaluates a lazy array and would
    // hide that the load left it pending.
    EXPECT_TRUE(array.is_available()) << name << " is not evaluated";
    EXPECT_EQ(test_support::floatValues(array), test_support::floatValues(weights.at(name)))
        << name;
  }
}

TEST(LoadWeightsTest, LayersStoredQuantizedAreReplacedByQuantizedLayers) {
  TemporaryDirectory dir;
  auto weights = TinyLanguageModel::randomWeights(kTiny, 8);
  save(dir / "model.safetensors", quantizedCheckpoint(weights));

  TinyLanguageModel model(kTiny);
  // Group size and bits repeat what quantizedCheckpoint used; the layer created by the load takes
  // them from here.
  loadWeights(dir.path(), model, BaseConfiguration::Quantization(32, 4), std::nullopt,
              WeightFileSelection::automatic);
  // The load swaps the layer object itself, so the test looks at its dynamic type. The cast gives
  // null for a layer that was not replaced, and the ASSERT stops before it is dereferenced.
  auto quantized = std::dynamic_pointer_cast<nn::QuantizedLinear>(model.layers[0]);
  ASSERT_NE(quantized, nullptr);
  EXPECT_EQ(quantized->groupSize(), 32);
  EXPECT_EQ(quantized->bits(), 4);
  // Layers whose checkpoint has no scales stay as they are.
  EXPECT_EQ(std::dynamic_pointer_cast<nn::QuantizedLinear>(model.layers[1]), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<nn::QuantizedLinear>(model.lmHead), nullptr);
}

// Mixes two widths in one checkpoint: layer 0 at 4 bits and the head at 8. The global quantization
// is absent, so both widths come from the table.
TEST(LoadWeightsTest, PerLayerTableGivesEachLayerItsBits) {
  TemporaryDirectory dir;
  auto weights = TinyLanguageModel::randomWeights(kTiny, 9);
  auto checkpoint = quantizedCheckpoint(weights);
  auto q8 = mx::quantize(weights.at("lm_head.weight"), 32, 8);
  checkpoint.erase("lm_head.weight");
  checkpoint.insert({"lm_head.weight", q8[0]});
  checkpoint.insert({"lm_head.scales", q8[1]});
  checkpoint.insert({"lm_head.biases", q8[2]});
  save(dir / "model.safetensors", checkpoint);

  using Q = BaseConfiguration::Quantization;
  // Layer 0 has no entry and takes the default of 4 bits, while lm_head takes its own 8.
  BaseConfiguration::PerLayerQuantization perLayer{
      Q(32, 4), {{"lm_head", BaseConfiguration::QuantizationOption::quantize(Q(32, 8))}}};
  TinyLanguageModel model(kTiny);
  loadWeights(dir.path(), model, std::nullopt, perLayer, WeightFileSelection::automatic);
  auto head = std::dynamic_pointer_cast<nn::QuantizedLinear>(model.lmHead);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->bits(), 8);
  EXPECT_EQ(std::dynamic_pointer_cast<nn::QuantizedLinear>(model.layers[0])->bits(), 4);
}

// Each checkpoint departs from a loadable one in a single respect, so the kind of the error can be
// tied to that change.
TEST(LoadWeightsTest, VerificationErrorsReachTheCaller) {
  auto weights = TinyLanguageModel::randomWeights(kTiny, 10);
  struct Case {
    const char* what;
    Weights checkpoint;
    std::optional<BaseConfiguration::Quantization> quantization;
    nn::UpdateError::Kind kind;
  };
  Weights missing = weights;
  missing.erase("lm_head.weight");
  Weights wrongShape = weights;
  // mx::zeros gives float32 by default, so only the shape differs from the model's weight.
  wrongShape.insert_or_assign("lm_head.weight", mx::zeros({3, 3}));
  // The same byte size as the float32 weight, stored as integers.
  Weights wrongType = weights;
  wrongType.insert_or_assign("lm_head.weight",
                             mx::zeros(weights.at("lm_head.weight").shape(), mx::int32));
  const Case cases[] = {
      // Scales in the checkpoint but no quantization: the scales name no parameter.
      {"no quantization", quantizedCheckpoint(weights), std::nullopt,
       nn::UpdateError::Kind::unhandledKeys},
      {"missing tensor", missing, std::nullopt, nn::UpdateError::Kind::keyNotFound},
      {"wrong shape", wrongShape, std::nullopt, nn::UpdateError::Kind::mismatchedSize},
      {"wrong type", wrongType, std::nullopt, nn::UpdateError::Kind::mismatchedType},
      {"no weight files", {}, std::nullopt, nn::UpdateError::Kind::keyNotFound},
  };
  for (const auto& c : cases) {
    TemporaryDirectory dir;
    // An empty map writes no file, leaving the folder empty. The load then reports the first lack
    // it finds in the model's parameters, not a missing file.
    if (!c.checkpoint.empty()) save(dir / "model.safetensors", c.checkpoint);
    TinyLanguageModel model(kTiny);
    try {
      loadWeights(dir.path(), model, c.quantization, std::nullopt, WeightFileSelection::automatic);
      FAIL() << c.what;
    } catch (const nn::UpdateError& e) {
      EXPECT_EQ(e.kind, c.kind) << c.what << ": " << e.what();
    }
  }
}

// A throwing hook does not undo the load: the model keeps its evaluated weights, and the hook is
// called once, without a retry.
TEST(LoadWeightsTest, AFailingPreparationHookFailsTheLoadAfterTheWeightsAreEvaluated) {
  TemporaryDirectory dir;
  save(dir / "model.safetensors", TinyLanguageModel::randomWeights(kTiny, 11));
  TinyLanguageModel model(kTiny);
  model.failPrepare = true;
  EXPECT_THROW(
      loadWeights(dir.path(), model, std::nullopt, std::nullopt, WeightFileSelection::automatic),
      InferenceStatePreparationError);
  EXPECT_EQ(model.prepareCalls, 1);
  EXPECT_TRUE(model.lmHead->weight.is_available());
}

// loadWeights has no argument for extra files, so a model names them through this interface,
// relative to its folder.
class ModelWithProjector : public TinyLanguageModel, public AdditionalWeightFilesProviding {
 public:
  using TinyLanguageModel::TinyLanguageModel;
  std::vector<std::string> additionalWeightFiles() const override {
    return {"projector.safetensors"};
  }
};

// The prefix rule picks model.safetensors alone, which lacks the head. Without the extra file the
// load would end in keyNotFound, like the missing tensor case.
TEST(LoadWeightsTest, ExtraFilesOfTheModelAreRead) {
  TemporaryDirectory dir;
  auto weights = TinyLanguageModel::randomWeights(kTiny, 12);
  // A copy of the array handle, which shares the data and so outlives the erase that follows.
  auto head = weights.at("lm_head.weight");
  weights.erase("lm_head.weight");
  save(dir / "model.safetensors", weights);
  save(dir / "projector.safetensors", {{"lm_head.weight", head}});
  ModelWithProjector model(kTiny);
  loadWeights(dir.path(), model, std::nullopt, std::nullopt, WeightFileSelection::automatic);
  EXPECT_EQ(test_support::floatValues(model.lmHead->weight), test_support::floatValues(head));
}

TEST(LoadWeightsTest, AsyncFormLoadsAndRethrows) {
  TemporaryDirectory dir;
  save(dir / "model.safetensors", TinyLanguageModel::randomWeights(kTiny, 13));
  auto model = std::make_shared<TinyLanguageModel>(kTiny);
  auto task = loadWeightsAsync(dir.path(), model, std::nullopt, std::nullopt,
                               WeightFileSelection::automatic);
  // The result is taken before prepareCalls is read, so the load has finished by then.
  task.value();
  EXPECT_EQ(model->prepareCalls, 1);

  TemporaryDirectory empty;
  // Starting the load stands outside EXPECT_THROW, so the error from the empty folder must be kept
  // in the task and come out of value().
  auto failing = loadWeightsAsync(empty.path(), std::make_shared<TinyLanguageModel>(kTiny),
                                  std::nullopt, std::nullopt, WeightFileSelection::automatic);
  EXPECT_THROW(failing.value(), nn::UpdateError);
}

}  // namespace
