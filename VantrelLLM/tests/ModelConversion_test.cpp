// Model conversion of a tiny random Llama through the text architectures: the converted folder
// loads back through the model loader into the layers its layer map names, with the logits of
// the model quantized in memory; and the factory's entry points.

#include "VantrelCommon/conversion/ModelConversion.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "VantrelCommon/conversion/ModelConversionError.h"
#include "VantrelLLM/LLMModelFactory.h"
#include "json/Parse.h"
#include "nn/QuantizedEmbedding.h"
#include "nn/QuantizedLinear.h"
#include "support/TinyModelFolders.h"
#include "test-support/LibraryTokenizer.h"

using namespace VantrelLLM;
using namespace llmtest;
namespace fs = std::filesystem;

namespace {

using Mode = nn::QuantizationMode;
using Decision = ModelConversionQuantizationDecision;

const test_support::LibraryTokenizerLoader kLoader;
// The same string serves as the path matched by the quantization callback, as the key expected in
// the written config and as the leaf path expected after loading, so all three must use one
// spelling.
constexpr const char* kDownProj = "model.layers.0.mlp.down_proj";

// 4-bit affine by default, the output head in full precision, one projection at 8 bits; shards
// small enough that the tiny model needs several.
ModelConversionOptions roundTripOptions() {
  // The leading 4 and 64 are the default bits and group size. The callback is asked by module path
  // and may override them for a single layer.
  return ModelConversionOptions::make(
      4, 64, Mode::Affine, ModelConversionQuantizationCalibration::standard, 40000, false,
      [](const std::string& path, nn::Module&) {
        if (path == "lm_head") return Decision::skip();
        if (path == kDownProj) return Decision::quantize(ModelConversionQuantization{8, 64});
        // A decision without its own parameters falls back to the defaults above, so these layers
        // come out with 4 bits and groups of 64.
        return Decision::quantize();
      });
}

// Only config.json is read here, once as the text for the registry and once for the model type
// that selects the architecture. The weights are left to the later conversion.
std::shared_ptr<LanguageModel> createdModel(const fs::path& folder) {
  const auto text = readText(folder / "config.json");
  return LLMModelFactory::shared()->typeRegistry().createModel(
      text, BaseConfiguration::fromJSON(text).modelType);
}

// Runs a fixed prompt of 11 ids as one batch row without a cache, so two calls on equal weights
// can be compared directly.
mx::array logitsOf(LanguageModel& model) {
  const std::vector<int32_t> prompt{1, 7, 42, 3, 63, 15, 8, 8, 30, 2, 55};
  return model(mx::array(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32),
               std::nullopt);
}

TEST(ModelConversionRoundTrip, LoadsBackWithTheLogitsOfTheModelQuantizedInMemory) {
  test_support::TempFolder root;
  const auto folder = writeModelFolder(root, "tiny-llama-conversion");
  const auto output = root.path() / "converted";
  auto model = createdModel(folder);
  // The conversion works on the passed model itself. The logits taken from it further down are
  // therefore those of the quantized layers, and must be computed after this call.
  const auto result = convert(folder, std::nullopt, *model, output, roundTripOptions(), {});
  // A single weights file has no number in its name, so the name check below makes sense only with
  // several shards.
  ASSERT_GT(result.weightsURLs.size(), 1u);
  // Index and total are padded to five digits: three shards give model-00001-of-00003.safetensors.
  // The literal zeros fit a total of one digit only.
  EXPECT_EQ(result.weightsURLs.front().filename(),
            "model-00001-of-0000" + std::to_string(result.weightsURLs.size()) + ".safetensors");
  model->train(false);
  const auto inMemory = logitsOf(*model);

  const auto config = json::parseFile(output / "config.json");
  // A skipped layer is recorded as false rather than left out, which sets it apart from layers
  // that follow the defaults.
  EXPECT_EQ(config["quantization"]["lm_head"], false);
  EXPECT_EQ(config["quantization"][kDownProj],
            (nlohmann::json{{"bits", 8}, {"group_size", 64}, {"mode", "affine"}}));
  EXPECT_EQ(config["quantization"], config["quantization_config"]);

  // The loader gets nothing but the output folder, so the bits and group sizes checked below have
  // to come from the files written there.
  const auto context = LLMModelFactory::shared()->load(output, kLoader);
  for (const auto& [path, layer] : context.model->leafModules().flattened()) {
    auto* quantized = dynamic_cast<nn::Quantized*>(layer.get());
    if (path == "lm_head") {
      EXPECT_FALSE(quantized) << path;
    } else if (dynamic_cast<nn::Linear*>(layer.get()) ||
               dynamic_cast<nn::Embedding*>(layer.get())) {
      // This has to be an assertion that ends the test, because the next lines dereference the
      // pointer.
      ASSERT_TRUE(quantized) << path;
      EXPECT_EQ(quantized->bits(), path == kDownProj ? 8 : 4) << path;
      EXPECT_EQ(quantized->groupSize(), 64) << path;
    }
  }
  // The comparison is exact, with no tolerance: the reloaded weights must give the very same
  // logits as the ones in memory.
  EXPECT_TRUE(mx::array_equal(logitsOf(*context.model), inMemory).item<bool>());

  for (const auto& file : result.weightsURLs) {
    EXPECT_EQ(mx::load_safetensors(file.string()).second.at("format"), "mlx") << file;
  }
  // The golden script checks a kept output with the Python safetensors package.
  if (const char* keep = std::getenv("VANTREL_KEEP_CONVERSION_OUTPUT")) {
    // The old copy goes first, because a recursive copy without an overwrite option fails on files
    // that already exist.
    fs::remove_all(keep);
    fs::copy(output, keep, fs::copy_options::recursive);
  }
}

// q4Zero codes stored in the affine layout load as ordinary 4-bit layers of group 32.
TEST(ModelConversionRoundTrip, Q4ZeroLoadsBackAsAffineLayers) {
  test_support::TempFolder root;
  const auto folder = writeModelFolder(root, "tiny-llama-conversion");
  const auto output = root.path() / "converted";
  auto model = createdModel(folder);
  // Bits and group size are left unset, so the calibration decides them; the config check below
  // expects 4 and 32.
  convert(folder, std::nullopt, *model, output,
          ModelConversionOptions::make(std::nullopt, std::nullopt, Mode::Affine,
                                       ModelConversionQuantizationCalibration::q4Zero),
          {});
  model->train(false);
  const auto inMemory = logitsOf(*model);
  const auto config = json::parseFile(output / "config.json");
  // Comparing the whole object also shows that no layer received an entry of its own.
  EXPECT_EQ(config["quantization"],
            (nlohmann::json{{"bits", 4}, {"group_size", 32}, {"mode", "affine"}}));
  const auto context = LLMModelFactory::shared()->load(output, kLoader);
  int quantizedLayers = 0;
  for (const auto& [path, layer] : context.model->leafModules().flattened()) {
    if (auto* quantized = dynamic_cast<nn::Quantized*>(layer.get())) {
      ++quantizedLayers;
      EXPECT_EQ(quantized->groupSize(), 32) << path;
      EXPECT_EQ(quantized->bits(), 4) << path;
    }
  }
  // Without this count the loop would pass even if no layer were quantized. Two layers of 7
  // projections plus 2 give 16.
  EXPECT_EQ(quantizedLayers, 16);  // 7 projections per layer, the embedding and the head
  EXPECT_TRUE(mx::array_equal(logitsOf(*context.model), inMemory).item<bool>());
}

TEST(ModelConversionFactory, ConvertsALocalDirectory) {
  test_support::TempFolder root;
  const auto folder = writeModelFolder(root, "tiny-llama-conversion");
  const auto output = root.path() / "out";
  std::vector<ModelConversionStage> stages;
  const auto result = LLMModelFactory::shared()->convert(
      folder, std::nullopt, output, ModelConversionOptions::make(4, 32, Mode::Affine),
      [&](const ModelConversionProgress& p) { stages.push_back(p.stage); });
  // A local folder reports no downloading stage, which leaves the five stages from copying files
  // to updating the configuration.
  EXPECT_EQ(stages.size(), 5u);
  // With no shard size given the tiny model fits one file, which takes the plain name.
  EXPECT_EQ(result.weightsURLs, std::vector<fs::path>{output / "model.safetensors"});
  for (const char* file : {"config.json", "tokenizer.json", "tokenizer_config.json"})
    EXPECT_TRUE(fs::exists(output / file)) << file;
}

// The model type is unknown to the registry, so creating the model first would raise a different
// error from the one expected here.
TEST(ModelConversionFactory, QuantizedSourceFailsBeforeTheArchitectureIsCreated) {
  test_support::TempFolder root;
  const auto folder = root.path() / "org" / "q";
  fs::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // conversion reads it.
  std::ofstream(folder / "config.json")
      << R"({"model_type": "no-such-type", "quantization_config": {}})";
  const auto output = root.path() / "out";
  try {
    LLMModelFactory::shared()->convert(folder, std::nullopt, output,
                                       ModelConversionOptions::make(4, 64, Mode::Affine), {});
    ADD_FAILURE() << "no error";
  } catch (const ModelConversionError& e) {
    EXPECT_EQ(e, ModelConversionError::sourceAlreadyQuantized(folder));
  }
  // The refusal must also come before the output folder is created.
  EXPECT_FALSE(fs::exists(output));
}

// Hands out prepared folders and records what was asked of it.
class RecordingDownloader : public Downloader {
 public:
  RecordingDownloader(fs::path model, fs::path tokenizer)
      : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {}
  // The method is const, hence the mutable members. Revision, flag and stop token are ignored.
  // Tests read the requests without the lock, so only after the conversion has returned.
  fs::path fetch(const std::string& id, const std::optional<std::string>&,
                 const std::vector<std::string>& patterns, bool,
                 const DownloadProgressHandler& progressHandler, std::stop_token) const override {
    std::lock_guard guard(lock_);
    requests.emplace_back(id, patterns);
    // One of two units done is what the test below sees as a fraction of 0.5. The handler runs
    // with the lock held and must not call fetch again.
    progressHandler({1, 2});
    return id == "org/tok" ? tokenizer_ : model_;
  }
  mutable std::vector<std::pair<std::string, std::vector<std::string>>> requests;

 private:
  fs::path model_, tokenizer_;
  mutable std::mutex lock_;
};

TEST(ModelConversionFactory, DownloadsModelAndTokenizer) {
  test_support::TempFolder root;
  const auto folder = writeModelFolder(root, "tiny-llama-conversion");
  const RecordingDownloader downloader(folder, folder);
  // The tokenizer has its own id, which leads to a second fetch after the model's.
  const auto configuration =
      ModelConfiguration::fromId("org/model", "main", {}, TokenizerSource::id("org/tok"));
  std::vector<std::string> events;
  LLMModelFactory::shared()->convert(
      downloader, configuration, root.path() / "out",
      ModelConversionOptions::make(4, 64, Mode::Affine), false,
      [&](const DownloadProgress&) { events.push_back("download"); },
      [&](const ModelConversionProgress& p) {
        events.push_back(rawValue(p.stage));
        if (p.stage == ModelConversionStage::downloading) {
          EXPECT_EQ(p.fractionCompleted, 0.5);
        }
      });
  ASSERT_EQ(downloader.requests.size(), 2u);
  // The model is requested with the full pattern list, the tokenizer repository only with the
  // sidecar patterns.
  EXPECT_EQ(downloader.requests[0], (std::pair<std::string, std::vector<std::string>>{
                                        "org/model", modelConversionDownloadPatterns()}));
  EXPECT_EQ(downloader.requests[1], (std::pair<std::string, std::vector<std::string>>{
                                        "org/tok", modelConversionSidecarPatterns()}));
  // Each fetch reports progress once, and that report reaches the download handler before the
  // conversion handler, giving two pairs ahead of the five local stages.
  EXPECT_EQ(events, (std::vector<std::string>{"download", "downloading", "download", "downloading",
                                              "copyingFiles", "loadingWeights", "quantizing",
                                              "savingWeights", "updatingConfiguration"}));

  // A local directory never asks the downloader.
  const RecordingDownloader unused(folder, folder);
  LLMModelFactory::shared()->convert(unused, ModelConfiguration::fromDirectory(folder),
                                     root.path() / "out2", 4, 64, Mode::Affine, false,
                                     [](const DownloadProgress&) {});
  EXPECT_TRUE(unused.requests.empty());
}

}  // namespace
