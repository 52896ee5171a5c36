#pragma once

// The expert products of mixture-of-experts layers: every row of x times the matrix of the
// expert chosen for it, out of weights stacked per expert, as the framework's gather_qmm and
// gather_mm compute them (with right-hand indices only). Only the chosen experts' weights are
// read, in their stored form (affine codes, mxfp4 codes or dense floats), dequantized in
// registers and split over the worker team; a run of consecutive rows with one expert (rows
// sorted by expert) reads that expert's weights once for the whole run. Accumulation in
// float32 and one rounding to the output type.

#include <mlx/array.h>

#include <cstdint>
#include <optional>

#include "cpu-kernels/KernelPrimitive.h"

namespace cpu_kernels {

enum class ExpertQuantization : std::uint8_t { none, affine, mxfp4 };

// Expert weights stacked on axis 0, each expert's matrix [N, K].
struct ExpertWeights {
  mx::array weight;                 // [E, N, K] float, or [E, N, K·bits / 32] uint32 codes
  std::optional<mx::array> scales;  // [E, N, K / groupSize]: float (affine), uint8 (mxfp4)
  std::optional<mx::array> biases;  // affine: as scales
  ExpertQuantization quantization = ExpertQuantization::none;
  int groupSize = 64;
  int bits = 4;
};

// y[b, m, :] = x[b, m, :]·W[indices[b]]ᵀ + bias[indices[b]] for x [..., M, K] and indices whose
// shape broadcasts against x's axes before the last two (b runs over the broadcast shape):
// [..., M, N]. The type is x's for quantized experts (as gather_qmm gives it) and the promoted
// type of x and the weight for dense ones (as gather_mm), promoted with the bias's. Covers
// float32, float16 and bfloat16 x, dense weights of those types, affine codes of the widths and
// groups quantizedMatmul covers, mxfp4 (groups of 32, 4 bits, uint8 scales), uint32 or int32
// indices. Indices outside [0, E) are a broken precondition (the router makes them). Inputs of
// the composition: x, weight, scales and biases (those given), indices, bias (if given).
std::optional<mx::array> gatheredProduct(const mx::array& x, const ExpertWeights& weights,
                                         const mx::array& indices,
                                         const std::optional<mx::array>& bias,
                                         Composition composition);

}  // namespace cpu_kernels
