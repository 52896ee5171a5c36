/*
 * Builds a snapshot of a cache list by classifying its layers and then judging from them what
 * became of a requested capacity. Both constructors fill the layers first and pass them to the
 * free function capacityDisposition, whose verdict and counts they store in the status. The count
 * methods and queries read the stored layers rather than the cache list.
 */
#include "VantrelCommon/cache/KVCacheStatus.h"

#include <algorithm>

#include "VantrelCommon/cache/KVCacheApplication.h"
#include "VantrelCommon/cache/KVCachePlan.h"

namespace VantrelCommon {

namespace {

// Empty both when there is no configuration and when the configuration names no capacity, so the
// two cases are judged alike.
std::optional<KVCacheConfiguration::Capacity> capacityOf(
    const std::optional<KVCacheConfiguration>& configuration) {
  return configuration ? configuration->capacity : std::nullopt;
}

}  // namespace

KVCacheStatus::KVCacheStatus(const KVCacheList& cache,
                             const std::optional<KVCacheConfiguration>& configuration, Phase phase,
                             std::optional<int> processedTokenCount)
    : phase(phase),
      requestedConfiguration(configuration),
      requestSource(configuration ? std::optional<RequestSource>(RequestSource::typed)
                                  : std::nullopt),
      layers(kvCacheLayerStatuses(cache, configuration)),
      processedTokenCount(processedTokenCount) {
  // The qualified name is needed because the member capacityDisposition hides the free function
  // here. The call relies on layers and requestSource, which the initializer list has already set.
  auto outcome =
      VantrelCommon::capacityDisposition(layers, capacityOf(configuration), requestSource);
  capacityDisposition = outcome.disposition;
  capacityAppliedLayerCount = outcome.applied;
  capacityUnappliedLayerCount = outcome.unapplied;
}

KVCacheStatus::KVCacheStatus(const KVCacheList& cache, const KVCachePlan& plan, Phase phase,
                             std::optional<int> processedTokenCount)
    : phase(phase),
      requestedConfiguration(plan.configuration),
      requestSource(plan.requestSource),
      layers(kvCacheLayerStatuses(cache, plan.configuration)),
      processedTokenCount(processedTokenCount) {
  auto outcome =
      VantrelCommon::capacityDisposition(layers, capacityOf(plan.configuration), requestSource);
  capacityDisposition = outcome.disposition;
  capacityAppliedLayerCount = outcome.applied;
  capacityUnappliedLayerCount = outcome.unapplied;
}

bool KVCacheStatus::isHybrid() const {
  const bool attention =
      std::any_of(layers.begin(), layers.end(), [](const auto& l) { return l.kind.isAttention(); });
  const bool stateSpace = std::any_of(layers.begin(), layers.end(),
                                      [](const auto& l) { return l.kind.containsStateSpace(); });
  // The two tests are independent, so one layer that answers yes to both is enough.
  return attention && stateSpace;
}

std::vector<std::optional<int>> KVCacheStatus::attentionMaxSizes() const {
  std::vector<std::optional<int>> sizes;
  // A layer without a bound adds an empty entry, so indexes here match indexes in layers.
  for (const auto& layer : layers) sizes.push_back(layer.kind.attentionMaxSize());
  return sizes;
}

std::optional<KVCacheStrategyIdentifier> KVCacheStatus::requestedStrategy() const {
  if (!requestedConfiguration) return std::nullopt;
  return requestedConfiguration->strategy.identifier();
}

int KVCacheStatus::compressedLayerCount() const {
  return VantrelCommon::compressedLayerCount(layers);
}
int KVCacheStatus::pendingLayerCount() const {
  return layerCount(layers, KVCacheLayerStatus::State::pending);
}
int KVCacheStatus::skippedLayerCount() const {
  return layerCount(layers, KVCacheLayerStatus::State::skipped);
}

KVCacheCapacityOutcome capacityDisposition(
    const std::vector<KVCacheLayerStatus>& layers,
    const std::optional<KVCacheConfiguration::Capacity>& capacity,
    std::optional<KVCacheStatus::RequestSource> requestSource) {
  using Disposition = KVCacheStatus::CapacityDisposition;
  if (!capacity) return {Disposition::notRequested, 0, 0};
  int applied = 0;
  int unapplied = 0;
  const bool typed = requestSource == KVCacheStatus::RequestSource::typed;
  for (const auto& layer : layers) {
    if (!layer.kind.isAttention()) continue;
    if (!typed) {
      // For a request that was not typed, a bound at or under the requested one is enough, whoever
      // set it: for 4096, a layer bounded at 2048 counts as applied and an unbounded one as
      // unapplied.
      auto m = layer.kind.attentionMaxSize();
      ++(m && *m <= capacity->maxTokens() ? applied : unapplied);
      continue;
    }
    // A bound fixed by the model keeps the layer out of both counts, so it cannot make a typed
    // request look ignored.
    if (layer.capacitySource == KVCacheLayerStatus::CapacitySource::modelDefined) continue;
    const bool realized = layer.kind.kind() == CacheLayerKind::Case::rotatingAttention &&
                          layer.capacitySource == KVCacheLayerStatus::CapacitySource::requested &&
                          layer.kind.maxSize() == capacity->maxTokens() &&
                          layer.kind.keep() == capacity->preservedPrefixTokens();
    ++(realized ? applied : unapplied);
  }
  // Reached when no layer was counted, for instance when none is an attention layer. Testing this
  // first keeps zero unapplied layers from reading as fully applied.
  if (applied + unapplied == 0) return {Disposition::unsupported, 0, 0};
  if (unapplied == 0) return {Disposition::fullyApplied, applied, unapplied};
  if (applied == 0) return {Disposition::ignored, applied, unapplied};
  // Two applied layers and one unapplied end here as partiallyApplied, 2, 1.
  return {Disposition::partiallyApplied, applied, unapplied};
}

}  // namespace VantrelCommon
