#pragma once

#include <mlx/array.h>

#include <optional>

#include "nn/Quantized.h"
#include "nn/UnaryLayer.h"

namespace nn {

// x·weightᵀ plus the terms for a weight [out, in], in one operation on the CPU kernels where
// they cover the types.
mx::array linearProduct(const mx::array& x, const mx::array& weight,
                        const ProductTerms& terms = {});

// y = x·Wᵀ + b. Parameters "weight" [out, in] and optional "bias" [out]. The initial weights
// are lazy random arrays: nothing is computed or allocated unless they are evaluated, so a
// layer whose weights a checkpoint replaces never materialises them.
class Linear : public UnaryLayer, public Quantizable {
 public:
  Linear(int inputDimensions, int outputDimensions, bool bias = true);
  // From given arrays (weight [out, in], optional bias [out]).
  explicit Linear(mx::array weight, std::optional<mx::array> bias = std::nullopt);

  mx::array operator()(const mx::array& x) override;
  // residual + this(x) in one operation where the CPU kernels cover the types (a residual
  // connection after a projection), the same as adding them.
  virtual mx::array withResidual(const mx::array& x, const mx::array& residual);
  std::shared_ptr<Module> toQuantized(int groupSize, int bits,
                                      QuantizationMode mode = QuantizationMode::Affine) override;

  // (output dimensions, input dimensions) of the unquantized weight.
  virtual std::pair<int, int> shape() const;

  mx::array weight;               // [out, in]
  std::optional<mx::array> bias;  // [out]
};

}  // namespace nn
