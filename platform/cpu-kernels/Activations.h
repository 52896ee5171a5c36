#pragma once

// Elementwise activations on the kernels, computed in float32 and rounded once; gated, the
// activation is rounded to the element type before the product with `up`, as composing the two
// operations rounds it. Nothing for arguments the kernels do not cover (the caller composes
// instead).

#include <mlx/array.h>

#include <optional>

#include "cpu-kernels/KernelPrimitive.h"

namespace cpu_kernels {

// Inputs of the composition: x.
std::optional<mx::array> activation(const mx::array& x, Activation kind, Composition composition);

// act(x)·up for x and up of one shape and type. Inputs of the composition: x, up.
std::optional<mx::array> gatedActivation(const mx::array& x, const mx::array& up, Activation kind,
                                         Composition composition);

}  // namespace cpu_kernels
