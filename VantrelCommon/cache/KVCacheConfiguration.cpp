/*
 * Holds the value checks for cache settings, the errors they raise, and the counts drawn from
 * layer statuses. Each configuration validates in its constructor, so an object that exists has
 * passed its checks and later code need not repeat them. These checks see the numbers alone;
 * whether a setting suits a given cache's shapes is decided when it is compared with the leaves.
 */
#include "VantrelCommon/cache/KVCacheConfiguration.h"

#include <algorithm>
#include <array>

#include "VantrelCommon/cache/RotatingKVCache.h"

namespace VantrelCommon {

namespace {

// 7 is deliberately absent although it lies inside the range, so membership has to be tested by
// search and not by bounds.
constexpr std::array<int, 6> kAllowedBitWidths = {2, 3, 4, 5, 6, 8};
constexpr std::array<int, 3> kAllowedTileSizes = {32, 64, 128};

bool allowedBits(int bits) {
  return std::find(kAllowedBitWidths.begin(), kAllowedBitWidths.end(), bits) !=
         kAllowedBitWidths.end();
}

bool allowedTile(int tile) {
  return std::find(kAllowedTileSizes.begin(), kAllowedTileSizes.end(), tile) !=
         kAllowedTileSizes.end();
}

std::string n(int value) {
  return std::to_string(value);
}

}  // namespace

using Error = KVCacheConfigurationError;

// The factories build an error and return it; throwing is left to the caller. Each keeps the
// offending numbers apart from the message, so a handler can read them without parsing text.
Error Error::invalidCapacity(int maxTokens) {
  return {Kind::invalidCapacity,
          {maxTokens},
          "",
          "KV-cache capacity must be positive; received " + n(maxTokens) + "."};
}
Error Error::invalidSlidingWindow(int window) {
  return {Kind::invalidSlidingWindow,
          {window},
          "",
          "Model sliding-window size must be positive; received " + n(window) + "."};
}
// The prefix comes first in the stored values and the capacity second, in the order of the
// parameters. Handlers that read by position depend on it.
Error Error::invalidPreservedPrefix(int prefix, int capacity) {
  return {Kind::invalidPreservedPrefix,
          {prefix, capacity},
          "",
          "Preserved prefix " + n(prefix) + " must be non-negative and smaller than capacity " +
              n(capacity) + "."};
}
Error Error::invalidAffineBits(int bits) {
  return {
      Kind::invalidAffineBits,
      {bits},
      "",
      "Affine KV-cache bit width must be one of 2, 3, 4, 5, 6, or 8; received " + n(bits) + "."};
}
Error Error::invalidGroupSize(int groupSize) {
  return {Kind::invalidGroupSize,
          {groupSize},
          "",
          "KV-cache group size must be positive; received " + n(groupSize) + "."};
}
Error Error::invalidTileSize(int tileSize) {
  return {Kind::invalidTileSize,
          {tileSize},
          "",
          "Variance-normalized KV-cache tile size must be 32, 64, or 128; received " + n(tileSize) +
              "."};
}
Error Error::invalidSinkhornIterations(int iterations) {
  return {
      Kind::invalidSinkhornIterations,
      {iterations},
      "",
      "Variance-normalized Sinkhorn iterations must be positive; received " + n(iterations) + "."};
}
Error Error::invalidCompressionStart(int start) {
  return {Kind::invalidCompressionStart,
          {start},
          "",
          "KV-cache compression start must be non-negative; received " + n(start) + "."};
}
// The offending value is text here, so it goes into the string field and the number list stays
// empty.
Error Error::unsupportedLegacyScheme(const std::string& scheme) {
  return {Kind::unsupportedLegacyScheme,
          {},
          scheme,
          "Unsupported legacy KV-cache scheme: " + scheme + "."};
}
// Stores the requested capacity first and then the number of failing layers, whereas
// incompatibleLayers stores the layer count alone.
Error Error::incompatibleCapacity(int capacity, int layers) {
  return {Kind::incompatibleCapacity,
          {capacity, layers},
          "",
          "KV-cache capacity " + n(capacity) + " is not realized by " + n(layers) +
              " attention layer(s)."};
}
Error Error::noCompatibleLayers(const KVCacheStrategyIdentifier& id) {
  return {Kind::noCompatibleLayers,
          {},
          id.rawValue,
          "KV-cache strategy " + id.rawValue + " is not supported by any attention layer."};
}
Error Error::incompatibleLayers(const KVCacheStrategyIdentifier& id, int layers) {
  return {Kind::incompatibleLayers,
          {layers},
          id.rawValue,
          "KV-cache strategy " + id.rawValue + " is unsupported by " + n(layers) +
              " attention layer(s)."};
}
Error Error::conflictingLegacyConfiguration() {
  return {Kind::conflictingLegacyConfiguration,
          {},
          "",
          "Set either GenerateParameters.kvCache or the legacy KV-cache fields, not both."};
}

AffineKVCacheConfiguration::AffineKVCacheConfiguration(int bits, int groupSize,
                                                       int compressionStart)
    : bits_(bits), groupSize_(groupSize), compressionStart_(compressionStart) {
  // The first failing check decides the error: bits 7 with group size 0 reports the bits. Any
  // positive group size passes, since the head widths are not known yet.
  if (!allowedBits(bits)) throw Error::invalidAffineBits(bits);
  if (groupSize < 1) throw Error::invalidGroupSize(groupSize);
  if (compressionStart < 0) throw Error::invalidCompressionStart(compressionStart);
}

std::optional<TurboQuantKVCacheConfiguration::KeyPrecision>
TurboQuantKVCacheConfiguration::KeyPrecision::fromLegacyBitWidth(int bitWidth) {
  // Widths outside the list, such as 1, 5, 6 and 7, give an empty result instead of an exception,
  // so the caller chooses how to report them. 0 and 8 are accepted for keys, and boundary
  // protection treats both as uncompressed keys.
  switch (bitWidth) {
    case 0:
    case 2:
    case 3:
    case 4:
    case 8:
      return KeyPrecision{bitWidth};
    default:
      return std::nullopt;
  }
}

std::optional<TurboQuantKVCacheConfiguration::ValuePrecision>
TurboQuantKVCacheConfiguration::ValuePrecision::fromLegacyBitWidth(int bitWidth) {
  // Values have a narrower set than keys: 0 and 8 are refused here.
  if (bitWidth == 2 || bitWidth == 3 || bitWidth == 4) return ValuePrecision{bitWidth};
  return std::nullopt;
}

TurboQuantKVCacheConfiguration::TurboQuantKVCacheConfiguration(KeyPrecision keyPrecision,
                                                               ValuePrecision valuePrecision,
                                                               int compressionStart)
    : keyPrecision_(keyPrecision),
      valuePrecision_(valuePrecision),
      compressionStart_(compressionStart) {
  // Only the start is checked, as the precisions arrive as types of their own rather than as raw
  // integers.
  if (compressionStart < 0) throw Error::invalidCompressionStart(compressionStart);
}

VarianceNormalizedKVCacheConfiguration::VarianceNormalizedKVCacheConfiguration(
    int keyBits, int valueBits, int tileSize, int sinkhornIterations, int compressionStart)
    : keyBits_(keyBits),
      valueBits_(valueBits),
      tileSize_(tileSize),
      sinkhornIterations_(sinkhornIterations),
      compressionStart_(compressionStart) {
  // Keys and values are checked separately but raise the same kind of error, so the kind alone
  // does not tell which was wrong. Keys are tested first: 7 and 1 together report 7.
  if (!allowedBits(keyBits)) throw Error::invalidAffineBits(keyBits);
  if (!allowedBits(valueBits)) throw Error::invalidAffineBits(valueBits);
  if (!allowedTile(tileSize)) throw Error::invalidTileSize(tileSize);
  if (sinkhornIterations < 1) throw Error::invalidSinkhornIterations(sinkhornIterations);
  if (compressionStart < 0) throw Error::invalidCompressionStart(compressionStart);
}

KVCacheConfiguration::Capacity::Capacity(int maxTokens, int preservedPrefixTokens)
    : maxTokens_(maxTokens), preservedPrefixTokens_(preservedPrefixTokens) {
  // Must come before the prefix check: capacity 0 with prefix 0 would otherwise be reported as a
  // bad prefix.
  if (maxTokens < 1) throw Error::invalidCapacity(maxTokens);
  // The prefix has to leave at least one position that can rotate. With capacity 8, prefix 7 is
  // accepted and 8 is refused.
  if (preservedPrefixTokens < 0 || preservedPrefixTokens >= maxTokens) {
    throw Error::invalidPreservedPrefix(preservedPrefixTokens, maxTokens);
  }
}

std::shared_ptr<RotatingKVCache> KVCacheConfiguration::Capacity::makeRotatingCache() const {
  auto cache = std::make_shared<RotatingKVCache>(maxTokens_, preservedPrefixTokens_, 256);
  // This mark makes validation compare the cache's size and prefix with the requested ones, and
  // makes the layer status name the request as the source of the capacity.
  cache->setCapacityOrigin(RotatingKVCache::CapacityOrigin::requested);
  return cache;
}

KVCacheStrategyIdentifier KVCacheConfiguration::Strategy::identifier() const {
  if (asAffine()) return KVCacheStrategyIdentifier::affine();
  if (asTurboQuant()) return KVCacheStrategyIdentifier::turboQuant();
  if (asVarianceNormalized()) return KVCacheStrategyIdentifier::varianceNormalized();
  // Full precision is what remains when no other strategy matches. A new strategy without a branch
  // above would be reported as full precision.
  return KVCacheStrategyIdentifier::fullPrecision();
}

int KVCacheConfiguration::Strategy::compressionStart() const {
  if (auto a = asAffine()) return a->compressionStart();
  if (auto t = asTurboQuant()) return t->compressionStart();
  if (auto v = asVarianceNormalized()) return v->compressionStart();
  // Full precision has no start. The 0 is only a filler, and layerStatus tests for full precision
  // before it compares an offset with this value.
  return 0;
}

int compressedLayerCount(const std::vector<KVCacheLayerStatus>& layers) {
  // Counts active layers unless they resolved to full precision. An active layer without a
  // resolved strategy counts as compressed, and a pending turbo-quant layer does not.
  return static_cast<int>(std::count_if(layers.begin(), layers.end(), [](const auto& layer) {
    return layer.state == KVCacheLayerStatus::State::active &&
           (!layer.resolvedStrategy ||
            *layer.resolvedStrategy != KVCacheStrategyIdentifier::fullPrecision());
  }));
}

int layerCount(const std::vector<KVCacheLayerStatus>& layers, KVCacheLayerStatus::State state) {
  return static_cast<int>(std::count_if(
      layers.begin(), layers.end(), [state](const auto& layer) { return layer.state == state; }));
}

int KVCacheRuntimeReport::compressedLayerCount() const {
  // The namespace must be spelled out: inside the class the member of the same name hides the free
  // function, and the unqualified call would not compile.
  return VantrelCommon::compressedLayerCount(layers);
}
int KVCacheRuntimeReport::pendingLayerCount() const {
  return layerCount(layers, KVCacheLayerStatus::State::pending);
}
int KVCacheRuntimeReport::skippedLayerCount() const {
  return layerCount(layers, KVCacheLayerStatus::State::skipped);
}

}  // namespace VantrelCommon
