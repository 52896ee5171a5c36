#pragma once

// Layer pieces of the Gemma family: the RMS norm whose weight is an offset from 1, the
// residual addition that keeps float16 activations finite, and the gated MLP with a GELU.

#include <mlx/array.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "nn/Activations.h"
#include "nn/Linear.h"
#include "nn/UnaryLayer.h"

namespace VantrelCommon::Gemma {

namespace mx = mlx::core;

// operator() and shiftedWeight() may be called concurrently.
class RMSNorm : public nn::UnaryLayer {
 public:
  explicit RMSNorm(int dimensions, float eps = 1e-6f);
  // fast::rms_norm with weight 1 + weight (in the weight's dtype).
  mx::array operator()(const mx::array& x) override;
  // 1 + weight in the weight's dtype, made once per weight array (not again at every step) and
  // anew when the weight is replaced; not kept for a weight a transformation traces.
  mx::array shiftedWeight();

  mx::array weight;  // [dimensions] float32 ones until loaded
  float eps;

 private:
  std::mutex mutex_;
  // The weight the shifted one was made of (kept, so that its id names no other array) and
  // 1 + that weight.
  std::optional<std::pair<mx::array, mx::array>> shifted_;
};

// down(gelu(gate(x)) * up(x)) with the exact or the tanh-approximated GELU; children
// "gate_proj" H -> I, "down_proj" I -> H, "up_proj" H -> I, without bias.
class GELUGatedMLP : public nn::UnaryLayer {
 public:
  GELUGatedMLP(int dimensions, int hiddenDimensions, nn::GELU::Approximation approximation);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> gate;  // "gate_proj"
  std::shared_ptr<nn::Linear> down;  // "down_proj"
  std::shared_ptr<nn::Linear> up;    // "up_proj"
  nn::GELU::Approximation approximation;
};

// The GELU of a "hidden_activation" value: "gelu" exact, "gelu_pytorch_tanh", "gelu_new" and
// "gelu_fast" the tanh approximation (all one formula); nothing for any other name.
std::optional<nn::GELU::Approximation> geluNamed(std::string_view name);

// gelu(gate) * up in the given form, on the kernels where they cover the arrays.
mx::array geluGated(const mx::array& gate, const mx::array& up,
                    nn::GELU::Approximation approximation);

// h + mlp(norm(h)): the feed-forward half of a pre-norm block, one operation on the CPU kernels
// where they cover the layers, else composed of them.
mx::array residualMLP(const mx::array& h, RMSNorm& norm, GELUGatedMLP& mlp);

// h + postNorm(mlp(norm(h))) (h + mlp(norm(h)) without a post norm) as one operation on the CPU
// kernels where they cover the layers; nothing otherwise.
std::optional<mx::array> fusedResidualMLP(const mx::array& h, RMSNorm& norm, GELUGatedMLP& mlp,
                                          RMSNorm* postNorm);

// tanh(x / cap) * cap, in x's type.
mx::array softcap(const mx::array& x, float cap);

// x + y; for float16 x the sum is taken in float32, clipped to ±65504 and converted back.
mx::array clipResidual(const mx::array& x, const mx::array& y);

}  // namespace VantrelCommon::Gemma
