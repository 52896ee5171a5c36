#pragma once

// Speculative rounds over a cache storage: every leaf takes a round's draft positions in a form
// that makes the rejected tail cheap to drop (growing and quantized leaves append and are
// trimmed back; rotating leaves stage beside their ring), and a commit keeps the accepted prefix.

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"

namespace VantrelCommon {

class RotatingKVCache;
class RotatingStagedKVCache;

// What rewinding a committed round needs of one leaf, taken before the commit.
class KVCacheLeafRestorePoint {
 public:
  virtual ~KVCacheLeafRestorePoint() = default;
  virtual bool canRestore(const KVCache& cache) const = 0;
  // Puts the leaf back as it was before the commit, then replays the first `retaining`
  // positions of the round.
  virtual void restore(KVCache& cache, int retaining) const = 0;
};

class RotatingRestorePoint final : public KVCacheLeafRestorePoint {
 public:
  RotatingRestorePoint(std::vector<mlx::core::array> state, std::vector<std::string> metaState,
                       std::optional<std::pair<mlx::core::array, mlx::core::array>> replay)
      : state_(std::move(state)), metaState_(std::move(metaState)), replay_(std::move(replay)) {}

  bool canRestore(const KVCache& cache) const override;
  void restore(KVCache& cache, int retaining) const override;

 private:
  std::vector<mlx::core::array> state_;
  std::vector<std::string> metaState_;
  std::optional<std::pair<mlx::core::array, mlx::core::array>> replay_;
};

// A leaf's behaviour during a round.
class KVCacheRoundStrategy {
 public:
  virtual ~KVCacheRoundStrategy() = default;
  virtual int slot() const = 0;
  virtual KVCachePtr cache() const = 0;
  virtual int stagedPositionCount() const = 0;
  virtual int offset() const = 0;
  virtual std::optional<int> maxSize() const = 0;
  virtual void commit(int retaining) = 0;
  virtual std::shared_ptr<KVCacheLeafRestorePoint> restorePoint(int retaining) const = 0;
};

class AppendOnlyRoundStrategy final : public KVCacheRoundStrategy {
 public:
  AppendOnlyRoundStrategy(int slot, KVCachePtr live)
      : slot_(slot), live_(std::move(live)), startOffset_(live_->offset()) {}

  int slot() const override { return slot_; }
  KVCachePtr cache() const override { return live_; }
  int stagedPositionCount() const override { return live_->offset() - startOffset_; }
  int offset() const override { return live_->offset(); }
  std::optional<int> maxSize() const override { return live_->maxSize(); }
  void commit(int retaining) override;
  std::shared_ptr<KVCacheLeafRestorePoint> restorePoint(int) const override { return nullptr; }

 private:
  int slot_;
  KVCachePtr live_;
  int startOffset_;
};

class RotatingRoundStrategy final : public KVCacheRoundStrategy {
 public:
  RotatingRoundStrategy(int slot, std::shared_ptr<RotatingKVCache> live);

  int slot() const override { return slot_; }
  KVCachePtr cache() const override;
  int stagedPositionCount() const override;
  int offset() const override;
  std::optional<int> maxSize() const override;
  void commit(int retaining) override;
  std::shared_ptr<KVCacheLeafRestorePoint> restorePoint(int retaining) const override;

 private:
  int slot_;
  std::shared_ptr<RotatingKVCache> live_;
  std::shared_ptr<RotatingStagedKVCache> staged_;
};

// One open round: the model is called with `caches` for at most `maximumPositions` positions.
struct KVCacheRound {
  std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies;
  KVCacheList caches;
  int maximumPositions = 0;
};

struct KVCacheRoundCommit {
  int committedPositions;
  int discardedPositions;
  std::vector<int> emittedLengths;  // per leaf: min(offset, maxSize) after the commit

  bool operator==(const KVCacheRoundCommit& other) const = default;
};

}  // namespace VantrelCommon
