#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <string>

#include "VantrelCommon/cache/KVCache.h"

namespace VantrelCommon {

class QuantizedKVCache;

// A cache of at most `maxCacheSize` positions that keeps the first `keep` positions for ever and
// treats the rest of its buffer as a ring. Single positions are written in place; several at
// once put the ring in time order first.
class RotatingKVCache : public BaseKVCache {
 public:
  enum class CapacityOrigin { modelNative, requested };

  RotatingKVCache(int maxSize, int keep, int step = 256);

  int keep() const { return keep_; }
  int maxCacheSize() const { return maxCacheSize_; }
  int step() const { return step_; }
  int idx() const { return idx_; }
  const std::optional<mlx::core::array>& keys() const { return keys_; }      // [B, H, L, Dk]
  const std::optional<mlx::core::array>& values() const { return values_; }  // [B, H, L, Dv]
  CapacityOrigin capacityOrigin() const { return capacityOrigin_; }
  void setCapacityOrigin(CapacityOrigin origin) { capacityOrigin_ = origin; }

  bool isWrapped() const;
  int preservedPrefixTokens() const { return keep_; }
  // Positions the buffer holds that a several-position update would keep in time order: the
  // whole buffer when wrapped, else the write index.
  int livePositionCount() const;
  // Positions trim() could remove: the live ones less the prefix once positions were evicted.
  int removablePositionCount() const;

  std::optional<int> maxSize() const override { return maxCacheSize_; }
  std::vector<mlx::core::array> innerState() const override;
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  std::vector<mlx::core::array> state() const override;
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return offset_ < maxCacheSize_; }
  bool isTrimmableAfter(int n) const override { return offset_ + n < maxCacheSize_; }
  int trim(int n) override;
  AttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  KVCachePtr copy() const override;

  // The write of one position as update() makes it, for a fused decoding step that writes the
  // storage itself: the storage as update() shapes it before writing (grown by a step, or cut
  // to the maximum size; such storage is not kept here), the slot it writes and the slots it
  // then returns (the first `attended`). Nothing before the first write. The cache is not changed.
  struct InPlaceStep {
    mlx::core::array keys;    // [B, H, L, Dk]
    mlx::core::array values;  // [B, H, L, Dv]
    int slot = 0;
    int attended = 0;
    bool wrapped = false;
  };
  std::optional<InPlaceStep> inPlaceStep() const;
  // Takes the storage (of the step's shapes) into which a fused step wrote its one position at
  // step.slot: the state update() of that position leaves.
  void takeWrittenStep(const InPlaceStep& step, mlx::core::array keys, mlx::core::array values);

  // The cache in time order reduced to its preserved prefix and its newest positions (at least
  // the prefix); absent without buffers. The cache is not changed.
  std::optional<std::pair<mlx::core::array, mlx::core::array>> logicalView(int tail) const;

  // Always throws: the ring's temporal order would need dedicated handling.
  std::shared_ptr<QuantizedKVCache> toQuantized(int groupSize, int bits) const;
  std::string debugDescription() const;

 private:
  mlx::core::array evict(int count, const mlx::core::array& a,
                         const std::optional<mlx::core::array>& appending) const;
  mlx::core::array inTimeOrder(const mlx::core::array& a) const;
  std::pair<mlx::core::array, mlx::core::array> appendBlock(const mlx::core::array& keys,
                                                            const mlx::core::array& values);
  std::pair<mlx::core::array, mlx::core::array> writeInPlace(const mlx::core::array& keys,
                                                             const mlx::core::array& values);

  int keep_;
  std::optional<mlx::core::array> keys_;
  std::optional<mlx::core::array> values_;
  int maxCacheSize_;
  int step_;
  int idx_ = 0;
  std::optional<bool> wrappedFlag_ = false;
  CapacityOrigin capacityOrigin_ = CapacityOrigin::modelNative;
};

std::string capacityOriginText(RotatingKVCache::CapacityOrigin origin);
std::optional<RotatingKVCache::CapacityOrigin> parseCapacityOrigin(const std::string& text);

}  // namespace VantrelCommon
