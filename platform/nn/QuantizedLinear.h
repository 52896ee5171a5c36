#pragma once

#include <mlx/array.h>

#include <optional>
#include <vector>

#include "nn/Linear.h"
#include "nn/Quantized.h"

namespace nn {

// A linear layer over quantized weights: "weight" packed uint32 [out, in·bits/32], "scales"
// [out, in/groupSize], "biases" (affine, not in groups of 16) [out, in/groupSize], optional
// "bias" [out]. A Linear, so it stands wherever a Linear slot is.
class QuantizedLinear : public Linear, public Quantized {
 public:
  // Lazy placeholders of the quantized shapes (zeros, never evaluated unless used): the layer
  // a loader builds before the checkpoint's quantized arrays replace them.
  QuantizedLinear(int inputDimensions, int outputDimensions, bool bias = true, int groupSize = 64,
                  int bits = 4, QuantizationMode mode = QuantizationMode::Affine);
  // Quantizes a float weight [out, in] (lazily): with the framework, or by signedQuantize for
  // the forms only the kernels multiply (kernelOnlyQuantization).
  QuantizedLinear(const mx::array& weight, std::optional<mx::array> bias, int groupSize, int bits,
                  QuantizationMode mode = QuantizationMode::Affine);
  // From already quantized arrays.
  QuantizedLinear(mx::array weight, std::optional<mx::array> bias, mx::array scales,
                  std::optional<mx::array> biases, int groupSize, int bits,
                  QuantizationMode mode = QuantizationMode::Affine);

  static std::shared_ptr<QuantizedLinear> from(const Linear& linear, int groupSize, int bits,
                                               QuantizationMode mode = QuantizationMode::Affine);

  mx::array operator()(const mx::array& x) override;
  mx::array withResidual(const mx::array& x, const mx::array& residual) override;
  std::shared_ptr<Module> toQuantized(int groupSize, int bits,
                                      QuantizationMode mode = QuantizationMode::Affine) override;
  std::pair<int, int> shape() const override;
  // The float weight [out, in] rebuilt from the quantized arrays.
  mx::array dequantizedWeight() const;

  int groupSize() const override { return groupSize_; }
  int bits() const override { return bits_; }
  QuantizationMode mode() const override { return mode_; }

  mx::array scales;                 // [out, in/groupSize]
  std::optional<mx::array> biases;  // [out, in/groupSize], affine only (none: signed codes)

 private:
  // From the result of mx::quantize (packed weight, scales and, for affine, biases).
  QuantizedLinear(std::vector<mx::array> quantized, std::optional<mx::array> bias, int groupSize,
                  int bits, QuantizationMode mode);
  void registerQuantized();

  int groupSize_;
  int bits_;
  QuantizationMode mode_;
};

}  // namespace nn
