#pragma once

// Matrix products on the kernels: affine-quantized weights read in their packed form, dense
// float weights, float32 accumulation and one rounding to the output type, with a bias and a
// residual added before that rounding. Each function answers nothing for arguments its kernels
// do not cover; the caller then composes framework operations, which also report malformed
// arguments. The caller's composition gives the gradients.

#include <mlx/array.h>

#include <optional>

#include "cpu-kernels/KernelPrimitive.h"

namespace cpu_kernels {

namespace mx = mlx::core;

// Affine-quantized weights as mx::quantize gives them.
struct QuantizedWeight {
  mx::array codes;  // uint32, rows packed along the quantized axis
  mx::array scales;
  std::optional<mx::array> biases;  // none: signed codes, bias −2^(bits−1)·scale
  int groupSize = 64;
  int bits = 4;
};

// Whether the kernels read affine codes of that width in groups of that size: 2, 3, 4, 5, 6 or 8
// bits in groups of 32, 64 or 128, and 6 or 8 bits in groups of 16 (which the framework does not
// take), with biases or without them (signed codes).
bool supportedQuantization(int groupSize, int bits);

// What is added to a product's output, each in its own type.
struct ProductTerms {
  std::optional<mx::array> bias;      // [N]
  std::optional<mx::array> residual;  // the output's shape
};

// x @ dequantize(w)ᵀ (transpose) or x @ dequantize(w), plus the terms, as mx::quantized_matmul
// computes the product in float32 with float32 scales and biases, rounded once to outType
// (which the caller promotes with the terms' types). Covers the affine forms of
// supportedQuantization, float32, float16 and bfloat16 arrays, and w either a matrix
// or batched like x. Inputs of the composition: x, codes, scales (, biases) (, bias) (, residual).
std::optional<mx::array> quantizedMatmul(const mx::array& x, const QuantizedWeight& w,
                                         bool transpose, const ProductTerms& terms,
                                         mx::Dtype outType, Composition composition);

// x @ weightᵀ plus the terms for a weight [N, K] and x [..., K] of float32, float16 or
// bfloat16, in the type the framework's operations give (the promoted type of all operands).
// Inputs of the composition: x, weight (, bias) (, residual).
std::optional<mx::array> linear(const mx::array& x, const mx::array& weight,
                                const ProductTerms& terms, Composition composition);

}  // namespace cpu_kernels
