#pragma once

// The conversion pipeline over a model whose architecture is already built: checks, layer
// decisions, sidecar copy, one load of the weights, quantization in place, sharded writing and
// the rewritten config.json, all into a staging directory beside the output that replaces the
// output only once it is complete. A failed conversion leaves any earlier output as it was and
// no staging directory behind. Runs on the calling thread and keeps no state between calls; the
// model passed in ends with its weights loaded and quantized.

#include <filesystem>
#include <optional>
#include <stop_token>

#include "VantrelCommon/conversion/ModelConversionOptions.h"
#include "VantrelCommon/load/Downloader.h"
#include "VantrelCommon/load/ModelConfiguration.h"
#include "VantrelCommon/load/ResolvedModelConfiguration.h"
#include "VantrelCommon/model/BaseConfiguration.h"

namespace VantrelCommon {

class BaseLanguageModel;

// Reports copyingFiles, loadingWeights, quantizing, savingWeights and updatingConfiguration in
// that order, each before its step. Every caller error (ModelConversionError) is thrown before
// anything is written; a given per-layer quantization marks the source as already quantized.
ModelConversionResult convert(const std::filesystem::path& modelDirectory,
                              const std::optional<std::filesystem::path>& tokenizerDirectory,
                              BaseLanguageModel& model, const std::filesystem::path& output,
                              const ModelConversionOptions& options,
                              const ModelConversionProgressHandler& progressHandler,
                              const std::optional<BaseConfiguration::PerLayerQuantization>&
                                  perLayerQuantization = std::nullopt);

// The same with the default options for the three settings and no reports.
ModelConversionResult convert(const std::filesystem::path& modelDirectory,
                              const std::optional<std::filesystem::path>& tokenizerDirectory,
                              BaseLanguageModel& model, const std::filesystem::path& output,
                              std::optional<int> bits, std::optional<int> groupSize,
                              nn::QuantizationMode mode,
                              const std::optional<BaseConfiguration::PerLayerQuantization>&
                                  perLayerQuantization = std::nullopt);

// The local directories of a configuration: its own, or a snapshot the downloader fetches (the
// model with modelConversionDownloadPatterns, a separate tokenizer repository with
// modelConversionSidecarPatterns), both with the caller's progress handler.
ResolvedModelConfiguration resolveForModelConversion(const ModelConfiguration& configuration,
                                                     const Downloader& downloader, bool useLatest,
                                                     const DownloadProgressHandler& progressHandler,
                                                     std::stop_token stop = {});

}  // namespace VantrelCommon
