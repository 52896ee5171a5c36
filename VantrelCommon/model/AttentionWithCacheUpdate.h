#pragma once

// The one attention call of every attention layer: stores the step's keys and values in the
// layer's cache and attends, choosing from the cache's kind how (fused attention over full
// precision keys, quantized matrix products, compressed kernels, or the cache's own attention).
// Call it exactly once per forward step.

#include <mlx/array.h>

#include <string>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/model/AttentionMaskMode.h"

namespace VantrelCommon {

// queries [B, Hq, L, D], keys and values [B, Hkv, L, D]; cache may be null. -> [B, Hq, L, D].
mlx::core::array attentionWithCacheUpdate(const mlx::core::array& queries,
                                          const mlx::core::array& keys,
                                          const mlx::core::array& values, KVCache* cache,
                                          float scale, const AttentionMaskMode& mask);

// False for quantized and turbo-quant caches and for caches that attend themselves, true for
// every other cache.
bool usesPlainAttentionCacheRoute(const KVCache& cache);

// Attention straight on the packed keys and values (never dequantized); they are only read.
mlx::core::array quantizedScaledDotProductAttention(const mlx::core::array& queries,
                                                    const QuantizedTensor& quantizedKeys,
                                                    const QuantizedTensor& quantizedValues,
                                                    float scale, const AttentionMaskMode& mask,
                                                    int groupSize, int bits,
                                                    const std::string& mode);

// The fused attention with no attention sinks.
mlx::core::array fusedAttention(const mlx::core::array& queries, const mlx::core::array& keys,
                                const mlx::core::array& values, float scale,
                                const AttentionMaskMode& mask);

// Zeros [queryLen, kvLen]: every position may attend everywhere.
mlx::core::array createBidirectionalMask(int queryLen, int kvLen, mlx::core::Dtype dtype);

// Additive [queryLen, kvLen]: query row i, at key position i + kvLen - queryLen, sees the keys
// less than windowSize positions away on either side; zeros when the window covers every key.
mlx::core::array createBidirectionalSlidingWindowMask(int queryLen, int kvLen, int windowSize,
                                                      mlx::core::Dtype dtype);

}  // namespace VantrelCommon
