#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>

#include "VantrelCommon/cache/KVCache.h"

namespace VantrelCommon {

class RotatingKVCache;

// Stands in for a layer's rotating cache during one speculative round: new positions are staged
// beside the live cache, attention sees the live cache in time order followed by everything
// staged, and only the accepted prefix is committed. Cannot be saved, restored, copied or
// trimmed.
class RotatingStagedKVCache final : public KVCache {
 public:
  explicit RotatingStagedKVCache(std::shared_ptr<RotatingKVCache> live);

  const std::shared_ptr<RotatingKVCache>& live() const { return live_; }
  const std::optional<mlx::core::array>& stagedKeys() const { return stagedKeys_; }
  const std::optional<mlx::core::array>& stagedValues() const { return stagedValues_; }
  int stagedCount() const { return stagedKeys_ ? stagedKeys_->shape(2) : 0; }
  // Keys that the next update returns before its own: the live view and the staged positions.
  int attendedPositionCount() const;

  std::vector<mlx::core::array> innerState() const override;
  int offset() const override;
  std::optional<int> maxSize() const override;
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  std::vector<mlx::core::array> state() const override;
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return false; }
  bool isTrimmableAfter(int) const override { return false; }
  int trim(int) override { return 0; }
  AttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  KVCachePtr copy() const override;
  void prepare(const std::optional<std::vector<int>>& lengths) override;
  void prepareArray(const std::optional<mlx::core::array>& lengths) override;
  void finalize() override;

  // Writes the first min(staged, max(count, 0)) staged positions into the live cache and ends
  // the staging.
  void commit(int keeping);
  std::pair<mlx::core::array, mlx::core::array> attentionView(const mlx::core::array& keys,
                                                              const mlx::core::array& values) const;

 private:
  int viewLength() const;

  std::shared_ptr<RotatingKVCache> live_;
  std::optional<mlx::core::array> stagedKeys_;    // [B, H, s, Dk]
  std::optional<mlx::core::array> stagedValues_;  // [B, H, s, Dv]
};

}  // namespace VantrelCommon
