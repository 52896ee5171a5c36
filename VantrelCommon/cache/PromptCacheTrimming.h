#pragma once

// Shortening a whole prompt cache (a model's list of per-layer caches), and taking back the one
// position of a rejected draft token on every layer, state-space layers included.

#include "VantrelCommon/cache/KVCache.h"

namespace VantrelCommon {

// True when every cache is trimmable (true for an empty list).
bool canTrimPromptCache(const KVCacheList& cache);

// Trims only when every cache can remove the same count, so the layers stay aligned; returns
// that count (0 and nothing changed otherwise).
int trimPromptCache(const KVCacheList& cache, int numTokens);

// 1 when the one position was taken back on every cache, 0 when nothing changed.
int rewindSpeculativePromptCache(const KVCacheList& cache, int numTokens);

void discardSpeculativePromptCacheCheckpoints(const KVCacheList& cache);

}  // namespace VantrelCommon
