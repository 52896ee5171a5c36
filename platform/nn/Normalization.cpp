/*
 * Normalizes arrays by offering each call to the CPU kernels first and running MLX's fast
 * operation when they return nothing. Each free function also hands the kernels a composition, a
 * closure that computes the same result from a plain list of input arrays. The two layer classes
 * hold just their parameters and eps and forward to these functions.
 */
#include "nn/Normalization.h"

#include <mlx/mlx.h>

#include <vector>

#include "cpu-kernels/Normalization.h"

namespace nn {

mx::array rmsNorm(const mx::array& x, const std::optional<mx::array>& weight, float eps) {
  auto composition = [eps](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{
        mx::fast::rms_norm(in[0], in.size() > 1 ? std::optional(in[1]) : std::nullopt, eps)};
  };
  if (auto y = cpu_kernels::rmsNorm(x, weight, eps, composition)) return *y;
  return mx::fast::rms_norm(x, weight, eps);
}

mx::array layerNorm(const mx::array& x, const std::optional<mx::array>& weight,
                    const std::optional<mx::array>& bias, float eps) {
  const bool hasWeight = weight.has_value(), hasBias = bias.has_value();
  auto composition = [=](const std::vector<mx::array>& in) {
    std::optional<mx::array> w, b;
    if (hasWeight) w = in[1];
    // An absent weight leaves no gap in the list, so the bias moves up: in[2] after a weight,
    // in[1] without one.
    if (hasBias) b = in[hasWeight ? 2 : 1];
    return std::vector<mx::array>{mx::fast::layer_norm(in[0], w, b, eps)};
  };
  if (auto y = cpu_kernels::layerNorm(x, weight, bias, eps, composition)) return *y;
  return mx::fast::layer_norm(x, weight, bias, eps);
}

RMSNorm::RMSNorm(int dimensions, float eps) : weight(mx::ones({dimensions})), eps(eps) {
  registerParameter("weight", weight);
}

mx::array RMSNorm::operator()(const mx::array& x) {
  return rmsNorm(x, weight, eps);
}

LayerNorm::LayerNorm(int dimensions, float eps, bool affine, bool hasBias) : eps(eps) {
  if (affine) {
    weight = mx::ones({dimensions});
    if (hasBias) bias = mx::zeros({dimensions});
  }
  registerParameter("weight", weight);
  registerParameter("bias", bias);
}

mx::array LayerNorm::operator()(const mx::array& x) {
  return layerNorm(x, weight, bias, eps);
}

}  // namespace nn
