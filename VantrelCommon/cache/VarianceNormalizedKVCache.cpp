/*
 * Stores attention history as quantized tiles of fixed length plus an unquantized tail shorter
 * than one tile. Appended keys and values are rotated by a Hadamard transform and joined to the
 * tail, from which full tiles are quantized, gathered in fours into slabs, and merged into larger
 * slabs. Slabs, pending tiles and tail hold the history from oldest to newest, and every reader
 * must walk them in that order. Attention scores each part in the rotated space, takes one softmax
 * over all of them, sums the parts' outputs and rotates back. When loading, the metadata must be
 * set before the arrays, because it supplies the tile count and tail length.
 */
#include "VantrelCommon/cache/VarianceNormalizedKVCache.h"

#include <mlx/mlx.h>

#include <limits>
#include <sstream>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/kernels/CpuKernelDispatch.h"
#include "VantrelCommon/model/GroupedQueryAttention.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

bool validBits(int bits) {
  return bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
}

// Clearing the lowest set bit leaves zero only for a power of two: 64 & 63 is 0, while 96 & 95 is
// 64.
bool isPowerOfTwo(int n) {
  return n > 0 && (n & (n - 1)) == 0;
}

// The normalised Walsh-Hadamard transform on the last axis (its own inverse) when that axis is
// a power of two and the array is not empty.
mx::array rotated(const mx::array& a) {
  // Other widths pass through unchanged, so keys, values and queries of one width are either all
  // rotated or all left alone. The transform is orthonormal, which keeps query-key dot products
  // the same when both sides are rotated.
  if (a.size() == 0 || !isPowerOfTwo(a.shape(-1))) return a;
  return mx::hadamard_transform(a);
}

bool acceptedType(mx::Dtype dtype) {
  return dtype == mx::float16 || dtype == mx::float32 || dtype == mx::bfloat16;
}

// Rejects types the cache cannot store, and a type that differs from the one fixed by earlier
// positions; an empty `fixed` accepts any of the three.
void checkType(const char* what, mx::Dtype dtype, const std::optional<mx::Dtype>& fixed) {
  if (!acceptedType(dtype)) {
    throw KVCacheError(std::string("VarianceNormalizedKVCache ") + what +
                       " must be float16, float32 or bfloat16, got " + dtypeMetadataName(dtype));
  }
  if (fixed && *fixed != dtype) {
    throw KVCacheError(std::string("VarianceNormalizedKVCache ") + what + " are " +
                       dtypeMetadataName(*fixed) + ", not " + dtypeMetadataName(dtype));
  }
}

mx::array columns(const mx::array& a, int from, int to) {
  mx::Shape lo(a.ndim(), 0);
  mx::Shape hi = a.shape();
  lo[a.ndim() - 1] = from;
  hi[a.ndim() - 1] = to;
  return mx::slice(a, lo, hi);
}

}  // namespace

// Returns nothing for "none" as well as for unknown text, so a caller that must tell them apart
// has to test for "none" itself.
std::optional<mx::Dtype> parseDTypeMetadata(const std::string& text) {
  if (text == "float16") return mx::float16;
  if (text == "float32") return mx::float32;
  if (text == "bfloat16") return mx::bfloat16;
  return std::nullopt;
}

std::string dtypeMetadataName(std::optional<mx::Dtype> dtype) {
  if (!dtype) return "none";
  if (auto name = floatingTypeName(*dtype); !name.empty()) return name;
  std::ostringstream out;
  out << *dtype;
  return out.str();
}

VarianceNormalizedKVCache::VarianceNormalizedKVCache(int tileSize, int keyBits, int valueBits,
                                                     int sinkhornIterations)
    : settings_{tileSize, keyBits, valueBits, sinkhornIterations} {
  if ((tileSize != 32 && tileSize != 64 && tileSize != 128) || !validBits(keyBits) ||
      !validBits(valueBits) || sinkhornIterations < 1) {
    runtime::fatal("VarianceNormalizedKVCache: invalid settings");
  }
}

int VarianceNormalizedKVCache::tileCount() const {
  int count = static_cast<int>(pendingTiles_.size());
  for (const auto& slab : tileSlabs_) count += slab.count;
  return count;
}

// Both type checks and the overflow check run before any member is written, so a rejected append
// leaves the cache unchanged.
void VarianceNormalizedKVCache::append(const mx::array& keys, const mx::array& values) {
  checkType("keys", keys.dtype(), keyDType_);
  checkType("values", values.dtype(), valueDType_);
  const int n = keys.shape(2);
  // Compares against the remaining room instead of adding first, since the sum itself could
  // overflow int.
  if (n > std::numeric_limits<int>::max() - offset_) {
    runtime::fatal("VarianceNormalizedKVCache offset overflow");
  }
  keyDType_ = keys.dtype();
  valueDType_ = values.dtype();
  mx::array k = rotated(keys);
  mx::array v = rotated(values);
  // The tail is kept in rotated form, which is why readers undo the rotation and a restored tail
  // is stored as it is.
  if (tailKeys_ && tailValues_) {
    tailKeys_ = mx::concatenate({*tailKeys_, k}, 2);
    tailValues_ = mx::concatenate({*tailValues_, v}, 2);
  } else {
    tailKeys_ = k;
    tailValues_ = v;
  }
  offset_ += n;
  flushFullTiles();
}

// Quantizes whole tiles from the front of the tail, at most 32 per pass. With tiles of 32 and a
// tail of 1100, the first pass takes 32 tiles (1024 positions), the second takes 2 (64), and 12
// positions remain.
void VarianceNormalizedKVCache::flushFullTiles() {
  const int t = settings_.tileSize;
  while (tailKeys_ && tailLength() >= t) {
    const int length = tailLength();
    const int c = std::min(length / t, 32);
    const int d = c * t;
    auto records = makeTileRecords(positionRange(*tailKeys_, 0, d),
                                   positionRange(*tailValues_, 0, d), settings_);
    addTiles(records, c);
    // An exactly used-up tail is reset, not kept as an empty array, because other methods test for
    // its presence.
    if (d == length) {
      tailKeys_.reset();
      tailValues_.reset();
    } else {
      tailKeys_ = positionRange(*tailKeys_, d, length);
      tailValues_ = positionRange(*tailValues_, d, length);
    }
  }
}

// Tops up the pending tiles first so that order is kept, then cuts slabs of four straight from the
// batch and leaves up to three tiles pending. With 3 pending and 6 new tiles, the first completes
// a slab, the next four form another and the last one waits.
void VarianceNormalizedKVCache::addTiles(const VarianceNormalizedKVTile& records, int count) {
  int i = 0;
  while (!pendingTiles_.empty() && i < count) {
    pendingTiles_.push_back(tileRecord(records, i++));
    if (pendingTiles_.size() == 4) {
      auto slab = stackTileRecords(pendingTiles_);
      evaluateTile(slab);
      appendSlab(std::move(slab), 4);
      pendingTiles_.clear();
    }
  }
  for (; count - i >= 4; i += 4) {
    auto slab = tileRecords(records, i, i + 4);
    evaluateTile(slab);
    appendSlab(std::move(slab), 4);
  }
  for (; i < count; ++i) {
    auto tile = tileRecord(records, i);
    evaluateTile(tile);
    pendingTiles_.push_back(std::move(tile));
  }
}

// Adds a slab and merges the last eight whenever their counts are equal, so sizes go 4, 32, 256
// and so on. The number of slabs, and with it the work of assembling an attention call, grows
// slowly.
void VarianceNormalizedKVCache::appendSlab(VarianceNormalizedKVTile records, int count) {
  tileSlabs_.push_back({std::move(records), count});
  // Repeats because a merged slab may itself complete a run of eight larger ones.
  while (tileSlabs_.size() >= 8) {
    const int k = tileSlabs_.back().count;
    const auto first = tileSlabs_.end() - 8;
    if (!std::all_of(first, tileSlabs_.end(), [k](const auto& s) { return s.count == k; })) break;
    std::vector<VarianceNormalizedKVTile> parts;
    for (auto it = first; it != tileSlabs_.end(); ++it) parts.push_back(it->records);
    auto merged = concatenateSlabRecords(parts);
    evaluateTile(merged);
    tileSlabs_.erase(first, tileSlabs_.end());
    tileSlabs_.push_back({std::move(merged), 8 * k});
  }
}

// Unpacks slabs into single tiles, oldest first, so that index i covers positions i * tileSize up
// to the next multiple.
std::vector<VarianceNormalizedKVTile> VarianceNormalizedKVCache::allTileRecords() const {
  std::vector<VarianceNormalizedKVTile> records;
  for (const auto& slab : tileSlabs_) {
    for (int i = 0; i < slab.count; ++i) records.push_back(tileRecord(slab.records, i));
  }
  records.insert(records.end(), pendingTiles_.begin(), pendingTiles_.end());
  return records;
}

// Discards the current grouping and builds it anew from single tiles in history order; the
// remaining zero to three become pending. The tail is not touched, so callers set it themselves.
void VarianceNormalizedKVCache::rebuildTiles(const std::vector<VarianceNormalizedKVTile>& records) {
  tileSlabs_.clear();
  pendingTiles_.clear();
  size_t i = 0;
  for (; i + 4 <= records.size(); i += 4) {
    auto slab = stackTileRecords({records.begin() + i, records.begin() + i + 4});
    evaluateTile(slab);
    appendSlab(std::move(slab), 4);
  }
  pendingTiles_.assign(records.begin() + i, records.end());
}

std::pair<mx::array, mx::array> VarianceNormalizedKVCache::update(const mx::array& keys,
                                                                  const mx::array& values) {
  // The new positions may already be quantized when the history is read back, so even the latest
  // part of the result can differ slightly from the input.
  append(keys, values);
  if (auto stored = dequantizedKeysValues()) return *stored;
  return {keys, values};
}

mx::array VarianceNormalizedKVCache::updateAndAttend(const mx::array& queries,
                                                     const mx::array& keys, const mx::array& values,
                                                     float scale, const AttentionMaskMode& mask) {
  append(keys, values);
  return attendStored(queries, mask, scale);
}

// Computes scores part by part, then uses the same split of columns for the values. Queries are
// rotated to match the stored keys.
mx::array VarianceNormalizedKVCache::attendStored(const mx::array& queries,
                                                  const AttentionMaskMode& mask,
                                                  float scale) const {
  const int heads = queries.shape(1);
  mx::array q = mx::astype(rotated(queries), mx::float32);
  std::vector<mx::array> parts;
  for (const auto& slab : tileSlabs_) {
    parts.push_back(slabScores(q, slab.records, slab.count, scale, settings_));
  }
  for (const auto& tile : pendingTiles_) parts.push_back(tileScores(q, tile, scale, settings_));
  if (tailKeys_) {
    parts.push_back(groupedQueryAttentionScores(q, mx::astype(*tailKeys_, mx::float32), scale));
  }
  if (parts.empty()) runtime::fatal("VarianceNormalizedKVCache: attention over an empty cache");
  // Concatenating on the last axis in storage order gives one column per history position, as the
  // mask expects.
  mx::array scores = parts.size() == 1 ? parts[0] : mx::concatenate(parts, -1);
  // The softmax has to span all parts at once: only then are the per-part outputs plain partial
  // sums that can be added up.
  mx::array weights = mx::softmax(applyAttentionMaskMode(mask, scores), -1, true);
  const int t = settings_.tileSize;
  // Tracks the first history column of the current part. The three steps below must visit the
  // parts in the order their scores were collected, or weights would meet the wrong values.
  int column = 0;
  std::optional<mx::array> sum;
  auto add = [&sum](mx::array part) { sum = sum ? mx::add(*sum, part) : part; };
  for (const auto& slab : tileSlabs_) {
    const int width = slab.count * t;
    add(slabValues(columns(weights, column, column + width), slab.records, slab.count, heads,
                   settings_));
    column += width;
  }
  for (const auto& tile : pendingTiles_) {
    add(tileValues(columns(weights, column, column + t), tile, heads, settings_));
    column += t;
  }
  if (tailValues_) {
    add(groupedQueryAttentionOutput(columns(weights, column, column + tailLength()),
                                    mx::astype(*tailValues_, mx::float32), heads));
  }
  // The weighted sum is still in the rotated space; applying the transform again undoes it. The
  // sum is set here because an empty history was rejected above.
  return mx::astype(rotated(*sum), queries.dtype());
}

// Rebuilds the full history in the original space by dequantizing each tile, casting it to the
// recorded type and applying the transform again. float32 stands in when no type is recorded.
std::optional<std::pair<mx::array, mx::array>> VarianceNormalizedKVCache::dequantizedKeysValues()
    const {
  std::vector<mx::array> keys;
  std::vector<mx::array> values;
  const mx::Dtype keyType = keyDType_.value_or(mx::float32);
  const mx::Dtype valueType = valueDType_.value_or(mx::float32);
  for (const auto& record : allTileRecords()) {
    auto [k, v] = dequantizeTile(record, settings_);
    keys.push_back(rotated(mx::astype(k, keyType)));
    values.push_back(rotated(mx::astype(v, valueType)));
  }
  if (tailKeys_ && tailValues_) {
    keys.push_back(rotated(*tailKeys_));
    values.push_back(rotated(*tailValues_));
  }
  if (keys.empty()) return std::nullopt;
  return std::make_pair(mx::concatenate(keys, 2), mx::concatenate(values, 2));
}

// Tiles are written one by one, so the slab grouping is not saved and rebuildTiles forms it again
// on load. The tail, if present, takes the last two places.
std::vector<mx::array> VarianceNormalizedKVCache::state() const {
  std::vector<mx::array> arrays;
  for (const auto& record : allTileRecords()) {
    for (auto& a : record.arrays()) arrays.push_back(a);
  }
  if (tailKeys_ && tailValues_) {
    arrays.push_back(*tailKeys_);
    arrays.push_back(*tailValues_);
  }
  return arrays;
}

// Relies on the counts left by setMetaState; without them it assumes eight arrays per tile and no
// tail.
void VarianceNormalizedKVCache::setState(std::vector<mx::array> state) {
  const int n = static_cast<int>(state.size());
  const int tailArrays = restoredTailLength_ && *restoredTailLength_ > 0 ? 2 : 0;
  const int tiles = restoredTileCount_.value_or(n / 8);
  // Tells the two tile layouts apart by size. Three tiles and a tail take 26 arrays at eight per
  // tile and 32 at ten.
  const int width = tiles * 10 == n - tailArrays ? 10 : 8;
  std::vector<VarianceNormalizedKVTile> records;
  for (int i = 0; i < tiles; ++i) {
    const size_t first = static_cast<size_t>(i) * width;
    if (first + width > state.size()) {
      throw KVCacheError("VarianceNormalizedKVCache state is missing tile arrays");
    }
    if (width == 8) {
      records.push_back(VarianceNormalizedKVTile::fromArrays(state, first));
    } else {
      // The ten-array layout has two extra factors, at positions 4 and 9. Each is multiplied into
      // the two arrays it applies to, 1 and 2 or 6 and 7, which leaves the eight arrays a tile
      // record holds.
      const auto& a = state;
      records.push_back({a[first], mx::multiply(a[first + 1], a[first + 4]),
                         mx::multiply(a[first + 2], a[first + 4]), a[first + 3], a[first + 5],
                         mx::multiply(a[first + 6], a[first + 9]),
                         mx::multiply(a[first + 7], a[first + 9]), a[first + 8]});
    }
  }
  const size_t used = static_cast<size_t>(tiles) * width;
  if (tailArrays == 2 && used + 2 > state.size()) {
    throw KVCacheError("VarianceNormalizedKVCache state is missing tail arrays");
  }
  // Runs only after both length checks, so a state that is too short throws without having
  // replaced the current tiles.
  rebuildTiles(records);
  if (tailArrays == 0) {
    tailKeys_.reset();
    tailValues_.reset();
  } else {
    tailKeys_ = state[used];
    tailValues_ = state[used + 1];
    // The types of the restored tail take precedence over those read from the metadata.
    keyDType_ = tailKeys_->dtype();
    valueDType_ = tailValues_->dtype();
  }
}

// The order is fixed by setMetaState, which reads offset, tile count and tail length at 1, 5 and
// 6, the format marker at 7 and the types at 8 and 9.
std::vector<std::string> VarianceNormalizedKVCache::metaState() const {
  return {std::to_string(settings_.tileSize),
          std::to_string(offset_),
          std::to_string(settings_.keyBits),
          std::to_string(settings_.valueBits),
          std::to_string(settings_.sinkhornIterations),
          std::to_string(tileCount()),
          std::to_string(tailLength()),
          "1",
          dtypeMetadataName(keyDType_),
          dtypeMetadataName(valueDType_)};
}

// Validates everything before assigning, so a throw leaves the cache as it was. The tile size,
// precisions and iteration count in the list are not applied; they come from the constructor.
void VarianceNormalizedKVCache::setMetaState(std::vector<std::string> metaState) {
  if (metaState.size() != 7 && metaState.size() != 10) {
    throw KVCacheError("VarianceNormalizedKVCache metaState must have 7 or 10 values");
  }
  auto offset = parseMetaStateInteger(metaState[1]);
  auto tiles = parseMetaStateInteger(metaState[5]);
  auto tail = parseMetaStateInteger(metaState[6]);
  const auto fits = [](const std::optional<int64_t>& v) {
    return v && *v >= std::numeric_limits<int>::min() && *v <= std::numeric_limits<int>::max();
  };
  if (!fits(offset) || !fits(tiles) || !fits(tail)) {
    throw KVCacheError("Failed to parse VarianceNormalizedKVCache metaState");
  }
  std::optional<mx::Dtype> keyType;
  std::optional<mx::Dtype> valueType;
  if (metaState.size() == 10) {
    if (parseMetaStateInteger(metaState[7]) != 1) {
      throw KVCacheError("Unsupported VarianceNormalizedKVCache metadata version");
    }
    for (int i : {8, 9}) {
      if (metaState[i] != "none" && !parseDTypeMetadata(metaState[i])) {
        throw KVCacheError("Invalid VarianceNormalizedKVCache dtype metadata");
      }
    }
    keyType = parseDTypeMetadata(metaState[8]);
    valueType = parseDTypeMetadata(metaState[9]);
  }
  offset_ = static_cast<int>(*offset);
  restoredTileCount_ = static_cast<int>(*tiles);
  restoredTailLength_ = static_cast<int>(*tail);
  // The seven-value form names no types, so these become empty and are filled by a restored tail
  // or the next append.
  keyDType_ = keyType;
  valueDType_ = valueType;
}

// True while n positions on top of the tail stay short of a full tile, the point at which
// flushFullTiles would quantize them. The sum is widened to 64 bits so that a large n cannot
// overflow.
bool VarianceNormalizedKVCache::isTrimmableAfter(int n) const {
  if (n < 0) return false;
  return int64_t{n} + tailLength() < settings_.tileSize;
}

// Splits the remaining length into k whole tiles and r positions. With tiles of 32, trimming 10
// from 100 leaves 90, so k is 2 and r is 26: tile 2 is dequantized, its first 26 positions become
// the tail, and tiles 0 and 1 are kept.
int VarianceNormalizedKVCache::trim(int n) {
  if (n <= 0 || offset_ <= 0) return 0;
  const int t = std::min(n, offset_);
  const int o = offset_ - t;
  const int size = settings_.tileSize;
  const int r = o % size;
  const int k = o / size;
  const int stored = tileCount();
  auto records = allTileRecords();
  if (r > 0) {
    if (k < stored) {
      auto [keys, values] = dequantizeTile(records[static_cast<size_t>(k)], settings_);
      // Dequantized tiles are still in the rotated space, just like the tail, so no transform is
      // applied here.
      tailKeys_ = positionRange(mx::astype(keys, keyDType_.value_or(mx::float32)), 0, r);
      tailValues_ = positionRange(mx::astype(values, valueDType_.value_or(mx::float32)), 0, r);
    } else {
      if (!tailKeys_ || !tailValues_) {
        runtime::fatal("VarianceNormalizedKVCache: trim beyond the stored tiles without a tail");
      }
      // The cut falls inside the present tail, so the tiles stay and the tail is only shortened.
      tailKeys_ = positionRange(*tailKeys_, 0, r);
      tailValues_ = positionRange(*tailValues_, 0, r);
    }
  } else {
    tailKeys_.reset();
    tailValues_.reset();
  }
  // The records were collected before the tail changed, so this can safely clear the slabs and
  // regroup the first k tiles. If all tiles survive, the grouping is left alone.
  if (k < stored) rebuildTiles({records.begin(), records.begin() + k});
  // These counts describe a loaded state and no longer fit after a trim.
  restoredTileCount_.reset();
  restoredTailLength_.reset();
  offset_ = o;
  return t;
}

KVCachePtr VarianceNormalizedKVCache::copy() const {
  auto copy = std::make_shared<VarianceNormalizedKVCache>(
      settings_.tileSize, settings_.keyBits, settings_.valueBits, settings_.sinkhornIterations);
  // Metadata goes first because setState needs its counts to split the arrays. An empty cache has
  // no arrays, and its copy then keeps just the metadata.
  copy->setMetaState(metaState());
  auto arrays = state();
  if (!arrays.empty()) copy->setState(std::move(arrays));
  return copy;
}

std::string VarianceNormalizedKVCache::debugDescription() const {
  std::ostringstream out;
  out << "VarianceNormalizedKVCache offset: " << offset_ << ", tileSize: " << settings_.tileSize
      << ", keyBits: " << settings_.keyBits << ", valueBits: " << settings_.valueBits
      << ", tiles: " << tileCount() << ", slabs: " << tileSlabs_.size()
      << ", pending: " << pendingTiles_.size() << ", tail: " << shapeDescription(tailKeys_);
  return out.str();
}

}  // namespace VantrelCommon
