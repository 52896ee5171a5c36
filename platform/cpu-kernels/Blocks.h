#pragma once

// Blocks of a decoder layer as one operation each, for a few rows (a decode step, a short
// chunk; the attention half for one decoding step): the stages run one after another on the worker
// team inside one evaluation, each a job the team shares, with the intermediate rows in scratch of
// the evaluating thread. Nothing for arguments the kernels do not cover (the caller composes the
// block from its layers instead).

#include <mlx/array.h>

#include <array>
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

// An RMS norm of the block's rows: rmsNorm(x)·weight with weight [D] float32.
struct BlockNorm {
  mx::array weight;
  float eps = 0.0f;
};

// x·W_iᵀ (+ bias_i) for up to 4 projections W_i [N_i, K] of the same float32 x [..., K] of at
// most 16 rows, read in one pass over x: one float32 output [..., N_i] each. Inputs of the
// composition: x, then for each projection its codes, scales (and biases) when quantized or its
// weight (dense), then its bias when given.
std::optional<std::vector<mx::array>> jointProjections(
    const mx::array& x, const std::vector<BlockProjection>& projections,
    const std::vector<std::optional<mx::array>>& biases, Composition composition);

// h + down(act(gate(n))·up(n)) with n = rmsNorm(h)·normWeight, for float32 h [..., D] of at most
// 16 rows and a float32 normWeight [D]; gate and up [I, D] read in one pass over n, down [D, I];
// with a post norm the branch goes through it before the residual: h + postNorm(down(...)).
// Every intermediate is float32, as the composed operations compute it. Inputs of the
// composition: h, normWeight, then for each of gate, up and down its codes, scales (and biases)
// when quantized or its weight, then the post norm's weight when given.
std::optional<mx::array> gatedMLPBlock(const mx::array& h, const mx::array& normWeight, float eps,
                                       const BlockProjection& gate, const BlockProjection& up,
                                       const BlockProjection& down, Activation activation,
                                       const std::optional<BlockNorm>& postNorm,
                                       Composition composition);

// The shape of a decoder's attention half: Hq query and Hkv key/value heads of width D, the
// input norm's epsilon and that of the per-head query/key norms, the attention scale, and the
// rotary embedding of the first rotaryDimensions features of each head (positions multiplied
// by rotaryScale, frequencies base^(−2i/rotaryDimensions) unless the block is given its own,
// adjacent pairs when traditional).
struct AttentionBlockShape {
  int heads = 0;
  int kvHeads = 0;
  int headDim = 0;
  float normEps = 0.0f;
  float headNormEps = 0.0f;
  float scale = 1.0f;
  int rotaryDimensions = 0;
  bool traditional = false;
  float base = 10000.0f;
  float rotaryScale = 1.0f;
};

// Where a decoding step goes in the cache's storage: rotated at `position`, its key and value
// written at `slot`, attention over the first `attended` slots (slot < attended ≤ capacity). A
// plain cache's step at offset p is {p, p, p + 1}; a rotating cache keeps its positions in ring
// order, on which attention without a mask does not depend.
struct AttentionStep {
  int position = 0;
  int slot = 0;
  int attended = 0;
};

// One decoding step of the attention half for float32 h [1, 1, H]: n = rmsNorm(h)·normWeight;
// q, k, v = the projections of n (each with its bias when given) read in one pass over n,
// split into heads; q and k through their per-head norms when given ([D] float32 each, both or
// neither); both rotated at step.position (angles position / rotaryFrequencies[i] when given,
// [rotaryDimensions / 2] float32); k and v written at step.slot into the cache's float32
// storage keys and values [1, Hkv, capacity, D], in place when the storage is not shared;
// attention of q over the first step.attended slots; out = h + o_proj(heads joined) (+ its
// bias), the branch through the post norm first when given ([H] float32): h + postNorm(o(...)).
// Outputs: out [1, 1, H], then the written keys and values storage. Inputs of the composition:
// h, normWeight, for each of q, k, v and o its codes, scales (and biases) if quantized or its
// weight then its bias when given, the two head norms' weights when given, the post norm's
// weight when given, the rotary frequencies when given, keys, values.
std::optional<std::vector<mx::array>> attentionBlock(
    const mx::array& h, const mx::array& normWeight, const std::array<BlockProjection, 4>& qkvo,
    const std::array<std::optional<mx::array>, 4>& biases,
    const std::optional<mx::array>& queryNorm, const std::optional<mx::array>& keyNorm,
    const std::optional<BlockNorm>& postNorm, const std::optional<mx::array>& rotaryFrequencies,
    const mx::array& keys, const mx::array& values, const AttentionStep& step,
    const AttentionBlockShape& shape, Composition composition);

}  // namespace cpu_kernels
