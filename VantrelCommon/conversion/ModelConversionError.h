#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "VantrelCommon/conversion/ModelConversionOptions.h"

namespace VantrelCommon {

// A conversion the caller's input makes impossible; what() is the case's description. Equal by
// case and payload.
class ModelConversionError : public std::runtime_error {
 public:
  enum class Kind {
    outputDirectoryExists,
    outputDirectoryMatchesSource,
    noSafetensorsFiles,
    unsupportedPyTorchWeights,
    sourceAlreadyQuantized,
    invalidShardSize,
    incompatibleCalibration,
    invalidGroupSize,         // a requested group size of zero or less
    unsupportedQuantization,  // settings the framework cannot quantize or load
    missingConfiguration,     // the source has no config.json to record the quantization in
    noParameters,             // the model has nothing to write
  };

  static ModelConversionError outputDirectoryExists(const std::filesystem::path& output);
  static ModelConversionError outputDirectoryMatchesSource(const std::filesystem::path& output);
  static ModelConversionError noSafetensorsFiles(const std::filesystem::path& modelDirectory);
  static ModelConversionError unsupportedPyTorchWeights(
      const std::filesystem::path& modelDirectory);
  static ModelConversionError sourceAlreadyQuantized(const std::filesystem::path& modelDirectory);
  static ModelConversionError invalidShardSize(std::int64_t shardSize);
  static ModelConversionError incompatibleCalibration(
      ModelConversionQuantizationCalibration calibration,
      const ModelConversionQuantization& quantization);
  static ModelConversionError invalidGroupSize(int groupSize);
  // problem: nn::unsupportedQuantization's text for the effective settings.
  static ModelConversionError unsupportedQuantization(
      const ModelConversionQuantization& quantization, const std::string& problem);
  static ModelConversionError missingConfiguration(const std::filesystem::path& modelDirectory);
  static ModelConversionError noParameters();

  Kind kind() const { return kind_; }
  // The directory of the path cases.
  const std::filesystem::path& path() const { return path_; }
  // The rejected shard or group size.
  std::int64_t value() const { return value_; }
  ModelConversionQuantizationCalibration calibration() const { return calibration_; }
  // The offending request of incompatibleCalibration and unsupportedQuantization.
  const std::optional<ModelConversionQuantization>& quantization() const { return quantization_; }
  std::string errorDescription() const { return what(); }

  bool operator==(const ModelConversionError& other) const {
    return kind_ == other.kind_ && path_ == other.path_ && value_ == other.value_ &&
           calibration_ == other.calibration_ && quantization_ == other.quantization_;
  }

 private:
  ModelConversionError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}

  Kind kind_;
  std::filesystem::path path_;
  std::int64_t value_ = 0;
  ModelConversionQuantizationCalibration calibration_ =
      ModelConversionQuantizationCalibration::standard;
  std::optional<ModelConversionQuantization> quantization_;
};

}  // namespace VantrelCommon
