/*
 * Scales the kept elements by 1/keep so the expected value stays the same: at p = 0.2 survivors
 * are multiplied by 1.25.
 */
#include "nn/Dropout.h"

#include <mlx/mlx.h>

namespace nn {

Dropout::Dropout(float p) : p(p) {}

mx::array Dropout::operator()(const mx::array& x) {
  if (!training() || p <= 0.0f) return x;
  const float keep = 1.0f - p;
  auto mask = mx::random::bernoulli(mx::array(keep), x.shape());
  return mx::multiply(mx::multiply(x, mx::astype(mask, x.dtype())),
                      mx::array(1.0f / keep, x.dtype()));
}

}  // namespace nn
