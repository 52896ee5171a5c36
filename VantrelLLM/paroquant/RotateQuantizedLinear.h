#pragma once

// A quantized linear layer whose input is rotated first; the rotation groups are its
// quantization groups.

#include <mlx/array.h>

#include <vector>

#include "VantrelLLM/paroquant/RotationDerivedState.h"
#include "nn/QuantizedLinear.h"

namespace VantrelLLM {

// Affine quantized weights, plus the rotation's "theta", "pairs" and "channel_scales"
// (frozen, as the quantized arrays are).
class RotateQuantizedLinear : public nn::QuantizedLinear, public RotationStatePreparing {
 public:
  // Zero weights and the identity rotation. A geometry that rotationGeometryError rejects
  // (inputDims, groupSize, krot) stops the process.
  RotateQuantizedLinear(int inputDims, int outputDims, bool hasBias, int groupSize, int bits,
                        int krot);

  // Pairs packed by the layer's group size.
  std::vector<mx::array> prepareDerivedRotationState() override;
  // x [..., I] -> [..., O]: one rotation dispatch, then the quantized product (and bias).
  mx::array operator()(const mx::array& x) override;
  // residual + this(x), the input rotated as in operator().
  mx::array withResidual(const mx::array& x, const mx::array& residual) override;

  mx::array theta;          // [K, I/2] f32
  mx::array pairs;          // [K, I] i16
  mx::array channelScales;  // [1, I] f32 "channel_scales"

 private:
  mx::array rotated(const mx::array& x) const;

  RotationDerivedState rotation_;
};

}  // namespace VantrelLLM
