#include "VantrelCommon/model/GatedMLP.h"

#include <mlx/mlx.h>

#include <optional>
#include <typeinfo>
#include <vector>

#include "VantrelCommon/model/FusedLayers.h"
#include "cpu-kernels/Blocks.h"
#include "nn/Activations.h"

namespace VantrelCommon {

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

mx::array swiGLUMLPForwardGateUpDown(nn::Linear& gate, nn::Linear& up, nn::Linear& down,
                                     const mx::array& x) {
  return down(nn::siluGated(gate(x), up(x)));
}

namespace {

// The block composed of framework operations from the fused block's inputs: h, the norm's
// weight, then each projection's arrays.
cpu_kernels::Composition composedResidualMLP(float eps,
                                             std::vector<cpu_kernels::BlockProjection> kinds) {
  return [eps, kinds](const std::vector<mx::array>& in) {
    std::size_t at = 2;
    const auto n = mx::fast::rms_norm(in[0], in[1], eps);
    const auto g = composedProjection(kinds[0], n, in, at);
    const auto u = composedProjection(kinds[1], n, in, at);
    return std::vector<mx::array>{
        mx::add(in[0], composedProjection(kinds[2], nn::siluGated(g, u), in, at))};
  };
}

}  // namespace

mx::array residualSwiGLUMLP(const mx::array& h, nn::RMSNorm& norm, nn::Linear& gate, nn::Linear& up,
                            nn::Linear& down) {
  if (typeid(norm) == typeid(nn::RMSNorm)) {
    auto g = blockProjection(gate), u = blockProjection(up), d = blockProjection(down);
    if (g && u && d) {
      if (auto y = cpu_kernels::gatedMLPBlock(h, norm.weight, norm.eps, *g, *u, *d,
                                              cpu_kernels::Activation::silu,
                                              composedResidualMLP(norm.eps, {*g, *u, *d})))
        return *y;
    }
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
