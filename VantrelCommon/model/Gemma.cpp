/*
 * Implements the Gemma norm, the GELU-gated MLP and the arithmetic around them. The norm adds 1 to
 * its stored weight and caches the sum, which both its own forward and the fused MLP path read
 * through shiftedWeight. residualMLP tries the fused block first and otherwise calls norm and MLP
 * in turn.
 */
#include "VantrelCommon/model/Gemma.h"

#include <mlx/mlx.h>

#include "VantrelCommon/model/FusedLayers.h"
#include "VantrelCommon/model/GatedMLP.h"
#include "nn/Normalization.h"

namespace VantrelCommon::Gemma {

RMSNorm::RMSNorm(int dimensions, float eps)
    : weight(mx::ones({dimensions}, mx::float32)), eps(eps) {
  registerParameter("weight", weight);
}

mx::array RMSNorm::operator()(const mx::array& x) {
  return nn::rmsNorm(x, shiftedWeight(), eps);
}

mx::array RMSNorm::shiftedWeight() {
  // Held over both the lookup and the refill, so concurrent callers do not see a half-replaced
  // pair.
  std::lock_guard lock(mutex_);
  if (shifted_ && shifted_->first.id() == weight.id()) return shifted_->second;
  // The 1 is made in the weight's dtype so that a float16 weight is not promoted to float32 by the
  // addition.
  auto shifted = mx::add(mx::array(1.0f, weight.dtype()), weight);
  // A traced array belongs to the transformation in progress; caching it would hand it to later
  // calls outside that transformation.
  if (weight.is_tracer()) return shifted;
  shifted_.emplace(weight, shifted);
  return shifted;
}

GELUGatedMLP::GELUGatedMLP(int dimensions, int hiddenDimensions,
                           nn::GELU::Approximation approximation)
    : approximation(approximation) {
  auto layers = initGatedMLP(dimensions, hiddenDimensions);
  gate = layers.gate;
  down = layers.down;
  up = layers.up;
  registerModule("gate_proj", gate);
  registerModule("down_proj", down);
  registerModule("up_proj", up);
}

mx::array GELUGatedMLP::operator()(const mx::array& x) {
  // Results come back in the order of the list: gateUp[0] is the gate, gateUp[1] the up
  // projection. Swapping them would apply the GELU to the wrong one.
  const auto gateUp = jointLinear(x, {gate.get(), up.get()});
  return (*down)(geluGated(gateUp[0], gateUp[1], approximation));
}

std::optional<nn::GELU::Approximation> geluNamed(std::string_view name) {
  if (name == "gelu") return nn::GELU::Approximation::none;
  if (name == "gelu_pytorch_tanh" || name == "gelu_new" || name == "gelu_fast")
    return nn::GELU::Approximation::tanh;
  return std::nullopt;
}

mx::array geluGated(const mx::array& gate, const mx::array& up,
                    nn::GELU::Approximation approximation) {
  return approximation == nn::GELU::Approximation::none ? nn::geluGated(gate, up)
                                                        : nn::geluApproximateGated(gate, up);
}

std::optional<mx::array> fusedResidualMLP(const mx::array& h, RMSNorm& norm, GELUGatedMLP& mlp,
                                          RMSNorm* postNorm) {
  const auto activation = mlp.approximation == nn::GELU::Approximation::none
                              ? cpu_kernels::Activation::gelu
                              : cpu_kernels::Activation::geluTanh;
  std::optional<cpu_kernels::BlockNorm> post;
  // The kernels apply a plain RMS norm, so they must get 1 + weight, not the stored offset.
  if (postNorm) post = cpu_kernels::BlockNorm{postNorm->shiftedWeight(), postNorm->eps};
  return fusedResidualGatedMLP(h, norm.shiftedWeight(), norm.eps, *mlp.gate, *mlp.up, *mlp.down,
                               activation, post);
}

mx::array residualMLP(const mx::array& h, RMSNorm& norm, GELUGatedMLP& mlp) {
  if (auto y = fusedResidualMLP(h, norm, mlp, nullptr)) return *y;
  return h + mlp(norm(h));
}

// Nearly linear for small x and bounded by the cap: with cap 30, x = 3 gives about 2.99 and x = 60
// about 28.9.
mx::array softcap(const mx::array& x, float cap) {
  const auto c = mx::array(cap, x.dtype());
  return mx::tanh(x / c) * c;
}

mx::array clipResidual(const mx::array& x, const mx::array& y) {
  if (x.dtype() != mx::float16) return mx::add(x, y);
  constexpr float kFloat16Max = 65504.0f;
  // Widening comes before the addition because a float16 sum would already be infinite: 60000 +
  // 10000 is 70000 in float32 and is clipped to 65504.
  auto sum = mx::add(mx::astype(x, mx::float32), mx::astype(y, mx::float32));
  return mx::astype(mx::clip(sum, mx::array(-kFloat16Max), mx::array(kFloat16Max)), mx::float16);
}

}  // namespace VantrelCommon::Gemma
