/*
 * Turns loose or typed cache settings into at most one configuration, wraps it in a plan and runs
 * that plan over caches. Resolution validates first, so a plan built from settings holds either a
 * checked configuration or none. The storage overloads demand the storage's own plan with no open
 * round, and record in a terminal flag when further calls have nothing to do. The overloads on a
 * bare cache list keep no such state and go over the list on each call.
 */
#include "VantrelCommon/cache/KVCachePlan.h"

#include <algorithm>

#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/KVCacheApplication.h"
#include "VantrelCommon/cache/KVCacheQuantization.h"
#include "VantrelCommon/cache/KVCacheStorage.h"
#include "VantrelCommon/generate/GenerateParameters.h"

namespace VantrelCommon {

using Error = KVCacheConfigurationError;

// The optionals count by presence, so kvBits holding 0 is still a setting. The two plain integers
// count only when they differ from their defaults, so passing 64 or 0 explicitly looks the same as
// leaving them alone.
bool KVCacheRequestSettings::hasLegacySettings() const {
  return maxKVSize || kvBits || kvScheme || kvGroupSize != 64 || quantizedKVStart != 0;
}

namespace {

KVCacheConfiguration::Strategy schemeStrategy(const std::string& scheme, int start) {
  using Strategy = KVCacheConfiguration::Strategy;
  if (auto affine = resolveAffineScheme(scheme)) {
    return Strategy::affine(AffineKVCacheConfiguration(affine->first, affine->second, start));
  }
  if (auto turbo = resolveTurboScheme(scheme)) {
    auto key = TurboQuantKVCacheConfiguration::KeyPrecision::fromLegacyBitWidth(turbo->first);
    auto value = TurboQuantKVCacheConfiguration::ValuePrecision::fromLegacyBitWidth(turbo->second);
    // Widths that either precision type rejects fall through to the remaining resolver and, if
    // that fails too, to the unsupported scheme error.
    if (key && value) {
      return Strategy::turboQuant(TurboQuantKVCacheConfiguration(*key, *value, start));
    }
  }
  if (auto varn = resolveVarianceNormalizedScheme(scheme)) {
    return Strategy::varianceNormalized(VarianceNormalizedKVCacheConfiguration(
        varn->keyBits, varn->valueBits, varn->tileSize, varn->sinkhornIterations, start));
  }
  throw Error::unsupportedLegacyScheme(scheme);
}

}  // namespace

std::optional<KVCacheConfiguration> resolveKVCacheConfiguration(
    const KVCacheRequestSettings& settings) {
  if (settings.kvCache) {
    // Loose fields are never merged into a typed configuration; even a lone kvGroupSize of 32
    // beside kvCache throws.
    if (settings.hasLegacySettings()) throw Error::conflictingLegacyConfiguration();
    return settings.kvCache;
  }
  std::optional<KVCacheConfiguration::Capacity> capacity;
  if (settings.maxKVSize) {
    const int n = *settings.maxKVSize;
    if (n < 1) throw Error::invalidCapacity(n);
    // The preserved prefix must stay below the capacity, hence n - 1: a size of 1 keeps 0
    // positions, 3 keeps 2, and 5 or more keeps 4.
    capacity = KVCacheConfiguration::Capacity(n, std::min(n - 1, 4));
  }
  auto strategy = KVCacheConfiguration::Strategy::fullPrecision();
  // A scheme wins over kvBits, and kvGroupSize is then ignored because the scheme brings its own
  // sizes; only the compression start is shared by both branches.
  if (settings.kvScheme) {
    strategy = schemeStrategy(*settings.kvScheme, settings.quantizedKVStart);
  } else if (settings.kvBits) {
    strategy = KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration(
        *settings.kvBits, settings.kvGroupSize, settings.quantizedKVStart));
  }
  // A group size or compression start without bits or a scheme selects no strategy, so such
  // settings alone resolve to nothing.
  if (!capacity && strategy.isFullPrecision()) return std::nullopt;
  return KVCacheConfiguration{capacity, strategy,
                              KVCacheConfiguration::CompatibilityPolicy::allowPartial};
}

KVCachePlan makeKVCachePlan(const KVCacheRequestSettings& settings) {
  auto configuration = resolveKVCacheConfiguration(settings);
  if (!configuration) return KVCachePlan::disabled();
  // Testing kvCache alone is enough, since the resolver has already thrown if loose settings were
  // present as well.
  return KVCachePlan(configuration,
                     settings.kvCache ? KVCacheRequestSource::typed : KVCacheRequestSource::legacy);
}

std::optional<KVCacheConfiguration::Capacity> effectiveKVCacheCapacity(
    const KVCacheRequestSettings& settings) {
  auto configuration = resolveKVCacheConfiguration(settings);
  return configuration ? configuration->capacity : std::nullopt;
}

KVCachePlan GenerateParameters::kvCachePlan() const {
  return makeKVCachePlan(kvCacheRequestSettings());
}

std::optional<KVCacheConfiguration> GenerateParameters::resolvedKVCacheConfiguration() const {
  return resolveKVCacheConfiguration(kvCacheRequestSettings());
}

std::optional<KVCacheConfiguration::Capacity> GenerateParameters::effectiveKVCacheCapacity() const {
  return VantrelCommon::effectiveKVCacheCapacity(kvCacheRequestSettings());
}

KVCachePlan::KVCachePlan(std::optional<KVCacheConfiguration> configuration,
                         std::optional<KVCacheRequestSource> requestSource)
    : configuration(std::move(configuration)) {
  // The parameter of the same name has been moved from, so the member is read. Without a
  // configuration requestSource stays empty, which keeps disabled plans equal to each other.
  if (this->configuration)
    this->requestSource = requestSource.value_or(KVCacheRequestSource::typed);
}

void KVCachePlan::apply(KVCacheStorage& storage) const {
  // This precedes the terminal check, so a foreign plan is fatal even on a storage whose
  // conversion has finished.
  if (!(*this == storage.plan_) || storage.roundIsOpen()) {
    runtime::fatal("KVCachePlan.apply: not the storage's plan, or a round is open");
  }
  if (storage.isApplicationTerminal_) return;
  if (!configuration) {
    // A disabled plan has nothing to convert, so later calls return at the check above.
    storage.isApplicationTerminal_ = true;
    return;
  }
  // False means a later call must try again, for instance while a layer has not yet passed its
  // compression start.
  const bool terminal = applyKVCacheConfigurationFast(storage.cache_, *configuration);
  storage.requireNoOpenRound();
  storage.lastRound_.reset();
  storage.isApplicationTerminal_ = terminal;
}

void KVCachePlan::apply(KVCacheList& cache) const {
  if (configuration) applyKVCacheConfigurationFast(cache, *configuration);
}

std::optional<KVCacheApplicationResult> KVCachePlan::applyAndValidate(
    KVCacheStorage& storage) const {
  if (!(*this == storage.plan_) || storage.roundIsOpen()) {
    runtime::fatal("KVCachePlan.applyAndValidate: not the storage's plan, or a round is open");
  }
  // An empty result therefore means either a finished application or a disabled plan, not a
  // failure.
  if (storage.isApplicationTerminal_) return std::nullopt;
  if (!configuration) {
    storage.isApplicationTerminal_ = true;
    return std::nullopt;
  }
  // Both storage fields are written only after this returns; if it throws, lastRound_ and the
  // terminal flag keep their values.
  auto applied = applyKVCacheConfigurationValidated(storage.cache_, *configuration);
  storage.lastRound_.reset();
  storage.isApplicationTerminal_ = applied.isTerminal;
  return applied.result;
}

std::optional<KVCacheApplicationResult> KVCachePlan::applyAndValidate(KVCacheList& cache) const {
  if (!configuration) return std::nullopt;
  return applyKVCacheConfigurationValidated(cache, *configuration).result;
}

const KVCacheList& KVCachePlan::validated(const KVCacheList& cache) const {
  if (configuration) validateKVCacheCompatibility(cache, *configuration);
  // This is the caller's own list, not a copy, so the reference lasts only as long as that list.
  return cache;
}

KVCacheStorage& KVCachePlan::validated(KVCacheStorage& storage) const {
  storage.prepareForIteration(*this);
  return storage;
}

std::optional<KVCacheRuntimeReport> KVCachePlan::report(const KVCacheStorage& storage) const {
  if (!configuration) return std::nullopt;
  return KVCacheRuntimeReport{*configuration, kvCacheLayerStatuses(storage.cache(), *configuration),
                              storage.processedTokenCount()};
}

std::optional<KVCacheRuntimeReport> KVCachePlan::report(const KVCacheList& cache) const {
  if (!configuration) return std::nullopt;
  return kvCacheRuntimeReport(cache, *configuration);
}

void maybeQuantizeKVCache(KVCacheList& cache, std::optional<int> kvBits, int kvGroupSize,
                          int quantizedKVStart, const std::optional<std::string>& kvScheme) {
  // An unknown scheme ends the call even when kvBits is set; there is no fallback to plain affine
  // conversion.
  if (kvScheme && !resolveAffineScheme(kvScheme) && !resolveTurboScheme(kvScheme) &&
      !resolveVarianceNormalizedScheme(kvScheme)) {
    return;
  }
  KVCacheRequestSettings settings;
  settings.kvBits = kvBits;
  settings.kvGroupSize = kvGroupSize;
  settings.quantizedKVStart = quantizedKVStart;
  settings.kvScheme = kvScheme;
  KVCachePlan plan;
  // Only resolution is guarded: kvBits of 7 is swallowed here and leaves the caches as they were,
  // while an exception from apply below reaches the caller.
  try {
    plan = makeKVCachePlan(settings);
  } catch (const KVCacheConfigurationError&) {
    return;
  }
  plan.apply(cache);
}

}  // namespace VantrelCommon
