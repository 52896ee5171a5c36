/*
 * Normalizes y with a weight per channel and, if a gate is given, scales the result by silu of
 * that gate.
 */
#include "VantrelLLM/Qwen3NextRMSNormGated.h"

#include <mlx/mlx.h>

#include "nn/Activations.h"
#include "nn/Normalization.h"

namespace VantrelLLM {

Qwen3NextRMSNormGated::Qwen3NextRMSNormGated(int dimensions, float eps)
    : weight(mx::ones({dimensions})), eps(eps) {
  registerParameter("weight", weight);
}

mx::array Qwen3NextRMSNormGated::operator()(const mx::array& y,
                                            const std::optional<mx::array>& gate) {
  auto n = nn::rmsNorm(y, weight, eps);
  if (!gate) return n;
  auto g = mx::astype(*gate, mx::float32);
  auto product = mx::multiply(nn::silu(g), mx::astype(n, mx::float32));
  // Both factors were widened, so this cast restores the caller's type.
  return mx::astype(product, y.dtype());
}

}  // namespace VantrelLLM
