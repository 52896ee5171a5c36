#pragma once

// Model conversion turns a model directory of full-precision safetensors weights into a new
// directory of quantized, sharded weights with an index, the copied tokenizer and configuration
// files and a config.json that names the quantization. This header holds the vocabulary every
// step shares: the quantization request and its resolution, the per-layer decision, the options,
// the progress reports and the result. The steps are in the other headers of this folder; the
// architecture-aware entry points are in the text-model factory.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nn/Module.h"
#include "nn/Quantized.h"

namespace VantrelCommon {

enum class ModelConversionQuantizationCalibration {
  standard,  // the array framework's own quantize with the requested settings
  q4Zero,    // 4-bit symmetric groups of 32 centred on code 8, stored in the affine layout
};

// "standard" or "q4Zero".
std::string calibrationName(ModelConversionQuantizationCalibration calibration);

// Bits, group size and mode after the defaults are applied.
struct EffectiveQuantizationSettings {
  int bits = 4;
  int groupSize = 64;
  nn::QuantizationMode mode = nn::QuantizationMode::Affine;
  bool operator==(const EffectiveQuantizationSettings&) const = default;
};

struct ModelConversionQuantization {
  std::optional<int> bits;       // unset: the mode's default
  std::optional<int> groupSize;  // unset: the mode's default
  nn::QuantizationMode mode = nn::QuantizationMode::Affine;
  ModelConversionQuantizationCalibration calibration =
      ModelConversionQuantizationCalibration::standard;

  bool operator==(const ModelConversionQuantization&) const = default;

  // The one resolution table of the conversion: q4Zero is always 4 bits, group 32, affine;
  // otherwise a given value stands and an unset one takes the mode's default (bits 8 for mxfp8,
  // else 4; group 64 for affine, 16 for nvfp4 — the only group size the framework accepts for
  // it — and 32 for mxfp4 and mxfp8).
  EffectiveQuantizationSettings effective() const;
  // A q4Zero request is compatible when bits and group size are unset or 4 and 32 and the mode
  // is affine; a standard one always is.
  bool isCompatibleWithCalibration() const;
};

// quantize(nullopt) uses the conversion's default quantization; skip keeps full precision.
class ModelConversionQuantizationDecision {
 public:
  static ModelConversionQuantizationDecision quantize(
      std::optional<ModelConversionQuantization> quantization = std::nullopt) {
    return ModelConversionQuantizationDecision(false, std::move(quantization));
  }
  static ModelConversionQuantizationDecision skip() {
    return ModelConversionQuantizationDecision(true, std::nullopt);
  }

  bool isSkip() const { return skip_; }
  // The settings of quantize(value); none for quantize(nullopt) and skip.
  const std::optional<ModelConversionQuantization>& quantization() const { return quantization_; }
  bool operator==(const ModelConversionQuantizationDecision&) const = default;

 private:
  ModelConversionQuantizationDecision(bool skip, std::optional<ModelConversionQuantization> q)
      : skip_(skip), quantization_(std::move(q)) {}
  bool skip_;
  std::optional<ModelConversionQuantization> quantization_;
};

// Called once per leaf module with its dotted path, before any weight is loaded.
using ModelConversionQuantizationPredicate =
    std::function<ModelConversionQuantizationDecision(const std::string& path, nn::Module& layer)>;

// 5 × 1024³ bytes.
inline constexpr std::int64_t kDefaultModelConversionMaxShardSize = 5368709120;

struct ModelConversionOptions {
  ModelConversionQuantization quantization;
  std::int64_t maxShardSize = kDefaultModelConversionMaxShardSize;  // tensor bytes per file, > 0
  // Replace an existing output directory (only once the new one is complete).
  bool overwriteExistingOutput = false;
  ModelConversionQuantizationPredicate quantizationPredicate;  // empty: quantize(nullopt) for all

  static ModelConversionOptions make(
      std::optional<int> bits, std::optional<int> groupSize, nn::QuantizationMode mode,
      ModelConversionQuantizationCalibration calibration =
          ModelConversionQuantizationCalibration::standard,
      std::int64_t maxShardSize = kDefaultModelConversionMaxShardSize,
      bool overwriteExistingOutput = false,
      ModelConversionQuantizationPredicate quantizationPredicate = {});

  // The fields of quantization.
  std::optional<int>& bits() { return quantization.bits; }
  std::optional<int>& groupSize() { return quantization.groupSize; }
  nn::QuantizationMode& mode() { return quantization.mode; }
  ModelConversionQuantizationCalibration& calibration() { return quantization.calibration; }
};

enum class ModelConversionStage {
  downloading,
  copyingFiles,
  loadingWeights,
  quantizing,
  savingWeights,
  updatingConfiguration,
};

// The case's name; stageFromRawValue accepts exactly those six names.
std::string rawValue(ModelConversionStage stage);
std::optional<ModelConversionStage> stageFromRawValue(const std::string& raw);

struct ModelConversionProgress {
  ModelConversionStage stage;
  std::optional<double> fractionCompleted;  // only downloading reports carry one
  std::optional<std::string> message;
  bool operator==(const ModelConversionProgress&) const = default;
};

using ModelConversionProgressHandler = std::function<void(const ModelConversionProgress&)>;

struct ModelConversionResult {
  // weightsURLs must not be empty.
  ModelConversionResult(std::filesystem::path outputDirectory,
                        std::vector<std::filesystem::path> weightsURLs);

  std::filesystem::path outputDirectory;
  std::filesystem::path weightsURL;  // the first weights file
  std::vector<std::filesystem::path> weightsURLs;
};

// What quantization did: the default actually used (bits and group size set, standard) and the
// layers that differ from it.
struct ModelConversionQuantizationResult {
  ModelConversionQuantization defaultQuantization;
  std::map<std::string, ModelConversionQuantizationDecision> layerQuantization;
};

// "*.json", "*.jsonl", "*.jinja", "*.txt", "*.model", "*.tiktoken", "*.py": the files copied
// beside the weights, and what a separate tokenizer repository is fetched with.
const std::vector<std::string>& modelConversionSidecarPatterns();
// "*.safetensors" and the sidecar patterns: what a model repository is fetched with.
const std::vector<std::string>& modelConversionDownloadPatterns();

}  // namespace VantrelCommon
