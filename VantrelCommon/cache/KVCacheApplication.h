#pragma once

// Comparing a model's cache list with a requested configuration: leaves and their classes,
// per-leaf compatibility and status, validation against the capacity and the compatibility
// policy, and running the strategy's conversion.

#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/cache/KVCacheConfiguration.h"

namespace VantrelCommon {

struct KVCacheLeaf {
  std::vector<int> path;  // index in the top-level list, then the child index in each composite
  KVCachePtr cache;
};

// Composites walked depth first into their children; an empty composite gives no leaf.
std::vector<KVCacheLeaf> flattenKVCacheLeaves(const KVCacheList& cache);

enum class LeafCacheClass {
  stateSpace,
  rotating,
  turboQuant,
  varianceNormalized,
  quantized,
  simple,
  unsupported,
};

LeafCacheClass classifyLeafCache(const KVCacheLeaf& leaf);
LeafCacheClass classifyLeafCache(const KVCache& cache);

using KVCachePathSet = std::set<std::vector<int>>;

// The layers at the two ends that stay out of turbo-quant compression.
KVCachePathSet turboQuantBoundaryProtectedPaths(const std::vector<KVCacheLeaf>& leaves, int keyBits,
                                                int valueBits);

// Absent for state-space leaves.
std::optional<bool> leafCompatibility(const KVCacheLeaf& leaf,
                                      const KVCacheConfiguration& configuration,
                                      const KVCachePathSet& protectedPaths);

KVCacheLayerStatus layerStatus(const KVCacheLeaf& leaf, const KVCacheConfiguration& configuration,
                               const KVCachePathSet& protectedPaths);

// An absent configuration counts as full precision without capacity.
std::vector<KVCacheLayerStatus> kvCacheLayerStatuses(
    const KVCacheList& cache, const std::optional<KVCacheConfiguration>& configuration);

// Throws KVCacheConfigurationError; changes nothing.
void validateKVCacheCompatibility(const KVCacheList& cache,
                                  const KVCacheConfiguration& configuration);

// The strategy's conversion routine over the list in place; true when nothing is left waiting.
bool applyKVCacheConfigurationFast(KVCacheList& cache, const KVCacheConfiguration& configuration);

struct KVCacheValidatedApplication {
  KVCacheApplicationResult result;
  bool isTerminal;
};

KVCacheValidatedApplication applyKVCacheConfigurationValidated(
    KVCacheList& cache, const KVCacheConfiguration& configuration);
KVCacheApplicationResult applyKVCacheConfiguration(KVCacheList& cache,
                                                   const KVCacheConfiguration& configuration);
KVCacheRuntimeReport kvCacheRuntimeReport(const KVCacheList& cache,
                                          const KVCacheConfiguration& configuration);

}  // namespace VantrelCommon
