/*
 * Describes nn layers in the form the CPU kernels take and runs several projections of one input
 * through them. jointLinear converts each layer with blockProjection, then hands the kernels the
 * whole set and a composition that builds the same results from framework operations. That
 * composition finds its arrays by position through composedProjection, so the input order must
 * match on both sides. When a layer cannot be described or the kernels return nothing, the layers
 * run one by one.
 */
#include "VantrelCommon/model/FusedLayers.h"

#include <mlx/mlx.h>

#include <typeinfo>

#include "VantrelCommon/model/Gemma.h"
#include "nn/Normalization.h"
#include "nn/QuantizedLinear.h"

namespace VantrelCommon {

// The exact typeid tests turn away other subclasses of nn::Linear, whose forward may do more than
// multiply by the weight.
std::optional<cpu_kernels::BlockProjection> blockProjection(nn::Linear& layer, bool withBias) {
  if (layer.bias && !withBias) return std::nullopt;
  if (typeid(layer) == typeid(nn::Linear)) return cpu_kernels::BlockProjection{{}, layer.weight};
  if (typeid(layer) != typeid(nn::QuantizedLinear)) return std::nullopt;
  auto& q = static_cast<nn::QuantizedLinear&>(layer);
  if (q.mode() != nn::QuantizationMode::Affine) return std::nullopt;
  return cpu_kernels::BlockProjection{
      cpu_kernels::QuantizedWeight{q.weight, q.scales, q.biases, q.groupSize(), q.bits()}, {}};
}

mx::array composedProjection(const cpu_kernels::BlockProjection& kind, const mx::array& x,
                             const std::vector<mx::array>& in, std::size_t& at) {
  const std::size_t first = at;
  if (!kind.quantized) {
    ++at;
    return mx::matmul(x, mx::transpose(in[first]));
  }
  // Signed codes come without biases.
  const bool biases = kind.quantized->biases.has_value();
  // Weight, scales and, if present, biases are consumed: from at = 1 the product reads in[1] to
  // in[3] and leaves at = 4.
  at += biases ? 3 : 2;
  return nn::quantizedMatmul(
      x, in[first], in[first + 1], biases ? std::optional<mx::array>(in[first + 2]) : std::nullopt,
      kind.quantized->groupSize, kind.quantized->bits, nn::QuantizationMode::Affine);
}

std::vector<mx::array> jointLinear(const mx::array& x, const std::vector<nn::Linear*>& layers) {
  std::vector<cpu_kernels::BlockProjection> projections;
  std::vector<std::optional<mx::array>> biases;
  for (nn::Linear* layer : layers) {
    auto p = blockProjection(*layer, true);
    if (!p) break;
    projections.push_back(std::move(*p));
    biases.push_back(layer->bias);
  }
  // The sizes differ only when a layer broke off the loop, so the kernels get all the layers or
  // none.
  if (projections.size() == layers.size()) {
    auto composition = [projections, biases](const std::vector<mx::array>& in) {
      std::vector<mx::array> out;
      // in[0] is x. A layer's own bias follows its projection's arrays: an affine layer with
      // quantization biases and a bias, then a dense one, moves the cursor 1, 4, 5, 6.
      std::size_t at = 1;
      for (std::size_t i = 0; i < projections.size(); ++i) {
        mx::array y = composedProjection(projections[i], in[0], in, at);
        if (biases[i]) y = mx::add(y, in[at++]);
        out.push_back(y);
      }
      return out;
    };
    if (auto out = cpu_kernels::jointProjections(x, projections, biases, composition)) return *out;
  }
  std::vector<mx::array> out;
  for (nn::Linear* layer : layers) out.push_back((*layer)(x));
  return out;
}

std::optional<cpu_kernels::BlockNorm> blockNorm(nn::UnaryLayer& norm) {
  if (typeid(norm) == typeid(nn::RMSNorm)) {
    const auto& plain = static_cast<nn::RMSNorm&>(norm);
    return cpu_kernels::BlockNorm{plain.weight, plain.eps};
  }
  if (typeid(norm) == typeid(Gemma::RMSNorm)) {
    auto& gemma = static_cast<Gemma::RMSNorm&>(norm);
    return cpu_kernels::BlockNorm{gemma.shiftedWeight(), gemma.eps};
  }
  return std::nullopt;
}

}  // namespace VantrelCommon
