/*
 * Holds attention keys and values in MLX's quantized form, as packed data, scales and optional
 * biases, and hands them back without a round trip through floats. Storage is allocated ahead in
 * blocks, and offset_ says how many positions of it are live; what lies beyond is spare or stale
 * and is cut off before keys and values are returned to a caller of updateQuantized. Saving and
 * restoring takes two halves, the arrays and the meta state, because the arrays alone do not set
 * offset_ or the quantization settings.
 */
#include "VantrelCommon/cache/QuantizedKVCache.h"

#include <mlx/mlx.h>

#include "VantrelCommon/cache/KVCacheSimple.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// Positions lie on the second-to-last axis of all three parts, while the last axis differs: with
// dimension 64, group size 32 and 4 affine bits, packed has 8 words and scales has 2 entries.
// Working on axis -2 lets one helper serve them all.
mx::array prefixOnAxisMinus2(const mx::array& a, int count) {
  mx::Shape stop = a.shape();
  stop[a.ndim() - 2] = count;
  return mx::slice(a, mx::Shape(a.ndim(), 0), stop);
}

// Adds this many positions to the existing ones; it is not a target length.
mx::array growOnAxisMinus2(const mx::array& a, int positions) {
  mx::Shape shape = a.shape();
  shape[a.ndim() - 2] = positions;
  return mx::concatenate({a, mx::zeros(shape, a.dtype())}, -2);
}

QuantizedTensor grow(const QuantizedTensor& t, int positions) {
  return {
      growOnAxisMinus2(t.packed, positions), growOnAxisMinus2(t.scales, positions),
      t.biases ? std::optional<mx::array>(growOnAxisMinus2(*t.biases, positions)) : std::nullopt};
}

// Returns a new array, so the caller must assign it back. The update has to match the storage on
// every axis except the position axis, where it fills at up to at + its length.
mx::array writeOnAxisMinus2(const mx::array& storage, const mx::array& update, int at) {
  mx::Shape start(storage.ndim(), 0);
  start[storage.ndim() - 2] = at;
  mx::Shape stop = update.shape();
  stop[storage.ndim() - 2] = at + update.shape(-2);
  return mx::slice_update(storage, update, start, stop);
}

QuantizedTensor toTensor(std::vector<mx::array> parts) {
  QuantizedTensor t{parts[0], parts[1], std::nullopt};
  if (parts.size() > 2) t.biases = parts[2];
  return t;
}

// The order packed, scales, biases is the one setState reads back, keys before values.
void appendTensor(std::vector<mx::array>& out, const QuantizedTensor& t) {
  out.push_back(t.packed);
  out.push_back(t.scales);
  if (t.biases) out.push_back(*t.biases);
}

}  // namespace

QuantizedTensor quantizedPrefix(const QuantizedTensor& t, int count) {
  return {prefixOnAxisMinus2(t.packed, count), prefixOnAxisMinus2(t.scales, count),
          t.biases ? std::optional<mx::array>(prefixOnAxisMinus2(*t.biases, count)) : std::nullopt};
}

std::string unsupportedGroupSizeMessage(int groupSize, int keyDimension, int valueDimension) {
  return "KV cache quantization requires head dimensions divisible by one of the supported "
         "group sizes (32, 64, 128). Requested group size: " +
         std::to_string(groupSize) + ". Key head dim: " + std::to_string(keyDimension) +
         ". Value head dim: " + std::to_string(valueDimension) + ".";
}

QuantizedKVCache::QuantizedKVCache(int groupSize, int bits, std::string mode)
    : groupSize_(groupSize), bits_(bits), mode_(std::move(mode)) {}

// Exposes the whole storage, spare positions included, unlike state(), which stops at offset_.
std::vector<mx::array> QuantizedKVCache::innerState() const {
  std::vector<mx::array> arrays;
  if (keys_) appendTensor(arrays, *keys_);
  if (values_) appendTensor(arrays, *values_);
  return arrays;
}

std::pair<mx::array, mx::array> QuantizedKVCache::update(const mx::array&, const mx::array&) {
  runtime::fatal("`update` was called on `QuantizedKVCache`. Use `updateQuantized` instead.");
}

// Quantizing real zeros gives storage whose part shapes and types match what later updates produce
// with the same settings.
QuantizedTensor QuantizedKVCache::quantizedZeros(int dimension, const mx::Shape& shape,
                                                 mx::Dtype dtype) const {
  mx::Shape full = shape;
  full.push_back(dimension);
  return toTensor(mx::quantize(mx::zeros(full, dtype), groupSize_, bits_, mode_));
}

std::pair<QuantizedTensor, QuantizedTensor> QuantizedKVCache::updateQuantized(
    const mx::array& keys, const mx::array& values) {
  const int b = keys.shape(0), h = keys.shape(1), s = keys.shape(2);
  const int dk = keys.shape(3), dv = values.shape(3);
  const int prev = offset_;
  auto resolved = nearestSupportedKVGroupSize(groupSize_, dk, dv);
  if (!resolved) runtime::fatal(unsupportedGroupSizeMessage(groupSize_, dk, dv));
  // The group size may change only while nothing is stored, since existing arrays were packed with
  // the old one.
  if (*resolved != groupSize_ && !keys_ && !values_ && offset_ == 0) groupSize_ = *resolved;

  if (!keys_ || keys_->packed.shape(-2) < prev + s) {
    // Rounds the new length up to whole steps: if step were 256, 300 new positions would reserve
    // 512.
    const int n = ((step + s - 1) / step) * step;
    if (keys_ && values_) {
      // Drops the unused tail first, so the new block starts right at prev. Either way at least
      // prev + s positions exist afterwards, as n is never below s.
      if (prev % step != 0) {
        keys_ = quantizedPrefix(*keys_, prev);
        values_ = quantizedPrefix(*values_, prev);
      }
      keys_ = grow(*keys_, n);
      values_ = grow(*values_, n);
    } else {
      keys_ = quantizedZeros(dk, {b, h, n}, keys.dtype());
      values_ = quantizedZeros(dv, {b, h, n}, keys.dtype());
    }
  }
  if (!keys_ || !values_) runtime::fatal("Quantized cache not properly initialized");
  // The write below uses the captured prev, so advancing the offset first does not move where the
  // new positions land.
  offset_ = prev + s;
  QuantizedTensor newKeys = toTensor(mx::quantize(keys, groupSize_, bits_, mode_));
  QuantizedTensor newValues = toTensor(mx::quantize(values, groupSize_, bits_, mode_));
  auto write = [prev](QuantizedTensor& storage, const QuantizedTensor& update) {
    storage.packed = writeOnAxisMinus2(storage.packed, update.packed, prev);
    storage.scales = writeOnAxisMinus2(storage.scales, update.scales, prev);
    if (update.biases && storage.biases) {
      storage.biases = writeOnAxisMinus2(*storage.biases, *update.biases, prev);
    }
  };
  write(*keys_, newKeys);
  write(*values_, newValues);
  return {quantizedPrefix(*keys_, offset_), quantizedPrefix(*values_, offset_)};
}

std::optional<std::pair<QuantizedTensor, QuantizedTensor>> QuantizedKVCache::getQuantizedState()
    const {
  if (!keys_ || !values_) return std::nullopt;
  return std::make_pair(quantizedPrefix(*keys_, offset_), quantizedPrefix(*values_, offset_));
}

std::vector<mx::array> QuantizedKVCache::state() const {
  if (!keys_ || !values_) return {};
  std::vector<mx::array> arrays;
  // Spare positions are left out, so a saved or copied state holds just the live ones.
  if (offset_ < keys_->packed.shape(2)) {
    appendTensor(arrays, quantizedPrefix(*keys_, offset_));
    appendTensor(arrays, quantizedPrefix(*values_, offset_));
  } else {
    appendTensor(arrays, *keys_);
    appendTensor(arrays, *values_);
  }
  return arrays;
}

// Six arrays mean biases are present, four that they are absent. offset_ is not touched here, so
// setMetaState must follow before the arrays are read through it.
void QuantizedKVCache::setState(std::vector<mx::array> state) {
  if (state.size() == 6) {
    keys_ = QuantizedTensor{state[0], state[1], state[2]};
    values_ = QuantizedTensor{state[3], state[4], state[5]};
  } else if (state.size() == 4) {
    keys_ = QuantizedTensor{state[0], state[1], std::nullopt};
    values_ = QuantizedTensor{state[2], state[3], std::nullopt};
  } else {
    runtime::fatal(
        "QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)");
  }
}

// The mode is not among these values; a restored cache keeps the one its constructor was given.
std::vector<std::string> QuantizedKVCache::metaState() const {
  return {std::to_string(step), std::to_string(offset_), std::to_string(groupSize_),
          std::to_string(bits_)};
}

void QuantizedKVCache::setMetaState(std::vector<std::string> metaState) {
  if (metaState.size() != 4)
    runtime::fatal("QuantizedKVCache metaState must have exactly 4 values");
  auto offset = parseMetaStateInteger(metaState[1]);
  auto groupSize = parseMetaStateInteger(metaState[2]);
  auto bits = parseMetaStateInteger(metaState[3]);
  // Checked before narrowing, because a value such as 4294967297 would otherwise turn into 1 as a
  // 32-bit int.
  auto fitsInt = [](const std::optional<int64_t>& v) {
    return v && *v >= std::numeric_limits<int>::min() && *v <= std::numeric_limits<int>::max();
  };
  if (!fitsInt(offset) || !fitsInt(groupSize) || !fitsInt(bits)) {
    runtime::fatal("Failed to convert QuantizedKVCache metaState values to integers");
  }
  offset_ = static_cast<int>(*offset);
  groupSize_ = static_cast<int>(*groupSize);
  bits_ = static_cast<int>(*bits);
}

// Moves only the offset and keeps the storage; the next update overwrites the dropped positions.
// At offset 10, trim(4) leaves 6, trim(15) returns 10, and a negative count removes nothing.
int QuantizedKVCache::trim(int n) {
  const int t = std::max(0, std::min(n, offset_));
  offset_ -= t;
  return t;
}

KVCachePtr QuantizedKVCache::copy() const {
  auto copy = std::make_shared<QuantizedKVCache>(groupSize_, bits_, mode_);
  auto arrays = state();
  // An unused cache has no arrays, and setState would reject an empty list as fatal.
  if (!arrays.empty()) copy->setState(std::move(arrays));
  copy->setMetaState(metaState());
  return copy;
}

// Dequantizes just the live positions; the floats are approximations, as the precision lost in
// quantizing does not come back.
std::shared_ptr<KVCacheSimple> QuantizedKVCache::toUnquantized() const {
  auto simple = std::make_shared<KVCacheSimple>();
  if (keys_ && values_) {
    auto k = quantizedPrefix(*keys_, offset_);
    auto v = quantizedPrefix(*values_, offset_);
    simple->setState({mx::dequantize(k.packed, k.scales, k.biases, groupSize_, bits_, mode_),
                      mx::dequantize(v.packed, v.scales, v.biases, groupSize_, bits_, mode_)});
  }
  simple->setOffset(offset_);
  return simple;
}

}  // namespace VantrelCommon
