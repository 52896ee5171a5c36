/*
 * Builds the loader's errors, each factory pairing a kind with its finished message. The
 * constructor is private, so a new sort of failure needs a factory here as well as a kind. Callers
 * can branch on kind() and show what() unchanged.
 */
#include "VantrelLLM/paroquant/ParoQuantError.h"

namespace VantrelLLM {

namespace {

// [2048, 96]
std::string shapeText(const std::vector<std::int64_t>& shape) {
  // The separator goes before every entry but the first, so an empty shape, that of a scalar,
  // gives "[]".
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace

ParoQuantError ParoQuantError::missingTensor(const std::string& name) {
  // The braces call the private two-argument constructor; marking it explicit would stop these
  // returns from compiling.
  return {Kind::missingTensor, "Missing required ParoQuant tensor: " + name};
}

ParoQuantError ParoQuantError::invalidTensorShape(const std::string& name,
                                                  const std::vector<std::int64_t>& expected,
                                                  const std::vector<std::int64_t>& actual) {
  // For "a.scales", expected {2048, 96} and actual {2048}, the text ends in "a.scales: expected
  // [2048, 96], got [2048]".
  return {Kind::invalidTensorShape, "Invalid ParoQuant tensor shape for " + name + ": expected " +
                                        shapeText(expected) + ", got " + shapeText(actual)};
}

ParoQuantError ParoQuantError::rotationLayerNotFound(const std::string& path) {
  return {Kind::rotationLayerNotFound, "Unable to find ParoQuant rotation layer in model: " + path};
}

ParoQuantError ParoQuantError::rotationLayerTypeMismatch(const std::string& path,
                                                         const std::string& typeName) {
  return {Kind::rotationLayerTypeMismatch,
          "ParoQuant rotation layer " + path + " is not a Linear-compatible module: " + typeName};
}

ParoQuantError ParoQuantError::rotationLayerPatchFailed(const std::string& path) {
  return {Kind::rotationLayerPatchFailed,
          "Failed to replace ParoQuant layer with RotateQuantizedLinear: " + path};
}

ParoQuantError ParoQuantError::unsupportedRotationGeometry(const std::string& path,
                                                           const std::string& message) {
  return {Kind::unsupportedRotationGeometry,
          "Unsupported ParoQuant rotation geometry at " + path + ": " + message};
}

ParoQuantError ParoQuantError::missingConfig() {
  // The loader throws this when the flattened configuration has no quantization_config object.
  return {Kind::missingConfig, "Missing quantization_config in config.json for ParoQuant model"};
}

ParoQuantError ParoQuantError::unsupportedModel() {
  // The std::string is needed because two C strings cannot be joined with +. The loader throws
  // this before it creates a model.
  return {Kind::unsupportedModel,
          std::string("The custom ParoQuant loader only supports ") + kSupportedModel};
}

ParoQuantError ParoQuantError::invalidRotationPairs(const std::string& name,
                                                    const std::string& message) {
  return {Kind::invalidRotationPairs,
          "Invalid ParoQuant rotation pairs in " + name + ": " + message};
}

ParoQuantError ParoQuantError::unsupportedTensorType(const std::string& name,
                                                     const std::string& typeName,
                                                     const std::string& expected) {
  // All three arguments are strings, so the compiler cannot catch a swap: the tensor name comes
  // first in the call but second in the text, after the type that was found.
  return {Kind::unsupportedTensorType, "Unsupported element type " + typeName +
                                           " for ParoQuant tensor " + name + " (expected " +
                                           expected + ")"};
}

}  // namespace VantrelLLM
