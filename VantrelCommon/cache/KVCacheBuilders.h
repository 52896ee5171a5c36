#pragma once

// Per-layer cache builders for architectures whose layers differ (full attention, sliding
// windows, hybrids), and their twins that report the kind a builder would make. They throw
// KVCacheConfigurationError for invalid or conflicting settings.

#include <optional>

#include "VantrelCommon/cache/CacheLayerKind.h"
#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/generate/GenerateParameters.h"

namespace VantrelCommon {

KVCachePtr makeAttentionKVCache(const std::optional<GenerateParameters>& parameters);
KVCachePtr makeSlidingWindowKVCache(const std::optional<GenerateParameters>& parameters,
                                    int window);
KVCachePtr makeHybridAttentionKVCache(const std::optional<GenerateParameters>& parameters,
                                      std::optional<int> slidingWindow, bool usesSlidingWindow);

CacheLayerKind attentionCacheKind(const std::optional<GenerateParameters>& parameters);
CacheLayerKind slidingWindowCacheKind(const std::optional<GenerateParameters>& parameters,
                                      int window);
CacheLayerKind hybridAttentionCacheKind(const std::optional<GenerateParameters>& parameters,
                                        std::optional<int> slidingWindow, bool usesSlidingWindow);

}  // namespace VantrelCommon
