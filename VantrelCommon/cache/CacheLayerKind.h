#pragma once

#include <optional>
#include <vector>

namespace VantrelCommon {

class KVCache;

// What one cache of a model's list is, as far as a cache configuration cares.
class CacheLayerKind {
 public:
  enum class Case { attention, rotatingAttention, composite, stateSpace };

  static CacheLayerKind attention(std::optional<int> maxSize) {
    CacheLayerKind kind(Case::attention);
    kind.maxSize_ = maxSize;
    return kind;
  }
  static CacheLayerKind rotatingAttention(int maxSize, int keep) {
    CacheLayerKind kind(Case::rotatingAttention);
    kind.maxSize_ = maxSize;
    kind.keep_ = keep;
    return kind;
  }
  static CacheLayerKind composite(std::vector<CacheLayerKind> children) {
    CacheLayerKind kind(Case::composite);
    kind.children_ = std::move(children);
    return kind;
  }
  static CacheLayerKind stateSpace() { return CacheLayerKind(Case::stateSpace); }

  Case kind() const { return case_; }
  // Payloads: the maximum size of `attention` (optional) and `rotatingAttention`, the preserved
  // prefix of `rotatingAttention`, the children of `composite`.
  std::optional<int> maxSize() const { return maxSize_; }
  int keep() const { return keep_; }
  const std::vector<CacheLayerKind>& children() const { return children_; }

  bool isAttention() const;
  bool isBoundedAttention() const;
  std::optional<int> attentionMaxSize() const;
  bool containsStateSpace() const;

  bool operator==(const CacheLayerKind& other) const = default;

 private:
  explicit CacheLayerKind(Case c) : case_(c) {}

  Case case_;
  std::optional<int> maxSize_;
  int keep_ = 0;
  std::vector<CacheLayerKind> children_;
};

// Where a requested configuration came from: the loose generation-parameter fields or the typed
// cache setting. Also reachable as KVCacheStatus::RequestSource.
enum class KVCacheRequestSource { legacy, typed };

CacheLayerKind cacheLayerKind(const KVCache& cache);

}  // namespace VantrelCommon
