#pragma once

// The rotary position embedding on the kernels: x [..., L, D], positions along axis −2 from an
// offset (one for all, or one per entry of axis 0), angles position·scale·base^(−2i/dims) (or
// position·scale / freqs[i]) computed in float32, each result rounded once. Nothing for
// arguments the kernels do not cover (the caller composes instead).

#include <mlx/array.h>

#include <optional>
#include <variant>
#include <vector>

#include "cpu-kernels/KernelPrimitive.h"

namespace cpu_kernels {

// An offset of int, or an integer array: a scalar or one per entry of x's axis 0.
using RotaryOffset = std::variant<int, mx::array>;

// base^(−2i/dims) for i < dims / 2, from the base in double precision and rounded once: the
// inverse frequencies the kernels rotate by. Kept per thread for the few bases and sizes a model
// asks for; the reference holds until the thread's next call.
const std::vector<float>& inverseFrequencies(float base, int dims);

// Inputs of the composition: x (, the offset array) (, freqs).
std::optional<mx::array> rope(const mx::array& x, int dims, bool traditional,
                              std::optional<float> base, float scale, const RotaryOffset& offset,
                              const std::optional<mx::array>& freqs, Composition composition);

}  // namespace cpu_kernels
