/*
 * Builds the errors that stop a conversion, each from a factory that composes the full message
 * first and then attaches the payload. The message goes to the base class at construction and
 * stays fixed, while path, value, calibration and quantization are filled in afterwards on the
 * local object. Fields a case doesn't use keep their defaults, so equality by case and payload
 * holds for every factory.
 */
#include "VantrelCommon/conversion/ModelConversionError.h"

namespace VantrelCommon {

namespace {

// An unset value reads "default" in the message, which tells it apart from a number the caller
// chose.
std::string optionalNumber(const std::optional<int>& value) {
  return value ? std::to_string(*value) : "default";
}

}  // namespace

// The name serves as both the factory and the Kind enumerator, so a path case needs an enumerator
// of exactly that spelling. The path is printed and stored as passed, without being made absolute.
#define VANTREL_PATH_ERROR(name, before, after)                                     \
  ModelConversionError ModelConversionError::name(const std::filesystem::path& p) { \
    ModelConversionError error(Kind::name, before + p.string() + after);            \
    error.path_ = p;                                                                \
    return error;                                                                   \
  }

// For the path "out" the message begins "Cannot save to out because it already exists."
VANTREL_PATH_ERROR(outputDirectoryExists, "Cannot save to ",
                   " because it already exists. Delete it, choose a new path, or set "
                   "overwriteExistingOutput.")
VANTREL_PATH_ERROR(outputDirectoryMatchesSource, "Cannot convert in place at ",
                   ". Choose an output directory separate from the source model and tokenizer "
                   "directories.")
VANTREL_PATH_ERROR(noSafetensorsFiles, "No safetensors weights were found in ", ".")
VANTREL_PATH_ERROR(unsupportedPyTorchWeights, "PyTorch .bin weights in ",
                   " are not supported. Use a safetensors model.")
VANTREL_PATH_ERROR(sourceAlreadyQuantized, "The source model in ",
                   " is already quantized. Re-quantizing is not supported by this conversion "
                   "helper.")
VANTREL_PATH_ERROR(missingConfiguration, "No config.json was found in ",
                   ", so the converted model could not record its quantization.")

#undef VANTREL_PATH_ERROR

ModelConversionError ModelConversionError::invalidShardSize(std::int64_t shardSize) {
  ModelConversionError error(Kind::invalidShardSize, "Shard size must be greater than zero, got " +
                                                         std::to_string(shardSize) + ".");
  // A shard size of 0 and a group size of 0 store the same value; only the kind keeps the two
  // errors unequal.
  error.value_ = shardSize;
  return error;
}

ModelConversionError ModelConversionError::invalidGroupSize(int groupSize) {
  ModelConversionError error(Kind::invalidGroupSize, "Group size must be greater than zero, got " +
                                                         std::to_string(groupSize) + ".");
  error.value_ = groupSize;
  return error;
}

ModelConversionError ModelConversionError::unsupportedQuantization(
    const ModelConversionQuantization& quantization, const std::string& problem) {
  // The message shows the resolved settings, since those are what was refused: an affine request
  // with nothing set prints bits 4, group size 64. The stored payload remains the request as
  // given, with both still unset.
  const auto s = quantization.effective();
  ModelConversionError error(Kind::unsupportedQuantization,
                             "Cannot quantize with bits " + std::to_string(s.bits) +
                                 ", group size " + std::to_string(s.groupSize) + ", mode " +
                                 nn::quantizationModeName(s.mode) + ": " + problem +
                                 ", so the converted model could not be loaded.");
  error.quantization_ = quantization;
  return error;
}

ModelConversionError ModelConversionError::incompatibleCalibration(
    ModelConversionQuantizationCalibration calibration,
    const ModelConversionQuantization& quantization) {
  // The raw request is printed here, because effective() turns any q4Zero request into 4, 32 and
  // affine and would hide the mismatch. Bits 8 with no group size reads "bits 8, group size
  // default".
  ModelConversionError error(
      Kind::incompatibleCalibration,
      calibrationName(calibration) +
          " calibration requires bits 4, group size 32, and affine mode, but got bits " +
          optionalNumber(quantization.bits) + ", group size " +
          optionalNumber(quantization.groupSize) + ", mode " +
          nn::quantizationModeName(quantization.mode) + ".");
  error.calibration_ = calibration;
  error.quantization_ = quantization;
  return error;
}

ModelConversionError ModelConversionError::noParameters() {
  return ModelConversionError(Kind::noParameters,
                              "The model has no parameters, so there are no weights to convert.");
}

}  // namespace VantrelCommon
