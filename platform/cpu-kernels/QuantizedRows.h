#pragma once

// Rows of an affine-quantized table, dequantized on the kernels (an embedding lookup): the
// packed rows named by ids, scale·code + bias in float32, rounded once to the scales' type.
// Ids outside the table give rows of zeros. Nothing for arguments the kernels do not cover (the
// caller composes instead).

#include <mlx/array.h>

#include <optional>

#include "cpu-kernels/KernelPrimitive.h"

namespace cpu_kernels {

// w [V, K·bits/32] uint32, scales and biases [V, K/groupSize], integer ids of any shape ->
// [ids..., K]. Inputs of the composition: w, scales, biases, ids.
std::optional<mx::array> dequantizedRows(const mx::array& w, const mx::array& scales,
                                         const std::optional<mx::array>& biases,
                                         const mx::array& ids, int groupSize, int bits,
                                         Composition composition);

}  // namespace cpu_kernels
