#pragma once

// Resolving the cache request of the generation parameters (the typed `kvCache` setting or the
// older loose fields) into at most one configuration, and the plan that carries it with its
// origin. The storage that owns a generation's caches is KVCacheStorage.h.

#include <optional>
#include <string>

#include "VantrelCommon/cache/CacheLayerKind.h"
#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/cache/KVCacheConfiguration.h"

namespace VantrelCommon {

class KVCacheStorage;

// The KV-cache fields of the generation parameters; the loose ones count as unset at these
// defaults.
struct KVCacheRequestSettings {
  std::optional<int> maxKVSize;
  std::optional<KVCacheConfiguration> kvCache;
  std::optional<int> kvBits;
  int kvGroupSize = 64;
  int quantizedKVStart = 0;
  std::optional<std::string> kvScheme;

  bool hasLegacySettings() const;
};

// Throw KVCacheConfigurationError for conflicting or invalid settings.
std::optional<KVCacheConfiguration> resolveKVCacheConfiguration(
    const KVCacheRequestSettings& settings);

struct KVCachePlan {
  std::optional<KVCacheConfiguration> configuration;
  std::optional<KVCacheRequestSource> requestSource;  // absent exactly without configuration

  // The disabled plan.
  KVCachePlan() = default;
  // Without a configuration the source is dropped; with one and no source it is `typed`.
  explicit KVCachePlan(std::optional<KVCacheConfiguration> configuration,
                       std::optional<KVCacheRequestSource> requestSource = std::nullopt);

  static KVCachePlan disabled() { return KVCachePlan(); }

  // Converts the storage's growing layers that passed the compression start.
  void apply(KVCacheStorage& storage) const;
  // Runs the strategy's conversion over the list in place.
  void apply(KVCacheList& cache) const;
  // Validates, converts and reports; nothing without configuration or once terminal.
  std::optional<KVCacheApplicationResult> applyAndValidate(KVCacheStorage& storage) const;
  std::optional<KVCacheApplicationResult> applyAndValidate(KVCacheList& cache) const;
  const KVCacheList& validated(const KVCacheList& cache) const;
  KVCacheStorage& validated(KVCacheStorage& storage) const;
  std::optional<KVCacheRuntimeReport> report(const KVCacheStorage& storage) const;
  std::optional<KVCacheRuntimeReport> report(const KVCacheList& cache) const;

  bool operator==(const KVCachePlan& other) const = default;
};

KVCachePlan makeKVCachePlan(const KVCacheRequestSettings& settings);

// The configuration's capacity, absent without configuration or capacity.
std::optional<KVCacheConfiguration::Capacity> effectiveKVCacheCapacity(
    const KVCacheRequestSettings& settings);

// Converts the caches by the older loose settings; an unknown scheme or invalid values change
// nothing.
void maybeQuantizeKVCache(KVCacheList& cache, std::optional<int> kvBits, int kvGroupSize,
                          int quantizedKVStart, const std::optional<std::string>& kvScheme);

}  // namespace VantrelCommon
