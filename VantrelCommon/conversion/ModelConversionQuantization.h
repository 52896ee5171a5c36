#pragma once

// Quantization of a model whose full-precision weights are loaded: the per-layer decisions,
// asked before any weight is read; the quantization of every eligible layer with one update of
// the module tree; and the settings it used, for config.json. All array work is lazy; the
// caller evaluates the model afterwards.

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/conversion/ModelConversionOptions.h"
#include "nn/Module.h"

namespace VantrelCommon {

namespace mx = mlx::core;

// One leaf module of the model and what to do with it.
struct ModelConversionLayerDecision {
  std::string path;  // dotted, e.g. model.layers.0.mlp.down_proj
  std::shared_ptr<nn::Module> module;
  ModelConversionQuantizationDecision decision;
};

// The predicate's answer for every leaf module, in the order of the model's leaf listing (all
// quantize(nullopt) without a predicate). Throws incompatibleCalibration for the first q4Zero
// answer with other settings, invalidGroupSize for the first group size below 1 and
// unsupportedQuantization for the first answer whose settings the framework cannot load (the
// loader's own rule, nn::unsupportedQuantization); later modules are not asked.
std::vector<ModelConversionLayerDecision> modelConversionLayerDecisions(
    nn::Module& model, const ModelConversionOptions& options);

// Throws invalidGroupSize for a group size below 1 and unsupportedQuantization for settings
// that the framework, and so the loader of the converted model, cannot take.
void validateModelConversionQuantization(const ModelConversionQuantization& quantization);

// Quantizes every eligible layer (a Linear or Embedding whose weight's last axis the group size
// divides, or another Quantizable layer) as decided and swaps the replacements in at once. The
// recorded default starts as the resolved quantization; when bits or group size are unset it
// takes the settings the framework produced for the layers quantized with the default.
ModelConversionQuantizationResult quantizeModelForConversion(
    nn::Module& model, const ModelConversionQuantization& quantization,
    const std::vector<ModelConversionLayerDecision>& decisions);

// A quantized replacement of a layer and the settings it was made with.
struct ModelConversionQuantizedLayer {
  std::shared_ptr<nn::Module> replacement;
  EffectiveQuantizationSettings settings;
};

// The quantized replacement of one layer; none for a layer that is already quantized, has no
// quantized form or (q4Zero) whose input width 32 does not divide.
std::optional<ModelConversionQuantizedLayer> quantizeLayerForConversion(
    nn::Module& module, const ModelConversionQuantization& quantization);

struct Q4ZeroQuantized {
  mx::array packed;  // [out, in/8] uint32, eight codes per word, the first in the lowest bits
  mx::array scales;  // [out, in/32] the weight's type
  mx::array biases;  // [out, in/32] the weight's type, -8 × scales
};

// Q4_0 codes in the affine layout for a weight [out, in] with in a multiple of 32: per group,
// d = (the element of largest magnitude, with its sign) / -8 and code = min(15, floor(x/d +
// 8.5)); code c then reads back as d·(c - 8), and the largest element maps to code 0 exactly.
// An all-zero group gets scale 0 and codes 8.
Q4ZeroQuantized quantizeQ4Zero(const mx::array& weight);

// Bits and group size read back from the shapes mx::quantize produced: bits = packed width ×
// 32 / input width, group = input width / groups; none when the shapes do not allow it.
std::optional<EffectiveQuantizationSettings> inferredQuantizationSettings(
    const mx::array& weight, const mx::array& quantizedWeight, const mx::array& scales,
    nn::QuantizationMode mode);

}  // namespace VantrelCommon
