#pragma once

// The gated expert MLP of rotation-quantized mixture-of-experts checkpoints: the expert input is
// rotated once before the gate and up projections read it, the hidden activations of all chosen
// experts once before the down projection.

#include <mlx/array.h>

#include <memory>

#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelLLM/paroquant/PairwiseRotation.h"

namespace VantrelLLM {

class RotateSwitchGLU : public VantrelCommon::SwitchGLU {
 public:
  // SiLU with the compiled silu product. A geometry the rotations' checks reject (inputDims
  // first, then hiddenDims) stops the process.
  RotateSwitchGLU(int inputDims, int hiddenDims, int numExperts, int groupSize, int krot,
                  bool bias);

  mx::array prepareGateUpInput(const mx::array& x) override;
  mx::array prepareDownInput(const mx::array& x) override;

  std::shared_ptr<PairwiseRotation> gateUpRot;  // "gate_up_rot", over inputDims channels
  std::shared_ptr<PairwiseRotation> downRot;    // "down_rot", over hiddenDims channels
};

}  // namespace VantrelLLM
