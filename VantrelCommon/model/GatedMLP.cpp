#include "VantrelCommon/model/GatedMLP.h"

#include <mlx/mlx.h>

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
