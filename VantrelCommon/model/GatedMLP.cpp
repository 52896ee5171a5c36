/*
 * Builds and runs the gated MLP, alone or together with its norm and residual. The fused path
 * describes the three projections with blockProjection and passes them to the kernels' gated MLP
 * block, along with a composition that computes the same result from framework operations.
 * residualSwiGLUMLP tries that path first and calls the layers themselves when it yields nothing.
 * GatedMLP owns its layers and forwards to the shared body.
 */
#include "VantrelCommon/model/GatedMLP.h"

#include <mlx/mlx.h>

#include <optional>
#include <typeinfo>
#include <vector>

#include "VantrelCommon/model/FusedLayers.h"
#include "cpu-kernels/Blocks.h"
#include "nn/Activations.h"

namespace VantrelCommon {

// The false arguments leave out the bias, which the fused path depends on: blockProjection refuses
// a layer with a bias there.
GatedMLPLayers initGatedMLP(int dimensions, int hiddenDimensions) {
  GatedMLPLayers layers;
  layers.gate = std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false);
  layers.down = std::make_shared<nn::Linear>(hiddenDimensions, dimensions, false);
  layers.up = std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false);
  return layers;
}

mx::array swiGLUMLPForward(nn::Linear& gate, nn::Linear& down, nn::Linear& up, const mx::array& x) {
  return down(nn::siluGated(gate(x), up(x)));
}

// Differs from swiGLUMLPForward only in parameter order. All three have the same type, so the
// compiler does not catch swapped arguments.
mx::array swiGLUMLPForwardGateUpDown(nn::Linear& gate, nn::Linear& up, nn::Linear& down,
                                     const mx::array& x) {
  return down(nn::siluGated(gate(x), up(x)));
}

namespace {

mx::array gatedActivation(const mx::array& gate, const mx::array& up,
                          cpu_kernels::Activation activation) {
  switch (activation) {
    case cpu_kernels::Activation::gelu:
      return nn::geluGated(gate, up);
    case cpu_kernels::Activation::geluTanh:
      return nn::geluApproximateGated(gate, up);
    // Takes silu and any value not listed above.
    default:
      return nn::siluGated(gate, up);
  }
}

// The block composed of framework operations from the fused block's inputs: h, the norm's
// weight, then each projection's arrays, then the post norm's weight.
cpu_kernels::Composition composedResidualMLP(float eps,
                                             std::vector<cpu_kernels::BlockProjection> kinds,
                                             cpu_kernels::Activation activation,
                                             std::optional<float> postEps) {
  // The captures are copies, so the closure does not refer back to the layers. The arrays it
  // computes with come from `in`; kinds only tells how many each projection has and how they are
  // quantized.
  return [eps, kinds, activation, postEps](const std::vector<mx::array>& in) {
    // in[0] is h and in[1] the norm weight. With three affine projections that have biases the
    // cursor goes 2, 5, 8, 11 and the post norm's weight is in[11]; with three dense ones it is
    // in[5].
    std::size_t at = 2;
    const auto n = mx::fast::rms_norm(in[0], in[1], eps);
    // Each call moves the cursor, so gate, up and down must be read in this order, the one in
    // which fusedResidualGatedMLP passes them.
    const auto g = composedProjection(kinds[0], n, in, at);
    const auto u = composedProjection(kinds[1], n, in, at);
    auto branch = composedProjection(kinds[2], gatedActivation(g, u, activation), in, at);
    if (postEps) branch = mx::fast::rms_norm(branch, in[at], *postEps);
    return std::vector<mx::array>{mx::add(in[0], branch)};
  };
}

}  // namespace

std::optional<mx::array> fusedResidualGatedMLP(
    const mx::array& h, const mx::array& normWeight, float eps, nn::Linear& gate, nn::Linear& up,
    nn::Linear& down, cpu_kernels::Activation activation,
    const std::optional<cpu_kernels::BlockNorm>& postNorm) {
  auto g = blockProjection(gate), u = blockProjection(up), d = blockProjection(down);
  if (!g || !u || !d) return std::nullopt;
  // Only the epsilon goes into the composition; the post norm's weight reaches it as the last
  // input.
  std::optional<float> postEps;
  if (postNorm) postEps = postNorm->eps;
  return cpu_kernels::gatedMLPBlock(h, normWeight, eps, *g, *u, *d, activation, postNorm,
                                    composedResidualMLP(eps, {*g, *u, *d}, activation, postEps));
}

mx::array residualSwiGLUMLP(const mx::array& h, nn::RMSNorm& norm, nn::Linear& gate, nn::Linear& up,
                            nn::Linear& down) {
  // A subclass of nn::RMSNorm may compute something else from its weight, so it goes through its
  // own operator() below.
  if (typeid(norm) == typeid(nn::RMSNorm)) {
    if (auto y = fusedResidualGatedMLP(h, norm.weight, norm.eps, gate, up, down,
                                       cpu_kernels::Activation::silu))
      return *y;
  }
  const auto n = norm(h);
  return h + down(nn::siluGated(gate(n), up(n)));
}

GatedMLP::GatedMLP(int dimensions, int hiddenDimensions, FieldOrder order) {
  auto layers = initGatedMLP(dimensions, hiddenDimensions);
  gateProj = layers.gate;
  downProj = layers.down;
  upProj = layers.up;
  registerModule("gate_proj", gateProj);
  if (order == FieldOrder::gateDownUp) {
    registerModule("down_proj", downProj);
    registerModule("up_proj", upProj);
  } else {
    registerModule("up_proj", upProj);
    registerModule("down_proj", downProj);
  }
}

mx::array GatedMLP::operator()(const mx::array& x) {
  return swiGLUMLPForward(*gateProj, *downProj, *upProj, x);
}

}  // namespace VantrelCommon
