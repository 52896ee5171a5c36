#pragma once

// Per-expert checkpoints quantized to 4 bits, for the tests that they stack into quantized
// switch layers with the logits of the weights they stand for.

#include <mlx/mlx.h>

#include <string>

#include "VantrelCommon/model/LanguageModel.h"

namespace llmtest {

struct QuantizedExperts {
  VantrelCommon::Weights quantized;    // each expert's weight as weight, scales and biases
  VantrelCommon::Weights dequantized;  // the float weights the quantized ones stand for
};

// The checkpoint with every expert weight quantized to 4 bits in groups of 32, and with those
// weights dequantized again; the other tensors stay as they are in both.
inline QuantizedExperts quantizeExpertWeights(const VantrelCommon::Weights& weights) {
  QuantizedExperts out;
  for (const auto& [key, value] : weights) {
    if (key.find(".experts.") == std::string::npos || !key.ends_with(".weight")) {
      out.quantized.insert_or_assign(key, value);
      out.dequantized.insert_or_assign(key, value);
      continue;
    }
    const auto parts = mlx::core::quantize(value, 32, 4);
    const auto stem = key.substr(0, key.size() - 6);
    out.quantized.insert_or_assign(stem + "weight", parts[0]);
    out.quantized.insert_or_assign(stem + "scales", parts[1]);
    out.quantized.insert_or_assign(stem + "biases", parts[2]);
    out.dequantized.insert_or_assign(key,
                                     mlx::core::dequantize(parts[0], parts[1], parts[2], 32, 4));
  }
  return out;
}

}  // namespace llmtest
