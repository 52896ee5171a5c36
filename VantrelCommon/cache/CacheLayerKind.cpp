/*
 * Describes a cache by its kind and answers questions about that description. cacheLayerKind()
 * inspects the concrete class and, for a CacheList, builds a tree of children; the queries then
 * recurse through that tree without touching the cache again. A composite can be both attention
 * and state space when its children differ.
 */
#include "VantrelCommon/cache/CacheLayerKind.h"

#include <algorithm>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/RotatingKVCache.h"

namespace VantrelCommon {

bool CacheLayerKind::isAttention() const {
  switch (case_) {
    case Case::attention:
    case Case::rotatingAttention:
      return true;
    case Case::composite:
      // One attention child is enough; an empty composite gives false.
      return std::any_of(children_.begin(), children_.end(),
                         [](const CacheLayerKind& c) { return c.isAttention(); });
    case Case::stateSpace:
      return false;
  }
  return false;
}

bool CacheLayerKind::isBoundedAttention() const {
  switch (case_) {
    case Case::attention:
      // Plain attention counts as bounded when it carries a maximum size.
      return maxSize_.has_value();
    case Case::rotatingAttention:
      return true;
    case Case::composite:
      return std::any_of(children_.begin(), children_.end(),
                         [](const CacheLayerKind& c) { return c.isBoundedAttention(); });
    case Case::stateSpace:
      return false;
  }
  return false;
}

// For a composite this is the largest limit among its children. Children with limits 1024, none
// and 4096 give 4096: the unlimited child is skipped, so a value here does not mean that each
// child is bounded.
std::optional<int> CacheLayerKind::attentionMaxSize() const {
  switch (case_) {
    case Case::attention:
    case Case::rotatingAttention:
      return maxSize_;
    case Case::composite: {
      std::optional<int> largest;
      for (const auto& child : children_) {
        auto m = child.attentionMaxSize();
        if (m && (!largest || *m > *largest)) largest = m;
      }
      return largest;
    }
    case Case::stateSpace:
      return std::nullopt;
  }
  return std::nullopt;
}

bool CacheLayerKind::containsStateSpace() const {
  switch (case_) {
    case Case::attention:
    case Case::rotatingAttention:
      return false;
    case Case::composite:
      return std::any_of(children_.begin(), children_.end(),
                         [](const CacheLayerKind& c) { return c.containsStateSpace(); });
    case Case::stateSpace:
      return true;
  }
  return false;
}

CacheLayerKind cacheLayerKind(const KVCache& cache) {
  if (auto rotating = dynamic_cast<const RotatingKVCache*>(&cache)) {
    return CacheLayerKind::rotatingAttention(rotating->maxCacheSize(), rotating->keep());
  }
  if (dynamic_cast<const MambaCache*>(&cache)) return CacheLayerKind::stateSpace();
  if (auto composite = dynamic_cast<const CacheList*>(&cache)) {
    std::vector<CacheLayerKind> children;
    // Nested lists recurse, so the description mirrors the nesting and child order.
    for (const auto& child : composite->caches()) children.push_back(cacheLayerKind(*child));
    return CacheLayerKind::composite(std::move(children));
  }
  if (dynamic_cast<const ArraysCache*>(&cache)) return CacheLayerKind::stateSpace();
  // Whatever matched no test above is described as attention, with its optional size limit.
  return CacheLayerKind::attention(cache.maxSize());
}

}  // namespace VantrelCommon
