/*
 * A linear layer over packed ternary weights, four output rows to a byte, multiplied by a CPU
 * kernel. The constructor fixes the packed shapes, the call flattens its input to the two
 * dimensions given to the kernel, and update checks the types after new parameters arrive.
 */
#include "VantrelLLM/models/BitLinear.h"

#include <mlx/ops.h>

#include <string>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "cpu-kernels/BitLinearKernel.h"

namespace VantrelLLM {

namespace {

// Returns the width so that the check can sit in the initializer list. A width of 0 or below fails
// the first test, 6 the second.
int checkedWidth(int width, const char* name) {
  if (width < 4 || width % 4 != 0) {
    throw VantrelCommon::ModelFactoryError::invalidConfiguration(
        std::string("BitLinear: ") + name + " must be a positive multiple of 4, got " +
        std::to_string(width));
  }
  return width;
}

std::string joined(const nn::KeyPath& path, const std::string& key) {
  std::string out;
  for (const auto& p : path) out += p + ".";
  return out + key;
}

bool isFloating(mx::Dtype dtype) {
  return dtype == mx::float32 || dtype == mx::float16 || dtype == mx::bfloat16;
}

}  // namespace

// With 16 inputs and 8 outputs the packed weight is [2, 16]. The bias is registered only when
// asked for.
BitLinear::BitLinear(int inFeatures, int outFeatures, bool bias, bool invertWeightScales)
    : inFeatures(checkedWidth(inFeatures, "the input width")),
      outFeatures(checkedWidth(outFeatures, "the output width")),
      invertWeightScales(invertWeightScales),
      weight(mx::zeros({outFeatures / 4, inFeatures}, mx::uint8)),
      weightScale(mx::array({1.0f})) {
  registerParameter("weight", weight);
  if (bias) {
    this->bias = mx::zeros({outFeatures}, mx::float32);
    registerParameter("bias", this->bias);
  }
  registerParameter("weight_scale", weightScale);
}

// Leading dimensions are folded into one and restored afterwards: with 16 inputs and 8 outputs,
// [2, 5, 16] goes in as [10, 16] and comes back as [2, 5, 8]. A two-dimensional result already has
// its final shape.
mx::array BitLinear::operator()(const mx::array& x) {
  if (x.ndim() == 0 || x.shape(-1) != inFeatures) {
    throw std::invalid_argument("BitLinear: the input's last dimension must be " +
                                std::to_string(inFeatures));
  }
  auto shape = x.shape();
  auto y = cpu_kernels::bitlinearMatmul(mx::reshape(x, {-1, inFeatures}), weight, weightScale,
                           invertWeightScales, outFeatures);
  shape.back() = outFeatures;
  if (x.ndim() != 2) y = mx::reshape(y, shape);
  return bias ? y + *bias : y;
}

// The base update runs first, so the checks see the newly assigned arrays.
nn::Module& BitLinear::update(const nn::ModuleParameters& parameters, nn::Verify verify,
                              const nn::KeyPath& path, const nn::KeyPath& modulePath) {
  nn::Module::update(parameters, verify, path, modulePath);
  if (weight.dtype() != mx::uint8) {
    throw nn::UpdateError(nn::UpdateError::Kind::mismatchedSize, joined(path, "weight"),
                          "Mismatched parameter " + joined(path, "weight") +
                              " type: packed ternary weights must be uint8");
  }
  // Only the element count matters, so a scalar and a [1] array both pass.
  if (weightScale.size() != 1 || !isFloating(weightScale.dtype())) {
    throw nn::UpdateError(nn::UpdateError::Kind::mismatchedSize, joined(path, "weight_scale"),
                          "Mismatched parameter " + joined(path, "weight_scale") +
                              ": the scale must be one float32, float16 or bfloat16 value");
  }
  return *this;
}

}  // namespace VantrelLLM
