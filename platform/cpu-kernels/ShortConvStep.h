#pragma once

// The causal depthwise convolution of short-convolution layers on the kernels: each new
// position of a channel is K multiply-adds over the K − 1 inputs kept from earlier calls and
// the new ones, in float32, and the window for the next call is the last K − 1 inputs, copied
// out so that the caller keeps no view of a whole chunk. A prompt fed in one call, in chunks or
// a position at a time gives the same outputs and the same window. Nothing for arguments the
// kernels do not cover (the caller composes instead).

#include <mlx/array.h>

#include <optional>
#include <utility>

#include "cpu-kernels/KernelPrimitive.h"

namespace cpu_kernels {

// window [B, K − 1, C] and x [B, L, C] of one float type; weight [C, K] or [C, K, 1] and bias
// [C] (or none) of any float type; 2 ≤ K ≤ kMaxShortConvTaps. Returns (out [B, L, C], new
// window [B, K − 1, C]), both of x's type. Inputs of the composition: window, x, weight and,
// when given, bias; it returns the same two arrays.
std::optional<std::pair<mx::array, mx::array>> shortConvStep(const mx::array& window,
                                                             const mx::array& x,
                                                             const mx::array& weight,
                                                             const std::optional<mx::array>& bias,
                                                             Composition composition);

}  // namespace cpu_kernels
