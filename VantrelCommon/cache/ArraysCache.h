#pragma once

#include <mlx/array.h>

#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"

namespace VantrelCommon {

// The cache of layers that keep a fixed-size recurrent state: numbered slots the layer reads
// and overwrites itself, with optional per-row left padding and lengths of a ragged batch.
class ArraysCache : public BaseKVCache {
 public:
  explicit ArraysCache(int size, const std::optional<std::vector<int>>& leftPadding = std::nullopt);

  const std::vector<std::optional<mlx::core::array>>& cache() const { return cache_; }
  void setCache(std::vector<std::optional<mlx::core::array>> slots) { cache_ = std::move(slots); }
  const std::optional<mlx::core::array>& leftPadding() const { return leftPadding_; }  // [B] int
  void setLeftPadding(std::optional<mlx::core::array> padding) {
    leftPadding_ = std::move(padding);
  }
  const std::optional<mlx::core::array>& lengths() const { return lengths_; }  // [B] int
  void setLengths(std::optional<mlx::core::array> lengths) { lengths_ = std::move(lengths); }

  // Slot i; an index outside the slot list is a caller fault (fatal).
  const std::optional<mlx::core::array>& operator[](int i) const;
  void setSlot(int i, std::optional<mlx::core::array> value);

  std::vector<mlx::core::array> innerState() const override { return state(); }
  std::vector<mlx::core::array> state() const override;
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string>) override {}
  KVCachePtr copy() const override;
  void prepare(const std::optional<std::vector<int>>& lengths) override;
  void prepareArray(const std::optional<mlx::core::array>& lengths) override;
  void finalize() override;

  void copyContents(const ArraysCache& other);
  int batchSize() const;
  void filter(const mlx::core::array& batchIndices);
  void extend(const ArraysCache& other);
  void advance(int n);
  const std::optional<mlx::core::array>& currentLengths() const { return lengths_; }
  std::vector<int> populatedSlotIndices() const;
  // Boolean [B, N]: valid positions of each row; absent without padding and lengths.
  std::optional<mlx::core::array> makeMask(int n) const;
  using BaseKVCache::makeMask;
  // Restores slots, padding and lengths from a saved state and meta state.
  void restore(std::vector<mlx::core::array> state, const std::vector<std::string>& metaState);

 protected:
  std::vector<std::optional<mlx::core::array>> cache_;
  std::optional<mlx::core::array> leftPadding_;
  std::optional<mlx::core::array> lengths_;
};

// Two slots (0: convolution state, 1: recurrent state) and one speculative checkpoint.
class MambaCache : public ArraysCache {
 public:
  struct SpeculativeCheckpoint {
    std::vector<std::optional<mlx::core::array>> state;
    int offset = 0;
    std::optional<mlx::core::array> leftPadding;
    std::optional<mlx::core::array> lengths;
  };

  explicit MambaCache(const std::optional<std::vector<int>>& leftPadding = std::nullopt);

  KVCachePtr copy() const override;

  void saveSpeculativeCheckpoint(const mlx::core::array& convState,
                                 const mlx::core::array& recurrentState, int advancedBy);
  bool hasSpeculativeCheckpoint() const { return speculativeCheckpoint_.has_value(); }
  bool restoreSpeculativeCheckpoint();
  void discardSpeculativeCheckpoint() { speculativeCheckpoint_.reset(); }

 private:
  std::optional<SpeculativeCheckpoint> speculativeCheckpoint_;
};

// The state-space mask of h [B, N, ...]: the cache's makeMask(N), absent without a cache.
std::optional<mlx::core::array> createSSMMask(const mlx::core::array& h, const MambaCache* cache);

// Comma-separated decimal integers of strings[index]; absent when missing or empty. Pieces that
// do not parse are skipped.
std::optional<std::vector<int64_t>> parseCommaSeparatedIntegers(
    const std::vector<std::string>& strings, size_t index);

}  // namespace VantrelCommon
