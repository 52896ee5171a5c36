#include "nn/Normalization.h"

#include <mlx/mlx.h>

namespace nn {

RMSNorm::RMSNorm(int dimensions, float eps) : weight(mx::ones({dimensions})), eps(eps) {
  registerParameter("weight", weight);
}

mx::array RMSNorm::operator()(const mx::array& x) {
  return mx::fast::rms_norm(x, weight, eps);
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
  return mx::fast::layer_norm(x, weight, bias, eps);
}

}  // namespace nn
