/*
 * Lets a round of draft positions be committed in part and later undone on a leaf. An append-only
 * leaf writes into its live cache and trims the rejected tail, while a rotating leaf collects the
 * round in a staged adapter over the live ring. A restore point has to be taken before the commit,
 * since it captures the ring as the round found it.
 */
#include "VantrelCommon/cache/KVCacheRound.h"

#include <mlx/mlx.h>

#include <algorithm>

#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/RotatingStagedKVCache.h"

namespace VantrelCommon {

namespace mx = mlx::core;

bool RotatingRestorePoint::canRestore(const KVCache& cache) const {
  return dynamic_cast<const RotatingKVCache*>(&cache) != nullptr;
}

void RotatingRestorePoint::restore(KVCache& cache, int retaining) const {
  auto rotating = dynamic_cast<RotatingKVCache*>(&cache);
  if (rotating == nullptr) return;
  rotating->setState(state_);
  rotating->setMetaState(metaState_);
  if (retaining > 0 && replay_) {
    auto first = [retaining](const mx::array& a) {
      mx::Shape stop = a.shape();
      stop[2] = std::min(retaining, a.shape(2));
      return mx::slice(a, mx::Shape(a.ndim(), 0), stop);
    };
    rotating->update(first(replay_->first), first(replay_->second));
  }
}

void AppendOnlyRoundStrategy::commit(int retaining) {
  const int added = live_->offset() - startOffset_;
  // With 5 positions added and 3 retained, 2 are trimmed; a negative count retains none and one
  // above 5 retains all.
  const int drop = added - std::min(std::max(retaining, 0), added);
  if (drop > 0) live_->trim(drop);
}

RotatingRoundStrategy::RotatingRoundStrategy(int slot, std::shared_ptr<RotatingKVCache> live)
    : slot_(slot), live_(live), staged_(std::make_shared<RotatingStagedKVCache>(live)) {}

KVCachePtr RotatingRoundStrategy::cache() const {
  return staged_;
}

int RotatingRoundStrategy::stagedPositionCount() const {
  return staged_->stagedCount();
}

int RotatingRoundStrategy::offset() const {
  return live_->offset();
}

std::optional<int> RotatingRoundStrategy::maxSize() const {
  return live_->maxCacheSize();
}

void RotatingRoundStrategy::commit(int retaining) {
  staged_->commit(retaining);
}

std::shared_ptr<KVCacheLeafRestorePoint> RotatingRoundStrategy::restorePoint(int retaining) const {
  // A ring that stays short of its size after the commit gets no snapshot and is left to be
  // trimmed: with size 512 and offset 500, retaining 11 gives none, retaining 12 takes one.
  if (live_->offset() + retaining < live_->maxCacheSize()) return nullptr;
  auto state = live_->state();
  if (state.size() != 2) return nullptr;
  std::optional<std::pair<mx::array, mx::array>> replay;
  if (staged_->stagedKeys() && staged_->stagedValues()) {
    replay = std::make_pair(*staged_->stagedKeys(), *staged_->stagedValues());
  }
  return std::make_shared<RotatingRestorePoint>(std::move(state), live_->metaState(),
                                                std::move(replay));
}

}  // namespace VantrelCommon
