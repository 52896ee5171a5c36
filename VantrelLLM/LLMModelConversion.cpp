// The text-model factory's conversion entry points: the architecture from config.json, then
// the conversion pipeline.

#include "VantrelCommon/conversion/ModelConversion.h"
#include "VantrelCommon/conversion/ModelConversionError.h"
#include "VantrelCommon/conversion/ModelConversionFiles.h"
#include "VantrelLLM/LLMModelFactory.h"

namespace VantrelLLM {

// The other overloads end here, once they have a resolved configuration with local directories.
ModelConversionResult LLMModelFactory::convert(
    const ResolvedModelConfiguration& configuration, const std::filesystem::path& output,
    const ModelConversionOptions& options,
    const ModelConversionProgressHandler& progressHandler) const {
  const auto text = readConfiguration(configuration);
  // Tested on the configuration text alone, so a quantized source is refused before any
  // architecture is created.
  if (sourceConfigurationIsQuantized(text))
    throw ModelConversionError::sourceAlreadyQuantized(configuration.modelDirectory);
  auto [base, model] = createArchitecture(text, configuration.name);
  // The qualification is required: inside a member function, plain convert would find only the
  // member overloads and hide the pipeline's function in the namespace.
  return VantrelCommon::convert(configuration.modelDirectory, configuration.tokenizerDirectory,
                                *model, output, options, progressHandler);
}

ModelConversionResult LLMModelFactory::convert(
    const std::filesystem::path& modelDirectory,
    const std::optional<std::filesystem::path>& tokenizerDirectory,
    const std::filesystem::path& output, const ModelConversionOptions& options,
    const ModelConversionProgressHandler& progressHandler) const {
  // Without a tokenizer directory, the tokenizer is looked for beside the model, and the name is
  // derived from the model directory.
  return convert(
      ResolvedModelConfiguration(modelDirectory, tokenizerDirectory.value_or(modelDirectory),
                                 modelDirectoryName(modelDirectory)),
      output, options, progressHandler);
}

ModelConversionResult LLMModelFactory::convert(
    const Downloader& downloader, const ModelConfiguration& configuration,
    const std::filesystem::path& output, const ModelConversionOptions& options, bool useLatest,
    const DownloadProgressHandler& downloadProgressHandler,
    const ModelConversionProgressHandler& progressHandler) const {
  // Each download update goes to both handlers, first in its raw form and then as the downloading
  // stage of the conversion. Either handler may be empty, hence the tests before the calls.
  const auto resolved = resolveForModelConversion(
      configuration, downloader, useLatest, [&](const DownloadProgress& progress) {
        if (downloadProgressHandler) downloadProgressHandler(progress);
        std::optional<double> fraction;
        // The fraction stays empty while the total is zero or unknown as a negative number, which
        // also avoids dividing by zero. With 25 of 100 units done it is 0.25; the casts keep the
        // division from truncating.
        if (progress.totalUnitCount > 0) {
          fraction = static_cast<double>(progress.completedUnitCount) /
                     static_cast<double>(progress.totalUnitCount);
        }
        if (progressHandler)
          progressHandler({ModelConversionStage::downloading, fraction, std::nullopt});
      });
  // The same progressHandler carries on into the conversion, so a caller sees the download and the
  // later stages through one callback.
  return convert(resolved, output, options, progressHandler);
}

ModelConversionResult LLMModelFactory::convert(
    const Downloader& downloader, const ModelConfiguration& configuration,
    const std::filesystem::path& output, std::optional<int> bits, std::optional<int> groupSize,
    nn::QuantizationMode mode, bool useLatest,
    const DownloadProgressHandler& progressHandler) const {
  // Packs the loose quantization settings into options. Here progressHandler receives download
  // progress only; the empty braces leave the conversion handler unset, so later stages are not
  // reported.
  return convert(downloader, configuration, output,
                 ModelConversionOptions::make(bits, groupSize, mode), useLatest, progressHandler,
                 {});
}

}  // namespace VantrelLLM
