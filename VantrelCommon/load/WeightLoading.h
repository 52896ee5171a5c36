#pragma once

// Turns the weight files of a local model directory into the parameters of an already built
// model: chooses the files, reads them in parallel, lets the model sanitize the tensors, swaps in
// quantized layers where the checkpoint stores them quantized, updates the model with full
// verification and evaluates it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/load/WeightFileSelection.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "runtime/Task.h"
#include "runtime/ThreadPool.h"

namespace VantrelCommon {

// The weight files of a directory in loading order, then each extra file that exists and is not
// yet listed. Throws the read or decoding error of a weight index that exists but is unusable.
std::vector<std::filesystem::path> safetensorWeightURLs(
    const std::filesystem::path& directory,
    WeightFileSelection selection = WeightFileSelection::automatic,
    const std::vector<std::string>& additionalFiles = {});

// The quantization of the layer at a dotted path: none unless the weights hold path + ".scales";
// then the per-layer table (an entry, or its default) when given, else the global quantization.
std::optional<BaseConfiguration::Quantization> weightLoadingQuantization(
    const std::string& layerPath, const Weights& weights,
    const std::optional<BaseConfiguration::Quantization>& quantization,
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization);

// Loads the model's weights on the calling thread (the read fans out over pool), then runs the
// model's preparation hook and evaluates every parameter. Throws the index, reading, update and
// preparation errors unchanged; after a failure the model may hold quantized layers and is to be
// discarded.
void loadWeights(const std::filesystem::path& modelDirectory, BaseLanguageModel& model,
                 const std::optional<BaseConfiguration::Quantization>& quantization,
                 const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization,
                 WeightFileSelection weightFileSelection,
                 runtime::ThreadPool& pool = runtime::ThreadPool::shared());

// The same on a thread of its own; the task's value() returns or rethrows what the load gave.
// Cancelling the task does not stop the load.
runtime::Task<void> loadWeightsAsync(
    std::filesystem::path modelDirectory, std::shared_ptr<BaseLanguageModel> model,
    std::optional<BaseConfiguration::Quantization> quantization,
    std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization,
    WeightFileSelection weightFileSelection);

}  // namespace VantrelCommon
