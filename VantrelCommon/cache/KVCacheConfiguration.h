#pragma once

// How a model's key/value caches are to be sized and stored: an optional capacity, a storage
// strategy with its compression start, and a compatibility policy; plus the per-layer report
// records that applying a configuration produces. Resolving a configuration from generation
// parameters is KVCachePlan.h; applying it to caches is KVCacheApplication.h.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "VantrelCommon/cache/CacheLayerKind.h"

namespace VantrelCommon {

class RotatingKVCache;

// A storage strategy's name in reports and messages.
struct KVCacheStrategyIdentifier {
  std::string rawValue;

  static KVCacheStrategyIdentifier fullPrecision() { return {"full-precision"}; }
  static KVCacheStrategyIdentifier affine() { return {"affine"}; }
  static KVCacheStrategyIdentifier turboQuant() { return {"turbo-quant"}; }
  static KVCacheStrategyIdentifier varianceNormalized() { return {"variance-normalized"}; }

  bool operator==(const KVCacheStrategyIdentifier& other) const = default;
};

// The typed errors of cache configuration; what() is the case's message text.
class KVCacheConfigurationError : public std::runtime_error {
 public:
  enum class Kind {
    invalidCapacity,
    invalidSlidingWindow,
    invalidPreservedPrefix,
    invalidAffineBits,
    invalidGroupSize,
    invalidTileSize,
    invalidSinkhornIterations,
    invalidCompressionStart,
    unsupportedLegacyScheme,
    incompatibleCapacity,
    noCompatibleLayers,
    incompatibleLayers,
    conflictingLegacyConfiguration,
  };

  static KVCacheConfigurationError invalidCapacity(int maxTokens);
  static KVCacheConfigurationError invalidSlidingWindow(int window);
  static KVCacheConfigurationError invalidPreservedPrefix(int prefix, int capacity);
  static KVCacheConfigurationError invalidAffineBits(int bits);
  static KVCacheConfigurationError invalidGroupSize(int groupSize);
  static KVCacheConfigurationError invalidTileSize(int tileSize);
  static KVCacheConfigurationError invalidSinkhornIterations(int iterations);
  static KVCacheConfigurationError invalidCompressionStart(int start);
  static KVCacheConfigurationError unsupportedLegacyScheme(const std::string& scheme);
  static KVCacheConfigurationError incompatibleCapacity(int capacity, int layers);
  static KVCacheConfigurationError noCompatibleLayers(const KVCacheStrategyIdentifier& id);
  static KVCacheConfigurationError incompatibleLayers(const KVCacheStrategyIdentifier& id,
                                                      int layers);
  static KVCacheConfigurationError conflictingLegacyConfiguration();

  Kind kind() const { return kind_; }
  // Integer payloads in case order (first, second); the text payload (scheme or identifier).
  const std::vector<int>& values() const { return values_; }
  const std::string& text() const { return text_; }
  std::string errorDescription() const { return what(); }

  bool operator==(const KVCacheConfigurationError& other) const {
    return kind_ == other.kind_ && values_ == other.values_ && text_ == other.text_;
  }

 private:
  KVCacheConfigurationError(Kind kind, std::vector<int> values, std::string text,
                            const std::string& message)
      : std::runtime_error(message),
        kind_(kind),
        values_(std::move(values)),
        text_(std::move(text)) {}

  Kind kind_;
  std::vector<int> values_;
  std::string text_;
};

// Affine group quantization: a growing layer converts once its offset exceeds
// `compressionStart`.
class AffineKVCacheConfiguration {
 public:
  // Throws invalidAffineBits (bits not in 2, 3, 4, 5, 6, 8), invalidGroupSize (< 1),
  // invalidCompressionStart (< 0), in that order.
  AffineKVCacheConfiguration(int bits, int groupSize, int compressionStart);

  static AffineKVCacheConfiguration fourBit() { return {4, 64, 0}; }
  static AffineKVCacheConfiguration eightBit() { return {8, 64, 0}; }

  int bits() const { return bits_; }
  int groupSize() const { return groupSize_; }
  int compressionStart() const { return compressionStart_; }

  bool operator==(const AffineKVCacheConfiguration& other) const = default;

 private:
  int bits_;
  int groupSize_;
  int compressionStart_;
};

class TurboQuantKVCacheConfiguration {
 public:
  struct KeyPrecision {
    int bitWidth;  // 0: 16-bit float keys, 8: 8-bit affine keys

    static KeyPrecision fp16() { return {0}; }
    static KeyPrecision twoBit() { return {2}; }
    static KeyPrecision threeBit() { return {3}; }
    static KeyPrecision fourBit() { return {4}; }
    static KeyPrecision affineEightBit() { return {8}; }
    // 0, 2, 3, 4 and 8; nothing for any other width.
    static std::optional<KeyPrecision> fromLegacyBitWidth(int bitWidth);

    bool operator==(const KeyPrecision& other) const = default;
  };
  struct ValuePrecision {
    int bitWidth;

    static ValuePrecision twoBit() { return {2}; }
    static ValuePrecision threeBit() { return {3}; }
    static ValuePrecision fourBit() { return {4}; }
    // 2, 3 and 4; nothing for any other width.
    static std::optional<ValuePrecision> fromLegacyBitWidth(int bitWidth);

    bool operator==(const ValuePrecision& other) const = default;
  };

  // Throws invalidCompressionStart (< 0).
  TurboQuantKVCacheConfiguration(KeyPrecision keyPrecision, ValuePrecision valuePrecision,
                                 int compressionStart);

  static TurboQuantKVCacheConfiguration qualityFirst() {
    return {KeyPrecision::fp16(), ValuePrecision::fourBit(), 0};
  }
  static TurboQuantKVCacheConfiguration balanced() {
    return {KeyPrecision::affineEightBit(), ValuePrecision::threeBit(), 0};
  }
  static TurboQuantKVCacheConfiguration memoryFirst() {
    return {KeyPrecision::affineEightBit(), ValuePrecision::twoBit(), 0};
  }

  KeyPrecision keyPrecision() const { return keyPrecision_; }
  ValuePrecision valuePrecision() const { return valuePrecision_; }
  int compressionStart() const { return compressionStart_; }

  bool operator==(const TurboQuantKVCacheConfiguration& other) const = default;

 private:
  KeyPrecision keyPrecision_;
  ValuePrecision valuePrecision_;
  int compressionStart_;
};

class VarianceNormalizedKVCacheConfiguration {
 public:
  // Throws invalidAffineBits (key bits, then value bits), invalidTileSize (not 32, 64, 128),
  // invalidSinkhornIterations (< 1), invalidCompressionStart (< 0), in that order.
  VarianceNormalizedKVCacheConfiguration(int keyBits, int valueBits, int tileSize,
                                         int sinkhornIterations, int compressionStart);

  static VarianceNormalizedKVCacheConfiguration memoryFirst() { return {4, 2, 128, 8, 0}; }
  static VarianceNormalizedKVCacheConfiguration balanced() { return {4, 4, 128, 8, 0}; }

  int keyBits() const { return keyBits_; }
  int valueBits() const { return valueBits_; }
  int tileSize() const { return tileSize_; }
  int sinkhornIterations() const { return sinkhornIterations_; }
  int compressionStart() const { return compressionStart_; }

  bool operator==(const VarianceNormalizedKVCacheConfiguration& other) const = default;

 private:
  int keyBits_;
  int valueBits_;
  int tileSize_;
  int sinkhornIterations_;
  int compressionStart_;
};

struct KVCacheConfiguration {
  // A window of at most `maxTokens` positions that never evicts the first
  // `preservedPrefixTokens`.
  class Capacity {
   public:
    // Throws invalidCapacity (maxTokens < 1), then invalidPreservedPrefix (prefix outside
    // 0 ..< maxTokens).
    Capacity(int maxTokens, int preservedPrefixTokens);

    int maxTokens() const { return maxTokens_; }
    int preservedPrefixTokens() const { return preservedPrefixTokens_; }

    // An empty rotating cache of this size and prefix, step 256, capacity origin `requested`.
    std::shared_ptr<RotatingKVCache> makeRotatingCache() const;

    bool operator==(const Capacity& other) const = default;

   private:
    int maxTokens_;
    int preservedPrefixTokens_;
  };

  enum class CompatibilityPolicy { allowPartial, requireAtLeastOneLayer, requireAllLayers };

  struct FullPrecision {
    bool operator==(const FullPrecision&) const = default;
  };

  struct Strategy {
    using Storage =
        std::variant<FullPrecision, AffineKVCacheConfiguration, TurboQuantKVCacheConfiguration,
                     VarianceNormalizedKVCacheConfiguration>;
    Storage storage;

    static Strategy fullPrecision() { return {FullPrecision{}}; }
    static Strategy affine(AffineKVCacheConfiguration c) { return {c}; }
    static Strategy turboQuant(TurboQuantKVCacheConfiguration c) { return {c}; }
    static Strategy varianceNormalized(VarianceNormalizedKVCacheConfiguration c) { return {c}; }

    bool isFullPrecision() const { return std::holds_alternative<FullPrecision>(storage); }
    const AffineKVCacheConfiguration* asAffine() const {
      return std::get_if<AffineKVCacheConfiguration>(&storage);
    }
    const TurboQuantKVCacheConfiguration* asTurboQuant() const {
      return std::get_if<TurboQuantKVCacheConfiguration>(&storage);
    }
    const VarianceNormalizedKVCacheConfiguration* asVarianceNormalized() const {
      return std::get_if<VarianceNormalizedKVCacheConfiguration>(&storage);
    }

    KVCacheStrategyIdentifier identifier() const;
    // The payload's compression start; 0 for full precision.
    int compressionStart() const;

    bool operator==(const Strategy& other) const = default;
  };

  std::optional<Capacity> capacity;
  Strategy strategy = Strategy::fullPrecision();
  CompatibilityPolicy compatibility = CompatibilityPolicy::allowPartial;

  bool operator==(const KVCacheConfiguration& other) const = default;
};

// Outcome of a configuration for one cache leaf.
struct KVCacheLayerStatus {
  enum class State { active, pending, skipped, notApplicable };
  enum class CapacitySource { unbounded, modelDefined, requested, implementationDefined };
  enum class Reason {
    awaitingCompressionStart,
    boundaryProtection,
    slidingWindow,
    unsupportedShape,
    differentStrategy,
    nonAttentionState,
  };

  std::vector<int> path;  // index in the model's list, then the child index in each composite
  CacheLayerKind kind;
  std::optional<CapacitySource> capacitySource;
  State state;
  std::optional<KVCacheStrategyIdentifier> resolvedStrategy;
  std::optional<Reason> reason;

  bool operator==(const KVCacheLayerStatus& other) const = default;
};

struct KVCacheRuntimeReport {
  KVCacheConfiguration requestedConfiguration;
  std::vector<KVCacheLayerStatus> layers;
  std::optional<int> processedTokenCount;

  int compressedLayerCount() const;
  int pendingLayerCount() const;
  int skippedLayerCount() const;

  bool operator==(const KVCacheRuntimeReport& other) const = default;
};

struct KVCacheApplicationResult {
  int convertedLayerCount = 0;
  int alreadyCompatibleLayerCount = 0;
  int pendingLayerCount = 0;
  std::vector<KVCacheLayerStatus> skipped;

  bool operator==(const KVCacheApplicationResult& other) const = default;
};

// Shared by the report records: active layers stored with something other than full precision
// (an active layer without a resolved strategy counts).
int compressedLayerCount(const std::vector<KVCacheLayerStatus>& layers);
int layerCount(const std::vector<KVCacheLayerStatus>& layers, KVCacheLayerStatus::State state);

}  // namespace VantrelCommon
