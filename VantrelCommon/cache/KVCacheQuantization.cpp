/*
 * Replaces growing caches in a list, including those nested in composites, with quantized or
 * variance-normalized ones. Both converters share one walk and differ only in the rule applied to
 * each leaf. They return true once no growing cache is still waiting to pass the start offset, so
 * a caller repeats the call while it gets false.
 */
#include "VantrelCommon/cache/KVCacheQuantization.h"

#include <functional>

#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"

namespace VantrelCommon {

namespace {

// Passes every growing cache (composites walked) through the leaf rule; others stay.
bool walkGrowingCaches(KVCacheList& cache,
                       const std::function<KVCachePtr(const std::shared_ptr<KVCacheSimple>&,
                                                      bool& waiting)>& leafRule) {
  if (cache.empty()) return true;
  // Shared by all leaves: a single waiting one makes the whole walk return false.
  bool waiting = false;
  auto visit = [&](const std::vector<int>&, const KVCachePtr& leaf) -> KVCachePtr {
    auto simple = std::dynamic_pointer_cast<KVCacheSimple>(leaf);
    return simple ? leafRule(simple, waiting) : leaf;
  };
  for (size_t i = 0; i < cache.size(); ++i) {
    if (auto composite = std::dynamic_pointer_cast<CacheList>(cache[i])) {
      // The composite swaps its own children through the same visitor, so nested leaves follow the
      // same rule as top-level ones.
      composite->transformLeaves({static_cast<int>(i)}, visit);
    } else {
      cache[i] = visit({static_cast<int>(i)}, cache[i]);
    }
  }
  return !waiting;
}

}  // namespace

std::optional<std::pair<int, int>> resolveAffineScheme(const std::optional<std::string>& scheme) {
  // An absent scheme compares unequal to both names and yields nothing. The pair is bits first,
  // then group size, the reverse of the argument order of toQuantized.
  if (scheme == "affine4") return std::make_pair(4, 64);
  if (scheme == "affine8") return std::make_pair(8, 64);
  return std::nullopt;
}

bool maybeAffineQuantizeKVCache(KVCacheList& cache, int bits, int groupSize, int quantizedKVStart) {
  return walkGrowingCaches(
      cache, [&](const std::shared_ptr<KVCacheSimple>& simple, bool& waiting) -> KVCachePtr {
        // The offset must exceed the start: with 512, a cache at 512 waits and one at 513
        // converts. With 0, an empty cache waits for its first tokens.
        if (simple->offset() <= quantizedKVStart) {
          waiting = true;
          return simple;
        }
        try {
          return simple->toQuantized(groupSize, bits);
        } catch (const KVCacheError&) {
          // A cache that cannot be converted stays as it is without setting waiting, so it does
          // not keep the caller retrying.
          return simple;
        }
      });
}

bool maybeVarianceNormalizeKVCache(KVCacheList& cache, int keyBits, int valueBits, int tileSize,
                                   int sinkhornIterations, int quantizedKVStart) {
  return walkGrowingCaches(
      cache, [&](const std::shared_ptr<KVCacheSimple>& simple, bool& waiting) -> KVCachePtr {
        if (simple->offset() <= quantizedKVStart) {
          waiting = true;
          return simple;
        }
        auto arrays = simple->innerState();
        // The size test guards the two indexed reads. An unsupported last dimension leaves the
        // cache unconverted and, again, not waiting.
        if (arrays.size() >= 2 &&
            !supportsVarianceNormalizedKVCache(arrays[0].shape(3), arrays[1].shape(3), tileSize)) {
          return simple;
        }
        try {
          return simple->toVarianceNormalized(tileSize, keyBits, valueBits, sinkhornIterations);
        } catch (const KVCacheError&) {
          return simple;  // keys or values of an element type the tiles do not take
        }
      });
}

}  // namespace VantrelCommon
