/*
 * Describes how a cache list stands against a requested configuration, as a plain value that can
 * be compared. The constructors derive the capacity verdict and its counts from the layers. The
 * fields are public and nothing recomputes the verdict after a later change to layers, so a
 * changed list calls for a new status.
 */
#pragma once

#include <optional>
#include <vector>

#include "VantrelCommon/cache/CacheLayerKind.h"
#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/cache/KVCacheConfiguration.h"

namespace VantrelCommon {

// A forward declaration is enough, since the plan is taken by reference here.
struct KVCachePlan;

// The status of a model's cache list against a requested configuration: what the caches are
// and what became of a requested capacity.
struct KVCacheStatus {
  enum class Phase { planned, realized };
  using RequestSource = KVCacheRequestSource;
  enum class CapacityDisposition {
    notRequested,
    fullyApplied,
    partiallyApplied,
    // No layer was there to be judged, whereas ignored means that some were judged and none met
    // the request.
    unsupported,
    ignored
  };

  Phase phase = Phase::planned;
  std::optional<KVCacheConfiguration> requestedConfiguration;
  std::optional<RequestSource> requestSource;
  std::vector<KVCacheLayerStatus> layers;
  std::optional<int> processedTokenCount;
  CapacityDisposition capacityDisposition = CapacityDisposition::notRequested;
  // Together with the next field this sums to the judged layers, which can be fewer than layers
  // holds.
  int capacityAppliedLayerCount = 0;
  int capacityUnappliedLayerCount = 0;

  KVCacheStatus() = default;
  // Request source `typed` when a configuration is given.
  KVCacheStatus(const KVCacheList& cache, const std::optional<KVCacheConfiguration>& configuration,
                Phase phase, std::optional<int> processedTokenCount = std::nullopt);
  KVCacheStatus(const KVCacheList& cache, const KVCachePlan& plan, Phase phase,
                std::optional<int> processedTokenCount = std::nullopt);

  bool isHybrid() const;
  std::vector<std::optional<int>> attentionMaxSizes() const;
  std::optional<KVCacheStrategyIdentifier> requestedStrategy() const;
  int compressedLayerCount() const;
  int pendingLayerCount() const;
  int skippedLayerCount() const;

  // The phase takes part, so a planned and a realized status of the same caches differ.
  bool operator==(const KVCacheStatus& other) const = default;
};

struct KVCacheCapacityOutcome {
  KVCacheStatus::CapacityDisposition disposition;
  int applied;
  int unapplied;

  bool operator==(const KVCacheCapacityOutcome& other) const = default;
};

KVCacheCapacityOutcome capacityDisposition(
    const std::vector<KVCacheLayerStatus>& layers,
    const std::optional<KVCacheConfiguration::Capacity>& capacity,
    std::optional<KVCacheStatus::RequestSource> requestSource);

}  // namespace VantrelCommon
