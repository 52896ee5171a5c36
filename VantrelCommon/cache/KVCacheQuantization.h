#pragma once

// Switching a model's growing caches to compressed storage once they pass a start position,
// over the whole list in place (composites keep their identity and have their children
// replaced). Each routine returns true when no growing cache was left waiting.

#include <optional>
#include <string>
#include <utility>

#include "VantrelCommon/cache/KVCache.h"

namespace VantrelCommon {

// (bits, group size) of "affine4" and "affine8", compared exactly.
std::optional<std::pair<int, int>> resolveAffineScheme(const std::optional<std::string>& scheme);

bool maybeAffineQuantizeKVCache(KVCacheList& cache, int bits, int groupSize, int quantizedKVStart);

bool maybeVarianceNormalizeKVCache(KVCacheList& cache, int keyBits, int valueBits, int tileSize,
                                   int sinkhornIterations, int quantizedKVStart);

}  // namespace VantrelCommon
