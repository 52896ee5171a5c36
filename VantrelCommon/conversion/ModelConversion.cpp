/*
 * Converts a model directory into a quantized copy, and resolves a configuration to the local
 * directories that a conversion reads. The main convert checks its input before it prepares any
 * output, then builds the result in a staging directory: copied files, weights loaded into the
 * model and quantized, saved shards, updated configuration. Only a finished staging directory is
 * committed to the output; a failure before that removes it. The caller's model is changed in
 * place and holds the quantized parameters afterwards.
 */
#include "VantrelCommon/conversion/ModelConversion.h"

#include <mlx/transforms.h>

#include <system_error>

#include "VantrelCommon/conversion/ModelConversionError.h"
#include "VantrelCommon/conversion/ModelConversionFiles.h"
#include "VantrelCommon/conversion/ModelConversionQuantization.h"
#include "VantrelCommon/conversion/ModelConversionWeights.h"
#include "VantrelCommon/generate/InferenceStatePreparation.h"
#include "VantrelCommon/load/AdditionalWeightFilesProviding.h"
#include "VantrelCommon/load/ParallelSafetensorsLoading.h"
#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "json/Parse.h"

namespace VantrelCommon {

namespace fs = std::filesystem;

namespace {

// The caller errors of the options themselves.
void validateOptions(const ModelConversionOptions& options) {
  const auto& q = options.quantization;
  // Checked first, so a calibration that does not fit is reported as that and not as an invalid
  // quantization.
  if (!q.isCompatibleWithCalibration())
    throw ModelConversionError::incompatibleCalibration(
        ModelConversionQuantizationCalibration::q4Zero, q);
  validateModelConversionQuantization(q);
  if (options.maxShardSize <= 0) throw ModelConversionError::invalidShardSize(options.maxShardSize);
}

// The source's config.json must exist: the converted one records the quantization in it.
void validateSourceConfiguration(const fs::path& modelDirectory) {
  const auto file = modelDirectory / "config.json";
  // A directory named config.json counts as missing too.
  if (!fs::is_regular_file(file)) throw ModelConversionError::missingConfiguration(modelDirectory);
  // The read is capped at the default size limit of the JSON parser.
  if (sourceConfigurationIsQuantized(json::readFile(file, json::ParseLimits{}.maxBytes)))
    throw ModelConversionError::sourceAlreadyQuantized(modelDirectory);
}

// The model's weights read once, sanitized, set with full verification and evaluated.
void loadConversionWeights(const fs::path& modelDirectory, BaseLanguageModel& model) {
  std::vector<std::string> extra;
  // A model that needs more weight files than the automatic selection names them through this
  // interface; for other models the list stays empty.
  if (auto* provider = dynamic_cast<const AdditionalWeightFilesProviding*>(&model))
    extra = provider->additionalWeightFiles();
  const auto files = safetensorWeightURLs(modelDirectory, WeightFileSelection::automatic, extra);
  auto [loaded, metadata] = loadSafetensorsConcurrently(files);
  // The loaded arrays are moved away here, so only the sanitized result may be used from now on.
  auto weights = model.sanitize(std::move(loaded), metadata);
  model.update(nn::ModuleParameters::unflattened(weights), nn::Verify::all);
  (void)prepareInferenceState(model);
}

// mlx arrays are lazy and may be unevaluated graphs. Gathering them first lets a single eval call
// compute them together.
void evaluateParameters(const BaseLanguageModel& model) {
  std::vector<mx::array> arrays;
  for (auto& [name, array] : model.parameters().flattened()) arrays.push_back(array);
  mx::eval(arrays);
}

// Removes the staging directory unless the conversion got to move it into place, and holds it
// until then.
struct StagingGuard {
  // Members are destroyed after the destructor body, so the directory is still held while it is
  // being removed.
  runtime::HeldWriterTemporary held;
  bool committed = false;
  const fs::path& path() const { return held.path(); }
  ~StagingGuard() {
    // With an error code a failed removal does not throw. The destructor may run while another
    // exception unwinds, where a second one would end the program.
    std::error_code ignored;
    if (!committed) fs::remove_all(held.path(), ignored);
  }
};

}  // namespace

ModelConversionResult convert(
    const fs::path& modelDirectory, const std::optional<fs::path>& tokenizerDirectory,
    BaseLanguageModel& model, const fs::path& output, const ModelConversionOptions& options,
    const ModelConversionProgressHandler& progressHandler,
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  auto report = [&](ModelConversionStage stage) {
    // The handler may be empty: the shorter overload passes none.
    if (progressHandler) progressHandler({stage, std::nullopt, std::nullopt});
  };
  validateConvertibleWeights(modelDirectory);
  validateSourceConfiguration(modelDirectory);
  // Per-layer quantization given by the caller describes a source that is already quantized, so it
  // is refused like a quantized config.json.
  if (perLayerQuantization) throw ModelConversionError::sourceAlreadyQuantized(modelDirectory);
  validateOptions(options);
  if (model.parameters().flattened().empty()) throw ModelConversionError::noParameters();
  // Layer decisions and the output check come before staging, so a bad option fails before
  // anything is copied or loaded.
  const auto decisions = modelConversionLayerDecisions(model, options);
  validateModelConversionOutputDirectory(output, modelDirectory, tokenizerDirectory);

  // From here on an exception removes the staging directory through the guard.
  StagingGuard staging{
      prepareOutputDirectoryForModelConversion(output, options.overwriteExistingOutput)};
  report(ModelConversionStage::copyingFiles);
  copyModelConversionFiles(modelDirectory, tokenizerDirectory, staging.path());

  report(ModelConversionStage::loadingWeights);
  loadConversionWeights(modelDirectory, model);
  evaluateParameters(model);

  report(ModelConversionStage::quantizing);
  const auto result = quantizeModelForConversion(model, options.quantization, decisions);
  // Without this the quantization could still be pending and would run while saving, under the
  // wrong progress stage.
  evaluateParameters(model);

  report(ModelConversionStage::savingWeights);
  const auto files =
      saveModelConversionWeights(model.parameters().flattened(), staging.path(),
                                 options.maxShardSize, modelConversionSafetensorsMetadata(model));

  report(ModelConversionStage::updatingConfiguration);
  // Records what the quantization returned, the default and the layers that differ, so it has to
  // follow that step.
  updateModelConfigWithQuantization(staging.path(), result.defaultQuantization,
                                    result.layerQuantization);

  commitModelConversionOutput(staging.path(), output, options.overwriteExistingOutput);
  // Set only once the commit has returned: if it throws, the guard still cleans up.
  staging.committed = true;
  std::vector<fs::path> written;
  // The shards were saved under the staging path, so only their file names carry over to the
  // output.
  for (const auto& file : files) written.push_back(output / file.filename());
  return ModelConversionResult(output, std::move(written));
}

ModelConversionResult convert(
    const fs::path& modelDirectory, const std::optional<fs::path>& tokenizerDirectory,
    BaseLanguageModel& model, const fs::path& output, std::optional<int> bits,
    std::optional<int> groupSize, nn::QuantizationMode mode,
    const std::optional<BaseConfiguration::PerLayerQuantization>& perLayerQuantization) {
  return convert(modelDirectory, tokenizerDirectory, model, output,
                 ModelConversionOptions::make(bits, groupSize, mode), {}, perLayerQuantization);
}

ResolvedModelConfiguration resolveForModelConversion(const ModelConfiguration& configuration,
                                                     const Downloader& downloader, bool useLatest,
                                                     const DownloadProgressHandler& progressHandler,
                                                     std::stop_token stop) {
  // Binds the arguments that the model and tokenizer downloads share.
  auto fetch = [&](const std::string& id, const std::optional<std::string>& revision,
                   const std::vector<std::string>& patterns) {
    return downloader.fetch(id, revision, patterns, useLatest, progressHandler, stop);
  };
  fs::path modelDirectory;
  if (const auto* directory = configuration.id.directoryPath()) {
    modelDirectory = *directory;
  } else {
    // An id is a directory or a repository, so the repository is dereferenced only after the
    // directory lookup gave null.
    const auto& repository = *configuration.id.repository();
    modelDirectory = fetch(repository.id, repository.revision, modelConversionDownloadPatterns());
  }
  // The tokenizer comes from the model directory unless the configuration names a source of its
  // own.
  auto tokenizerDirectory = modelDirectory;
  if (const auto& source = configuration.tokenizerSource()) {
    if (const auto* directory = source->directoryPath()) {
      tokenizerDirectory = *directory;
    } else {
      // A separate tokenizer repository is fetched with the sidecar patterns instead of the
      // model's download patterns.
      tokenizerDirectory = fetch(source->repository()->id, source->repository()->revision,
                                 modelConversionSidecarPatterns());
    }
  }
  return configuration.resolved(modelDirectory, tokenizerDirectory);
}

}  // namespace VantrelCommon
