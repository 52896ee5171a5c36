#pragma once

#include <mlx/array.h>

#include <optional>

#include "nn/UnaryLayer.h"

namespace nn {

// fast::rms_norm and fast::layer_norm, on the CPU kernels where they cover the types.
mx::array rmsNorm(const mx::array& x, const std::optional<mx::array>& weight, float eps);
mx::array layerNorm(const mx::array& x, const std::optional<mx::array>& weight,
                    const std::optional<mx::array>& bias, float eps);

// Root-mean-square norm over the last axis (fast::rms_norm): "weight" [dimensions], ones.
class RMSNorm : public UnaryLayer {
 public:
  explicit RMSNorm(int dimensions, float eps = 1e-5f);
  mx::array operator()(const mx::array& x) override;

  mx::array weight;  // [dimensions] float32
  float eps;
};

// Layer norm over the last axis (fast::layer_norm): with affine, "weight" [dimensions] (ones)
// and, with bias, "bias" [dimensions] (zeros).
class LayerNorm : public UnaryLayer {
 public:
  explicit LayerNorm(int dimensions, float eps = 1e-5f, bool affine = true, bool bias = true);
  mx::array operator()(const mx::array& x) override;

  std::optional<mx::array> weight;  // [dimensions] float32
  std::optional<mx::array> bias;    // [dimensions] float32
  float eps;
};

}  // namespace nn
