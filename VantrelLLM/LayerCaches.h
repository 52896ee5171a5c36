#pragma once

// The per-layer cache of a model's optional cache list, refusing a list too short for the
// model's layers before anything reads past it.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "VantrelCommon/cache/KVCache.h"

namespace VantrelLLM {

class LayerCaches {
 public:
  // Throws std::invalid_argument when a list is given with fewer than count caches.
  LayerCaches(const std::optional<VantrelCommon::KVCacheList>& cache, std::size_t count)
      : cache_(cache) {
    if (cache && cache->size() < count) {
      throw std::invalid_argument("the model needs " + std::to_string(count) +
                                  " caches, the list holds " + std::to_string(cache->size()));
    }
  }
  // Null without a list.
  VantrelCommon::KVCache* operator[](std::size_t i) const {
    return cache_ ? (*cache_)[i].get() : nullptr;
  }
  // The first cache, for the mask; null without a list or with an empty one.
  VantrelCommon::KVCache* first() const {
    return cache_ && !cache_->empty() ? (*cache_)[0].get() : nullptr;
  }

 private:
  const std::optional<VantrelCommon::KVCacheList>& cache_;
};

}  // namespace VantrelLLM
