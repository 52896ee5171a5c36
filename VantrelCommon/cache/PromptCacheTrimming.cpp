/*
 * Shortens or rewinds a list of per-layer caches as one unit, so the layers keep agreeing on how
 * many positions they hold. Both changing functions first ask every cache what it can give back,
 * and touch none until all have agreed.
 */
#include "VantrelCommon/cache/PromptCacheTrimming.h"

#include <algorithm>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"

namespace VantrelCommon {

bool canTrimPromptCache(const KVCacheList& cache) {
  return std::all_of(cache.begin(), cache.end(), [](const auto& c) { return c->isTrimmable(); });
}

int trimPromptCache(const KVCacheList& cache, int numTokens) {
  if (cache.empty() || numTokens <= 0 || !canTrimPromptCache(cache)) return 0;
  int common = numTokens;
  // The least able layer sets the count: asked for 5 with layers that can give 8 and 3, each loses
  // 3.
  for (const auto& c : cache) common = std::min(common, removablePositionCount(*c));
  if (common <= 0) return 0;
  for (const auto& c : cache) {
    if (c->trim(common) != common) runtime::fatal("A prompt cache trimmed other than it could");
  }
  return common;
}

int rewindSpeculativePromptCache(const KVCacheList& cache, int numTokens) {
  if (numTokens != 1) return 0;
  if (cache.empty()) return 1;
  for (const auto& c : cache) {
    if (c->isTrimmable()) {
      // A ring whose live positions are all in its preserved prefix cannot give one back.
      if (c->offset() < 1 || removablePositionCount(*c) < 1) return 0;
    } else {
      auto mamba = std::dynamic_pointer_cast<MambaCache>(c);
      if (!mamba || !mamba->hasSpeculativeCheckpoint()) return 0;
    }
  }
  // Second pass: the first changed nothing, so returning 0 there left every layer as it was. It
  // also proved that each non-trimmable entry is a MambaCache, which the static cast below relies
  // on.
  for (const auto& c : cache) {
    if (c->isTrimmable()) {
      if (c->trim(1) != 1) runtime::fatal("A trimmable cache did not remove exactly one position");
    } else {
      std::static_pointer_cast<MambaCache>(c)->restoreSpeculativeCheckpoint();
    }
  }
  return 1;
}

void discardSpeculativePromptCacheCheckpoints(const KVCacheList& cache) {
  for (const auto& c : cache) {
    if (auto mamba = std::dynamic_pointer_cast<MambaCache>(c))
      mamba->discardSpeculativeCheckpoint();
  }
}

}  // namespace VantrelCommon
