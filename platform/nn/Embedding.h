#pragma once

#include <mlx/array.h>

#include "nn/Quantized.h"
#include "nn/UnaryLayer.h"

namespace nn {

// Token embedding: "weight" [vocabulary, dimensions]; called with integer ids of any shape,
// gives [..., dimensions] (zeros for an id outside the table). asLinear uses the table as the
// output head.
class Embedding : public UnaryLayer, public Quantizable {
 public:
  Embedding(int embeddingCount, int dimensions);
  explicit Embedding(mx::array weight);

  mx::array operator()(const mx::array& ids) override;
  // x [..., dimensions] -> [..., vocabulary]: x·weightᵀ.
  virtual mx::array asLinear(const mx::array& x);
  std::shared_ptr<Module> toQuantized(int groupSize, int bits,
                                      QuantizationMode mode = QuantizationMode::Affine) override;

  mx::array weight;  // [vocabulary, dimensions]
};

}  // namespace nn
