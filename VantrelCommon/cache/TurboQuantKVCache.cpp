/*
 * Keeps one layer's keys and values in raw buffers that grow along axis 2, then turns them once
 * into packed codes and appends later positions in that form. offset_ counts the valid positions
 * and is shared by every buffer; what lies beyond it is spare capacity or stale data. The two
 * allocation counters say when a buffer must be reallocated before a write. Codecs have to exist
 * before anything is encoded, and the key scale computed from the first compressed prefix is
 * reused for all later codebook keys. Saving cuts the buffers to offset_, and loading picks the
 * layout from the number of arrays and the key mode.
 */
#include "VantrelCommon/cache/TurboQuantKVCache.h"

#include <mlx/mlx.h>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/generate/memory/BufferCache.h"
#include "VantrelCommon/kernels/TurboQuantEncode.h"
#include "VantrelCommon/kernels/TurboQuantPacking.h"
#include "logging/Logger.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// Buffers grow in multiples of this many positions, so most single-token appends write into
// existing room.
constexpr int kStep = 256;

const logging::Logger& logger() {
  static const logging::Logger instance("Vantrel", "cache");
  return instance;
}

// Rounds up to a multiple of kStep: 1 and 256 give 256, 257 gives 512.
int roundUpToStep(int n) {
  return ((n + kStep - 1) / kStep) * kStep;
}

// Returns a new array and leaves the argument as it was, so callers must store the result. The
// buffer has to have room for position plus the positions in data, and the other axes must match.
mx::array writeAt(const mx::array& buffer, const mx::array& data, int position) {
  mx::Shape start(buffer.ndim(), 0);
  start[2] = position;
  mx::Shape stop = data.shape();
  stop[2] = position + data.shape(2);
  return mx::slice_update(buffer, data, start, stop);
}

// A zero buffer like `like` with `capacity` positions on axis 2, holding the first `prev`
// positions of `old` when there are any.
mx::array grown(const std::optional<mx::array>& old, mx::Shape shape, mx::Dtype dtype, int capacity,
                int prev) {
  // Only the old positions are carried over; the caller still has to write the new ones at prev.
  // The shape passed in may be that of the new chunk, since axis 2 is replaced.
  shape[2] = capacity;
  mx::array buffer = mx::zeros(shape, dtype);
  if (old && prev >= 1) buffer = writeAt(buffer, positionRange(*old, 0, prev), 0);
  return buffer;
}

mx::Shape withPositions(const mx::array& a, int positions) {
  mx::Shape shape = a.shape();
  shape[2] = positions;
  return shape;
}

// The positions of data at the front of a zero buffer of `capacity` positions.
mx::array placed(const mx::array& data, int capacity) {
  return writeAt(mx::zeros(withPositions(data, capacity), data.dtype()), data, 0);
}

std::optional<mx::array> cut(const std::optional<mx::array>& a, int offset) {
  if (!a) return std::nullopt;
  return positionRange(*a, 0, offset);
}

}  // namespace

// The mode flags are computed from keyBits_, which works because keyBits_ is declared before them
// in the class and is therefore initialised first. A missing key or value precision falls back to
// bits.
TurboQuantKVCache::TurboQuantKVCache(int bits, std::optional<int> keyBits,
                                     std::optional<int> valueBits, uint64_t seed, int keyGroupSize)
    : bits_(bits),
      keyBits_(keyBits.value_or(bits)),
      valueBits_(valueBits.value_or(bits)),
      seed_(seed),
      affineKeyMode_(keyBits_ == 8),
      keyGroupSize_(keyGroupSize),
      rawKeyMode_(keyBits_ == 0) {}

int64_t TurboQuantKVCache::memoryBytes() const {
  int64_t total = 0;
  for (const auto* a : bufferList(*this)) {
    if (*a) total += static_cast<int64_t>((*a)->nbytes());
  }
  return total;
}

void TurboQuantKVCache::checkIncoming(const mx::array& keys, const mx::array& values) const {
  // Picks a buffer that carries the history's batch and head counts. In raw key mode rawKeys_
  // stays filled after compression, so it comes first.
  const std::optional<mx::array>& held = rawKeys_        ? rawKeys_
                                         : keyPackedMSE_ ? keyPackedMSE_
                                         : affKeyW_      ? affKeyW_
                                                         : valPackedMSE_;
  // With no valid positions there is nothing to match, so a cache trimmed to zero accepts a new
  // shape.
  if (offset_ <= 0 || !held) return;
  // After a restore the codec may not exist yet; -1 then skips the direct width check and the
  // packed widths below decide. Affine keys hold four 8-bit entries per 32-bit word, hence the
  // factor 4.
  const int width = rawKeys_ ? rawKeys_->shape(3) : valueMSECodec_ ? valueMSECodec_->dim : -1;
  if (keys.ndim() != 4 || values.ndim() != 4 || keys.shape(0) != held->shape(0) ||
      keys.shape(1) != held->shape(1) || (width >= 0 && keys.shape(3) != width) ||
      (valPackedMSE_ && turboPackedWidth(values.shape(3), valueBits_) != valPackedMSE_->shape(3)) ||
      (keyPackedMSE_ && turboPackedWidth(keys.shape(3), keyBits_) != keyPackedMSE_->shape(3)) ||
      (affKeyW_ && keys.shape(3) != affKeyW_->shape(3) * 4)) {
    throw KVCacheError("TurboQuantKVCache: new keys and values do not match the stored history");
  }
}

std::pair<mx::array, mx::array> TurboQuantKVCache::update(const mx::array& keys,
                                                          const mx::array& values) {
  // The check comes before any member changes, so a mismatch throws with the history intact.
  checkIncoming(keys, values);
  const int prev = offset_;
  writeGrowing(rawKeys_, rawValues_, prev, keys, values, kStep);
  rawAllocSteps_ = rawKeys_->shape(2);
  offset_ = prev + keys.shape(2);
  return {positionRange(*rawKeys_, 0, offset_), positionRange(*rawValues_, 0, offset_)};
}

// Creates both codecs on first use; the value codec serves as the marker that this is done. The
// value codec takes seed_ + 1, so its seed differs from the key codec's.
void TurboQuantKVCache::ensureCodecs(int headDim) {
  if (valueMSECodec_) return;
  if (codebookKeys()) keyMSECodec_ = sharedMSECodec(headDim, keyBits_, seed_);
  valueMSECodec_ = sharedMSECodec(headDim, valueBits_, seed_ + 1);
}

// Replaces the requested group size with a supported one that suits the head width. The result is
// stored because attention must read the keys with the same group size they were quantized with.
void TurboQuantKVCache::ensureAffineKeyGroupSize(int headDim) {
  auto group = nearestSupportedKVGroupSize(keyGroupSize_, headDim, headDim);
  if (!group) {
    runtime::fatal(
        "TurboQuant affine key quantization requires head dimensions divisible by one of the "
        "supported group sizes (32, 64, 128). Requested group size: " +
        std::to_string(keyGroupSize_) + ". Key head dim: " + std::to_string(headDim) + ".");
  }
  keyGroupSize_ = *group;
}

// Flattens to one row per head vector for the encoder, then restores batch, head and position axes
// so the codes can be written along axis 2.
std::pair<mx::array, mx::array> TurboQuantKVCache::encodeValues(const mx::array& values) const {
  const int b = values.shape(0), h = values.shape(1), n = values.shape(2), d = values.shape(3);
  auto [packed, norms] = turboFusedEncode(mx::reshape(values, {b * h * n, d}), *valueMSECodec_, d);
  return {mx::reshape(packed, {b, h, n, turboPackedWidth(d, valueBits_)}),
          mx::reshape(norms, {b, h, n})};
}

std::pair<mx::array, mx::array> TurboQuantKVCache::encodeKeys(const mx::array& keys) const {
  const int b = keys.shape(0), h = keys.shape(1), n = keys.shape(2), d = keys.shape(3);
  mx::array flat = mx::reshape(keys, {b * h * n, d});
  // With a calibration scale, normalising and rotating run separately so that the scale can enter
  // the packing step; without one the fused encoder does it all.
  std::pair<mx::array, mx::array> encoded = [&] {
    if (keyCalibScale_) {
      auto [rotated, norms] = keyMSECodec_->normalizeAndRotate(mx::astype(flat, mx::float32));
      return turboPackScaled(rotated, norms, *keyCalibScale_, keyMSECodec_->boundaries,
                             keyMSECodec_->codebook, keyMSECodec_->bits, d);
    }
    return turboFusedEncode(flat, *keyMSECodec_, d);
  }();
  return {mx::reshape(encoded.first, {b, h, n, turboPackedWidth(d, keyBits_)}),
          mx::reshape(encoded.second, {b, h, n})};
}

// Moves the raw history into compressed form once; later calls return at once. In raw key mode
// only the values are compressed, and rawKeys_ with its capacity counter lives on as the key
// store.
void TurboQuantKVCache::compressRawCache() {
  if (isCompressed_) return;
  if (!rawKeys_ || !rawValues_ || offset_ <= 0) {
    // Nothing held raw: later positions arrive compressed, so the cache is compressed from here
    // on (a multi-position chunk must not take the raw path over compressed buffers).
    rawValues_.reset();
    if (!rawKeyMode_) {
      rawKeys_.reset();
      rawAllocSteps_ = 0;
    }
    isCompressed_ = true;
    return;
  }
  mx::array k = positionRange(*rawKeys_, 0, offset_);
  mx::array v = positionRange(*rawValues_, 0, offset_);
  const int d = k.shape(3);
  // compressPrefix does nothing without a value codec, so the codecs must be created first.
  ensureCodecs(d);
  compressPrefix(k, v, d);
  rawValues_.reset();
  if (!rawKeyMode_) {
    rawKeys_.reset();
    rawAllocSteps_ = 0;
  }
  isCompressed_ = true;
  clearBufferCache(logger());
}

// Encodes the whole history into fresh buffers whose capacity is rounded up to the step. Raw key
// mode takes neither key branch, because its keys stay where they are.
void TurboQuantKVCache::compressPrefix(const mx::array& keys, const mx::array& values,
                                       int headDim) {
  if (!valueMSECodec_) return;
  const int t = offset_;
  auto [vp, vn] = encodeValues(values);
  const int capacity = roundUpToStep(t);
  valPackedMSE_ = placed(vp, capacity);
  valNorms_ = placed(vn, capacity);
  std::vector<mx::array> built;
  if (affineKeyMode_) {
    ensureAffineKeyGroupSize(headDim);
    auto q = mx::quantize(keys, keyGroupSize_, 8, "affine");
    mx::array biases = q.size() > 2 ? q[2] : mx::zeros_like(q[1]);
    affKeyW_ = placed(q[0], capacity);
    affKeyScales_ = placed(q[1], capacity);
    affKeyBiases_ = placed(biases, capacity);
    built = {*affKeyW_, *affKeyScales_, *affKeyBiases_};
  } else if (codebookKeys()) {
    if (keyMSECodec_) {
      // The scale must be set before encodeKeys runs, which reads it. Later appends reuse it, so
      // old and new codes can be scored with one query factor.
      keyCalibScale_ = turboKeyCalibScale(keys, *keyMSECodec_);
      auto [kp, kn] = encodeKeys(keys);
      keyPackedMSE_ = placed(kp, capacity);
      keyNorms_ = placed(kn, capacity);
      built = {*keyPackedMSE_, *keyNorms_};
    }
  }
  compressedAllocSteps_ = capacity;
  built.push_back(*valPackedMSE_);
  built.push_back(*valNorms_);
  // MLX evaluates lazily; forcing the result here encodes the history now instead of leaving a
  // graph that keeps referring to the raw buffers.
  mx::eval(built);
}

// Encodes the new positions, grows the buffers if they are full, then writes at the old offset.
// Each key mode handles its own key buffers and advances offset_; the value writes at the end are
// common to all three.
void TurboQuantKVCache::appendCompressed(const mx::array& keys, const mx::array& values) {
  checkIncoming(keys, values);
  const int d = keys.shape(3);
  ensureCodecs(d);
  if (!valueMSECodec_) return;
  const int n = keys.shape(2);
  const int prev = offset_;
  const int next = prev + n;
  const auto encodedValues = encodeValues(values);
  const mx::array& vp = encodedValues.first;
  const mx::array& vn = encodedValues.second;
  // Copies the first prev positions and must run before the value writes below. It uses prev
  // rather than offset_, which the branches move forward.
  auto growValues = [&](int capacity) {
    valPackedMSE_ = grown(valPackedMSE_, vp.shape(), mx::uint32, capacity, prev);
    valNorms_ = grown(valNorms_, vn.shape(), mx::float32, capacity, prev);
  };
  if (codebookKeys()) {
    if (!keyMSECodec_) return;
    auto [kp, kn] = encodeKeys(keys);
    // Example: 250 held and 10 new positions need 260, which exceeds a capacity of 256, so new
    // buffers of 512 are made and the first 250 positions copied. One counter covers keys and
    // values, so they must grow together.
    if (compressedAllocSteps_ < next) {
      const int capacity = roundUpToStep(next);
      keyPackedMSE_ = grown(keyPackedMSE_, kp.shape(), mx::uint32, capacity, prev);
      keyNorms_ = grown(keyNorms_, kn.shape(), mx::float32, capacity, prev);
      growValues(capacity);
      compressedAllocSteps_ = capacity;
    }
    offset_ = next;
    keyPackedMSE_ = writeAt(*keyPackedMSE_, kp, prev);
    keyNorms_ = writeAt(*keyNorms_, kn, prev);
  } else if (rawKeyMode_) {
    // Raw keys and packed values have separate counters here, because the key buffer may come from
    // the raw phase with a capacity of its own.
    if (rawAllocSteps_ < next) {
      const int capacity = roundUpToStep(next);
      rawKeys_ = grown(rawKeys_, keys.shape(), keys.dtype(), capacity, prev);
      rawAllocSteps_ = capacity;
    }
    if (compressedAllocSteps_ < next) {
      growValues(roundUpToStep(next));
      compressedAllocSteps_ = roundUpToStep(next);
    }
    offset_ = next;
    rawKeys_ = writeAt(*rawKeys_, keys, prev);
  } else {
    // Needed here as well as in compressPrefix: a cache that turned compressed while empty, or was
    // restored, arrives without having settled its group size.
    ensureAffineKeyGroupSize(d);
    auto q = mx::quantize(keys, keyGroupSize_, 8, "affine");
    mx::array biases = q.size() > 2 ? q[2] : mx::zeros_like(q[1]);
    if (compressedAllocSteps_ < next) {
      const int capacity = roundUpToStep(next);
      affKeyW_ = grown(affKeyW_, q[0].shape(), q[0].dtype(), capacity, prev);
      affKeyScales_ = grown(affKeyScales_, q[1].shape(), q[1].dtype(), capacity, prev);
      affKeyBiases_ = grown(affKeyBiases_, biases.shape(), biases.dtype(), capacity, prev);
      growValues(capacity);
      compressedAllocSteps_ = capacity;
    }
    offset_ = next;
    affKeyW_ = writeAt(*affKeyW_, q[0], prev);
    affKeyScales_ = writeAt(*affKeyScales_, q[1], prev);
    affKeyBiases_ = writeAt(*affKeyBiases_, biases, prev);
  }
  valPackedMSE_ = writeAt(*valPackedMSE_, vp, prev);
  valNorms_ = writeAt(*valNorms_, vn, prev);
}

// Returns the buffers of the current mode cut to offset_, in the order setState expects. If one of
// them is absent the result is empty rather than partial.
std::vector<mx::array> TurboQuantKVCache::state() const {
  if (offset_ <= 0) return {};
  std::vector<std::optional<mx::array>> listed;
  if (!isCompressed_) {
    listed = {rawKeys_, rawValues_};
  } else if (affineKeyMode_) {
    listed = {affKeyW_, affKeyScales_, affKeyBiases_, valPackedMSE_, valNorms_};
  } else if (rawKeyMode_) {
    listed = {rawKeys_, valPackedMSE_, valNorms_};
  } else {
    listed = {keyPackedMSE_, keyNorms_, valPackedMSE_, valNorms_};
  }
  std::vector<mx::array> arrays;
  for (const auto& a : listed) {
    if (!a) return {};
    arrays.push_back(*cut(a, offset_));
  }
  // The key scale has one axis and no positions: it is stored whole.
  if (isCompressed_ && codebookKeys() && keyCalibScale_) arrays.push_back(*keyCalibScale_);
  return arrays;
}

// The array count and the key mode together identify the layout. Five arrays mean affine keys in
// affine mode but codebook keys plus their scale in codebook mode; two mean a raw history. A count
// that fits no branch changes nothing.
void TurboQuantKVCache::setState(std::vector<mx::array> state) {
  const size_t n = state.size();
  // Saved arrays carry no spare room, so capacity equals the offset and the next non-empty append
  // reallocates.
  auto compressedRestore = [this](const mx::array& first) {
    offset_ = first.shape(2);
    compressedAllocSteps_ = first.shape(2);
    isCompressed_ = true;
  };
  if (affineKeyMode_ && n == 5) {
    affKeyW_ = state[0];
    affKeyScales_ = state[1];
    affKeyBiases_ = state[2];
    valPackedMSE_ = state[3];
    valNorms_ = state[4];
    compressedRestore(state[0]);
  } else if (codebookKeys() && n == 5) {
    keyPackedMSE_ = state[0];
    keyNorms_ = state[1];
    valPackedMSE_ = state[2];
    valNorms_ = state[3];
    keyCalibScale_ = state[4];
    compressedRestore(state[0]);
  } else if (rawKeyMode_ && n == 3) {
    rawKeys_ = state[0];
    rawAllocSteps_ = state[0].shape(2);
    valPackedMSE_ = state[1];
    valNorms_ = state[2];
    offset_ = state[0].shape(2);
    compressedAllocSteps_ = state[1].shape(2);
    isCompressed_ = true;
  } else if (n == 2) {
    rawKeys_ = state[0];
    rawValues_ = state[1];
    offset_ = state[0].shape(2);
    rawAllocSteps_ = state[0].shape(2);
    isCompressed_ = false;
  } else if (n == 4) {
    keyPackedMSE_ = state[0];
    keyNorms_ = state[1];
    valPackedMSE_ = state[2];
    valNorms_ = state[3];
    compressedRestore(state[0]);
  }
}

std::vector<std::string> TurboQuantKVCache::metaState() const {
  return {std::to_string(offset_), std::to_string(bits_), std::to_string(keyBits_),
          std::to_string(valueBits_), std::to_string(seed_)};
}

// Only the offset is taken from the list; precisions and seed stay as constructed. A list of four
// or fewer entries is ignored, and an offset that does not parse leaves the current one.
void TurboQuantKVCache::setMetaState(std::vector<std::string> metaState) {
  if (metaState.size() <= 4) return;
  if (auto value = parseMetaStateInteger(metaState[0])) offset_ = static_cast<int>(*value);
}

// A partial trim only lowers offset_; the dropped positions stay in the buffers until later writes
// cover them. The return value is the number actually removed, at most the offset.
int TurboQuantKVCache::trim(int n) {
  if (n <= 0 || offset_ <= 0) return 0;
  const int old = offset_;
  const int t = std::min(offset_, n);
  offset_ -= t;
  // Removing everything also drops the calibration scale and the compressed flag, so the cache
  // starts over in raw form.
  if (n >= old) {
    for (auto* a : bufferList(*this)) a->reset();
    rawAllocSteps_ = 0;
    compressedAllocSteps_ = 0;
    isCompressed_ = false;
  }
  return t;
}

// The member-wise copy shares array storage at first. Appending to one cache does not alter the
// other, because writeAt yields a new array and only the writer's member is replaced.
KVCachePtr TurboQuantKVCache::copy() const {
  return std::make_shared<TurboQuantKVCache>(*this);
}

}  // namespace VantrelCommon
