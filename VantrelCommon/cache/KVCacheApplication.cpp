/*
 * Turns a possibly nested cache list into flat leaves, gives each leaf a class from its dynamic
 * type, and measures it against a configuration. Compatibility and status both need the set of
 * protected paths, which depends on the whole leaf sequence and so is worked out once per list and
 * passed down. The validated path checks the untouched list first and throws before any
 * conversion, then hands the list to the strategy's own routine, flattens it again and compares
 * the two snapshots. The fast path goes straight to that routine. No state is kept between calls.
 */
#include "VantrelCommon/cache/KVCacheApplication.h"

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/KVCacheQuantization.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"

namespace VantrelCommon {

namespace {

using State = KVCacheLayerStatus::State;
using Reason = KVCacheLayerStatus::Reason;
using CapacitySource = KVCacheLayerStatus::CapacitySource;
using Id = KVCacheStrategyIdentifier;

// Each level copies the prefix and appends its own index, so a list holding A and a composite of B
// and C gives the paths {0}, {1, 0} and {1, 1}. A leaf shares ownership of the cache in the list
// rather than copying it, so reading a leaf reads the live cache.
void flattenInto(const KVCacheList& caches, const std::vector<int>& prefix,
                 std::vector<KVCacheLeaf>& leaves) {
  for (size_t i = 0; i < caches.size(); ++i) {
    std::vector<int> path = prefix;
    path.push_back(static_cast<int>(i));
    if (auto composite = std::dynamic_pointer_cast<CacheList>(caches[i])) {
      flattenInto(composite->caches(), path, leaves);
    } else {
      leaves.push_back({std::move(path), caches[i]});
    }
  }
}

// Rule A: a growing leaf with keys and values needs a supported group size for its heads.
bool affineFits(const KVCache& cache, int groupSize) {
  // With fewer than two arrays there is no shape to judge, so the leaf counts as fitting. The
  // answer can therefore change once keys and values are present. Only the existence of a
  // supported group size matters here; the size found is dropped.
  auto arrays = cache.innerState();
  if (arrays.size() < 2) return true;
  return nearestSupportedKVGroupSize(groupSize, arrays[0].shape(3), arrays[1].shape(3)).has_value();
}

// Compressed turbo-quant storage sizes values with the key head dimension.
bool equalHeadWidths(const KVCache& cache) {
  auto arrays = cache.innerState();
  return arrays.size() < 2 || arrays[0].shape(3) == arrays[1].shape(3);
}

// Follows the same convention as affineFits: a leaf without both arrays passes, and a filled one
// is judged by the last axis of its keys and values together with the tile size.
bool varianceNormalizedFits(const KVCache& cache, int tileSize) {
  auto arrays = cache.innerState();
  if (arrays.size() < 2) return true;
  return supportsVarianceNormalizedKVCache(arrays[0].shape(3), arrays[1].shape(3), tileSize);
}

// Only turbo-quant protects layers. Other strategies get an empty set, so callers can look up a
// path without first asking which strategy is in use.
KVCachePathSet protectedPathsFor(const std::vector<KVCacheLeaf>& leaves,
                                 const KVCacheConfiguration& configuration) {
  if (auto turbo = configuration.strategy.asTurboQuant()) {
    return turboQuantBoundaryProtectedPaths(leaves, turbo->keyPrecision().bitWidth,
                                            turbo->valuePrecision().bitWidth);
  }
  return {};
}

bool runConversion(KVCacheList& cache, const KVCacheConfiguration& configuration) {
  const auto& strategy = configuration.strategy;
  if (auto affine = strategy.asAffine()) {
    return maybeAffineQuantizeKVCache(cache, affine->bits(), affine->groupSize(),
                                      affine->compressionStart());
  }
  if (auto turbo = strategy.asTurboQuant()) {
    return maybeTurboQuantizeKVCache(cache, turbo->keyPrecision().bitWidth,
                                     turbo->valuePrecision().bitWidth, turbo->compressionStart());
  }
  if (auto varn = strategy.asVarianceNormalized()) {
    return maybeVarianceNormalizeKVCache(cache, varn->keyBits(), varn->valueBits(),
                                         varn->tileSize(), varn->sinkhornIterations(),
                                         varn->compressionStart());
  }
  // Full precision has no conversion to run, so it is finished at once and the list stays as it
  // is.
  return true;
}

}  // namespace

std::vector<KVCacheLeaf> flattenKVCacheLeaves(const KVCacheList& cache) {
  std::vector<KVCacheLeaf> leaves;
  flattenInto(cache, {}, leaves);
  return leaves;
}

// The first matching cast wins, so a type that satisfies two of them takes the earlier class. Keep
// the order when adding a class: a type derived from a later entry must be tested before its base,
// or it is reported as the base.
LeafCacheClass classifyLeafCache(const KVCache& cache) {
  if (dynamic_cast<const ArraysCache*>(&cache)) return LeafCacheClass::stateSpace;
  if (dynamic_cast<const RotatingKVCache*>(&cache)) return LeafCacheClass::rotating;
  if (dynamic_cast<const TurboQuantKVCacheInterface*>(&cache)) return LeafCacheClass::turboQuant;
  if (dynamic_cast<const VarianceNormalizedKVCacheInterface*>(&cache)) {
    return LeafCacheClass::varianceNormalized;
  }
  if (dynamic_cast<const QuantizedKVCache*>(&cache)) return LeafCacheClass::quantized;
  if (dynamic_cast<const KVCacheSimple*>(&cache)) return LeafCacheClass::simple;
  return LeafCacheClass::unsupported;
}

LeafCacheClass classifyLeafCache(const KVCacheLeaf& leaf) {
  return classifyLeafCache(*leaf.cache);
}

// Picks the protected ends from the position among candidates, not from the index in the model.
// Key widths 1 to 7 count as compressed, while 0 and 8 do not. Without compressed keys, protection
// applies only when values use 2 bits or fewer: keys 8 with values 4 give an empty set, keys 8
// with values 2 or keys 4 with values 4 do not stop here.
KVCachePathSet turboQuantBoundaryProtectedPaths(const std::vector<KVCacheLeaf>& leaves, int keyBits,
                                                int valueBits) {
  const bool keysCompressed = keyBits >= 1 && keyBits <= 7;
  if (!keysCompressed && valueBits > 2) return {};
  std::vector<const KVCacheLeaf*> candidates;
  for (const auto& leaf : leaves) {
    auto c = classifyLeafCache(leaf);
    // Leaves already in affine or turbo-quant form stay candidates beside the simple ones.
    // Counting only simple leaves would move the ends inward after a conversion, and the same
    // layer would be protected in one call and not in the next.
    if (c == LeafCacheClass::simple || c == LeafCacheClass::quantized ||
        c == LeafCacheClass::turboQuant) {
      candidates.push_back(&leaf);
    }
  }
  const size_t n = candidates.size();
  KVCachePathSet paths;
  // A lone candidate is not protected, since protecting it would leave nothing to compress.
  if (n < 2) return paths;
  if (n <= 3) {
    paths.insert(candidates.front()->path);
    paths.insert(candidates.back()->path);
  } else {
    // At least four candidates exist here, so n - 2 cannot wrap and the four indices are distinct.
    // With six candidates 0, 1, 4 and 5 are protected and 2 and 3 remain; with exactly four, all
    // are protected.
    for (size_t i : {size_t{0}, size_t{1}, n - 2, n - 1}) paths.insert(candidates[i]->path);
  }
  return paths;
}

// Answers from the leaf's present class whether it suits the strategy, without looking at the
// compression start. The protected paths must come from the same leaf list, because the lookup is
// by path.
std::optional<bool> leafCompatibility(const KVCacheLeaf& leaf,
                                      const KVCacheConfiguration& configuration,
                                      const KVCachePathSet& protectedPaths) {
  const auto& strategy = configuration.strategy;
  const bool isProtected = protectedPaths.count(leaf.path) != 0;
  switch (classifyLeafCache(leaf)) {
    case LeafCacheClass::stateSpace:
      return std::nullopt;
    case LeafCacheClass::rotating:
    case LeafCacheClass::unsupported:
      // These classes are left as they are by every compressing strategy, so they agree only with
      // full precision.
      return strategy.isFullPrecision();
    case LeafCacheClass::simple:
      if (strategy.isFullPrecision()) return true;
      if (auto affine = strategy.asAffine()) return affineFits(*leaf.cache, affine->groupSize());
      if (auto turbo = strategy.asTurboQuant()) {
        // An unprotected leaf must have equal key and value widths per head. With key bits other
        // than 8 that is the whole test. Protected leaves, and unprotected ones with 8-bit keys,
        // must also pass the affine test with the fixed group size 64; protected leaves skip the
        // width comparison.
        if (!isProtected && !equalHeadWidths(*leaf.cache)) return false;
        if (!isProtected && turbo->keyPrecision().bitWidth != 8) return true;
        return affineFits(*leaf.cache, 64);
      }
      // Full precision, affine and turbo-quant have returned by now, so the pointer is set. A
      // further strategy needs its own branch above this line, or the dereference hits null.
      return varianceNormalizedFits(*leaf.cache, strategy.asVarianceNormalized()->tileSize());
    case LeafCacheClass::quantized:
      // Only the storage form is compared, not its bits or group size. Under turbo-quant, affine
      // storage belongs at the protected ends alone; anywhere else it is a mismatch.
      if (strategy.asAffine()) return true;
      if (strategy.asTurboQuant()) return isProtected;
      return false;
    case LeafCacheClass::turboQuant:
      return strategy.asTurboQuant() != nullptr;
    case LeafCacheClass::varianceNormalized:
      return strategy.asVarianceNormalized() != nullptr;
  }
  return std::nullopt;
}

KVCacheLayerStatus layerStatus(const KVCacheLeaf& leaf, const KVCacheConfiguration& configuration,
                               const KVCachePathSet& protectedPaths) {
  const auto& strategy = configuration.strategy;
  const LeafCacheClass leafClass = classifyLeafCache(leaf);
  // The capacity source starts absent and stays so for state-space leaves. The state, reason and
  // strategy are placeholders that the switch below overwrites.
  KVCacheLayerStatus status{leaf.path,    cacheLayerKind(*leaf.cache),
                            std::nullopt, State::active,
                            std::nullopt, std::nullopt};
  if (leafClass == LeafCacheClass::rotating) {
    auto rotating = std::static_pointer_cast<RotatingKVCache>(leaf.cache);
    // The static cast relies on the class check just above. An origin other than requested is
    // reported as defined by the model.
    status.capacitySource = rotating->capacityOrigin() == RotatingKVCache::CapacityOrigin::requested
                                ? CapacitySource::requested
                                : CapacitySource::modelDefined;
  } else if (leafClass != LeafCacheClass::stateSpace) {
    status.capacitySource =
        leaf.cache->maxSize() ? CapacitySource::implementationDefined : CapacitySource::unbounded;
  }
  auto set = [&status](State state, std::optional<Reason> reason, std::optional<Id> id) {
    status.state = state;
    status.reason = reason;
    status.resolvedStrategy = std::move(id);
  };
  const bool full = strategy.isFullPrecision();
  switch (leafClass) {
    case LeafCacheClass::rotating:
      if (full) {
        set(State::active, std::nullopt, Id::fullPrecision());
      } else {
        set(State::skipped, Reason::slidingWindow, Id::fullPrecision());
      }
      break;
    case LeafCacheClass::simple:
      // An unfit leaf is reported as skipped before its length is considered. The comparison with
      // the start is inclusive: with a start of 512, offset 512 is still pending and 513 is not.
      // With a start of 0 an empty cache is pending. A simple leaf beyond the start is reported as
      // skipped.
      if (full) {
        set(State::active, std::nullopt, Id::fullPrecision());
      } else if (!leafCompatibility(leaf, configuration, protectedPaths).value_or(false)) {
        set(State::skipped, Reason::unsupportedShape, Id::fullPrecision());
      } else if (leaf.cache->offset() <= strategy.compressionStart()) {
        set(State::pending, Reason::awaitingCompressionStart, Id::fullPrecision());
      } else {
        set(State::skipped, Reason::unsupportedShape, Id::fullPrecision());
      }
      break;
    case LeafCacheClass::quantized:
      // The resolved strategy is affine in each branch because it names what the leaf holds, not
      // what was asked for. The boundary reason marks affine storage that turbo-quant expects at a
      // protected end.
      if (strategy.asAffine()) {
        set(State::active, std::nullopt, Id::affine());
      } else if (strategy.asTurboQuant() && protectedPaths.count(leaf.path) != 0) {
        set(State::active, Reason::boundaryProtection, Id::affine());
      } else {
        set(State::skipped, Reason::differentStrategy, Id::affine());
      }
      break;
    case LeafCacheClass::turboQuant:
      if (strategy.asTurboQuant()) {
        auto turbo = std::dynamic_pointer_cast<TurboQuantKVCacheInterface>(leaf.cache);
        // A turbo-quant cache can exist before it has compressed anything, so its class alone does
        // not make it active. The cast cannot give null, since classification made the same cast.
        if (turbo->isCompressed()) {
          set(State::active, std::nullopt, Id::turboQuant());
        } else {
          set(State::pending, Reason::awaitingCompressionStart, Id::turboQuant());
        }
      } else {
        set(State::skipped, Reason::differentStrategy, Id::turboQuant());
      }
      break;
    case LeafCacheClass::varianceNormalized:
      if (strategy.asVarianceNormalized()) {
        set(State::active, std::nullopt, Id::varianceNormalized());
      } else {
        set(State::skipped, Reason::differentStrategy, Id::varianceNormalized());
      }
      break;
    case LeafCacheClass::stateSpace:
      set(State::notApplicable, Reason::nonAttentionState, std::nullopt);
      break;
    case LeafCacheClass::unsupported:
      set(State::skipped, Reason::unsupportedShape, std::nullopt);
      break;
  }
  return status;
}

std::vector<KVCacheLayerStatus> kvCacheLayerStatuses(
    const KVCacheList& cache, const std::optional<KVCacheConfiguration>& configuration) {
  const KVCacheConfiguration effective = configuration.value_or(KVCacheConfiguration{});
  const auto leaves = flattenKVCacheLeaves(cache);
  // Computed once over all leaves, because whether one is protected depends on how many candidates
  // surround it.
  const auto protectedPaths = protectedPathsFor(leaves, effective);
  std::vector<KVCacheLayerStatus> statuses;
  for (const auto& leaf : leaves) statuses.push_back(layerStatus(leaf, effective, protectedPaths));
  return statuses;
}

void validateKVCacheCompatibility(const KVCacheList& cache,
                                  const KVCacheConfiguration& configuration) {
  const auto leaves = flattenKVCacheLeaves(cache);
  // Capacity is checked before the strategy, so a list that fails both reports the capacity error.
  // With capacity 4096 and prefix 4, a requested rotating leaf of 4096 keeping 4 passes, while one
  // keeping 0 fails, as does any simple leaf.
  if (configuration.capacity) {
    const int m = configuration.capacity->maxTokens();
    const int p = configuration.capacity->preservedPrefixTokens();
    int failing = 0;
    for (const auto& leaf : leaves) {
      const auto leafClass = classifyLeafCache(leaf);
      if (leafClass == LeafCacheClass::stateSpace) continue;
      if (leafClass == LeafCacheClass::rotating) {
        auto rotating = std::static_pointer_cast<RotatingKVCache>(leaf.cache);
        // A window that belongs to the model is accepted whatever its size, since the requested
        // capacity does not govern it.
        if (rotating->capacityOrigin() == RotatingKVCache::CapacityOrigin::modelNative) continue;
        if (rotating->maxCacheSize() == m && rotating->keep() == p) continue;
      }
      ++failing;
    }
    if (failing > 0) throw KVCacheConfigurationError::incompatibleCapacity(m, failing);
  }
  const auto& strategy = configuration.strategy;
  // No conversion runs for full precision, so a compressed leaf would stay compressed. That is
  // refused here under every policy, because this branch returns or throws before the policy is
  // read.
  if (strategy.isFullPrecision()) {
    int compressed = 0;
    for (const auto& leaf : leaves) {
      const auto leafClass = classifyLeafCache(leaf);
      if (leafClass == LeafCacheClass::turboQuant ||
          leafClass == LeafCacheClass::varianceNormalized ||
          leafClass == LeafCacheClass::quantized) {
        ++compressed;
      }
    }
    if (compressed > 0) {
      throw KVCacheConfigurationError::incompatibleLayers(Id::fullPrecision(), compressed);
    }
    return;
  }
  const auto protectedPaths = protectedPathsFor(leaves, configuration);
  int compatible = 0;
  int incompatible = 0;
  for (const auto& leaf : leaves) {
    auto fits = leafCompatibility(leaf, configuration, protectedPaths);
    // State-space leaves have no answer and count on neither side, so they cannot make a list pass
    // or fail.
    if (!fits) continue;
    ++(*fits ? compatible : incompatible);
  }
  using Policy = KVCacheConfiguration::CompatibilityPolicy;
  if (configuration.compatibility == Policy::allowPartial) return;
  // Tested before the stricter policy, so a list where nothing fits reports this error rather than
  // a count of unfit layers. An empty list or one of state-space leaves alone also ends here,
  // unless partial application is allowed.
  if (compatible == 0) throw KVCacheConfigurationError::noCompatibleLayers(strategy.identifier());
  if (configuration.compatibility == Policy::requireAllLayers && incompatible > 0) {
    throw KVCacheConfigurationError::incompatibleLayers(strategy.identifier(), incompatible);
  }
}

bool applyKVCacheConfigurationFast(KVCacheList& cache, const KVCacheConfiguration& configuration) {
  return runConversion(cache, configuration);
}

KVCacheValidatedApplication applyKVCacheConfigurationValidated(
    KVCacheList& cache, const KVCacheConfiguration& configuration) {
  validateKVCacheCompatibility(cache, configuration);
  // These leaves hold the original cache objects, so they still show the old classes after
  // conversion puts new objects into the list. Taking this snapshot later would lose the
  // comparison.
  const auto before = flattenKVCacheLeaves(cache);
  const bool isTerminal = runConversion(cache, configuration);
  const auto after = flattenKVCacheLeaves(cache);
  const auto statuses = kvCacheLayerStatuses(cache, configuration);

  KVCacheApplicationResult result;
  // Leaves are paired by position, which relies on conversion keeping their number and order. Only
  // a leaf that was simple and is now compressed counts as converted, so a second run does not
  // count it again.
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (classifyLeafCache(before[i]) != LeafCacheClass::simple) continue;
    const auto afterClass = classifyLeafCache(after[i]);
    if (afterClass == LeafCacheClass::turboQuant ||
        afterClass == LeafCacheClass::varianceNormalized ||
        afterClass == LeafCacheClass::quantized) {
      ++result.convertedLayerCount;
    }
  }
  const auto protectedBefore = protectedPathsFor(before, configuration);
  for (const auto& leaf : before) {
    // Simple leaves count as already compatible only under full precision; otherwise the other
    // counts describe them. The missing answer of a state-space leaf is read as false.
    if (classifyLeafCache(leaf) == LeafCacheClass::simple) {
      if (configuration.strategy.isFullPrecision()) ++result.alreadyCompatibleLayerCount;
    } else if (leafCompatibility(leaf, configuration, protectedBefore).value_or(false)) {
      ++result.alreadyCompatibleLayerCount;
    }
  }
  for (const auto& status : statuses) {
    // Pending and skipped come from the list after conversion, and the counts may overlap: a
    // turbo-quant leaf present from the start but not yet compressed is both already compatible
    // and pending.
    if (status.state == State::pending) ++result.pendingLayerCount;
    if (status.state == State::skipped) result.skipped.push_back(status);
  }
  return {result, isTerminal};
}

KVCacheApplicationResult applyKVCacheConfiguration(KVCacheList& cache,
                                                   const KVCacheConfiguration& configuration) {
  // Drops the terminal flag, so a caller that must know whether to run the conversion again needs
  // the validated form.
  return applyKVCacheConfigurationValidated(cache, configuration).result;
}

KVCacheRuntimeReport kvCacheRuntimeReport(const KVCacheList& cache,
                                          const KVCacheConfiguration& configuration) {
  return {configuration, kvCacheLayerStatuses(cache, configuration), std::nullopt};
}

}  // namespace VantrelCommon
