/*
 * Groups several caches into one and forwards operations to the children in list order. Saving
 * flattens their arrays into one list, and setState() splits it again by each child's current
 * array count, so the children must already hold the same layout. Trimming first finds a count
 * that suits each child and then applies it to them all. The two mapping methods replace leaves
 * inside nested lists and keep the lists themselves.
 */
#include "VantrelCommon/cache/CacheList.h"

#include <limits>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/ChunkedKVCache.h"
#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"

namespace VantrelCommon {

namespace mx = mlx::core;

CacheList::CacheList(KVCacheList caches) : caches_(std::move(caches)) {}

const KVCachePtr& CacheList::operator[](int i) const {
  if (i < 0 || i >= static_cast<int>(caches_.size()))
    runtime::fatal("CacheList index out of range");
  return caches_[i];
}

std::vector<mx::array> CacheList::innerState() const {
  std::vector<mx::array> arrays;
  for (const auto& child : caches_) {
    for (auto& a : child->innerState()) arrays.push_back(std::move(a));
  }
  return arrays;
}

// A composite cannot tell which child the keys belong to, so calling this is a caller fault;
// layers update the children directly.
std::pair<mx::array, mx::array> CacheList::update(const mx::array&, const mx::array&) {
  runtime::fatal("CacheList should not use update(keys:values:) - use subscript access instead");
}

std::vector<mx::array> CacheList::state() const {
  return cacheStateArrays(caches_);
}

void CacheList::setState(std::vector<mx::array> state) {
  std::vector<size_t> counts;
  size_t total = 0;
  for (const auto& child : caches_) {
    // The counts come from what each child holds now. Counts 2, 0 and 2 send arrays 0-1 to the
    // first child and 2-3 to the third.
    counts.push_back(child->state().size());
    total += counts.back();
  }
  // Checked before any child is changed, so a short list does not leave them half restored. Arrays
  // beyond the total are ignored.
  if (state.size() < total) {
    runtime::fatal("CacheList state has " + std::to_string(state.size()) +
                   " arrays but its children hold " + std::to_string(total));
  }
  size_t start = 0;
  for (size_t i = 0; i < caches_.size(); ++i) {
    // A child holding nothing has nothing to restore; an empty list would stop a growing cache
    // and take the slots of a state-space cache.
    if (counts[i] == 0) continue;
    std::vector<mx::array> part(state.begin() + start, state.begin() + start + counts[i]);
    caches_[i]->setState(std::move(part));
    start += counts[i];
  }
}

// Layout: child count, then for each child its class name, array count, meta count and that many
// meta strings. The counts let a reader find where each child ends, also when a child is itself a
// list and nests the same layout.
std::vector<std::string> CacheList::metaState() const {
  std::vector<std::string> meta = {std::to_string(caches_.size())};
  for (const auto& child : caches_) {
    auto childMeta = child->metaState();
    meta.push_back(promptCacheClassName(*child));
    meta.push_back(std::to_string(child->state().size()));
    meta.push_back(std::to_string(childMeta.size()));
    for (auto& s : childMeta) meta.push_back(std::move(s));
  }
  return meta;
}

bool CacheList::isTrimmable() const {
  for (const auto& child : caches_) {
    if (!child->isTrimmableAfter(0)) return false;
  }
  return true;
}

bool CacheList::isTrimmableAfter(int n) const {
  for (const auto& child : caches_) {
    if (!child->isTrimmableAfter(n)) return false;
  }
  return true;
}

// Finds how many positions can go, by the kind of cache. The offset serves as the general answer,
// but a chunked cache may have dropped its front: at offset 10 with start position 6 it has only 4
// left to remove.
int removablePositionCount(const KVCache& cache) {
  if (!cache.isTrimmable()) return 0;
  if (auto chunked = dynamic_cast<const ChunkedKVCache*>(&cache)) {
    return chunked->storedPositionCount();
  }
  if (auto rotating = dynamic_cast<const RotatingKVCache*>(&cache)) {
    return rotating->removablePositionCount();
  }
  if (auto composite = dynamic_cast<const CacheList*>(&cache)) {
    // Without this check an empty list would report the int maximum that seeds the minimum below.
    if (composite->caches().empty()) return 0;
    int common = std::numeric_limits<int>::max();
    for (const auto& child : composite->caches()) {
      common = std::min(common, removablePositionCount(*child));
    }
    return common;
  }
  return cache.offset();
}

// Asking for 8 when the children can remove 10 and 5 trims 5 from each and returns 5.
int CacheList::trim(int n) {
  if (caches_.empty() || n <= 0 || !isTrimmable()) return 0;
  // The same count on every child keeps the children aligned: never trim one and not another.
  const int common = std::min(n, removablePositionCount(*this));
  if (common <= 0) return 0;
  for (const auto& child : caches_) {
    // Earlier children are already trimmed by this point, so a differing count would leave the
    // list misaligned.
    if (child->trim(common) != common) runtime::fatal("CacheList child trimmed other than asked");
  }
  return common;
}

// Each child is copied through its own copy(), so the new list does not share child objects with
// this one.
KVCachePtr CacheList::copy() const {
  KVCacheList children;
  for (const auto& child : caches_) children.push_back(child->copy());
  return std::make_shared<CacheList>(std::move(children));
}

void CacheList::prepare(const std::optional<std::vector<int>>& lengths) {
  for (const auto& child : caches_) child->prepare(lengths);
}

void CacheList::prepareArray(const std::optional<mx::array>& lengths) {
  for (const auto& child : caches_) child->prepareArray(lengths);
}

void CacheList::finalize() {
  for (const auto& child : caches_) child->finalize();
}

// The returned pointer replaces the leaf in its list. Nested composites are edited in place, so
// anyone else holding the same composite sees the new leaves too.
void CacheList::mapChildren(const std::function<KVCachePtr(const KVCachePtr&)>& transform) {
  for (auto& child : caches_) {
    if (auto composite = std::dynamic_pointer_cast<CacheList>(child)) {
      composite->mapChildren(transform);
    } else {
      child = transform(child);
    }
  }
}

void CacheList::transformLeaves(
    const std::vector<int>& path,
    const std::function<KVCachePtr(const std::vector<int>&, const KVCachePtr&)>& transform) {
  for (size_t i = 0; i < caches_.size(); ++i) {
    std::vector<int> childPath = path;
    // With path {2}, child 1 of a nested list at index 0 is passed {2, 0, 1}.
    childPath.push_back(static_cast<int>(i));
    if (auto composite = std::dynamic_pointer_cast<CacheList>(caches_[i])) {
      composite->transformLeaves(childPath, transform);
    } else {
      caches_[i] = transform(childPath, caches_[i]);
    }
  }
}

// The tests run in order, and a derived class must come before its base: a MambaCache is also an
// ArraysCache and would otherwise get the base name. Classes without a test of their own are named
// "KVCache".
std::string promptCacheClassName(const KVCache& cache) {
  if (dynamic_cast<const ChunkedKVCache*>(&cache)) return "ChunkedKVCache";
  if (dynamic_cast<const MambaCache*>(&cache)) return "MambaCache";
  if (dynamic_cast<const ArraysCache*>(&cache)) return "ArraysCache";
  if (dynamic_cast<const RotatingKVCache*>(&cache)) return "RotatingKVCache";
  if (dynamic_cast<const VarianceNormalizedKVCacheInterface*>(&cache)) {
    return "VarianceNormalizedKVCache";
  }
  if (dynamic_cast<const QuantizedKVCache*>(&cache)) return "QuantizedKVCache";
  if (dynamic_cast<const TurboQuantKVCacheInterface*>(&cache)) return "TurboQuantKVCache";
  if (dynamic_cast<const CacheList*>(&cache)) return "CacheList";
  return "KVCache";
}

}  // namespace VantrelCommon
