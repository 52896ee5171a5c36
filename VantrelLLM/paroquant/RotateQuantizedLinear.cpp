/*
 * Rotates a layer's input with the stored derived state and hands the result to the base class's
 * affine quantized product. The constructor starts from the identity state,
 * prepareDerivedRotationState() replaces it with one computed from the parameters, and both
 * forward paths reach the kernel through rotated().
 */
#include "VantrelLLM/paroquant/RotateQuantizedLinear.h"

#include <mlx/ops.h>

#include "VantrelLLM/paroquant/RotationGeometry.h"
#include "VantrelLLM/paroquant/RotationKernel.h"

namespace VantrelLLM {

// The comma expression checks the geometry before the base class receives a size, so an odd width
// or a bad group size is reported there and not by a later array shape.
RotateQuantizedLinear::RotateQuantizedLinear(int inputDims, int outputDims, bool hasBias,
                                             int groupSize, int bits, int krot)
    : nn::QuantizedLinear((requireRotationGeometry(inputDims, groupSize, krot), inputDims),
                          outputDims, hasBias, groupSize, bits, nn::QuantizationMode::Affine),
      theta(mx::zeros({krot, inputDims / 2})),
      pairs(mx::zeros({krot, inputDims}, mx::int16)),
      channelScales(mx::ones({1, inputDims})),
      rotation_(identityRotationState(inputDims, krot)) {
  registerParameter("theta", theta);
  registerParameter("pairs", pairs);
  registerParameter("channel_scales", channelScales);
  freeze(false);
}

std::vector<mx::array> RotateQuantizedLinear::prepareDerivedRotationState() {
  rotation_ = {mx::cos(theta), mx::sin(theta), packRotationPairs(pairs, groupSize()),
               mx::reshape(channelScales, {-1})};
  return {rotation_.cosTheta, rotation_.sinTheta, rotation_.packedPairs, rotation_.scalesFlat};
}

mx::array RotateQuantizedLinear::rotated(const mx::array& x) const {
  // The round count is read from theta's current shape, and the kernel code compares it with the
  // rows of the packed pairs, so a theta with another row count needs a new
  // prepareDerivedRotationState() first.
  return rotateLastAxis(x, rotation_, groupSize(), theta.shape(0));
}

mx::array RotateQuantizedLinear::operator()(const mx::array& x) {
  return nn::QuantizedLinear::operator()(rotated(x));
}

mx::array RotateQuantizedLinear::withResidual(const mx::array& x, const mx::array& residual) {
  return nn::QuantizedLinear::withResidual(rotated(x), residual);
}

}  // namespace VantrelLLM
