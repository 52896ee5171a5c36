#pragma once

// The masks of a step's new positions against what the caches hold: the boolean causal mask
// array and the choice between no mask, the framework's causal rule and an explicit array.
// Called before the step's update; they read the caches and never change them.

#include <mlx/array.h>

#include <optional>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/model/AttentionMaskMode.h"

namespace VantrelCommon {

// Boolean [n, offset + n] (or [B, 1, n, offset + n] with lengths [B]); true = may attend.
mlx::core::array createCausalMask(int n, int offset, std::optional<int> windowSize = std::nullopt,
                                  const std::optional<mlx::core::array>& lengths = std::nullopt);

// The base rule of every cache but the rotating one: none for one position, an array when asked
// or when a window is shorter than n, causal otherwise.
AttentionMaskMode defaultMaskChoice(int n, int offset, std::optional<int> windowSize,
                                    bool returnArray);

AttentionMaskMode makeAttentionMask(int n, const KVCache* cache,
                                    std::optional<int> windowSize = std::nullopt,
                                    bool returnArray = false);

// h: [B, n, D].
AttentionMaskMode createAttentionMask(const mlx::core::array& h, const KVCache* cache,
                                      std::optional<int> windowSize = std::nullopt,
                                      bool returnArray = false);
AttentionMaskMode createAttentionMask(const mlx::core::array& h,
                                      const std::optional<KVCacheList>& cache, bool returnArray);
std::optional<mlx::core::array> createAttentionMask(const mlx::core::array& h,
                                                    const std::optional<KVCacheList>& cache);

}  // namespace VantrelCommon
