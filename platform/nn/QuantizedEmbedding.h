#pragma once

#include <mlx/array.h>

#include <optional>
#include <utility>

#include "nn/Embedding.h"
#include "nn/Quantized.h"

namespace nn {

// Embedding over a quantized table: "weight" packed uint32 [vocabulary, dimensions·bits/32],
// "scales" and (affine) "biases" [vocabulary, dimensions/groupSize].
class QuantizedEmbedding : public Embedding, public Quantized {
 public:
  // Lazy placeholders of the quantized shapes.
  QuantizedEmbedding(int embeddingCount, int dimensions, int groupSize = 64, int bits = 4,
                     QuantizationMode mode = QuantizationMode::Affine);
  // Quantizes a float table [vocabulary, dimensions] (lazily).
  QuantizedEmbedding(const mx::array& weight, int groupSize, int bits,
                     QuantizationMode mode = QuantizationMode::Affine);

  static std::shared_ptr<QuantizedEmbedding> from(const Embedding& embedding, int groupSize,
                                                  int bits,
                                                  QuantizationMode mode = QuantizationMode::Affine);

  mx::array operator()(const mx::array& ids) override;
  mx::array asLinear(const mx::array& x) override;
  std::shared_ptr<Module> toQuantized(int groupSize, int bits,
                                      QuantizationMode mode = QuantizationMode::Affine) override;

  // asLinear reads these in place of scales and biases while scales is the array it was given
  // with (the same values in another type; the rows keep the table's own).
  void useProductScales(mx::array productScales, std::optional<mx::array> productBiases);
  // The scales and biases asLinear reads now: those copies while they stand for scales, else
  // the table's own.
  std::pair<mx::array, std::optional<mx::array>> productOperands() const;

  int groupSize() const override { return groupSize_; }
  int bits() const override { return bits_; }
  QuantizationMode mode() const override { return mode_; }

  mx::array scales;                 // [vocabulary, dimensions/groupSize]
  std::optional<mx::array> biases;  // affine only

 private:
  void registerQuantized();

  int groupSize_;
  int bits_;
  QuantizationMode mode_;
  struct ProductScales {
    mx::array source;  // the scales they stand for
    mx::array scales;
    std::optional<mx::array> biases;
  };
  std::optional<ProductScales> productScales_;
};

}  // namespace nn
