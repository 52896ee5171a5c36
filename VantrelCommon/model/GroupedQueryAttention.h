#pragma once

// Attention computed by hand where the fused attention cannot serve (quantized and compressed
// caches): masks applied to scores, and scores and outputs with several query heads per
// key/value head in the grouped layout [B, Hkv, repeats, L, ...] (never repeating keys).

#include <mlx/array.h>

#include "VantrelCommon/model/AttentionMaskMode.h"

namespace VantrelCommon {

// A boolean mask keeps scores where true (else the lowest finite value of the scores' type);
// any other mask is added. With repeats > 1 a 4-axis mask gets an axis at -3.
mlx::core::array applyAttentionMask(const mlx::core::array& mask, const mlx::core::array& scores,
                                    int repeats);

// Causal takes the new positions as the last L of the S keys.
mlx::core::array applyAttentionMaskMode(const AttentionMaskMode& mask,
                                        const mlx::core::array& scores);

// queries [B, Hq, L, D], keys [B, Hkv, S, D] -> scores [B, Hq, L, S].
mlx::core::array groupedQueryAttentionScores(const mlx::core::array& queries,
                                             const mlx::core::array& keys, float scale);

// weights [B, Hq, L, S], values [B, Hkv, S, Dv] -> [B, Hq, L, Dv].
mlx::core::array groupedQueryAttentionOutput(const mlx::core::array& scores,
                                             const mlx::core::array& values, int heads);

// The lowest finite value of a floating-point type.
mlx::core::array maskedOutValue(mlx::core::Dtype dtype);

}  // namespace VantrelCommon
