/*
 * Writes the results of a conversion to disk: weight shards, their index and the quantization
 * entries of config.json. Saving first cuts the tensor list into shards by byte size, then
 * evaluates and writes one shard after another while noting which file holds which tensor, and
 * writes the index last from those notes. The config update is a separate step that reads the
 * existing file, replaces two keys and writes it back, so config.json has to be in the directory
 * before it runs. Both JSON files go through the same text writer, which turns a failed write into
 * an exception.
 */
#include "VantrelCommon/conversion/ModelConversionWeights.h"

#include <mlx/io.h>
#include <mlx/transforms.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

#include "VantrelCommon/conversion/ModelConversionError.h"
#include "VantrelCommon/conversion/ModelConversionMetadataProvider.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "json/Parse.h"

namespace VantrelCommon {

namespace fs = std::filesystem;

namespace {

std::int64_t byteSize(const mx::array& array) {
  // Follows from shape and type alone, so asking for it does not evaluate a lazy array.
  return static_cast<std::int64_t>(array.nbytes());
}

// The index counts from 1. The buffer suffices even for two 20-digit numbers: 62 characters and
// the terminator.
std::string shardFileName(std::size_t index, std::size_t count) {
  if (count == 1) return "model.safetensors";
  char name[64];
  std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", index, count);
  return name;
}

// Replaces the file's content (a plain write).
void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so the check has to come after it to see a late write error. A
  // failed open also ends up there, as the stream stays in its failed state.
  out.close();
  if (!out) {
    throw fs::filesystem_error("Cannot write the file", file,
                               std::make_error_code(std::errc::io_error));
  }
}

nlohmann::json settingsObject(const EffectiveQuantizationSettings& settings) {
  return {{"bits", settings.bits},
          {"group_size", settings.groupSize},
          {"mode", nn::quantizationModeName(settings.mode)}};
}

}  // namespace

ModelConversionMetadata modelConversionSafetensorsMetadata(const BaseLanguageModel& model) {
  ModelConversionMetadata metadata;
  // A model that does not implement the provider interface yields only the "format" entry.
  if (auto* provider = dynamic_cast<const ModelConversionMetadataProvider*>(&model))
    metadata = provider->modelConversionMetadata();
  return modelConversionSafetensorsMetadata(std::move(metadata));
}

ModelConversionMetadata modelConversionSafetensorsMetadata(ModelConversionMetadata metadata) {
  metadata["format"] = "mlx";
  return metadata;
}

// With a limit of 10, sizes 6, 5, 3, 20 give the shards [6], [5, 3] and [20]. An empty list gives
// no shards.
std::vector<ModelConversionWeightList> makeModelConversionShards(
    const ModelConversionWeightList& weights, std::int64_t maxShardSize) {
  if (maxShardSize <= 0) throw ModelConversionError::invalidShardSize(maxShardSize);
  std::vector<ModelConversionWeightList> shards;
  ModelConversionWeightList current;
  std::int64_t running = 0;
  for (const auto& entry : weights) {
    const auto size = byteSize(entry.second);
    // A shard may reach the limit exactly. The check for an empty shard keeps an oversized array
    // from leaving an empty shard in front of it.
    if (!current.empty() && running + size > maxShardSize) {
      shards.push_back(std::move(current));
      // A moved-from vector has no specified content, so it is cleared before it is filled again.
      current.clear();
      running = 0;
    }
    current.push_back(entry);
    running += size;
  }
  if (!current.empty()) shards.push_back(std::move(current));
  return shards;
}

std::vector<fs::path> saveModelConversionWeights(const ModelConversionWeightList& weights,
                                                 const fs::path& directory,
                                                 std::int64_t maxShardSize,
                                                 const ModelConversionMetadata& metadata) {
  const auto shards = makeModelConversionShards(weights, maxShardSize);
  std::int64_t total = 0;
  for (const auto& entry : weights) total += byteSize(entry.second);
  const auto fileMetadata = modelConversionSafetensorsMetadata(metadata);
  // The safetensors writer takes an unordered map, while the metadata is kept in an ordered one.
  const std::unordered_map<std::string, std::string> writtenMetadata(fileMetadata.begin(),
                                                                     fileMetadata.end());
  std::map<std::string, std::string> weightMap;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const auto name = shardFileName(i + 1, shards.size());
    std::unordered_map<std::string, mx::array> arrays;
    std::vector<mx::array> toEvaluate;
    for (const auto& [tensor, array] : shards[i]) {
      arrays.insert_or_assign(tensor, array);
      // Copies of an mx::array share their data, so evaluating this list also evaluates the
      // entries of the map.
      toEvaluate.push_back(array);
    }
    // Evaluating one shard at a time avoids computing the whole model's lazy arrays in one go.
    mx::eval(toEvaluate);
    mx::save_safetensors((directory / name).string(), std::move(arrays), writtenMetadata);
    // The names are read from the shard, because the map was moved into the writer.
    for (const auto& [tensor, array] : shards[i]) weightMap[tensor] = name;
    files.push_back(directory / name);
  }
  // Written for a single file too, and only once every shard is on disk, so a failure before this
  // point writes no index.
  saveModelConversionIndex(weightMap, total, directory);
  return files;
}

void saveModelConversionIndex(const std::map<std::string, std::string>& weightMap,
                              std::int64_t totalSize, const fs::path& directory) {
  const nlohmann::json index = {{"metadata", {{"total_size", totalSize}}},
                                {"weight_map", weightMap}};
  writeText(directory / "model.safetensors.index.json", index.dump(2));
}

void updateModelConfigWithQuantization(
    const fs::path& directory, const ModelConversionQuantization& quantization,
    const std::map<std::string, ModelConversionQuantizationDecision>& layerQuantization) {
  const auto file = directory / "config.json";
  // A directory without config.json is left alone; no file is created for it.
  if (!fs::exists(file)) return;
  auto config = json::parseJson5(json::readFile(file, json::ParseLimits{}.maxBytes));
  // Checked before anything is changed or written. A JSON null, for one, would otherwise silently
  // turn into an object at the first key assignment.
  if (!config.is_object()) {
    throw json::ParseError("config.json is not a JSON object", 1, 1, 0);
  }
  const auto defaults = quantization.effective();
  auto q = settingsObject(defaults);
  // Layer entries sit beside "bits", "group_size" and "mode" in the same object, with the dotted
  // path as their key.
  for (const auto& [path, decision] : layerQuantization) {
    if (decision.isSkip()) {
      q[path] = false;
    } else {
      // A layer decided as quantize without settings of its own gets the defaults written out in
      // full.
      q[path] =
          settingsObject(decision.quantization() ? decision.quantization()->effective() : defaults);
    }
  }
  // Both keys receive the same object, so a reader of either one finds the same settings.
  config["quantization"] = q;
  config["quantization_config"] = q;
  writeText(file, config.dump(2));
}

void updateModelConfigWithQuantization(const fs::path& directory, std::optional<int> bits,
                                       std::optional<int> groupSize, nn::QuantizationMode mode) {
  // The empty map means no layer entries, so the settings apply to the model as a whole.
  updateModelConfigWithQuantization(directory, ModelConversionQuantization{bits, groupSize, mode},
                                    {});
}

}  // namespace VantrelCommon
