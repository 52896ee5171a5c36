/*
 * Holds recurrent-layer state in numbered slots, together with the optional padding and lengths of
 * a ragged batch. A layer fills the slots and calls advance() as it consumes positions, and
 * makeMask() turns the remaining padding or lengths into a mask. Slots, padding and lengths share
 * one row order on axis 0, so filter() and extend() change them together. For saving, state()
 * packs the populated slots and metaState() records where they belong; restore() needs both to
 * rebuild gaps. MambaCache adds a one-shot checkpoint to roll back to.
 */
#include "VantrelCommon/cache/ArraysCache.h"

#include <mlx/mlx.h>

#include <sstream>

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

std::string joinedIntegers(const mx::array& a) {
  // The buffer is read below through an int64 pointer, so the element type must match, and the
  // lazy array must be evaluated before its data exists.
  mx::array values = mx::astype(a, mx::int64);
  values.eval();
  const int64_t* data = values.data<int64_t>();
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(data[i]);
  }
  return out;
}

// Joins two batches on axis 0. A side that lacks the array contributes zeros shaped like the other
// side except for the row count: 2 missing rows joined with a [3, 4, 8] array give [5, 4, 8]. When
// both lack it, the result stays absent.
std::optional<mx::array> merged(const std::optional<mx::array>& mine, int myBatch,
                                const std::optional<mx::array>& theirs, int theirBatch) {
  if (!mine && !theirs) return std::nullopt;
  const mx::array& templ = mine ? *mine : *theirs;
  auto filler = [&templ](int batch) {
    mx::Shape shape = templ.shape();
    shape[0] = batch;
    return mx::zeros(shape, templ.dtype());
  };
  mx::array left = mine ? *mine : filler(myBatch);
  mx::array right = theirs ? *theirs : filler(theirBatch);
  return mx::concatenate({left, right}, 0);
}

std::optional<mx::array> lowered(const std::optional<mx::array>& a, int n) {
  if (!a) return std::nullopt;
  // The scalar takes the array's own dtype, so the subtraction does not promote the result.
  return mx::subtract(*a, mx::array(n, a->dtype()));
}

}  // namespace

std::optional<std::vector<int64_t>> parseCommaSeparatedIntegers(
    const std::vector<std::string>& strings, size_t index) {
  if (index >= strings.size() || strings[index].empty()) return std::nullopt;
  std::vector<int64_t> values;
  std::stringstream stream(strings[index]);
  std::string piece;
  while (std::getline(stream, piece, ',')) {
    // For example "1,,x,3" yields 1 and 3. A string of nothing but skipped pieces yields an empty
    // list, which differs from an absent one.
    if (piece.empty()) continue;
    if (auto v = parseMetaStateInteger(piece)) values.push_back(*v);
  }
  return values;
}

ArraysCache::ArraysCache(int size, const std::optional<std::vector<int>>& leftPadding)
    : cache_(static_cast<size_t>(std::max(size, 0))) {
  if (leftPadding) {
    leftPadding_ =
        mx::array(leftPadding->data(), {static_cast<int>(leftPadding->size())}, mx::int32);
  }
}

const std::optional<mx::array>& ArraysCache::operator[](int i) const {
  if (i < 0 || i >= static_cast<int>(cache_.size()))
    runtime::fatal("ArraysCache slot index out of range");
  return cache_[i];
}

void ArraysCache::setSlot(int i, std::optional<mx::array> value) {
  if (i < 0 || i >= static_cast<int>(cache_.size()))
    runtime::fatal("ArraysCache slot index out of range");
  cache_[i] = std::move(value);
}

// Absent slots are left out, so an array's index here need not be its slot number; metaState()
// carries the numbers.
std::vector<mx::array> ArraysCache::state() const {
  std::vector<mx::array> arrays;
  for (const auto& slot : cache_) {
    if (slot) arrays.push_back(*slot);
  }
  return arrays;
}

// Array k lands in slot k and the slot count becomes the number of arrays, so gaps are lost. With
// slots 0 and 2 of 3 filled, state() gives two arrays that would end up in slots 0 and 1;
// restore() puts them back correctly.
void ArraysCache::setState(std::vector<mx::array> state) {
  cache_.clear();
  for (auto& a : state) cache_.emplace_back(std::move(a));
}

// Layout: slot count, populated slot indices, then left padding and lengths when present. Slots 0
// and 2 of 3 give "3" and "0,2".
std::vector<std::string> ArraysCache::metaState() const {
  std::vector<std::string> meta = {std::to_string(cache_.size())};
  std::string indices;
  for (int i : populatedSlotIndices()) {
    if (!indices.empty()) indices.push_back(',');
    indices.append(std::to_string(i));
  }
  meta.push_back(indices);
  // Lengths are read back from index 3, so an empty string holds the place of missing padding.
  if (leftPadding_ || lengths_) meta.push_back(leftPadding_ ? joinedIntegers(*leftPadding_) : "");
  if (lengths_) meta.push_back(joinedIntegers(*lengths_));
  return meta;
}

KVCachePtr ArraysCache::copy() const {
  auto copy = std::make_shared<ArraysCache>(static_cast<int>(cache_.size()));
  copy->copyContents(*this);
  return copy;
}

// Copies the slot list itself, so absent slots keep their positions, unlike a round trip through
// state() and setState().
void ArraysCache::copyContents(const ArraysCache& other) {
  cache_ = other.cache_;
  offset_ = other.offset_;
  leftPadding_ = other.leftPadding_;
  lengths_ = other.lengths_;
}

void ArraysCache::prepare(const std::optional<std::vector<int>>& lengths) {
  if (!lengths) {
    lengths_.reset();
    return;
  }
  lengths_ = mx::array(lengths->data(), {static_cast<int>(lengths->size())}, mx::int32);
}

void ArraysCache::prepareArray(const std::optional<mx::array>& lengths) {
  lengths_ = lengths;
}

// Drops the per-row batch data; the slots keep their state, and makeMask() returns no mask from
// here on.
void ArraysCache::finalize() {
  lengths_.reset();
  leftPadding_.reset();
}

// Takes the row count from the first populated slot, then from padding, then from lengths. With
// none of these the cache counts as one row.
int ArraysCache::batchSize() const {
  for (const auto& slot : cache_) {
    if (slot) return slot->shape(0);
  }
  if (leftPadding_) return leftPadding_->shape(0);
  if (lengths_) return lengths_->shape(0);
  return 1;
}

// Keeps the rows named by batchIndices, in that order; indices {2, 0} make old row 2 the new row
// 0. Padding and lengths must follow the slots or they would describe the wrong rows.
void ArraysCache::filter(const mx::array& batchIndices) {
  for (auto& slot : cache_) {
    if (slot) slot = mx::take(*slot, batchIndices, 0);
  }
  if (leftPadding_) leftPadding_ = mx::take(*leftPadding_, batchIndices, 0);
  if (lengths_) lengths_ = mx::take(*lengths_, batchIndices, 0);
}

void ArraysCache::extend(const ArraysCache& other) {
  // Both row counts are read before any member is replaced; once the slots are merged, batchSize()
  // would report the combined batch.
  const int mine = batchSize();
  const int theirs = other.batchSize();
  const size_t n = std::min(cache_.size(), other.cache_.size());
  std::vector<std::optional<mx::array>> slots;
  for (size_t i = 0; i < n; ++i) slots.push_back(merged(cache_[i], mine, other.cache_[i], theirs));
  cache_ = std::move(slots);
  leftPadding_ = merged(leftPadding_, mine, other.leftPadding_, theirs);
  // A side without lengths has every position of its rows valid: it contributes lengths that
  // never cut a row, not zeros, which would mask every row out.
  if (lengths_ || other.lengths_) {
    const mx::Dtype dtype = lengths_ ? lengths_->dtype() : other.lengths_->dtype();
    auto full = [dtype](int batch) {
      return mx::full({batch}, std::numeric_limits<int32_t>::max(), dtype);
    };
    lengths_ = mx::concatenate(
        {lengths_ ? *lengths_ : full(mine), other.lengths_ ? *other.lengths_ : full(theirs)}, 0);
  }
}

// Shifts padding and lengths so that they are relative to the next input after n consumed
// positions. Lengths {5, 3} after 4 positions become {1, -1}: the first row has one valid position
// left and the second has none. Negative values need no clamping, since makeMask() merely compares
// against them.
void ArraysCache::advance(int n) {
  lengths_ = lowered(lengths_, n);
  leftPadding_ = lowered(leftPadding_, n);
}

std::vector<int> ArraysCache::populatedSlotIndices() const {
  std::vector<int> indices;
  for (size_t i = 0; i < cache_.size(); ++i) {
    if (cache_[i]) indices.push_back(static_cast<int>(i));
  }
  return indices;
}

std::optional<mx::array> ArraysCache::makeMask(int n) const {
  mx::array positions = mx::expand_dims(mx::arange(0, n, mx::int32), 0);
  // Padding decides alone when both are set. Padding {2, 0} with n = 4 masks the first two
  // positions of row 0 and none of row 1.
  if (leftPadding_) return mx::greater_equal(positions, mx::expand_dims(*leftPadding_, 1));
  if (lengths_) return mx::less(positions, mx::expand_dims(*lengths_, 1));
  return std::nullopt;
}

void ArraysCache::restore(std::vector<mx::array> state, const std::vector<std::string>& meta) {
  std::optional<int64_t> count;
  // Without a readable slot count there is no placement information, so the arrays fill
  // consecutive slots through setState().
  if (meta.size() >= 2 && !meta[0].empty()) count = parseMetaStateInteger(meta[0]);
  if (!count) {
    setState(std::move(state));
    return;
  }
  cache_.assign(static_cast<size_t>(*count), std::nullopt);
  auto indices = parseCommaSeparatedIntegers(meta, 1).value_or(std::vector<int64_t>{});
  // The k-th listed index names the slot of the k-th array. Indices outside the slot list are
  // passed over, and surplus indices or arrays are ignored.
  for (size_t k = 0; k < indices.size() && k < state.size(); ++k) {
    if (indices[k] >= 0 && indices[k] < *count) cache_[static_cast<size_t>(indices[k])] = state[k];
  }
  auto toArray = [](const std::optional<std::vector<int64_t>>& values) -> std::optional<mx::array> {
    if (!values) return std::nullopt;
    // Narrowed to int32, the type that the constructor and prepare() use.
    std::vector<int32_t> narrow(values->begin(), values->end());
    return mx::array(narrow.data(), {static_cast<int>(narrow.size())}, mx::int32);
  };
  leftPadding_ = toArray(parseCommaSeparatedIntegers(meta, 2));
  lengths_ = toArray(parseCommaSeparatedIntegers(meta, 3));
}

MambaCache::MambaCache(const std::optional<std::vector<int>>& leftPadding)
    : ArraysCache(2, leftPadding) {}

// Copies slots, offset, padding and lengths; a pending checkpoint stays with the source.
KVCachePtr MambaCache::copy() const {
  auto copy = std::make_shared<MambaCache>();
  copy->copyContents(*this);
  return copy;
}

void MambaCache::saveSpeculativeCheckpoint(const mx::array& convState,
                                           const mx::array& recurrentState, int advancedBy) {
  speculativeCheckpoint_ = SpeculativeCheckpoint{{convState, recurrentState},
                                                 offset_,
                                                 lowered(leftPadding_, advancedBy),
                                                 lowered(lengths_, advancedBy)};
}

bool MambaCache::restoreSpeculativeCheckpoint() {
  if (!speculativeCheckpoint_) return false;
  cache_ = speculativeCheckpoint_->state;
  offset_ = speculativeCheckpoint_->offset;
  leftPadding_ = speculativeCheckpoint_->leftPadding;
  lengths_ = speculativeCheckpoint_->lengths;
  // A checkpoint serves one restore; a second call returns false until another is saved.
  speculativeCheckpoint_.reset();
  return true;
}

std::optional<mx::array> createSSMMask(const mx::array& h, const MambaCache* cache) {
  if (cache == nullptr) return std::nullopt;
  return cache->makeMask(h.shape(1));
}

}  // namespace VantrelCommon
