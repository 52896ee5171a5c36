#pragma once

#include <mlx/array.h>

#include <string>
#include <variant>

#include "VantrelCommon/cache/QuantizedKVCache.h"

namespace VantrelCommon {

// Keys and values a Gemma 4 layer hands to the later layers that reuse them.
class Gemma4SharedKVState {
 public:
  struct Regular {
    mlx::core::array keys;    // [B, Hkv, S, D]
    mlx::core::array values;  // [B, Hkv, S, D]
  };
  struct Quantized {
    QuantizedTensor keys;
    QuantizedTensor values;
    int groupSize;
    int bits;
    std::string mode;  // "affine", "mxfp4", "mxfp8", "nvfp4"
  };

  static Gemma4SharedKVState regular(mlx::core::array keys, mlx::core::array values) {
    return Gemma4SharedKVState(Regular{std::move(keys), std::move(values)});
  }
  static Gemma4SharedKVState quantized(QuantizedTensor keys, QuantizedTensor values, int groupSize,
                                       int bits, std::string mode) {
    return Gemma4SharedKVState(
        Quantized{std::move(keys), std::move(values), groupSize, bits, std::move(mode)});
  }

  bool isQuantized() const { return std::holds_alternative<Quantized>(value_); }
  const Regular& regularValue() const { return std::get<Regular>(value_); }
  const Quantized& quantizedValue() const { return std::get<Quantized>(value_); }

  // Positions held: axis 2 of the keys, or axis -2 of the packed keys.
  int sequenceLength() const {
    if (auto r = std::get_if<Regular>(&value_)) return r->keys.shape(2);
    return std::get<Quantized>(value_).keys.packed.shape(-2);
  }

 private:
  explicit Gemma4SharedKVState(std::variant<Regular, Quantized> v) : value_(std::move(v)) {}
  std::variant<Regular, Quantized> value_;
};

}  // namespace VantrelCommon
