#pragma once

// The Mamba-1 selective scan of one chunk on the kernels: for every channel i of every row, in
// position order, the state s [N] decays by exp(delta·A[i]), takes in delta·u·B and is read out
// with C, plus the skip D[i]·u. The running state stays in float32 over the whole chunk and only
// the last one is kept, so a chunk never builds the per-position states [B, T, I, N].
// Nothing for arguments the kernels do not cover (the caller composes instead).

#include <mlx/array.h>

#include <optional>
#include <utility>

#include "cpu-kernels/KernelPrimitive.h"

namespace cpu_kernels {

// u, delta [B, T, I] and b, c [B, T, N] of one float type; a [I, N] (the negative rates
// −exp(A_log)); d [I]; state [B, I, N] or none (zeros). Returns (y [B, T, I], last state
// [B, I, N]), both of u's type. Inputs of the composition: u, delta, a, b, c, d and, when given,
// state; it returns the same two arrays.
std::optional<std::pair<mx::array, mx::array>> mamba1Scan(const mx::array& u,
                                                          const mx::array& delta,
                                                          const mx::array& a, const mx::array& b,
                                                          const mx::array& c, const mx::array& d,
                                                          const std::optional<mx::array>& state,
                                                          Composition composition);

}  // namespace cpu_kernels
