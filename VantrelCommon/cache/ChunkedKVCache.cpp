/*
 * Stores keys and values in buffers whose front can be dropped while offset_ goes on counting
 * absolute positions. A buffer index is an absolute position minus startPosition_, so writes,
 * slices and masks here use storedPositionCount() instead of the offset. Dropping the front moves
 * startPosition_, and trimming the end moves offset_.
 */
#include "VantrelCommon/cache/ChunkedKVCache.h"

#include <mlx/mlx.h>

#include <limits>
#include <sstream>

#include "VantrelCommon/cache/KVCacheMask.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

std::optional<int> asInt(const std::string& text) {
  auto v = parseMetaStateInteger(text);
  // Values that do not fit an int count as unreadable, so they are not silently truncated.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*v);
}

}  // namespace

ChunkedKVCache::ChunkedKVCache(std::optional<int> chunkSize) : chunkSize_(chunkSize) {}

void ChunkedKVCache::maybeTrimFront() {
  if (!keys_ || !values_ || !chunkSize_) return;
  const int valid = storedPositionCount();
  if (valid <= *chunkSize_) return;
  // With 10 valid positions and a chunk size of 6, drop is 4: the start moves up by 4 and buffer
  // positions 4 to 9 remain. The offset stays the same.
  const int drop = valid - *chunkSize_;
  startPosition_ += drop;
  keys_ = positionRange(*keys_, drop, valid);
  values_ = positionRange(*values_, drop, valid);
}

std::pair<mx::array, mx::array> ChunkedKVCache::update(const mx::array& keys,
                                                       const mx::array& values) {
  // Taken before the offset grows, this is the buffer index just past the last valid position.
  const int prev = storedPositionCount();
  writeAt(prev, keys, values);
  offset_ += keys.shape(2);
  const int end = storedPositionCount();
  return {positionRange(*keys_, 0, end), positionRange(*values_, 0, end)};
}

std::vector<mx::array> ChunkedKVCache::state() const {
  if (!keys_ || !values_) return {};
  const int valid = storedPositionCount();
  if (valid == keys_->shape(2)) return {*keys_, *values_};
  return {positionRange(*keys_, 0, valid), positionRange(*values_, 0, valid)};
}

void ChunkedKVCache::setState(std::vector<mx::array> state) {
  KVCacheSimple::setState(std::move(state));
  // The restored arrays count from buffer index 0, so the start is added to make the offset
  // absolute.
  offset_ += startPosition_;
}

std::vector<std::string> ChunkedKVCache::metaState() const {
  return {chunkSize_ ? std::to_string(*chunkSize_) : std::string("None"),
          std::to_string(startPosition_)};
}

void ChunkedKVCache::setMetaState(std::vector<std::string> metaState) {
  if (metaState.size() != 2) runtime::fatal("ChunkedKVCache metaState must have exactly 2 values");
  chunkSize_ = metaState[0] == "None" ? std::nullopt : asInt(metaState[0]);
  // The count must be read before the start changes, as it is derived from it. With 4 valid
  // positions, a new start of 6 gives offset 10.
  const int valid = storedPositionCount();
  startPosition_ = asInt(metaState[1]).value_or(0);
  offset_ = startPosition_ + valid;
}

int ChunkedKVCache::trim(int n) {
  const int t = std::max(0, std::min(n, storedPositionCount()));
  // Removes from the end by moving the offset back; the buffers stay, and the next update writes
  // over the removed positions.
  offset_ -= t;
  return t;
}

AttentionMaskMode ChunkedKVCache::makeMask(int n, std::optional<int> windowSize,
                                           bool returnArray) const {
  return defaultMaskChoice(n, storedPositionCount(), windowSize, returnArray);
}

KVCachePtr ChunkedKVCache::copy() const {
  auto copy = std::make_shared<ChunkedKVCache>(chunkSize_);
  copy->setStep(step_);
  auto arrays = state();
  if (!arrays.empty()) copy->setState(std::move(arrays));
  // Runs after setState(): the new cache starts at position 0, and this step moves both its start
  // and its offset to the source's values.
  copy->setMetaState(metaState());
  return copy;
}

std::string ChunkedKVCache::debugDescription() const {
  std::ostringstream out;
  out << KVCacheSimple::debugDescription()
      << ", chunkSize: " << (chunkSize_ ? std::to_string(*chunkSize_) : std::string("None"))
      << ", startPosition: " << startPosition_;
  return out.str();
}

}  // namespace VantrelCommon
