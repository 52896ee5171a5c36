#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <string>

#include "VantrelCommon/cache/KVCache.h"

namespace VantrelCommon {

class QuantizedKVCache;
class VarianceNormalizedKVCacheInterface;

// The unbounded full-precision cache: two buffers grown in blocks of `step` positions and
// written in place at the offset, so a decoding step costs one slice write per buffer.
class KVCacheSimple : public BaseKVCache {
 public:
  KVCacheSimple() = default;

  const std::optional<mlx::core::array>& keys() const { return keys_; }      // [B, H, cap, Dk]
  const std::optional<mlx::core::array>& values() const { return values_; }  // [B, H, cap, Dv]
  int step() const { return step_; }
  void setStep(int step) { step_ = step; }

  std::vector<mlx::core::array> innerState() const override;
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  std::vector<mlx::core::array> state() const override;
  void setState(std::vector<mlx::core::array> state) override;
  bool isTrimmable() const override { return true; }
  int trim(int n) override;
  KVCachePtr copy() const override;
  // Takes the storage into which a fused decoding step wrote its one position at the offset
  // (the shapes of keys() and values()): the state update() of that position leaves.
  void takeWrittenStep(mlx::core::array keys, mlx::core::array values);

  // A new quantized cache of the keys and values up to the offset; throws KVCacheError when no
  // supported group size divides both head dimensions.
  std::shared_ptr<QuantizedKVCache> toQuantized(int groupSize, int bits) const;
  // Through the compressed-cache provider; throws KVCacheError when the keys or values have an
  // element type the variance-normalized cache does not take.
  std::shared_ptr<VarianceNormalizedKVCacheInterface> toVarianceNormalized(
      int tileSize, int keyBits, int valueBits, int sinkhornIterations) const;

  virtual std::string debugDescription() const;

 protected:
  // Grows the buffers for S more positions after `prev` valid ones (cutting a stale tail first
  // when `prev` is not a multiple of the step), then writes the new positions at `prev`.
  void writeAt(int prev, const mlx::core::array& keys, const mlx::core::array& values);
  void setBuffers(std::optional<mlx::core::array> keys, std::optional<mlx::core::array> values) {
    keys_ = std::move(keys);
    values_ = std::move(values);
  }

  std::optional<mlx::core::array> keys_;
  std::optional<mlx::core::array> values_;
  int step_ = 256;
};

// The growing write on buffers held elsewhere (also the turbo-quant cache's raw phase): grows
// them for the new positions after `prev` valid ones in blocks of `step`, cutting a stale tail
// first when `prev` is not a multiple of the step, then writes the new positions at `prev`.
void writeGrowing(std::optional<mlx::core::array>& keys, std::optional<mlx::core::array>& values,
                  int prev, const mlx::core::array& newKeys, const mlx::core::array& newValues,
                  int step);

// The quantization group size among 32, 64 and 128 that divides both head dimensions and lies
// nearest the requested size (a request below 2 counts as 1; ties to the smaller).
std::optional<int> nearestSupportedKVGroupSize(int requested, int keyDimension, int valueDimension);

std::string shapeDescription(const std::optional<mlx::core::array>& array);

}  // namespace VantrelCommon
