#pragma once

// Matrix products on the kernels: affine-quantized weights read in their packed form, dense
// float weights, float32 accumulation and one rounding to the output type. Each function
// answers nothing for arguments its kernels do not cover; the caller then composes framework
// operations, which also report malformed arguments. The caller's composition (of the inputs
// in the order of the arguments) gives the gradients.

#include <mlx/array.h>

#include <optional>

#include "cpu-kernels/KernelPrimitive.h"

namespace cpu_kernels {

namespace mx = mlx::core;

// x @ dequantize(w)ᵀ (transpose) or x @ dequantize(w), plus bias, as mx::quantized_matmul
// computes it in float32 with float32 scales and biases, rounded once to outType. Covers
// affine codes of 2, 3, 4, 5, 6 and 8 bits in groups of 32, 64 or 128, float32, float16 and
// bfloat16 arrays, and w either a matrix or batched like x. bias [N]. Inputs of the
// composition: x, w, scales, biases (, bias).
std::optional<mx::array> quantizedMatmul(const mx::array& x, const mx::array& w,
                                         const mx::array& scales,
                                         const std::optional<mx::array>& biases,
                                         const std::optional<mx::array>& bias, int groupSize,
                                         int bits, bool transpose, mx::Dtype outType,
                                         Composition composition);

// x @ weightᵀ + bias for a weight [N, K] and x [..., K] of float32, float16 or bfloat16, in
// the type the framework's product gives (the promoted type of the operands). Inputs of the
// composition: x, weight (, bias).
std::optional<mx::array> linear(const mx::array& x, const mx::array& weight,
                                const std::optional<mx::array>& bias, Composition composition);

}  // namespace cpu_kernels
