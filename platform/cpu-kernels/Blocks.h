#pragma once

// Blocks of a decoder layer as one operation each, for a few rows (a decode step, a short
// chunk): the stages run one after another on the worker team inside one evaluation, each a job
// the team shares, with the intermediate rows in scratch of the evaluating thread. Nothing for
// arguments the kernels do not cover (the caller composes the block from its layers instead).

#include <mlx/array.h>

#include <optional>
#include <vector>

#include "cpu-kernels/KernelPrimitive.h"
#include "cpu-kernels/Matmul.h"

namespace cpu_kernels {

namespace mx = mlx::core;

// The weight [N, K] of a projection without bias: affine-quantized as the quantized products
// take it (transposed), or dense.
struct BlockProjection {
  std::optional<QuantizedWeight> quantized;
  std::optional<mx::array> dense;
};

// x·W_iᵀ (+ bias_i) for up to 4 projections W_i [N_i, K] of the same float32 x [..., K] of at
// most 16 rows, read in one pass over x: one float32 output [..., N_i] each. Inputs of the
// composition: x, then for each projection its codes, scales and biases (quantized) or its
// weight (dense), then its bias when given.
std::optional<std::vector<mx::array>> jointProjections(
    const mx::array& x, const std::vector<BlockProjection>& projections,
    const std::vector<std::optional<mx::array>>& biases, Composition composition);

// h + down(act(gate(n))·up(n)) with n = rmsNorm(h)·normWeight, for float32 h [..., D] of at most
// 16 rows and a float32 normWeight [D]; gate and up [I, D] read in one pass over n, down [D, I].
// Every intermediate is float32, as the composed operations compute it. Inputs of the
// composition: h, normWeight, then for each of gate, up and down its codes, scales and biases
// (quantized) or its weight (dense).
std::optional<mx::array> gatedMLPBlock(const mx::array& h, const mx::array& normWeight, float eps,
                                       const BlockProjection& gate, const BlockProjection& up,
                                       const BlockProjection& down, Activation activation,
                                       Composition composition);

}  // namespace cpu_kernels
