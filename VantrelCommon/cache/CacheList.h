#pragma once

#include <functional>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"

namespace VantrelCommon {

// The cache of a layer that needs several caches at once; the layer reaches its children by
// index. The composite's own offset stays 0: ask the leaves for processed positions.
class CacheList : public BaseKVCache {
 public:
  explicit CacheList(KVCacheList caches = {});

  const KVCacheList& caches() const { return caches_; }
  // Child i; an index outside the list is a caller fault (fatal).
  const KVCachePtr& operator[](int i) const;

  std::vector<mlx::core::array> innerState() const override;
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  std::vector<mlx::core::array> state() const override;
  // Splits the flat list among the children by their current state counts; children that hold
  // no arrays are left as they are.
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string>) override {}
  bool isTrimmable() const override;
  bool isTrimmableAfter(int n) const override;
  // Trims only when every child can remove the same count; returns that count (0 otherwise).
  int trim(int n) override;
  KVCachePtr copy() const override;
  void prepare(const std::optional<std::vector<int>>& lengths) override;
  void prepareArray(const std::optional<mlx::core::array>& lengths) override;
  void finalize() override;

  // Replaces every non-composite descendant by transform(child); composites stay in place.
  void mapChildren(const std::function<KVCachePtr(const KVCachePtr&)>& transform);
  // The same with the full index path of each leaf (the caller passes the composite's path).
  void transformLeaves(
      const std::vector<int>& path,
      const std::function<KVCachePtr(const std::vector<int>&, const KVCachePtr&)>& transform);

 private:
  KVCacheList caches_;
};

// Positions trim() could remove from the cache (0 when it is not trimmable); a composite
// reports the count that every child can remove.
int removablePositionCount(const KVCache& cache);

// The class name under which a cache is described in meta states and prompt-cache files.
std::string promptCacheClassName(const KVCache& cache);

}  // namespace VantrelCommon
