#pragma once

// The ternary matrix product of BitLinear ("bitlinear_matmul"): a CPU primitive that reads the
// packed 2-bit weights directly (no unpacked copy is ever made), split over the shared thread
// pool by packed rows.
//
// Packed format: with Q = outFeatures / 4, the byte at [p, c] holds in bits 2k and 2k+1 the code
// of output row p + k·Q at input column c; the weight is code − 1 (0: −1, 1: 0, 2: +1). The
// product is y[b, r] = (Σ_c x[b, c] · w[r, c]) · s, accumulated in float32, with s the one scale
// (or its reciprocal when inverted), and written in the scale's element type.

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace VantrelLLM {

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

// The instruction-set forms of the product's inner loop. The primitive runs the last one that
// availableTernaryKernelPaths() lists.
enum class TernaryKernelPath { portable, avx2, avx512 };

// portable, then each form the processor can run, in order of preference.
std::vector<TernaryKernelPath> availableTernaryKernelPaths();

// The product of float32 rows x [rows, in] with packedRowCount packed rows on the calling thread
// through one form: out [rows, 4 · packedRowCount] (float32). in must be a multiple of 4.
void ternaryMatmulRows(TernaryKernelPath path, const float* x, const std::uint8_t* packedWeights,
                       int rows, int in, int packedRowCount, float scale, float* out);

}  // namespace VantrelLLM
