#pragma once

// The pairwise (Givens) rotation of rotation-quantized checkpoints on the kernels: x [rows, D]
// scaled per channel, then K rounds of pairwise rotations inside groups of G channels, computed
// in float32 and rounded once to x's type. The work is split over the worker team by tiles of
// rowsPerTile rows × one group. Nothing for arguments the kernels do not cover.

#include <mlx/array.h>

#include <optional>
#include <string>

#include "cpu-kernels/KernelPrimitive.h"

namespace cpu_kernels {

// packedPairs [K, D/2] int32 words (first channel within the group | second << 16), cosTheta and
// sinTheta [K, D/2] float32, scales [D] float32; rowsPerTile 1 or 4. The output's primitive is
// named by label.
std::optional<mx::array> pairwiseRotation(const mx::array& x, const mx::array& packedPairs,
                                          const mx::array& cosTheta, const mx::array& sinTheta,
                                          const mx::array& scales, int groupSize, int rowsPerTile,
                                          std::string label);

// The same with framework operations (gathers and scatters round by round): the kernel's
// reference and gradient.
mx::array composedPairwiseRotation(const mx::array& x, const mx::array& packedPairs,
                                   const mx::array& cosTheta, const mx::array& sinTheta,
                                   const mx::array& scales, int groupSize);

}  // namespace cpu_kernels
