/*
 * Collects the positions of a speculative round beside a live rotating cache and leaves that cache
 * unwritten until commit(). update() appends to the staged arrays and returns the live cache's
 * logicalView() followed by everything staged so far. makeMask() sizes its mask from viewLength()
 * plus the staged count, so these must agree with what attentionView() joins.
 */
#include "VantrelCommon/cache/RotatingStagedKVCache.h"

#include <mlx/mlx.h>

#include <algorithm>

#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/cache/RotatingKVCache.h"

namespace VantrelCommon {

namespace mx = mlx::core;

RotatingStagedKVCache::RotatingStagedKVCache(std::shared_ptr<RotatingKVCache> live)
    : live_(std::move(live)) {}

std::vector<mx::array> RotatingStagedKVCache::innerState() const {
  auto arrays = live_->innerState();
  if (stagedKeys_) arrays.push_back(*stagedKeys_);
  if (stagedValues_) arrays.push_back(*stagedValues_);
  return arrays;
}

int RotatingStagedKVCache::offset() const {
  return live_->offset() + stagedCount();
}

std::optional<int> RotatingStagedKVCache::maxSize() const {
  return live_->maxCacheSize();
}

// Computes the length of logicalView(t) without building arrays, so both formulas must change
// together. With maximum 8, offset 20 and 8 live positions, t is 7 and so is the result; the
// maximum less one leaves room for a new position, as in the live cache's block update.
int RotatingStagedKVCache::viewLength() const {
  const int t = std::min(live_->maxCacheSize() - 1, live_->offset());
  if (t <= 0 || !live_->keys()) return 0;
  const int len = live_->livePositionCount();
  const int shown = std::max(std::min(len, live_->keep()), std::min(t, len));
  return std::min(shown, len);
}

int RotatingStagedKVCache::attendedPositionCount() const {
  return viewLength() + stagedCount();
}

std::pair<mx::array, mx::array> RotatingStagedKVCache::attentionView(
    const mx::array& keys, const mx::array& values) const {
  const int t = std::min(live_->maxCacheSize() - 1, live_->offset());
  if (t > 0 && live_->keys()) {
    auto view = live_->logicalView(t);
    if (view) {
      return {mx::concatenate({view->first, keys}, 2), mx::concatenate({view->second, values}, 2)};
    }
  }
  return {keys, values};
}

std::pair<mx::array, mx::array> RotatingStagedKVCache::update(const mx::array& keys,
                                                              const mx::array& values) {
  stagedKeys_ = stagedKeys_ ? mx::concatenate({*stagedKeys_, keys}, 2) : keys;
  stagedValues_ = stagedValues_ ? mx::concatenate({*stagedValues_, values}, 2) : values;
  return attentionView(*stagedKeys_, *stagedValues_);
}

// Staged positions are left out here and in metaState(), although offset() counts them.
std::vector<mx::array> RotatingStagedKVCache::state() const {
  return live_->state();
}

void RotatingStagedKVCache::setState(std::vector<mx::array> state) {
  runtime::fatal("RotatingStagedKVCache is round-scoped and cannot be restored from state (" +
                 std::to_string(state.size()) + " arrays)");
}

std::vector<std::string> RotatingStagedKVCache::metaState() const {
  return live_->metaState();
}

void RotatingStagedKVCache::setMetaState(std::vector<std::string> metaState) {
  runtime::fatal("RotatingStagedKVCache is round-scoped and cannot be restored from metaState (" +
                 std::to_string(metaState.size()) + " values)");
}

AttentionMaskMode RotatingStagedKVCache::makeMask(int n, std::optional<int> windowSize,
                                                  bool returnArray) const {
  // The keys an update returns are in time order: the live view, the positions staged earlier
  // in the round, then the step's own; the live cache's ring-order rule does not apply.
  const int o = attendedPositionCount();
  const int w = windowSize.value_or(live_->maxCacheSize());
  // The window can bind for a single position too: with maximum 8, 7 live keys shown and 2 staged,
  // o is 9 and 8 < 10 calls for an array.
  if (returnArray || w < n + o) return AttentionMaskMode::array(createCausalMask(n, o, w));
  return n == 1 ? AttentionMaskMode::none() : AttentionMaskMode::causal();
}

KVCachePtr RotatingStagedKVCache::copy() const {
  runtime::fatal("RotatingStagedKVCache is round-scoped and cannot be copied");
}

void RotatingStagedKVCache::prepare(const std::optional<std::vector<int>>& lengths) {
  live_->prepare(lengths);
}

void RotatingStagedKVCache::prepareArray(const std::optional<mx::array>& lengths) {
  live_->prepareArray(lengths);
}

// Forwards to the live cache and leaves the staged positions pending; commit() is what ends the
// round.
void RotatingStagedKVCache::finalize() {
  live_->finalize();
}

void RotatingStagedKVCache::commit(int keeping) {
  if (stagedKeys_ && stagedValues_) {
    // With 5 staged and `keeping` 2, the live offset rises by 2 and the other 3 are dropped; zero
    // or a negative count drops them all. A single kept position takes the live cache's in-place
    // path, several its block path.
    const int n = std::min(stagedCount(), std::max(keeping, 0));
    if (n > 0)
      live_->update(positionRange(*stagedKeys_, 0, n), positionRange(*stagedValues_, 0, n));
  }
  stagedKeys_.reset();
  stagedValues_.reset();
}

}  // namespace VantrelCommon
