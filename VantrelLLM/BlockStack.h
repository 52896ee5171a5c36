#pragma once

// The block loop of decoders whose inner model changes the embeddings before the first block or
// runs its blocks more than once: one causal mask, each block with its cache. A cache list too
// short for the blocks fails with KVCacheError before any block reads it.

#include <mlx/array.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

// The causal mask of h against the list's first cache (none without a list or an empty one).
inline AttentionMaskMode stackMask(const mx::array& h, const std::optional<KVCacheList>& cache) {
  return createAttentionMask(h, cache && !cache->empty() ? (*cache)[0].get() : nullptr);
}

// h through every block with the given mask; block i takes cache firstCache + i. The caller has
// checked the list's length.
inline mx::array runBlocks(mx::array h, const std::vector<std::shared_ptr<DecoderBlock>>& blocks,
                           const AttentionMaskMode& mask, const std::optional<KVCacheList>& cache,
                           std::size_t firstCache) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    h = (*blocks[i])(h, mask, cache ? (*cache)[firstCache + i].get() : nullptr);
  }
  return h;
}

// h through every block, block i with cache i, under the mask against the first cache.
inline mx::array runBlocks(const mx::array& h,
                           const std::vector<std::shared_ptr<DecoderBlock>>& blocks,
                           const std::optional<KVCacheList>& cache) {
  checkCacheCount(cache, blocks.size());
  return runBlocks(h, blocks, stackMask(h, cache), cache, 0);
}

}  // namespace VantrelLLM
