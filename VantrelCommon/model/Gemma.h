#pragma once

// Layer pieces of the Gemma family: the RMS norm whose weight is an offset from 1, and the
// residual addition that keeps float16 activations finite.

#include <mlx/array.h>

#include "nn/UnaryLayer.h"

namespace VantrelCommon::Gemma {

namespace mx = mlx::core;

class RMSNorm : public nn::UnaryLayer {
 public:
  explicit RMSNorm(int dimensions, float eps = 1e-6f);
  // fast::rms_norm with weight 1 + weight (in the weight's dtype).
  mx::array operator()(const mx::array& x) override;

  mx::array weight;  // [dimensions] float32 ones until loaded
  float eps;
};

// x + y; for float16 x the sum is taken in float32, clipped to ±65504 and converted back.
mx::array clipResidual(const mx::array& x, const mx::array& y);

}  // namespace VantrelCommon::Gemma
