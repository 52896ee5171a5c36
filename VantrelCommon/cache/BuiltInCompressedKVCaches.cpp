// The compressed caches as the provider makes them.

#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/TurboQuantKVCache.h"
#include "VantrelCommon/cache/VarianceNormalizedKVCache.h"

namespace VantrelCommon {

// Builds a provider whose three callbacks create the compressed caches, so code holding the
// provider can make them without naming the concrete classes. The callbacks capture nothing and
// may outlive this call.
CompressedKVCacheProvider builtInCompressedKVCacheProvider() {
  CompressedKVCacheProvider provider;
  provider.makeTurboQuant = [](int bits, int keyBits, int valueBits, uint64_t seed,
                               int keyGroupSize) {
    return std::make_shared<TurboQuantKVCache>(bits, keyBits, valueBits, seed, keyGroupSize);
  };
  provider.makeVarianceNormalized = [](int tileSize, int keyBits, int valueBits,
                                       int sinkhornIterations) {
    return std::make_shared<VarianceNormalizedKVCache>(tileSize, keyBits, valueBits,
                                                       sinkhornIterations);
  };
  // Converts an existing simple cache by appending its contents to a new cache; the source is
  // taken by const reference and stays as it was.
  provider.varianceNormalizedFromSimple = [](const KVCacheSimple& source, int tileSize, int keyBits,
                                             int valueBits, int sinkhornIterations) {
    auto cache = std::make_shared<VarianceNormalizedKVCache>(tileSize, keyBits, valueBits,
                                                             sinkhornIterations);
    if (source.keys() && source.values()) {
      // Cuts at the offset, so buffer capacity beyond the written positions is not appended.
      cache->append(positionRange(*source.keys(), 0, source.offset()),
                    positionRange(*source.values(), 0, source.offset()));
    } else {
      // With no arrays to append, the position count is carried over by itself.
      cache->setOffset(source.offset());
    }
    return cache;
  };
  return provider;
}

}  // namespace VantrelCommon
