#pragma once

// The one attention call of every attention layer: stores the step's keys and values in the
// layer's cache and attends, choosing from the cache's kind how (fused attention over full
// precision keys, quantized matrix products, compressed kernels, or the cache's own attention).
// Call it exactly once per forward step.

#include <mlx/array.h>

#include <optional>
#include <string>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/model/AttentionMaskMode.h"

namespace VantrelCommon {

// queries [B, Hq, L, D], keys and values [B, Hkv, L, D]; cache may be null. -> [B, Hq, L, D].
// sinks [Hq]: each query head's learned logit joining its softmax denominator without a value
// (the framework's attention sinks), applied on every route; caches that attend themselves
// then store through their update and the fused attention attends, and a compressed turbo-quant
// cache, which cannot apply them, is a KVCacheError.
mlx::core::array attentionWithCacheUpdate(
    const mlx::core::array& queries, const mlx::core::array& keys, const mlx::core::array& values,
    KVCache* cache, float scale, const AttentionMaskMode& mask,
    const std::optional<mlx::core::array>& sinks = std::nullopt);

// False for quantized and turbo-quant caches and for caches that attend themselves, true for
// every other cache.
bool usesPlainAttentionCacheRoute(const KVCache& cache);

// Attention straight on the packed keys and values (never dequantized); they are only read.
// With sinks [Hq] each row's softmax takes its head's sink logit as one more term.
mlx::core::array quantizedScaledDotProductAttention(
    const mlx::core::array& queries, const QuantizedTensor& quantizedKeys,
    const QuantizedTensor& quantizedValues, float scale, const AttentionMaskMode& mask,
    int groupSize, int bits, const std::string& mode,
    const std::optional<mlx::core::array>& sinks = std::nullopt);

// The fused attention, with no attention sinks unless given.
mlx::core::array fusedAttention(const mlx::core::array& queries, const mlx::core::array& keys,
                                const mlx::core::array& values, float scale,
                                const AttentionMaskMode& mask,
                                const std::optional<mlx::core::array>& sinks = std::nullopt);

// Zeros [queryLen, kvLen]: every position may attend everywhere.
mlx::core::array createBidirectionalMask(int queryLen, int kvLen, mlx::core::Dtype dtype);

// Additive [queryLen, kvLen]: query row i, at key position i + kvLen - queryLen, sees the keys
// less than windowSize positions away on either side; zeros when the window covers every key.
mlx::core::array createBidirectionalSlidingWindowMask(int queryLen, int kvLen, int windowSize,
                                                      mlx::core::Dtype dtype);

}  // namespace VantrelCommon
