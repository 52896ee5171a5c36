#pragma once

// The ternary linear layer: weights −1, 0, +1 packed four to a byte ("weight", uint8
// [outFeatures / 4, inFeatures]), one scale for the whole layer ("weight_scale") and an
// optional bias. Its product is bitlinearMatmul, which reads the packed bytes as they are.

#include <mlx/array.h>

#include <optional>

#include "nn/UnaryLayer.h"

namespace VantrelLLM {

namespace mx = mlx::core;

class BitLinear : public nn::UnaryLayer {
 public:
  // Both widths must be positive multiples of 4 (the packing maps output rows through
  // outFeatures / 4 and the product reads inputs four at a time): anything else throws
  // ModelFactoryError::invalidConfiguration, so that no layer can read past its packed buffer.
  // Parameters start as placeholders: zero bytes, scale 1, zero float32 bias.
  BitLinear(int inFeatures, int outFeatures, bool bias, bool invertWeightScales);

  // x [..., inFeatures] (one or more dimensions) -> [..., outFeatures] in the element type of
  // "weight_scale"; the bias is added after the scaled product. Throws std::invalid_argument
  // for an input of another width.
  mx::array operator()(const mx::array& x) override;

  // The checkpoint's packed weights must be uint8 and its scale one floating value: anything
  // else throws nn::UpdateError naming the parameter.
  using nn::Module::update;
  nn::Module& update(const nn::ModuleParameters& parameters, nn::Verify verify,
                     const nn::KeyPath& path, const nn::KeyPath& modulePath) override;

  int inFeatures;
  int outFeatures;
  bool invertWeightScales;        // divide by the scale instead of multiplying
  mx::array weight;               // "weight" uint8 [outFeatures / 4, inFeatures]
  std::optional<mx::array> bias;  // "bias" [outFeatures]
  mx::array weightScale;          // "weight_scale" [1]
};

}  // namespace VantrelLLM
