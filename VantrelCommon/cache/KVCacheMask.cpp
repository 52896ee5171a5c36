#include "VantrelCommon/cache/KVCacheMask.h"

#include <mlx/mlx.h>

#include <algorithm>

#include "VantrelCommon/cache/ChunkedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/RotatingStagedKVCache.h"

namespace VantrelCommon {

namespace mx = mlx::core;

mx::array createCausalMask(int n, int offset, std::optional<int> windowSize,
                           const std::optional<mx::array>& lengths) {
  const int k = offset + n;
  mx::array keyPositions = mx::arange(0, k, mx::int32);
  mx::array queryPositions = offset != 0 ? mx::arange(offset, k, mx::int32) : keyPositions;
  queryPositions = mx::expand_dims(queryPositions, 1);
  keyPositions = mx::expand_dims(keyPositions, 0);
  mx::array mask = mx::greater_equal(queryPositions, keyPositions);
  if (windowSize) {
    mask = mx::logical_and(
        mask, mx::less(queryPositions, mx::add(keyPositions, mx::array(*windowSize, mx::int32))));
  }
  if (lengths) {
    mx::array perSequence = mx::reshape(*lengths, {-1, 1, 1, 1});
    mask = mx::logical_and(mask, mx::less(keyPositions, perSequence));
  }
  return mask;
}

AttentionMaskMode defaultMaskChoice(int n, int offset, std::optional<int> windowSize,
                                    bool returnArray) {
  // A window that the cached positions already exceed must be expressed as an array: the causal
  // rule (and no mask for one position) would let the query see positions outside it.
  const bool windowCutsHistory = windowSize && *windowSize < n + offset;
  if (n == 1 && !windowCutsHistory) return AttentionMaskMode::none();
  if (returnArray || windowCutsHistory) {
    return AttentionMaskMode::array(createCausalMask(n, offset, windowSize));
  }
  return AttentionMaskMode::causal();
}

AttentionMaskMode makeAttentionMask(int n, const KVCache* cache, std::optional<int> windowSize,
                                    bool returnArray) {
  if (cache != nullptr) return cache->makeMask(n, windowSize, returnArray);
  return defaultMaskChoice(n, 0, windowSize, returnArray);
}

AttentionMaskMode createAttentionMask(const mx::array& h, const KVCache* cache,
                                      std::optional<int> windowSize, bool returnArray) {
  return makeAttentionMask(h.shape(1), cache, windowSize, returnArray);
}

namespace {

// Keys an unbounded cache returns before the step's own: a chunked cache holds only those from
// its start position on.
int storedPositionsBeforeStep(const KVCache& cache) {
  if (auto chunked = dynamic_cast<const ChunkedKVCache*>(&cache)) {
    return chunked->storedPositionCount();
  }
  return cache.offset();
}

// Positions a bounded cache of capacity m returns before the step's own: a rotating cache keeps
// at most m - 1 of what its ring holds (which can be fewer than its offset after a trim), a
// staged one adds the positions staged earlier in the round to its view of the ring.
int positionsBeforeStep(const KVCache& cache, int m) {
  if (auto staged = dynamic_cast<const RotatingStagedKVCache*>(&cache)) {
    return staged->attendedPositionCount();
  }
  if (auto rotating = dynamic_cast<const RotatingKVCache*>(&cache)) {
    return std::min(rotating->livePositionCount(), m - 1);
  }
  return std::min(cache.offset(), m - 1);
}

}  // namespace

AttentionMaskMode createAttentionMask(const mx::array& h, const std::optional<KVCacheList>& cache,
                                      bool returnArray) {
  const int n = h.shape(1);
  if (n < 2) return AttentionMaskMode::none();
  const KVCache* first = cache && !cache->empty() ? cache->front().get() : nullptr;
  if (first != nullptr) {
    if (auto m = first->maxSize()) {
      const int o = positionsBeforeStep(*first, *m);
      if (returnArray || *m < n + o) {
        return AttentionMaskMode::array(createCausalMask(n, o, *m));
      }
      return AttentionMaskMode::causal();
    }
  }
  const int o = first != nullptr ? storedPositionsBeforeStep(*first) : 0;
  if (returnArray) return AttentionMaskMode::array(createCausalMask(n, o));
  return AttentionMaskMode::causal();
}

std::optional<mx::array> createAttentionMask(const mx::array& h,
                                             const std::optional<KVCacheList>& cache) {
  const int n = h.shape(1);
  if (n < 2) return std::nullopt;
  const int o = cache && !cache->empty() ? storedPositionsBeforeStep(*cache->front()) : 0;
  return createCausalMask(n, o);
}

}  // namespace VantrelCommon
