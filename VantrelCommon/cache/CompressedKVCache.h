#pragma once

// What the caches, attention and configuration code use of the compressed caches (turbo-quant
// and variance-normalized): the roles those classes play in dispatch, the scheme texts, and the
// constructors and conversions that the compressed-cache code registers. The classes themselves
// live with the compressed caches.

#include <mlx/array.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/model/AttentionMaskMode.h"

namespace VantrelCommon {

class KVCacheSimple;

// A cache that computes attention itself. Implemented beside KVCache (a mixin; test with
// dynamic_cast).
class KVCacheAttentionProtocol {
 public:
  virtual ~KVCacheAttentionProtocol() = default;
  // Appends the step's keys and values, then attends the queries [B, Hq, L, D] over everything
  // stored; returns [B, Hq, L, D].
  virtual mlx::core::array updateAndAttend(const mlx::core::array& queries,
                                           const mlx::core::array& keys,
                                           const mlx::core::array& values, float scale,
                                           const AttentionMaskMode& mask) = 0;
};

// The role of the turbo-quant (codebook) cache; the only class deriving from it is
// TurboQuantKVCache. Its class name in meta states and files is "TurboQuantKVCache".
class TurboQuantKVCacheInterface : public BaseKVCache {
 public:
  // True once the positions are held in compressed form.
  virtual bool isCompressed() const = 0;
  // Stores the step's keys and values compressed and returns the attention output
  // [B, Hq, L, D].
  virtual mlx::core::array compressedAttention(const mlx::core::array& queries,
                                               const mlx::core::array& keys,
                                               const mlx::core::array& values, float scale,
                                               const AttentionMaskMode& mask) = 0;
};

// The role of the tiled variance-normalized cache; the only class deriving from it is
// VarianceNormalizedKVCache ("VarianceNormalizedKVCache").
class VarianceNormalizedKVCacheInterface : public BaseKVCache, public KVCacheAttentionProtocol {};

// Constructors and conversions of the compressed caches through which the prompt-cache reader
// and the conversions make them. The built-in provider (TurboQuantKVCache and
// VarianceNormalizedKVCache) is in place from the start; setCompressedKVCacheProvider replaces
// it, members left empty keeping the built-in ones.
struct CompressedKVCacheProvider {
  std::function<std::shared_ptr<TurboQuantKVCacheInterface>(int bits, int keyBits, int valueBits,
                                                            uint64_t seed, int keyGroupSize)>
      makeTurboQuant;
  std::function<std::shared_ptr<VarianceNormalizedKVCacheInterface>(
      int tileSize, int keyBits, int valueBits, int sinkhornIterations)>
      makeVarianceNormalized;
  // KVCacheSimple.toVarianceNormalized: the growing cache's keys and values up to its offset
  // (only the offset when it holds none).
  std::function<std::shared_ptr<VarianceNormalizedKVCacheInterface>(
      const KVCacheSimple& source, int tileSize, int keyBits, int valueBits,
      int sinkhornIterations)>
      varianceNormalizedFromSimple;
};

void setCompressedKVCacheProvider(CompressedKVCacheProvider provider);
CompressedKVCacheProvider compressedKVCacheProvider();
CompressedKVCacheProvider builtInCompressedKVCacheProvider();

// (key bits, value bits) of a turbo scheme text, compared exactly; key bits 0 mean 16-bit
// keys, 8 mean 8-bit affine keys.
std::optional<std::pair<int, int>> resolveTurboScheme(const std::optional<std::string>& scheme);

struct VarianceNormalizedScheme {
  int keyBits;
  int valueBits;
  int tileSize;
  int sinkhornIterations;

  bool operator==(const VarianceNormalizedScheme& other) const = default;
};
std::optional<VarianceNormalizedScheme> resolveVarianceNormalizedScheme(
    const std::optional<std::string>& scheme);

// Tile 32, 64 or 128, both head dimensions positive powers of two, and the supported group size
// nearest the value head dimension (clamped to 32 ... 128) divides it.
bool supportsVarianceNormalizedKVCache(int keyHeadDim, int valueHeadDim, int tileSize);

// Replaces every growing cache (also inside composites) whose offset exceeds the start by a
// turbo-quant cache holding its history raw (made through the provider); the boundary-protected
// ones become 8-bit affine quantized caches with group size 64 (or stay when that fails). Layers
// whose key and value widths differ stay plain (compressed storage needs equal widths). True
// when no growing cache was left at or below the start. Sliding-window layers stay and are
// named once per process on standard output.
bool maybeTurboQuantizeKVCache(KVCacheList& cache, int keyBits, int valueBits,
                               int quantizedKVStart);

}  // namespace VantrelCommon
