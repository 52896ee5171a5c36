#pragma once

// The variance-normalized per-layer cache: finished tiles of tileSize positions are kept
// quantized after Sinkhorn balancing, grouped in slabs of 4, 32, 256, ... tiles, and the last
// unfinished tile stays at full precision. It computes attention itself, multiplying the
// queries directly with the packed tiles. Keys, values and queries are Walsh-Hadamard rotated
// on their last axis when its size is a power of two.

#include <mlx/array.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VantrelCommon/cache/CompressedKVCache.h"
#include "VantrelCommon/cache/VarianceNormalizedKVTile.h"

namespace VantrelCommon {

class VarianceNormalizedKVCache : public VarianceNormalizedKVCacheInterface {
 public:
  // Settings must be valid (tile 32, 64 or 128; bits 2, 3, 4, 5, 6 or 8; iterations >= 1).
  VarianceNormalizedKVCache(int tileSize, int keyBits, int valueBits, int sinkhornIterations);

  int tileSize() const { return settings_.tileSize; }
  int keyBits() const { return settings_.keyBits; }
  int valueBits() const { return settings_.valueBits; }
  int sinkhornIterations() const { return settings_.sinkhornIterations; }
  const std::vector<VarianceNormalizedKVSlab>& tileSlabs() const { return tileSlabs_; }
  const std::vector<VarianceNormalizedKVTile>& pendingTiles() const { return pendingTiles_; }
  const std::optional<mlx::core::array>& tailKeys() const { return tailKeys_; }
  std::optional<mlx::core::Dtype> keyDType() const { return keyDType_; }
  std::optional<mlx::core::Dtype> valueDType() const { return valueDType_; }
  int tileCount() const;

  // Throws KVCacheError for an element type other than float16, float32 and bfloat16, or one
  // that differs from the types fixed by the first append or a restore.
  void append(const mlx::core::array& keys, const mlx::core::array& values);
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  mlx::core::array updateAndAttend(const mlx::core::array& queries, const mlx::core::array& keys,
                                   const mlx::core::array& values, float scale,
                                   const AttentionMaskMode& mask) override;
  mlx::core::array attendStored(const mlx::core::array& queries, const AttentionMaskMode& mask,
                                float scale) const;
  // Everything stored, unrotated; absent when nothing is.
  std::optional<std::pair<mlx::core::array, mlx::core::array>> dequantizedKeysValues() const;

  std::vector<mlx::core::array> innerState() const override { return state(); }
  std::vector<mlx::core::array> state() const override;
  // Throws KVCacheError when tile or tail arrays are missing.
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override;
  // Throws KVCacheError for a malformed list.
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return true; }
  bool isTrimmableAfter(int n) const override;
  int trim(int n) override;
  KVCachePtr copy() const override;
  std::string debugDescription() const;

 private:
  void flushFullTiles();
  void addTiles(const VarianceNormalizedKVTile& records, int count);
  void appendSlab(VarianceNormalizedKVTile records, int count);
  std::vector<VarianceNormalizedKVTile> allTileRecords() const;
  void rebuildTiles(const std::vector<VarianceNormalizedKVTile>& records);
  int tailLength() const { return tailKeys_ ? tailKeys_->shape(2) : 0; }

  std::vector<VarianceNormalizedKVSlab> tileSlabs_;
  std::vector<VarianceNormalizedKVTile> pendingTiles_;
  std::optional<mlx::core::array> tailKeys_;
  std::optional<mlx::core::array> tailValues_;
  std::optional<mlx::core::Dtype> keyDType_;
  std::optional<mlx::core::Dtype> valueDType_;
  std::optional<int> restoredTileCount_;
  std::optional<int> restoredTailLength_;
  VarianceNormalizedTileSettings settings_;
};

// "none" and unknown names give nothing; otherwise float16, float32 or bfloat16 by name.
std::optional<mlx::core::Dtype> parseDTypeMetadata(const std::string& text);
std::string dtypeMetadataName(std::optional<mlx::core::Dtype> dtype);

}  // namespace VantrelCommon
