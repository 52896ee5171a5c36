#pragma once

// The per-layer cache of a model's optional cache list, for models whose inner model is their
// own; a list too short for the model's layers fails (KVCacheError) before anything reads it.

#include <cstddef>
#include <optional>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelLLM/DenseDecoder.h"

namespace VantrelLLM {

class LayerCaches {
 public:
  LayerCaches(const std::optional<VantrelCommon::KVCacheList>& cache, std::size_t count)
      : cache_(cache) {
    checkCacheCount(cache, count);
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
