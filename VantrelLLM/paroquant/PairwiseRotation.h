#pragma once

// The rotation-quantized (ParoQuant) checkpoints' learned transform in front of a quantized
// projection: per-channel scales, then K rounds of pairwise rotations inside groups of
// channels. This folder holds the transform, its kernel, the layers that apply it
// (RotateQuantizedLinear, RotateSwitchGLU), the load-time checks of its checkpoint values and
// the loader's error type.

#include <mlx/array.h>

#include <vector>

#include "VantrelLLM/paroquant/RotationDerivedState.h"
#include "nn/Module.h"

namespace VantrelLLM {

// Parameters "theta", "pairs", "channel_scales", frozen from birth (never trainable).
class PairwiseRotation : public nn::Module, public RotationStatePreparing {
 public:
  // A geometry that rotationGeometryError rejects stops the process.
  PairwiseRotation(int dims, int groupSize, int krot);

  std::vector<mx::array> prepareDerivedRotationState() override;
  // x [..., D] -> rotated, same shape and type, with the last prepared state.
  mx::array rotate(const mx::array& x) const;

  mx::array theta;          // [K, D/2] f32 angles of every pair slot of every round
  mx::array pairs;          // [K, D] i16 the two channels (within the group) of every slot
  mx::array channelScales;  // [1, D] f32 "channel_scales", before the first round
  int groupSize;

 private:
  RotationDerivedState rotation_;
};

}  // namespace VantrelLLM
