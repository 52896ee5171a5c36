#pragma once

#include <mlx/array.h>

#include <optional>

#include "nn/Module.h"

namespace nn {

// fast::rope with one offset or one per sequence, on the CPU kernels where they cover the
// arguments.
mx::array rope(const mx::array& x, int dims, bool traditional, std::optional<float> base,
               float scale, int offset, const std::optional<mx::array>& freqs = std::nullopt);
mx::array rope(const mx::array& x, int dims, bool traditional, std::optional<float> base,
               float scale, const mx::array& offsets,
               const std::optional<mx::array>& freqs = std::nullopt);

// A layer called with one position offset for the whole batch.
class OffsetLayer {
 public:
  virtual ~OffsetLayer() = default;
  virtual mx::array operator()(const mx::array& x, int offset) = 0;
};

// A layer called with one position offset per sequence (an integer array [B]).
class ArrayOffsetLayer {
 public:
  virtual ~ArrayOffsetLayer() = default;
  virtual mx::array operator()(const mx::array& x, const mx::array& offsets) = 0;
};

// A rotary layer: a module with both offset abilities. Input [..., L, D]; positions run along
// axis -2 from the offset.
class RoPELayer : public Module, public OffsetLayer, public ArrayOffsetLayer {
 public:
  using OffsetLayer::operator();
  using ArrayOffsetLayer::operator();
};

// The plain rotary embedding (fast::rope): rotates the first `dimensions` features, adjacent
// pairs when traditional, else the two halves; frequency base^(-2i/dimensions), positions
// multiplied by scale. Holds no parameters. A base that is not positive and finite throws
// std::invalid_argument.
class RoPE : public RoPELayer {
 public:
  explicit RoPE(int dimensions, bool traditional = false, float base = 10000.0f,
                float scale = 1.0f);

  mx::array operator()(const mx::array& x, int offset) override;
  mx::array operator()(const mx::array& x, const mx::array& offsets) override;

  int dimensions;
  bool traditional;
  float base;
  float scale;
};

}  // namespace nn
