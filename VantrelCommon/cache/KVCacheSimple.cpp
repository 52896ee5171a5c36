/*
 * Keeps keys and values in preallocated buffers whose third axis is the position, with offset_
 * marking how many positions are valid. An update writes at the offset and returns the valid
 * prefix, growing the buffers when they run out. Trimming moves the offset alone, so whatever lies
 * beyond it is stale; state, copies and conversions are therefore cut to the offset first.
 */
#include "VantrelCommon/cache/KVCacheSimple.h"

#include <mlx/mlx.h>

#include <cstdlib>
#include <sstream>

#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

mx::array zerosLike4(const mx::array& like, int positions) {
  return mx::zeros({like.shape(0), like.shape(1), positions, like.shape(3)}, like.dtype());
}

}  // namespace

std::vector<mx::array> KVCacheSimple::innerState() const {
  std::vector<mx::array> arrays;
  if (keys_) arrays.push_back(*keys_);
  if (values_) arrays.push_back(*values_);
  return arrays;
}

void writeGrowing(std::optional<mx::array>& keys, std::optional<mx::array>& values, int prev,
                  const mx::array& newKeys, const mx::array& newValues, int step) {
  const int s = newKeys.shape(2);
  if (!keys || keys->shape(2) < prev + s) {
    // Rounds the new positions up to whole blocks: with step 256, 300 positions give (555 / 256) *
    // 256 = 512. The block is sized for s alone, so the write fits behind prev whatever spare room
    // the old buffer had.
    const int n = ((step + s - 1) / step) * step;
    mx::array grownKeys = zerosLike4(newKeys, n);
    mx::array grownValues = zerosLike4(newValues, n);
    if (keys && values) {
      // A buffer of 512 with 300 valid positions is cut to 300 before it grows. At a multiple of
      // the step the old buffer is kept whole, and stale positions in it are overwritten or stay
      // beyond the offset.
      if (prev % step != 0) {
        keys = positionRange(*keys, 0, prev);
        values = positionRange(*values, 0, prev);
      }
      keys = mx::concatenate({*keys, grownKeys}, 2);
      values = mx::concatenate({*values, grownValues}, 2);
    } else {
      keys = grownKeys;
      values = grownValues;
    }
  }
  mx::Shape start = {0, 0, prev, 0};
  mx::Shape keyStop = newKeys.shape();
  keyStop[2] = prev + s;
  mx::Shape valueStop = newValues.shape();
  valueStop[2] = prev + s;
  keys = mx::slice_update(*keys, newKeys, start, keyStop);
  values = mx::slice_update(*values, newValues, start, valueStop);
}

void KVCacheSimple::writeAt(int prev, const mx::array& keys, const mx::array& values) {
  writeGrowing(keys_, values_, prev, keys, values, step_);
}

std::pair<mx::array, mx::array> KVCacheSimple::update(const mx::array& keys,
                                                      const mx::array& values) {
  const int prev = offset_;
  writeAt(prev, keys, values);
  offset_ = prev + keys.shape(2);
  return {positionRange(*keys_, 0, offset_), positionRange(*values_, 0, offset_)};
}

std::vector<mx::array> KVCacheSimple::state() const {
  if (!keys_ || !values_) return {};
  if (offset_ == keys_->shape(2)) return {*keys_, *values_};
  return {positionRange(*keys_, 0, offset_), positionRange(*values_, 0, offset_)};
}

void KVCacheSimple::setState(std::vector<mx::array> state) {
  if (state.size() != 2)
    runtime::fatal("KVCacheSimple state must have exactly 2 arrays (keys, values)");
  keys_ = std::move(state[0]);
  values_ = std::move(state[1]);
  // The arrays become the whole storage with no spare room, so the next update has to grow them.
  offset_ = keys_->shape(2);
}

int KVCacheSimple::trim(int n) {
  // Clamped to what is held: asking for 10 at offset 4 removes 4, and a negative request removes
  // none. The buffers stay, and later writes cover the dropped positions.
  const int t = std::max(0, std::min(n, offset_));
  offset_ -= t;
  return t;
}

void KVCacheSimple::takeWrittenStep(mx::array keys, mx::array values) {
  // One free position at the offset is required, because the increment below counts it as written
  // without looking into the arrays.
  if (!keys_ || !values_ || keys.shape() != keys_->shape() || values.shape() != values_->shape() ||
      keys_->shape(2) <= offset_)
    runtime::fatal("KVCacheSimple: a written step must keep the storage's shapes and fit it");
  keys_ = std::move(keys);
  values_ = std::move(values);
  ++offset_;
}

KVCachePtr KVCacheSimple::copy() const {
  auto copy = std::make_shared<KVCacheSimple>();
  copy->step_ = step_;
  auto arrays = state();
  if (!arrays.empty()) copy->setState(std::move(arrays));
  return copy;
}

std::shared_ptr<QuantizedKVCache> KVCacheSimple::toQuantized(int groupSize, int bits) const {
  if (!keys_ || !values_) {
    // With nothing stored there is no head dimension to test, so the requested group size is taken
    // as given.
    auto quantized = std::make_shared<QuantizedKVCache>(groupSize, bits, "affine");
    quantized->setOffset(offset_);
    return quantized;
  }
  mx::array k = positionRange(*keys_, 0, offset_);
  mx::array v = positionRange(*values_, 0, offset_);
  const int dk = k.shape(3);
  const int dv = v.shape(3);
  // The size can differ from the request: head dimensions of 96 give 32, the one candidate that
  // divides 96, whatever was asked.
  auto g = nearestSupportedKVGroupSize(groupSize, dk, dv);
  if (!g) throw KVCacheError(unsupportedGroupSizeMessage(groupSize, dk, dv));
  auto quantized = std::make_shared<QuantizedKVCache>(*g, bits, "affine");
  quantized->setOffset(offset_);
  auto qk = mx::quantize(k, *g, bits, "affine");
  auto qv = mx::quantize(v, *g, bits, "affine");
  std::vector<mx::array> state;
  // Keys come first, then values; affine quantization yields weights, scales and biases for each,
  // so the state has six arrays.
  for (auto& a : qk) state.push_back(a);
  for (auto& a : qv) state.push_back(a);
  quantized->setState(std::move(state));
  return quantized;
}

std::shared_ptr<VarianceNormalizedKVCacheInterface> KVCacheSimple::toVarianceNormalized(
    int tileSize, int keyBits, int valueBits, int sinkhornIterations) const {
  return compressedKVCacheProvider().varianceNormalizedFromSimple(*this, tileSize, keyBits,
                                                                  valueBits, sinkhornIterations);
}

std::string shapeDescription(const std::optional<mx::array>& array) {
  if (!array) return "-";
  std::ostringstream out;
  out << "[";
  for (size_t i = 0; i < array->ndim(); ++i) out << (i ? ", " : "") << array->shape(i);
  out << "]";
  return out.str();
}

std::string KVCacheSimple::debugDescription() const {
  std::ostringstream out;
  out << "KVCacheSimple " << static_cast<const void*>(this) << ", offset: " << offset_
      << ", step: " << step_ << ", keys: " << shapeDescription(keys_)
      << ", values: " << shapeDescription(values_);
  return out.str();
}

std::optional<int> nearestSupportedKVGroupSize(int requested, int keyDimension,
                                               int valueDimension) {
  const int target = requested < 2 ? 1 : requested;
  std::optional<int> best;
  for (int candidate : {32, 64, 128}) {
    if (keyDimension % candidate != 0 || valueDimension % candidate != 0) continue;
    // The strict comparison over ascending candidates settles ties downwards: for a request of 96
    // with both dimensions 128, 64 and 128 are each 32 away and 64 stays.
    if (!best || std::abs(candidate - target) < std::abs(*best - target)) best = candidate;
  }
  return best;
}

}  // namespace VantrelCommon
