#pragma once

// Normalization of the last axis on the kernels, rounding as the framework's compositions do:
// the normalized value in float32, rounded to the output type, then weighted (and shifted) in
// that type. The output type is the promoted type of x and the parameters. Nothing for
// arguments the kernels do not cover (the caller composes instead).

#include <mlx/array.h>

#include <optional>

#include "cpu-kernels/KernelPrimitive.h"

namespace cpu_kernels {

// x·rsqrt(mean(x²) + eps)·weight. Inputs of the composition: x (, weight).
std::optional<mx::array> rmsNorm(const mx::array& x, const std::optional<mx::array>& weight,
                                 float eps, Composition composition);

// (x − mean)·rsqrt(variance + eps)·weight + bias. Inputs of the composition: x (, weight)
// (, bias).
std::optional<mx::array> layerNorm(const mx::array& x, const std::optional<mx::array>& weight,
                                   const std::optional<mx::array>& bias, float eps,
                                   Composition composition);

}  // namespace cpu_kernels
