/*
 * Runs the whole `convert` pipeline on a tiny model folder and checks the files, progress stages,
 * result and errors that come out of it. A Fixture supplies the ground for each test: seeded
 * source weights under org/tiny, an `out` path that does not exist yet, and a recorder for
 * progress reports. Tests that need an earlier output call writeOldOutput before converting, since
 * the constructor does not. Failure tests then compare directory listings and bytes, and the
 * listing of the root folder also reveals a directory left beside the output.
 */
#include "VantrelCommon/conversion/ModelConversion.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "VantrelCommon/conversion/ModelConversionError.h"
#include "json/Parse.h"
#include "nn/QuantizedLinear.h"
#include "support/TinyConversionModel.h"
#include "test-support/TempFolder.h"

namespace {

using namespace VantrelCommon;
using namespace conversiontest;
namespace fs = std::filesystem;
using Mode = nn::QuantizationMode;
using Kind = ModelConversionError::Kind;

// Only the names directly inside the directory are collected. The set makes the comparison
// independent of the order in which directory_iterator visits entries, which is unspecified.
std::set<std::string> names(const fs::path& directory) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(directory)) out.insert(e.path().filename().string());
  return out;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// comparing it with expected text gives a test failure and not an exception.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Fixture {
  // Must stay the first member: the initializers of `source` and `output` call root.path(), and
  // members are initialized in the order of their declaration.
  test_support::TempFolder root;
  fs::path source = root.path() / "org" / "tiny";
  fs::path output = root.path() / "out";
  std::vector<ModelConversionProgress> reports;

  Fixture() {
    TinyConversionModel model;
    writeTinyFolder(source, seededWeights(model));
  }
  // The handler captures `this` and appends to `reports`, so it may be used only while the fixture
  // lives at the same address.
  ModelConversionProgressHandler recorder() {
    return [this](const ModelConversionProgress& p) { reports.push_back(p); };
  }
  // An earlier conversion's output.
  void writeOldOutput() {
    fs::create_directories(output);
    std::ofstream(output / "model.safetensors") << "old weights";
  }
  void expectOldOutputIntact() {
    EXPECT_EQ(names(output), std::set<std::string>{"model.safetensors"});
    EXPECT_EQ(read(output / "model.safetensors"), "old weights");
    // The output's parent is listed too, because a staging directory left next to it would appear
    // here as a third name.
    EXPECT_EQ(names(root.path()), (std::set<std::string>{"org", "out"}));
  }
};

TEST(ModelConversionPipeline, StagesFilesAndResult) {
  Fixture f;
  TinyConversionModel model;
  const auto result = convert(f.source, std::nullopt, model, f.output,
                              ModelConversionOptions::make(4, 64, Mode::Affine), f.recorder());
  std::vector<std::string> stages;
  for (const auto& r : f.reports) {
    stages.push_back(rawValue(r.stage));
    // Each stage is reported as a bare stage, with neither a fraction nor a text. The comparison
    // below also fails if a stage is reported twice or out of order.
    EXPECT_FALSE(r.fractionCompleted);
    EXPECT_FALSE(r.message);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"copyingFiles", "loadingWeights", "quantizing",
                                              "savingWeights", "updatingConfiguration"}));
  EXPECT_EQ(result.outputDirectory, f.output);
  EXPECT_EQ(result.weightsURLs, std::vector<fs::path>{f.output / "model.safetensors"});
  // The index file is expected even though the weights fit in a single file.
  EXPECT_EQ(names(f.output),
            (std::set<std::string>{"config.json", "tokenizer.json", "model.safetensors",
                                   "model.safetensors.index.json"}));
  EXPECT_EQ(names(f.root.path()), (std::set<std::string>{"org", "out"}));
  const auto config = json::parseFile(f.output / "config.json");
  EXPECT_EQ(config["quantization"]["bits"], 4);
  EXPECT_EQ(config["model_type"], "tiny");
  // `convert` quantizes the model object it is given, so the layer held by the test is now the
  // quantized one and the model is no longer in its original state.
  EXPECT_TRUE(std::dynamic_pointer_cast<nn::QuantizedLinear>(model.layers[0]));
  const auto [arrays, metadata] = mx::load_safetensors(result.weightsURL.string());
  // Scales exist only for quantized layers. Layer 0 is 64 wide and fills one group of 64 per row;
  // 48 is not a multiple of 64, so layer 2 keeps its plain weight.
  EXPECT_TRUE(arrays.contains("layers.0.scales"));
  EXPECT_FALSE(arrays.contains("layers.2.scales"));  // width 48
}

TEST(ModelConversionPipeline, ProviderMetadataInEveryShard) {
  Fixture f;
  TinyProviderModel model;
  auto options = ModelConversionOptions::make(4, 64, Mode::Affine);
  // Small enough to split even this model: the unquantized weight of layer 2 alone takes 64 * 48 *
  // 4 = 12288 bytes as float32.
  options.maxShardSize = 8192;
  const auto result = convert(f.source, std::nullopt, model, f.output, options, {});
  // An ASSERT, since the loop below would prove nothing about further shards if only one file had
  // been written.
  ASSERT_GT(result.weightsURLs.size(), 2u);
  for (const auto& file : result.weightsURLs) {
    const auto [arrays, metadata] = mx::load_safetensors(file.string());
    // The provider answers "other" for this key, so the converter's own value must win, while the
    // provider's additional key passes through unchanged.
    EXPECT_EQ(metadata.at("format"), "mlx") << file;
    EXPECT_EQ(metadata.at("vantrel.test.marker"), "v1") << file;
  }
}

// Every caller error comes before anything is written, also under overwrite: an invalid shard
// size or group size must not cost the earlier output.
TEST(ModelConversionPipeline, CallerErrorsBeforeAnythingIsWritten) {
  // The table is built outside the try block, so `make` has to accept these values and leave their
  // rejection to `convert`. Overwrite is true in each case; otherwise the existing output could be
  // the reason for the error and the option check would go untested.
  const struct {
    const char* name;
    ModelConversionOptions options;
    Kind kind;
  } cases[] = {
      {"shard size 0", ModelConversionOptions::make(4, 64, Mode::Affine, {}, 0, true),
       Kind::invalidShardSize},
      {"shard size -5", ModelConversionOptions::make(4, 64, Mode::Affine, {}, -5, true),
       Kind::invalidShardSize},
      {"group size 0",
       ModelConversionOptions::make(4, 0, Mode::Affine, {}, kDefaultModelConversionMaxShardSize,
                                    true),
       Kind::invalidGroupSize},
      {"group size 48",
       ModelConversionOptions::make(4, 48, Mode::Affine, {}, kDefaultModelConversionMaxShardSize,
                                    true),
       Kind::unsupportedQuantization},
      {"7 bits",
       ModelConversionOptions::make(7, 64, Mode::Affine, {}, kDefaultModelConversionMaxShardSize,
                                    true),
       Kind::unsupportedQuantization},
      {"nvfp4 in groups of 32",
       ModelConversionOptions::make(4, 32, Mode::Nvfp4, {}, kDefaultModelConversionMaxShardSize,
                                    true),
       Kind::unsupportedQuantization},
      {"q4Zero with 8 bits",
       ModelConversionOptions::make(8, std::nullopt, Mode::Affine,
                                    ModelConversionQuantizationCalibration::q4Zero,
                                    kDefaultModelConversionMaxShardSize, true),
       Kind::incompatibleCalibration},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so that a case which damages the old output cannot affect the
    // next one.
    Fixture f;
    f.writeOldOutput();
    TinyConversionModel model;
    try {
      convert(f.source, std::nullopt, model, f.output, c.options, f.recorder());
      // Reached only when `convert` returns normally; without it a missing error would pass
      // unnoticed. An exception of another type is not caught here and fails the test.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ModelConversionError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
    }
    // No report at all means that the check comes before the first stage, copyingFiles.
    EXPECT_TRUE(f.reports.empty()) << c.name;
    f.expectOldOutputIntact();
  }
}

TEST(ModelConversionPipeline, SourceErrors) {
  {  // Without config.json the output could not record its quantization.
    Fixture f;
    fs::remove(f.source / "config.json");
    TinyConversionModel model;
    try {
      convert(f.source, std::nullopt, model, f.output, 4, 64, Mode::Affine);
      ADD_FAILURE() << "no error";
    } catch (const ModelConversionError& e) {
      // Compares the whole error and not just its kind, so the source folder it names is checked
      // as well.
      EXPECT_EQ(e, ModelConversionError::missingConfiguration(f.source));
    }
    EXPECT_FALSE(fs::exists(f.output));
  }
  {
    Fixture f;
    TinyConversionModel model;
    // Even a default-constructed per-layer quantization is refused when it is passed along with a
    // bit count and group size.
    BaseConfiguration::PerLayerQuantization perLayer;
    EXPECT_THROW(convert(f.source, std::nullopt, model, f.output, 4, 64, Mode::Affine, perLayer),
                 ModelConversionError);
    EXPECT_FALSE(fs::exists(f.output));
  }
  {
    Fixture f;
    // No module is registered with this model, so it has no parameters to convert.
    BaseLanguageModel empty;
    try {
      convert(f.source, std::nullopt, empty, f.output, 4, 64, Mode::Affine);
      ADD_FAILURE() << "no error";
    } catch (const ModelConversionError& e) {
      EXPECT_EQ(e.kind(), Kind::noParameters);
    }
    EXPECT_FALSE(fs::exists(f.output));
  }
}

// A conversion that fails after writing has begun (here a source tensor of the wrong shape)
// leaves the earlier output as it was and no staging directory behind.
TEST(ModelConversionPipeline, LateFailureKeepsTheEarlierOutput) {
  Fixture f;
  TinyConversionModel model;
  auto weights = seededWeights(model);
  // Layer 0 expects [64, 64]. With [64, 32] the options are valid and copying succeeds, so the
  // error arises only when the weights are put into the model.
  weights.insert_or_assign("layers.0.weight", mx::zeros({64, 32}));
  // Replaces the good weights that the fixture's constructor wrote to the same folder.
  writeTinyFolder(f.source, weights);
  f.writeOldOutput();
  EXPECT_THROW(convert(f.source, std::nullopt, model, f.output,
                       ModelConversionOptions::make(4, 64, Mode::Affine, {},
                                                    kDefaultModelConversionMaxShardSize, true),
                       f.recorder()),
               nn::UpdateError);
  EXPECT_EQ(f.reports.size(), 2u);  // copyingFiles, loadingWeights
  f.expectOldOutputIntact();
}

TEST(ModelConversionPipeline, OverwriteReplacesTheOutput) {
  Fixture f;
  f.writeOldOutput();
  TinyConversionModel model;
  // Without overwrite an existing output directory is refused. The same model object then serves
  // the second call.
  EXPECT_THROW(convert(f.source, std::nullopt, model, f.output, 4, 64, Mode::Affine),
               ModelConversionError);
  convert(f.source, std::nullopt, model, f.output,
          ModelConversionOptions::make(4, 64, Mode::Affine, {}, kDefaultModelConversionMaxShardSize,
                                       true),
          {});
  EXPECT_NE(read(f.output / "model.safetensors"), "old weights");
  EXPECT_EQ(names(f.root.path()), (std::set<std::string>{"org", "out"}));
}

}  // namespace
