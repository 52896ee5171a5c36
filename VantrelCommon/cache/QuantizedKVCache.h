#pragma once

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "VantrelCommon/cache/KVCache.h"

namespace VantrelCommon {

class KVCacheSimple;

// A group-quantized tensor as mlx::core::quantize returns it over the last axis: packed 32-bit
// words, one scale per group and, in modes with biases (affine), one bias per group.
struct QuantizedTensor {
  mlx::core::array packed;
  mlx::core::array scales;
  std::optional<mlx::core::array> biases;
};

// What attention reads of a group-quantized cache. Implemented beside KVCache (a mixin; test
// with dynamic_cast).
class QuantizedKVCacheProtocol {
 public:
  virtual ~QuantizedKVCacheProtocol() = default;
  virtual int groupSize() const = 0;
  virtual int bits() const = 0;
  virtual const std::string& mode() const = 0;  // "affine", "mxfp4", "mxfp8" or "nvfp4"
  // Quantizes and stores the new keys and values; returns the stored ones up to the new offset.
  virtual std::pair<QuantizedTensor, QuantizedTensor> updateQuantized(
      const mlx::core::array& keys, const mlx::core::array& values) = 0;
  virtual std::optional<std::pair<QuantizedTensor, QuantizedTensor>> getQuantizedState() const = 0;
};

// Keys and values quantized on arrival into storage grown in blocks of 256 positions.
class QuantizedKVCache : public BaseKVCache, public QuantizedKVCacheProtocol {
 public:
  QuantizedKVCache(int groupSize, int bits, std::string mode = "affine");

  static constexpr int step = 256;

  const std::optional<QuantizedTensor>& keys() const { return keys_; }
  const std::optional<QuantizedTensor>& values() const { return values_; }
  int groupSize() const override { return groupSize_; }
  int bits() const override { return bits_; }
  const std::string& mode() const override { return mode_; }

  std::vector<mlx::core::array> innerState() const override;
  std::pair<mlx::core::array, mlx::core::array> update(const mlx::core::array& keys,
                                                       const mlx::core::array& values) override;
  std::vector<mlx::core::array> state() const override;
  void setState(std::vector<mlx::core::array> state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(std::vector<std::string> metaState) override;
  bool isTrimmable() const override { return true; }
  int trim(int n) override;
  KVCachePtr copy() const override;

  std::pair<QuantizedTensor, QuantizedTensor> updateQuantized(
      const mlx::core::array& keys, const mlx::core::array& values) override;
  std::optional<std::pair<QuantizedTensor, QuantizedTensor>> getQuantizedState() const override;

  // Zeros of shape `shape` + [dimension], quantized with this cache's settings.
  QuantizedTensor quantizedZeros(int dimension, const mlx::core::Shape& shape,
                                 mlx::core::Dtype dtype) const;
  // A full-precision growing cache with the dequantized keys and values and the same offset.
  std::shared_ptr<KVCacheSimple> toUnquantized() const;

 private:
  std::optional<QuantizedTensor> keys_;
  std::optional<QuantizedTensor> values_;
  int groupSize_;
  int bits_;
  std::string mode_;
};

// "KV cache quantization requires head dimensions divisible by one of the supported group
// sizes ..." with the numbers.
std::string unsupportedGroupSizeMessage(int groupSize, int keyDimension, int valueDimension);

// Every component cut to its first `count` positions on axis -2.
QuantizedTensor quantizedPrefix(const QuantizedTensor& tensor, int count);

}  // namespace VantrelCommon
