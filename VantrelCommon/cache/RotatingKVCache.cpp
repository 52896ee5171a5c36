/*
 * Keeps keys and values in a buffer whose first keep_ slots stay put while the slots behind them
 * are reused as a ring. update() sends one position to writeInPlace(), which may leave ring order,
 * and a longer block to appendBlock(), which restores time order first. Both rely on idx_, the
 * next slot to write, and on wrappedFlag_, which tells whether older positions lie beyond it.
 * makeMask() has to run before the update it serves, because it predicts the layout that write
 * returns.
 */
#include "VantrelCommon/cache/RotatingKVCache.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "VantrelCommon/cache/KVCacheMask.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

int length(const std::optional<mx::array>& a) {
  return a ? a->shape(2) : 0;
}

mx::array zerosBlock(const mx::array& like, int positions) {
  return mx::zeros({like.shape(0), like.shape(1), positions, like.shape(3)}, like.dtype());
}

}  // namespace

std::string capacityOriginText(RotatingKVCache::CapacityOrigin origin) {
  return origin == RotatingKVCache::CapacityOrigin::requested ? "requested" : "modelNative";
}

std::optional<RotatingKVCache::CapacityOrigin> parseCapacityOrigin(const std::string& text) {
  if (text == "modelNative") return RotatingKVCache::CapacityOrigin::modelNative;
  if (text == "requested") return RotatingKVCache::CapacityOrigin::requested;
  return std::nullopt;
}

RotatingKVCache::RotatingKVCache(int maxSize, int keep, int step)
    : keep_(keep), maxCacheSize_(maxSize), step_(step) {}

bool RotatingKVCache::isWrapped() const {
  if (wrappedFlag_) return *wrappedFlag_;
  // Without a stored flag, a write index below both buffer length and offset is taken to mean that
  // older positions lie beyond it. This holds while there are no spare slots: a cache that
  // evicted, was trimmed and then grew would look wrapped too.
  return idx_ < length(keys_) && idx_ < offset_;
}

int RotatingKVCache::livePositionCount() const {
  return isWrapped() ? length(keys_) : idx_;
}

std::vector<mx::array> RotatingKVCache::innerState() const {
  std::vector<mx::array> arrays;
  if (keys_) arrays.push_back(*keys_);
  if (values_) arrays.push_back(*values_);
  return arrays;
}

// Drops `count` positions right behind the prefix, which are the oldest evictable ones if `a` is
// in time order. With keep_ 2, 8 positions and count 3, slots 0-1 and 5-7 remain.
mx::array RotatingKVCache::evict(int count, const mx::array& a,
                                 const std::optional<mx::array>& appending) const {
  std::vector<mx::array> parts;
  if (count < 1) {
    parts.push_back(a);
  } else {
    const int len = a.shape(2);
    parts.push_back(positionRange(a, 0, std::min(keep_, len)));
    parts.push_back(positionRange(a, std::min(count + keep_, len), len));
  }
  if (appending) parts.push_back(*appending);
  return parts.size() == 1 ? parts.front() : mx::concatenate(parts, 2);
}

// In a wrapped ring the slot at idx_ is the oldest: with keep_ 1, length 6 and idx_ 3 the order is
// 0, 3, 4, 5, 1, 2. An unwrapped buffer is cut at idx_ to drop unwritten or trimmed slots.
mx::array RotatingKVCache::inTimeOrder(const mx::array& a) const {
  const int len = a.shape(2);
  if (idx_ == len) return a;
  if (isWrapped()) {
    return mx::concatenate(
        {positionRange(a, 0, keep_), positionRange(a, idx_, len), positionRange(a, keep_, idx_)},
        2);
  }
  return positionRange(a, 0, idx_);
}

std::pair<mx::array, mx::array> RotatingKVCache::appendBlock(const mx::array& keys,
                                                             const mx::array& values) {
  if (!keys_ || !values_) {
    keys_ = keys;
    values_ = values;
  } else {
    mx::array orderedKeys = inTimeOrder(*keys_);
    mx::array orderedValues = inTimeOrder(*values_);
    // Set after both arrays are reordered, because inTimeOrder() reads the old idx_.
    idx_ = orderedKeys.shape(2);
    // Makes room for the first new position only, so the buffer may outgrow the maximum: with
    // maximum 8, 8 held and a block of 4, one is evicted and 11 remain until the next single
    // write.
    const int e = idx_ - maxCacheSize_ + 1;
    keys_ = evict(e, orderedKeys, keys);
    values_ = evict(e, orderedValues, values);
  }
  offset_ += keys.shape(2);
  idx_ = keys_->shape(2);
  wrappedFlag_ = false;
  return {*keys_, *values_};
}

std::pair<mx::array, mx::array> RotatingKVCache::writeInPlace(const mx::array& keys,
                                                              const mx::array& values) {
  const int d = length(keys_);
  // Full, unwrapped storage grows by step_ or by what is left to the maximum: step 256 and maximum
  // 600 give lengths 256, 512 and 600. Zeros added to a wrapped ring would land in the middle of
  // its time order.
  if (!keys_ || (!isWrapped() && idx_ >= d && d < maxCacheSize_)) {
    const int size = std::min(step_, maxCacheSize_ - d);
    if (keys_ && values_) {
      keys_ = mx::concatenate({*keys_, zerosBlock(keys, size)}, 2);
      values_ = mx::concatenate({*values_, zerosBlock(values, size)}, 2);
    } else {
      keys_ = zerosBlock(keys, size);
      values_ = zerosBlock(values, size);
    }
  }
  // An excess comes from a longer block and is in time order, so the oldest go first, and the
  // oldest survivor sits at keep_, where this write lands.
  const int e = length(keys_) - maxCacheSize_;
  if (e > 0) {
    keys_ = evict(e, *keys_, std::nullopt);
    values_ = evict(e, *values_, std::nullopt);
    idx_ = keep_;
    wrappedFlag_ = true;
  } else if (idx_ == maxCacheSize_) {
    // The full buffer becomes a ring: writing resumes behind the prefix, over the oldest position
    // there.
    idx_ = keep_;
    wrappedFlag_ = true;
  }
  const int s = keys.shape(2);
  mx::Shape start = {0, 0, idx_, 0};
  mx::Shape keyStop = keys.shape();
  keyStop[2] = idx_ + s;
  mx::Shape valueStop = values.shape();
  valueStop[2] = idx_ + s;
  keys_ = mx::slice_update(*keys_, keys, start, keyStop);
  values_ = mx::slice_update(*values_, values, start, valueStop);
  offset_ += s;
  idx_ += s;
  // Spare zero slots must stay out of attention; a wrapped buffer is returned whole, in ring
  // order.
  if (!isWrapped() && idx_ < length(keys_)) {
    return {positionRange(*keys_, 0, idx_), positionRange(*values_, 0, idx_)};
  }
  return {*keys_, *values_};
}

// Has to match writeInPlace() branch for branch: a change to growth, eviction or wrapping there is
// needed here too, or a fused step leaves another state than update().
std::optional<RotatingKVCache::InPlaceStep> RotatingKVCache::inPlaceStep() const {
  if (!keys_ || !values_) return std::nullopt;
  // The branches of writeInPlace, on copies of the handles.
  InPlaceStep step{*keys_, *values_, idx_, 0, isWrapped()};
  const int d = length(keys_);
  if (!step.wrapped && idx_ >= d && d < maxCacheSize_) {
    const int size = std::min(step_, maxCacheSize_ - d);
    step.keys = mx::concatenate({step.keys, zerosBlock(step.keys, size)}, 2);
    step.values = mx::concatenate({step.values, zerosBlock(step.values, size)}, 2);
  }
  const int e = step.keys.shape(2) - maxCacheSize_;
  if (e > 0) {
    step.keys = evict(e, step.keys, std::nullopt);
    step.values = evict(e, step.values, std::nullopt);
    step.slot = keep_;
    step.wrapped = true;
  } else if (idx_ == maxCacheSize_) {
    step.slot = keep_;
    step.wrapped = true;
  }
  const int len = step.keys.shape(2);
  if (step.slot < 0 || step.slot >= len || step.values.shape(2) != len) return std::nullopt;
  step.attended = !step.wrapped && step.slot + 1 < len ? step.slot + 1 : len;
  return step;
}

// The step must come from inPlaceStep() with no change to the cache in between, because its slot
// and flag replace the current ones while offset_ just advances by one.
void RotatingKVCache::takeWrittenStep(const InPlaceStep& step, mx::array keys, mx::array values) {
  if (keys.shape() != step.keys.shape() || values.shape() != step.values.shape())
    runtime::fatal("RotatingKVCache: a written step must keep the storage's shapes");
  keys_ = std::move(keys);
  values_ = std::move(values);
  wrappedFlag_ = step.wrapped;
  idx_ = step.slot + 1;
  ++offset_;
}

std::pair<mx::array, mx::array> RotatingKVCache::update(const mx::array& keys,
                                                        const mx::array& values) {
  // Stores an inferred answer before growth or a moved idx_ can alter the inference.
  wrappedFlag_ = isWrapped();
  if (keys.shape(2) == 1) return writeInPlace(keys, values);
  return appendBlock(keys, values);
}

std::vector<mx::array> RotatingKVCache::state() const {
  if (!keys_ || !values_) return {};
  // Leaving out spare slots means an unwrapped cache is restored with idx_ equal to its buffer
  // length, which isWrapped() reads correctly even without a flag.
  if (!isWrapped() && idx_ < keys_->shape(2)) {
    return {positionRange(*keys_, 0, idx_), positionRange(*values_, 0, idx_)};
  }
  return {*keys_, *values_};
}

// Replaces the arrays alone; idx_, offset_ and the flag describe the old contents until
// setMetaState() runs as well.
void RotatingKVCache::setState(std::vector<mx::array> state) {
  if (state.size() != 2) runtime::fatal("RotatingKVCache state must have exactly 2 arrays");
  keys_ = std::move(state[0]);
  values_ = std::move(state[1]);
}

std::vector<std::string> RotatingKVCache::metaState() const {
  return {std::to_string(keep_),     std::to_string(maxCacheSize_),
          std::to_string(step_),     std::to_string(offset_),
          std::to_string(idx_),      capacityOriginText(capacityOrigin_),
          metaStateBool(isWrapped())};
}

void RotatingKVCache::setMetaState(std::vector<std::string> m) {
  // Five values lack origin and flag, six lack the flag; a missing origin becomes modelNative, a
  // missing flag is left to isWrapped() to infer.
  if (m.size() < 5 || m.size() > 7)
    runtime::fatal("RotatingKVCache metaState must have 5 to 7 values");
  auto asInt = [](const std::string& text) -> std::optional<int> {
    auto v = parseMetaStateInteger(text);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    return static_cast<int>(*v);
  };
  auto keep = asInt(m[0]), step = asInt(m[2]), offset = asInt(m[3]), idx = asInt(m[4]);
  if (!keep || !step || !offset || !idx)
    runtime::fatal("Failed to convert metaState values to integers");
  if (m[1] == "None") {
    runtime::fatal(
        "RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None.");
  }
  auto size = asInt(m[1]);
  if (!size) runtime::fatal("Failed to convert maxCacheSize '" + m[1] + "' to integer");
  keep_ = *keep;
  maxCacheSize_ = *size;
  step_ = *step;
  offset_ = *offset;
  idx_ = *idx;
  if (m.size() == 5) {
    capacityOrigin_ = CapacityOrigin::modelNative;
    wrappedFlag_ = std::nullopt;
    return;
  }
  auto origin = parseCapacityOrigin(m[5]);
  if (!origin) runtime::fatal("Invalid RotatingKVCache capacity origin '" + m[5] + "'");
  capacityOrigin_ = *origin;
  if (m.size() == 6) {
    wrappedFlag_ = std::nullopt;
    return;
  }
  auto wrapped = parseMetaStateBool(m[6]);
  if (!wrapped) runtime::fatal("Invalid RotatingKVCache wrapped flag '" + m[6] + "'");
  wrappedFlag_ = *wrapped;
}

int RotatingKVCache::removablePositionCount() const {
  if (!keys_ || !values_) return 0;
  const int live = livePositionCount();
  // Fewer live positions than offset_ means some were lost, and the prefix is then protected. With
  // keep_ 4, 8 live and offset 20, positions 0-3 and 16-19 remain; removing a fifth would take
  // position 3 while the offset fell only to 15.
  const int protectedCount = live < offset_ ? std::min(live, keep_) : 0;
  return std::max(0, live - protectedCount);
}

int RotatingKVCache::trim(int n) {
  if (n <= 0 || !keys_ || !values_) return 0;
  wrappedFlag_ = isWrapped();
  const bool wrapped = *wrappedFlag_;
  const int live = wrapped ? keys_->shape(2) : idx_;
  const int protectedCount = live < offset_ ? std::min(live, keep_) : 0;
  const int removable = live - protectedCount;
  if (removable <= 0) return 0;
  const int t = std::min(removable, n);
  const int newLength = live - t;
  // A ring's newest positions need not be at its end, so it is unrolled first. Oversized storage
  // is cut as well: with maximum 8 and 11 stored, trimming 4 leaves 7, but the next single write
  // would still see 11 and evict live positions. Otherwise moving idx_ back is enough.
  if (wrapped || keys_->shape(2) > maxCacheSize_) {
    mx::array k = positionRange(inTimeOrder(*keys_), 0, newLength);
    mx::array v = positionRange(inTimeOrder(*values_), 0, newLength);
    keys_ = k;
    values_ = v;
  }
  idx_ = newLength;
  offset_ -= t;
  wrappedFlag_ = false;
  return t;
}

std::optional<std::pair<mx::array, mx::array>> RotatingKVCache::logicalView(int tail) const {
  if (!keys_ || !values_) return std::nullopt;
  mx::array k = inTimeOrder(*keys_);
  mx::array v = inTimeOrder(*values_);
  const int len = k.shape(2);
  const int t = tail <= 0 ? 0 : std::min(tail, len);
  // `tail` includes the prefix: with 8 positions, keep_ 2 and tail 5, three are dropped and 0, 1,
  // 5, 6 and 7 stay; tail 1 leaves just the prefix.
  const int c = std::max(std::min(len, keep_), t);
  const int d = len - c;
  if (d > 0) {
    if (keep_ == 0)
      return std::make_pair(positionRange(k, len - c, len), positionRange(v, len - c, len));
    return std::make_pair(evict(d, k, std::nullopt), evict(d, v, std::nullopt));
  }
  return std::make_pair(k, v);
}

AttentionMaskMode RotatingKVCache::makeMask(int n, std::optional<int> windowSize,
                                            bool returnArray) const {
  if (n >= 2) {
    const int w = windowSize.value_or(maxCacheSize_);
    // Mirrors the eviction in appendBlock(). With maximum 8, a full buffer and n = 4, the 7 + 4
    // keys exceed the default window of 8, so an explicit array is built.
    const int o = std::min(maxCacheSize_ - 1, isWrapped() ? maxCacheSize_ : idx_);
    if (w < n + o || returnArray) return AttentionMaskMode::array(createCausalMask(n, o, w));
    return AttentionMaskMode::causal();
  }
  if (!windowSize) return AttentionMaskMode::none();
  const int w = *windowSize;
  // Below w, the new position and the older ones still fit in the window together.
  if (offset_ >= w && w < maxCacheSize_) {
    // The row covers the keys the write will return; true for the w newest positions, the new
    // one at ring position p included, walking the ring backwards past its preserved prefix.
    const bool linear = !isWrapped() && idx_ < maxCacheSize_;
    const int len = linear ? idx_ + 1 : maxCacheSize_;
    // The slot writeInPlace() will pick: an idx_ at or past the maximum goes to keep_.
    const int p = idx_ < maxCacheSize_ ? idx_ : keep_;
    mx::array j = mx::arange(0, len, mx::int32);
    if (p < keep_) {
      return AttentionMaskMode::array(mx::logical_and(mx::less_equal(j, mx::array(p, mx::int32)),
                                                      mx::greater(j, mx::array(p - w, mx::int32))));
    }
    const int ring = len - keep_;
    // Counts steps back from p, 0 being the new position. With length 8, keep_ 2, p = 3 and w = 3,
    // slots 3, 2 and 7 get distances 0, 1 and 2 and pass.
    mx::array distance =
        mx::remainder(mx::subtract(mx::array(p + ring, mx::int32), j), mx::array(ring, mx::int32));
    // The preserved prefix holds positions 0 ..< keep: inside the window while close enough.
    mx::array inRing = mx::logical_and(mx::greater_equal(j, mx::array(keep_, mx::int32)),
                                       mx::less(distance, mx::array(w, mx::int32)));
    mx::array inPrefix = mx::logical_and(
        mx::less(j, mx::array(keep_, mx::int32)),
        mx::less(mx::subtract(mx::array(offset_, mx::int32), j), mx::array(w, mx::int32)));
    return AttentionMaskMode::array(mx::logical_or(inRing, inPrefix));
  }
  return AttentionMaskMode::none();
}

KVCachePtr RotatingKVCache::copy() const {
  auto copy = std::make_shared<RotatingKVCache>(maxCacheSize_, keep_, step_);
  auto arrays = state();
  if (!arrays.empty()) copy->setState(std::move(arrays));
  // Brings over idx_, offset_, origin and flag. The caches may share array data, but
  // slice_update() yields a new array, so a later write to one does not show in the other.
  copy->setMetaState(metaState());
  return copy;
}

std::shared_ptr<QuantizedKVCache> RotatingKVCache::toQuantized(int, int) const {
  throw KVCacheError(
      "RotatingKVCache quantization is not implemented because its temporal ordering requires "
      "dedicated handling.");
}

std::string RotatingKVCache::debugDescription() const {
  std::ostringstream out;
  out << "RotatingKVCache offset: " << offset_ << ", maxSize: " << maxCacheSize_
      << ", keep: " << keep_ << ", idx: " << idx_ << ", wrapped: " << metaStateBool(isWrapped());
  return out.str();
}

}  // namespace VantrelCommon
