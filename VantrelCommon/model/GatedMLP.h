#pragma once

// The gated MLP with SiLU (SwiGLU) that many architectures share: three linear layers without
// bias under "gate_proj" (d -> h), "up_proj" (d -> h) and "down_proj" (h -> d), and the forward
// down(silu(gate(x)) * up(x)).

#include <mlx/array.h>

#include <memory>
#include <optional>

#include "cpu-kernels/Blocks.h"
#include "cpu-kernels/KernelTable.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"
#include "nn/UnaryLayer.h"

namespace VantrelCommon {

namespace mx = mlx::core;

struct GatedMLPLayers {
  std::shared_ptr<nn::Linear> gate;  // dimensions -> hiddenDimensions
  std::shared_ptr<nn::Linear> down;  // hiddenDimensions -> dimensions
  std::shared_ptr<nn::Linear> up;    // dimensions -> hiddenDimensions
};

// The three layers, created in the order gate, down, up.
GatedMLPLayers initGatedMLP(int dimensions, int hiddenDimensions);

// down(silu(gate(x)) * up(x)) for MLP classes with fields gate, down, up.
mx::array swiGLUMLPForward(nn::Linear& gate, nn::Linear& down, nn::Linear& up, const mx::array& x);
// The same for fields gate, up, down.
mx::array swiGLUMLPForwardGateUpDown(nn::Linear& gate, nn::Linear& up, nn::Linear& down,
                                     const mx::array& x);

// h + down(act(gate(n))·up(n)) with n = rmsNorm(h)·normWeight (the branch through the post norm
// when given) as one operation on the CPU kernels where they cover the layers (float32
// activations, projections without bias, affine-quantized or dense, a few rows); nothing
// otherwise.
std::optional<mx::array> fusedResidualGatedMLP(
    const mx::array& h, const mx::array& normWeight, float eps, nn::Linear& gate, nn::Linear& up,
    nn::Linear& down, cpu_kernels::Activation activation,
    const std::optional<cpu_kernels::BlockNorm>& postNorm = std::nullopt);

// h + down(silu(gate(n))·up(n)) with n = norm(h): the feed-forward half of a decoder block
// around its residual, one operation on the CPU kernels where they cover the layers (float32
// activations, an RMS norm, projections without bias, affine-quantized or dense, a few rows),
// else composed of the layers.
mx::array residualSwiGLUMLP(const mx::array& h, nn::RMSNorm& norm, nn::Linear& gate, nn::Linear& up,
                            nn::Linear& down);

// A ready MLP module over the shared bodies. Registration order follows the field order.
class GatedMLP : public nn::UnaryLayer {
 public:
  enum class FieldOrder { gateDownUp, gateUpDown };
  GatedMLP(int dimensions, int hiddenDimensions, FieldOrder order = FieldOrder::gateDownUp);
  mx::array operator()(const mx::array& x) override;

  std::shared_ptr<nn::Linear> gateProj;  // "gate_proj"
  std::shared_ptr<nn::Linear> downProj;  // "down_proj"
  std::shared_ptr<nn::Linear> upProj;    // "up_proj"
};

}  // namespace VantrelCommon
