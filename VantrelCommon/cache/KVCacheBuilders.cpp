/*
 * Chooses between a growing cache and a rotating one for a single layer, from the generation
 * parameters and an optional model window. Builders and their kind-reporting twins read the same
 * two helpers, so a reported size matches the cache that would be built. Change a rule in the
 * helpers, not in one twin.
 */
#include "VantrelCommon/cache/KVCacheBuilders.h"

#include "VantrelCommon/cache/KVCachePlan.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/RotatingKVCache.h"

namespace VantrelCommon {

namespace {

std::optional<KVCacheConfiguration::Capacity> requestedCapacity(
    const std::optional<GenerateParameters>& parameters) {
  if (!parameters) return std::nullopt;
  return parameters->effectiveKVCacheCapacity();
}

int slidingWindowSize(const std::optional<GenerateParameters>& parameters, int window) {
  // The window is checked before the parameters are read, so a bad model value is reported first.
  if (window < 1) throw KVCacheConfigurationError::invalidSlidingWindow(window);
  int size = window;
  // The plan itself is discarded; the call lets its errors surface here. The smaller limit wins:
  // window 4096 with maxKVSize 1024 gives 1024, with 8192 it stays 4096.
  if (parameters) {
    (void)parameters->kvCachePlan();
    if (parameters->maxKVSize && *parameters->maxKVSize < window) size = *parameters->maxKVSize;
  }
  return size;
}

}  // namespace

KVCachePtr makeAttentionKVCache(const std::optional<GenerateParameters>& parameters) {
  if (auto capacity = requestedCapacity(parameters)) return capacity->makeRotatingCache();
  return std::make_shared<KVCacheSimple>();
}

KVCachePtr makeSlidingWindowKVCache(const std::optional<GenerateParameters>& parameters,
                                    int window) {
  // Keeps no prefix and leaves the capacity origin at the cache's default, unlike a cache built
  // from a requested capacity.
  return std::make_shared<RotatingKVCache>(slidingWindowSize(parameters, window), 0, 256);
}

KVCachePtr makeHybridAttentionKVCache(const std::optional<GenerateParameters>& parameters,
                                      std::optional<int> slidingWindow, bool usesSlidingWindow) {
  // A layer flagged as sliding but without a window size falls back to ordinary attention.
  if (usesSlidingWindow && slidingWindow)
    return makeSlidingWindowKVCache(parameters, *slidingWindow);
  return makeAttentionKVCache(parameters);
}

CacheLayerKind attentionCacheKind(const std::optional<GenerateParameters>& parameters) {
  if (auto capacity = requestedCapacity(parameters)) {
    return CacheLayerKind::rotatingAttention(capacity->maxTokens(),
                                             capacity->preservedPrefixTokens());
  }
  return CacheLayerKind::attention(std::nullopt);
}

CacheLayerKind slidingWindowCacheKind(const std::optional<GenerateParameters>& parameters,
                                      int window) {
  return CacheLayerKind::rotatingAttention(slidingWindowSize(parameters, window), 0);
}

CacheLayerKind hybridAttentionCacheKind(const std::optional<GenerateParameters>& parameters,
                                        std::optional<int> slidingWindow, bool usesSlidingWindow) {
  if (usesSlidingWindow && slidingWindow) return slidingWindowCacheKind(parameters, *slidingWindow);
  return attentionCacheKind(parameters);
}

}  // namespace VantrelCommon
