#pragma once

// The gated RMS norm behind the gated DeltaNet recurrence (Qwen3Next, Qwen3.5): an RMS norm over
// one value head, multiplied by silu(gate) in float32 so that a 16-bit gate does not round the
// product twice.

#include <mlx/array.h>

#include <optional>

#include "nn/Module.h"

namespace VantrelLLM {

namespace mx = mlx::core;

class Qwen3NextRMSNormGated : public nn::Module {
 public:
  Qwen3NextRMSNormGated(int dimensions, float eps);
  // y [..., D]; gate of y's shape or none. Returns y's shape and type.
  mx::array operator()(const mx::array& y, const std::optional<mx::array>& gate);

  mx::array weight;  // "weight" [D] float32
  float eps;
};

}  // namespace VantrelLLM
