#pragma once

// A linear map per head: x [..., heads, L, in] times each head's own matrix [out, in], as the
// absorbed latent attention of GLM4MoELite maps its queries into the latent space and its
// output back out of it. Quantizable like a linear layer.

#include <mlx/array.h>

#include <memory>
#include <optional>

#include "nn/Module.h"
#include "nn/Quantized.h"

namespace VantrelLLM {

namespace mx = mlx::core;

class MultiLinear : public nn::Module, public nn::Quantizable {
 public:
  // Uniform random weights in ±sqrt(1 / inputDims) (lazy, float32).
  MultiLinear(int inputDims, int outputDims, int numHeads);

  // x [..., numHeads, L, inputDims] -> [..., numHeads, L, outputDims].
  virtual mx::array operator()(const mx::array& x);
  std::shared_ptr<nn::Module> toQuantized(
      int groupSize, int bits, nn::QuantizationMode mode = nn::QuantizationMode::Affine) override;

  int inputDims;
  int outputDims;
  int numHeads;
  mx::array weight;  // [numHeads, outputDims, inputDims]

 protected:
  MultiLinear(int inputDims, int outputDims, int numHeads, mx::array weight);
};

// MultiLinear over group-quantized per-head weights; frozen from birth.
class QuantizedMultiLinear : public MultiLinear, public nn::Quantized {
 public:
  QuantizedMultiLinear(const MultiLinear& other, int groupSize, int bits,
                       nn::QuantizationMode mode = nn::QuantizationMode::Affine);

  mx::array operator()(const mx::array& x) override;
  std::shared_ptr<nn::Module> toQuantized(
      int groupSize, int bits, nn::QuantizationMode mode = nn::QuantizationMode::Affine) override;
  int groupSize() const override { return groupSize_; }
  int bits() const override { return bits_; }
  nn::QuantizationMode mode() const override { return mode_; }

  // The inherited weight holds the packed codes.
  mx::array scales;                 // [numHeads, outputDims, inputDims / groupSize]
  std::optional<mx::array> biases;  // as scales (affine)

 private:
  QuantizedMultiLinear(const MultiLinear& other, std::vector<mx::array> quantized, int groupSize,
                       int bits, nn::QuantizationMode mode);

  int groupSize_;
  int bits_;
  nn::QuantizationMode mode_;
};

}  // namespace VantrelLLM
