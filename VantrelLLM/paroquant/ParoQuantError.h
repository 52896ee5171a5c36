#pragma once

// The one error type of the rotation-quantized (ParoQuant) loader and its layer patching;
// what() (and errorDescription()) is the message callers see.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace VantrelLLM {

class ParoQuantError : public std::runtime_error {
 public:
  enum class Kind {
    missingTensor,
    invalidTensorShape,
    rotationLayerNotFound,
    rotationLayerTypeMismatch,
    rotationLayerPatchFailed,
    unsupportedRotationGeometry,
    missingConfig,
    unsupportedModel,
    // Checkpoint values the rotation kernel cannot take (checked at load).
    invalidRotationPairs,
    unsupportedTensorType,
  };

  static ParoQuantError missingTensor(const std::string& name);
  static ParoQuantError invalidTensorShape(const std::string& name,
                                           const std::vector<std::int64_t>& expected,
                                           const std::vector<std::int64_t>& actual);
  static ParoQuantError rotationLayerNotFound(const std::string& path);
  static ParoQuantError rotationLayerTypeMismatch(const std::string& path,
                                                  const std::string& typeName);
  static ParoQuantError rotationLayerPatchFailed(const std::string& path);
  static ParoQuantError unsupportedRotationGeometry(const std::string& path,
                                                    const std::string& message);
  static ParoQuantError missingConfig();
  static ParoQuantError unsupportedModel();
  // A pair index outside its group or a channel used twice in one round of a group.
  static ParoQuantError invalidRotationPairs(const std::string& name, const std::string& message);
  // A tensor (or the activations, by the name the caller gives) of an element type the
  // rotation does not compute in; expected names the accepted types.
  static ParoQuantError unsupportedTensorType(const std::string& name, const std::string& typeName,
                                              const std::string& expected);

  // The one checkpoint the custom loader supports, as named in the unsupportedModel text.
  static constexpr const char* kSupportedModel = "z-lab/Qwen3.5-35B-A3B-PARO";

  Kind kind() const { return kind_; }
  std::string errorDescription() const { return what(); }

 private:
  ParoQuantError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind_;
};

}  // namespace VantrelLLM
