#pragma once

// Puts the rotation layers of a rotation-quantized checkpoint into a model built from its
// configuration: every switch GLU whose weights carry rotations becomes a RotateSwitchGLU, then
// every linear layer with a "theta" tensor a RotateQuantizedLinear. Each layer and its tensors
// are checked against each other first; no parameter value is loaded here (the new layers hold
// zero weights and identity rotations until the loader's update).

#include <map>
#include <memory>
#include <string>

#include "VantrelCommon/model/LanguageModel.h"
#include "nn/Module.h"

namespace VantrelLLM {

// Every leaf module (one without children) by dotted path.
std::map<std::string, std::shared_ptr<nn::Module>> leafModuleIndex(nn::Module& model);

struct RotatedLinearGeometry {
  int inputDims = 0;
  int outputDims = 0;
  bool hasBias = false;
  int krot = 0;
};

// Checks the linear layer at `path` and its tensors (rotation, packed weight, scales, biases,
// bias), in that order; the first failure is thrown as ParoQuantError.
RotatedLinearGeometry validateRotatedLinear(
    const std::string& path, const std::map<std::string, std::shared_ptr<nn::Module>>& modules,
    const VantrelCommon::Weights& weights, int bits, int groupSize);

// Replaces each switch GLU that has "<path>.gate_up_rot.theta" by a RotateSwitchGLU.
void patchRotateSwitchGLUs(nn::Module& model, const VantrelCommon::Weights& weights, int groupSize);

// Replaces each linear layer that has "<path>.theta" (other than the switch GLUs' rotations) by a
// RotateQuantizedLinear, and drops the model's compiled decode traces when it replaced any.
void patchRotateQuantizedLinears(nn::Module& model, const VantrelCommon::Weights& weights, int bits,
                                 int groupSize);

}  // namespace VantrelLLM
