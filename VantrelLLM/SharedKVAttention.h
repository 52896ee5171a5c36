#pragma once

// The attention pieces of the Gemma decoders whose last layers reuse the keys and values an
// earlier layer produced in the same forward pass (Gemma 3n, Gemma 4): the weightless value norm,
// the state a source layer hands on (what its cache's update returned, regular or quantized,
// with the rotary offset of the step), and attention over such a state.

#include <mlx/array.h>

#include <optional>

#include "VantrelCommon/cache/Gemma4SharedKVState.h"
#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/model/AttentionMaskMode.h"
#include "nn/UnaryLayer.h"

namespace VantrelLLM {

using namespace VantrelCommon;
namespace mx = mlx::core;

// x / sqrt(mean(x²) + eps), no weight.
class RMSNoScale : public nn::UnaryLayer {
 public:
  explicit RMSNoScale(float eps) : eps(eps) {}
  mx::array operator()(const mx::array& x) override;

  float eps;
};

// The keys and values one layer hands to the KV-shared layers of its kind within one forward
// pass, and the rotary offset the step started at.
struct SharedKVStep {
  Gemma4SharedKVState state;
  std::optional<RoPEOffset> offset;
};

// Stores the step's keys and values [B, Hkv, L, D] in cache and returns what the cache then holds
// (packed for a quantized cache); without a cache, the step's own keys and values.
Gemma4SharedKVState storeSharedKV(KVCache* cache, const mx::array& keys, const mx::array& values);

// queries [B, Hq, L, D] over the state -> [B, Hq, L, D]: the fused attention over regular keys,
// the quantized attention over packed ones. A mask array wider than the state's keys is cut to
// its first key-length columns.
mx::array attendSharedKV(const mx::array& queries, const Gemma4SharedKVState& state, float scale,
                         const AttentionMaskMode& mask);

}  // namespace VantrelLLM
