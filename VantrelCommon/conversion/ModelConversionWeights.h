#pragma once

// What a conversion writes into its output: the parameters as safetensors files of bounded
// size ("model.safetensors", or "model-00001-of-00003.safetensors" ... for several), the index
// "model.safetensors.index.json" mapping every tensor to its file, and config.json rewritten to
// name the quantization in the form the model loader reads back.

#include <mlx/array.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VantrelCommon/conversion/ModelConversionOptions.h"

namespace VantrelCommon {

namespace mx = mlx::core;

class BaseLanguageModel;

// (dotted tensor name, array) in writing order; names are unique.
using ModelConversionWeightList = std::vector<std::pair<std::string, mx::array>>;
using ModelConversionMetadata = std::map<std::string, std::string>;

// The model's conversion metadata (ModelConversionMetadataProvider) with "format" = "mlx".
ModelConversionMetadata modelConversionSafetensorsMetadata(const BaseLanguageModel& model);
// The entries with "format" = "mlx", which wins over an entry of the same key.
ModelConversionMetadata modelConversionSafetensorsMetadata(ModelConversionMetadata metadata);

// The list cut in order into shards of at most maxShardSize bytes; an array larger than that
// gets a shard of its own. Throws invalidShardSize for a size below 1.
std::vector<ModelConversionWeightList> makeModelConversionShards(
    const ModelConversionWeightList& weights, std::int64_t maxShardSize);

// Writes the shards (each evaluated just before it is written) and the index into directory;
// returns the files in shard order. An invalid shard size is thrown before anything is written.
std::vector<std::filesystem::path> saveModelConversionWeights(
    const ModelConversionWeightList& weights, const std::filesystem::path& directory,
    std::int64_t maxShardSize, const ModelConversionMetadata& metadata = {});

// {"metadata": {"total_size": totalSize}, "weight_map": weightMap}, indented, keys sorted.
void saveModelConversionIndex(const std::map<std::string, std::string>& weightMap,
                              std::int64_t totalSize, const std::filesystem::path& directory);

// Stores the quantization object (effective "bits", "group_size", "mode", and per layer false
// for skip or its own settings) under "quantization" and "quantization_config" of the
// directory's config.json, keeping every other key. Nothing when there is no config.json; a read
// or decoding failure is thrown with the file unchanged.
void updateModelConfigWithQuantization(
    const std::filesystem::path& directory, const ModelConversionQuantization& quantization,
    const std::map<std::string, ModelConversionQuantizationDecision>& layerQuantization);
void updateModelConfigWithQuantization(const std::filesystem::path& directory,
                                       std::optional<int> bits, std::optional<int> groupSize,
                                       nn::QuantizationMode mode);

}  // namespace VantrelCommon
