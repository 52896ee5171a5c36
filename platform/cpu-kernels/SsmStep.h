#pragma once

// One decoding step of the selective state-space recurrence of Mamba-2 style mixers on the
// kernels: every state row decays by exp(−exp(A_log)·dt), takes in x·dt·B and is read out with
// C, in float32; the new state keeps the incoming state's type, the output takes x's type.
// Nothing for arguments the kernels do not cover (the caller composes instead).

#include <mlx/array.h>

#include <optional>
#include <utility>

#include "cpu-kernels/KernelPrimitive.h"

namespace cpu_kernels {

// x [B, 1, H, Dh]; aLog, d [H]; b, c [B, 1, G, N] (H a multiple of G; head h reads group
// h / (H / G)); dt [B, 1, H] float32 step sizes; state [B, H, Dh, N]. Returns (out
// [B, 1, H, Dh] of x's type, new state of the state's type). Inputs of the composition: x,
// aLog, b, c, d, dt, state; it returns the same two arrays.
std::optional<std::pair<mx::array, mx::array>> ssmStep(const mx::array& x, const mx::array& aLog,
                                                       const mx::array& b, const mx::array& c,
                                                       const mx::array& d, const mx::array& dt,
                                                       const mx::array& state,
                                                       Composition composition);

}  // namespace cpu_kernels
