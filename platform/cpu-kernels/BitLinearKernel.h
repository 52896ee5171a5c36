#pragma once

// The ternary matrix product of BitLinear ("bitlinear_matmul"): a CPU primitive that reads the
// packed 2-bit weights directly (no unpacked copy is ever made), split over the worker team by
// packed rows, through the active instruction set's kernel.
//
// Packed format: with Q = outFeatures / 4, the byte at [p, c] holds in bits 2k and 2k+1 the code
// of output row p + k·Q at input column c; the weight is code − 1 (0: −1, 1: 0, 2: +1). The
// product is y[b, r] = (Σ_c x[b, c] · w[r, c]) · s, accumulated in float32, with s the one scale
// (or its reciprocal when inverted), and written in the scale's element type.

#include <mlx/array.h>

#include <functional>

namespace cpu_kernels {

namespace mx = mlx::core;

// The process-wide kernel object, made once on first use.
struct BitLinearKernelManager {
  // x [rows, in] and the other arguments as bitlinearMatmul takes them, already validated.
  using Kernel = std::function<mx::array(const mx::array& x, const mx::array& packedWeights,
                                         const mx::array& weightScale, bool invertWeightScales,
                                         int outFeatures)>;
  Kernel bitlinearKernel;

  static const BitLinearKernelManager& shared();
};

BitLinearKernelManager::Kernel makeBitLinearKernel();

// x [rows, in] (float32, float16 or bfloat16), packedWeights uint8 [outFeatures / 4, in],
// weightScale one floating element -> [rows, outFeatures] in weightScale's type. Throws
// std::invalid_argument ("bitlinear_matmul: ...") for any other shape or type, and for widths
// that are not positive multiples of 4, before anything is built.
mx::array bitlinearMatmul(const mx::array& x, const mx::array& packedWeights,
                          const mx::array& weightScale, bool invertWeightScales, int outFeatures);

}  // namespace cpu_kernels
