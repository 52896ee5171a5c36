/*
 * Selects the weight files of a model directory and carries their tensors into the model's
 * parameters. The directory listing and the weight index feed the file choice, and the resulting
 * list goes to the parallel reader, then through the model's own sanitize step. Quantized layers
 * are swapped in after sanitize, because the lookup uses the sanitized tensor names, and before
 * the update, because the new layers are what receives the scales. The passes that change how
 * scales and codes are read come last, on the loaded parameters.
 */
#include "VantrelCommon/load/WeightLoading.h"

#include <mlx/transforms.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "VantrelCommon/generate/InferenceStatePreparation.h"
#include "VantrelCommon/load/AdditionalWeightFilesProviding.h"
#include "VantrelCommon/load/HalfPrecisionScales.h"
#include "VantrelCommon/load/ParallelSafetensorsLoading.h"
#include "VantrelCommon/load/SafetensorsIndex.h"
#include "VantrelCommon/load/SignedCodes.h"
#include "json/Decoder.h"
#include "json/Parse.h"
#include "nn/Quantized.h"

namespace VantrelCommon {

namespace fs = std::filesystem;

namespace {

// The directory's .safetensors entries sorted by name; a directory that cannot be listed is
// empty.
std::vector<fs::path> sortedListing(const fs::path& directory) {
  std::vector<fs::path> entries;
  std::error_code error;
  // The error_code forms report failure through error instead of throwing; if the directory cannot
  // be opened, the loop body never runs.
  fs::directory_iterator it(directory, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".safetensors") entries.push_back(it->path());
  }
  // A listing that breaks off midway is dropped whole, so a caller never gets part of the shards
  // as if they were all.
  if (error) return {};
  // Directory iteration has no defined order. Sorting by name makes the loading order repeatable;
  // it compares characters, so "model-10" comes before "model-2".
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return entries;
}

bool fileExists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// The files the weight index names, or none when there is no usable index.
std::optional<std::vector<fs::path>> indexedFiles(const fs::path& directory) {
  // Only an absent index or an absent shard counts as no usable index here; read and decoding
  // errors pass through to the caller.
  const auto indexFile = directory / "model.safetensors.index.json";
  if (!fileExists(indexFile)) return std::nullopt;
  const auto text = json::readFile(indexFile, json::ParseLimits{}.maxBytes);
  const auto index = json::decode<SafetensorsIndex>(text);
  // Many tensors name the same shard; the set keeps each file once and in name order.
  std::set<std::string> names;
  for (const auto& [tensor, file] : index.weightMap) names.insert(file);
  std::vector<fs::path> files;
  for (const auto& name : names) {
    files.push_back(directory / name);
    // One absent shard rejects the whole index, and the caller falls back to file-name prefixes.
    if (!fileExists(files.back())) return std::nullopt;
  }
  if (files.empty()) return std::nullopt;
  return files;
}

std::vector<fs::path> withPrefix(const std::vector<fs::path>& listing, std::string_view prefix) {
  std::vector<fs::path> out;
  for (const auto& path : listing) {
    if (path.filename().string().starts_with(prefix)) out.push_back(path);
  }
  return out;
}

}  // namespace

std::vector<fs::path> safetensorWeightURLs(const fs::path& directory, WeightFileSelection selection,
                                           const std::vector<std::string>& additionalFiles) {
  const auto listing = sortedListing(directory);
  std::vector<fs::path> chosen;
  if (selection == WeightFileSelection::automatic) {
    // Without a usable index the first non-empty choice wins: names starting with "model", then
    // "weight", then the full listing. A folder with adapter.safetensors and model.safetensors
    // thus yields only the second.
    if (auto indexed = indexedFiles(directory)) {
      chosen = std::move(*indexed);
    } else if (chosen = withPrefix(listing, "model"); chosen.empty()) {
      chosen = withPrefix(listing, "weight");
      if (chosen.empty()) chosen = listing;
    }
  } else {
    chosen = listing;
  }

  std::vector<fs::path> result;
  std::set<fs::path> collected;
  for (const auto& file : chosen) {
    result.push_back(file);
    // Normalized paths are compared, so an extra file given as "./model.safetensors" matches a
    // chosen "model.safetensors". Symbolic links are not resolved.
    collected.insert(file.lexically_normal());
  }
  for (const auto& name : additionalFiles) {
    auto file = directory / name;
    if (!fileExists(file)) continue;
    // The insert fails for a file already chosen and for a name repeated among the extras, which
    // keeps each file to one entry.
    if (collected.insert(file.lexically_normal()).second) result.push_back(file);
  }
  return result;
}

std::optional<BaseConfiguration::Quantization> weightLoadingQuantization(
    const std::string& layerPath, const Weights& weights,
    const std::optional<BaseConfiguration::Quantization>& quantization,
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  if (!weights.contains(layerPath + ".scales")) return std::nullopt;
  // A given table has the last word: when it yields nothing for a layer, the global quantization
  // is not consulted.
  if (perLayerQuantization) return perLayerQuantization->quantizationFor(layerPath);
  return quantization;
}

void loadWeights(const fs::path& modelDirectory, BaseLanguageModel& model,
                 const std::optional<BaseConfiguration::Quantization>& quantization,
                 const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization,
                 WeightFileSelection weightFileSelection, runtime::ThreadPool& pool) {
  std::vector<std::string> additional;
  if (auto* provider = dynamic_cast<const AdditionalWeightFilesProviding*>(&model)) {
    additional = provider->additionalWeightFiles();
  }
  const auto files = safetensorWeightURLs(modelDirectory, weightFileSelection, additional);
  auto [loaded, metadata] = loadSafetensorsConcurrently(files, pool);
  auto weights = model.sanitize(std::move(loaded), metadata);

  if (quantization || perLayerQuantization) {
    nn::quantize(
        model, [&](const std::string& path, nn::Module&) -> std::optional<nn::QuantizationSpec> {
          auto q = weightLoadingQuantization(path, weights, quantization, perLayerQuantization);
          if (!q) return std::nullopt;
          return nn::QuantizationSpec{q->groupSize, q->bits, q->mode()};
        });
  }

  model.update(nn::ModuleParameters::unflattened(weights), nn::Verify::all);
  materializeModelForInference(model);
  readExactScalesInHalfPrecision(model);
  readSignedCodesWithoutBiases(model);
}

runtime::Task<void> loadWeightsAsync(
    fs::path modelDirectory, std::shared_ptr<BaseLanguageModel> model,
    std::optional<BaseConfiguration::Quantization> quantization,
    std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization,
    WeightFileSelection weightFileSelection) {
  // The lambda owns copies of its arguments, and its shared_ptr keeps the model alive until the
  // load ends, even if the caller lets go of it.
  return runtime::spawn([directory = std::move(modelDirectory), model = std::move(model),
                         quantization = std::move(quantization),
                         perLayer = std::move(perLayerQuantization), weightFileSelection] {
    loadWeights(directory, *model, quantization, perLayer, weightFileSelection);
  });
}

}  // namespace VantrelCommon
