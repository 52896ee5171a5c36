#include "VantrelCommon/model/Gemma.h"

#include <mlx/mlx.h>

#include "nn/Normalization.h"

namespace VantrelCommon::Gemma {

RMSNorm::RMSNorm(int dimensions, float eps)
    : weight(mx::ones({dimensions}, mx::float32)), eps(eps) {
  registerParameter("weight", weight);
}

mx::array RMSNorm::operator()(const mx::array& x) {
  return nn::rmsNorm(x, mx::add(mx::array(1.0f, weight.dtype()), weight), eps);
}

mx::array clipResidual(const mx::array& x, const mx::array& y) {
  if (x.dtype() != mx::float16) return mx::add(x, y);
  constexpr float kFloat16Max = 65504.0f;
  auto sum = mx::add(mx::astype(x, mx::float32), mx::astype(y, mx::float32));
  return mx::astype(mx::clip(sum, mx::array(-kFloat16Max), mx::array(kFloat16Max)), mx::float16);
}

}  // namespace VantrelCommon::Gemma
