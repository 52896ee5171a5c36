#pragma once

// The attention half of a pre-norm decoder layer as one operation for a decoding step on the CPU
// kernels: input norm, the query/key/value projections in one pass, per-head query and key
// norms, rotary embedding, the cache's storage written in place (a plain cache, or a rotating
// one), attention, the output projection, an optional norm of the branch and the residual.
// Where the kernels or the cache do not serve the step (a prompt chunk, another cache, norm,
// rotary layer or projection kind) the caller composes the layers.

#include <mlx/array.h>

#include <optional>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/model/AttentionMaskMode.h"
#include "nn/Linear.h"
#include "nn/RoPE.h"
#include "nn/UnaryLayer.h"

namespace VantrelCommon {

namespace mx = mlx::core;

// The layers of the attention half; the head norms both or neither. The norms are RMS norms,
// plain or Gemma's (weight 1 + w).
struct AttentionBlockLayers {
  nn::UnaryLayer* inputNorm = nullptr;
  nn::Linear* q = nullptr;              // H -> heads·headDim
  nn::Linear* k = nullptr;              // H -> kvHeads·headDim
  nn::Linear* v = nullptr;              // H -> kvHeads·headDim
  nn::Linear* o = nullptr;              // heads·headDim -> H
  nn::UnaryLayer* queryNorm = nullptr;  // [headDim] or null
  nn::UnaryLayer* keyNorm = nullptr;    // [headDim] or null
  nn::UnaryLayer* postNorm = nullptr;   // [H] or null: h + postNorm(o(...))
  nn::RoPELayer* rope = nullptr;
  int heads = 0;
  int kvHeads = 0;
  int headDim = 0;
  float scale = 1.0f;
};

// h + o(attention(...)) (the branch through the post norm when given) for h [1, 1, H] with the
// cache taking the step exactly as attentionWithCacheUpdate leaves it; nothing (and the cache
// untouched) where the fused block does not serve.
std::optional<mx::array> fusedResidualAttention(const mx::array& h,
                                                const AttentionBlockLayers& layers,
                                                const AttentionMaskMode& mask, KVCache* cache);

}  // namespace VantrelCommon
