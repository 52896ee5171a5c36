#pragma once

#include <optional>

#include "VantrelCommon/cache/KVCacheSimple.h"

namespace VantrelCommon {

// A growing cache that can drop the front of its buffers so that at most `chunkSize` valid
// positions stay stored; `offset` keeps counting absolute positions and buffer index 0 holds
// absolute position `startPosition`.
class ChunkedKVCache : public KVCacheSimple {
 public:
  explicit ChunkedKVCache(std::optional<int> chunkSize);

  std::optional<int> chunkSize() const { return chunkSize_; }
  int startPosition() const { return startPosition_; }
  // Valid positions held: offset - startPosition.
  int storedPositionCount() const { return offset_ - startPosition_; }

  // Drops the oldest valid positions beyond `chunkSize`.
  void maybeTrimFront();

  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  // The valid positions only; restoring them keeps `startPosition` (set by `metaState`).
  std::vector<mlx::core::array> state() const override;
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override;
  // Chunk size ("None" or an integer) and start position; the offset moves with the start so
  // that the valid positions stay those the buffers hold.
  void setMetaState(std::vector<std::string> metaState) override;
  int trim(int n) override;
  // The base rule over the stored positions: the keys an update returns start at
  // `startPosition`, so a mask array must be as wide as those, not as the offset.
  AttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
  KVCachePtr copy() const override;
  std::string debugDescription() const override;

 private:
  std::optional<int> chunkSize_;
  int startPosition_ = 0;
};

}  // namespace VantrelCommon
