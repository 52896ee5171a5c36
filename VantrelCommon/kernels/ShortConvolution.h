#pragma once

// The causal depthwise convolution of the short-convolution layers (LFM2, LFM2MoE) across
// calls: the K − 1 inputs kept from the calls before are followed by the new ones, each new
// position is the sum of its K taps (in float32), and the new window is the last K − 1 inputs,
// a compact copy of its own so that a chunk's inputs are freed after the call. On the kernels
// (cpu_kernels::shortConvStep) where they cover the arguments, else the same sum composed of
// framework operations.
//
// Shapes: window [b, K − 1, c] (x's type), x [b, l, c], weight [c, K, 1] (the layer's
// [output channel, position, input channel of the group]), bias [c] or none.

#include <mlx/array.h>

#include <optional>
#include <utility>

namespace VantrelCommon {

// (out [b, l, c] of x's type, new window [b, K − 1, c]).
std::pair<mlx::core::array, mlx::core::array> shortConvolution(
    const mlx::core::array& window, const mlx::core::array& x, const mlx::core::array& weight,
    const std::optional<mlx::core::array>& bias);

// The same as framework operations: the kernel's reference.
std::pair<mlx::core::array, mlx::core::array> composedShortConvolution(
    const mlx::core::array& window, const mlx::core::array& x, const mlx::core::array& weight,
    const std::optional<mlx::core::array>& bias);

}  // namespace VantrelCommon
