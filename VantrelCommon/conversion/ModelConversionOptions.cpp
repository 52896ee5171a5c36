/*
 * Resolves quantization requests into concrete settings, maps progress stages to their names and
 * back, and supplies the file patterns used for downloads. Resolution and the calibration check
 * are separate: effective() overrides conflicting q4Zero values silently, so
 * isCompatibleWithCalibration() is what reveals them. The name and pattern tables are constant and
 * shared by all callers.
 */
#include "VantrelCommon/conversion/ModelConversionOptions.h"

#include <array>
#include <utility>

namespace VantrelCommon {

using Calibration = ModelConversionQuantizationCalibration;

std::string calibrationName(Calibration calibration) {
  return calibration == Calibration::q4Zero ? "q4Zero" : "standard";
}

EffectiveQuantizationSettings ModelConversionQuantization::effective() const {
  // Returns before the request's own bits, group size and mode are looked at.
  if (calibration == Calibration::q4Zero) return {4, 32, nn::QuantizationMode::Affine};
  const int defaultBits = mode == nn::QuantizationMode::Mxfp8 ? 8 : 4;
  int defaultGroup = 32;
  if (mode == nn::QuantizationMode::Affine) defaultGroup = 64;
  if (mode == nn::QuantizationMode::Nvfp4) defaultGroup = 16;
  // Only unset values are replaced, so a given 0 passes through unchanged. Affine with bits 8 and
  // no group size gives 8 and 64; mxfp8 with nothing set gives 8 and 32.
  return {bits.value_or(defaultBits), groupSize.value_or(defaultGroup), mode};
}

bool ModelConversionQuantization::isCompatibleWithCalibration() const {
  if (calibration != Calibration::q4Zero) return true;
  // Unset values count as q4Zero's own 4 and 32, not as the affine default group of 64, so a
  // request with nothing set passes.
  return bits.value_or(4) == 4 && groupSize.value_or(32) == 32 &&
         mode == nn::QuantizationMode::Affine;
}

ModelConversionOptions ModelConversionOptions::make(
    std::optional<int> bits, std::optional<int> groupSize, nn::QuantizationMode mode,
    Calibration calibration, std::int64_t maxShardSize, bool overwriteExistingOutput,
    ModelConversionQuantizationPredicate quantizationPredicate) {
  // The values are matched by position, so their order must follow the field order of both
  // structs.
  return {{bits, groupSize, mode, calibration},
          maxShardSize,
          overwriteExistingOutput,
          std::move(quantizationPredicate)};
}

namespace {

// The array size is explicit: a new stage needs both a row here and a larger count.
constexpr std::array<std::pair<ModelConversionStage, const char*>, 6> kStageNames{{
    {ModelConversionStage::downloading, "downloading"},
    {ModelConversionStage::copyingFiles, "copyingFiles"},
    {ModelConversionStage::loadingWeights, "loadingWeights"},
    {ModelConversionStage::quantizing, "quantizing"},
    {ModelConversionStage::savingWeights, "savingWeights"},
    {ModelConversionStage::updatingConfiguration, "updatingConfiguration"},
}};

}  // namespace

std::string rawValue(ModelConversionStage stage) {
  for (const auto& [value, name] : kStageNames) {
    if (value == stage) return name;
  }
  // Reached only for a value outside the table.
  return "downloading";
}

// The match is exact and case-sensitive; other text gives nullopt.
std::optional<ModelConversionStage> stageFromRawValue(const std::string& raw) {
  for (const auto& [value, name] : kStageNames) {
    if (raw == name) return value;
  }
  return std::nullopt;
}

// Inside the initializers weightsURLs means the parameter. The first path is copied before the
// list is moved from, which relies on weightsURL being declared ahead of weightsURLs.
ModelConversionResult::ModelConversionResult(std::filesystem::path outputDirectory,
                                             std::vector<std::filesystem::path> weightsURLs)
    : outputDirectory(std::move(outputDirectory)),
      weightsURL(weightsURLs.front()),
      weightsURLs(std::move(weightsURLs)) {}

// The copy step filters by its own extension list, so a new pattern must be added there too or the
// fetched file won't reach the output.
const std::vector<std::string>& modelConversionSidecarPatterns() {
  static const std::vector<std::string> patterns{"*.json",  "*.jsonl",    "*.jinja", "*.txt",
                                                 "*.model", "*.tiktoken", "*.py"};
  return patterns;
}

const std::vector<std::string>& modelConversionDownloadPatterns() {
  // Built once on first use from the sidecar list, so the two can't drift apart.
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out{"*.safetensors"};
    const auto& sidecar = modelConversionSidecarPatterns();
    out.insert(out.end(), sidecar.begin(), sidecar.end());
    return out;
  }();
  return patterns;
}

}  // namespace VantrelCommon
