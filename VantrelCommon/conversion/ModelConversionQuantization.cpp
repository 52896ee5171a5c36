/*
 * Decides layer by layer how a loaded model is quantized, then builds and installs the quantized
 * layers. Decisions come first: the leaf modules are put to the caller's predicate and settings of
 * their own are checked, which gives a list that holds the modules themselves and so belongs to
 * the model it was made from. The quantizing pass walks that list, builds replacements from the
 * original weights and swaps them in together at the end. Meanwhile it tracks the default settings
 * to record and the layers that need an entry of their own.
 */
#include "VantrelCommon/conversion/ModelConversionQuantization.h"

#include <mlx/ops.h>

#include "VantrelCommon/conversion/ModelConversionError.h"
#include "VantrelCommon/kernels/CompiledDecode.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/ModuleReplacement.h"
#include "nn/Quantized.h"
#include "nn/QuantizedEmbedding.h"
#include "nn/QuantizedLinear.h"

namespace VantrelCommon {

namespace {

using Calibration = ModelConversionQuantizationCalibration;

// Whether the layer can be quantized with group size g.
bool isEligible(nn::Module& module, int g) {
  // The last axis is the input width, which is cut into groups. A width of 4096 takes a group size
  // of 64, a width of 100 does not.
  if (auto* linear = dynamic_cast<nn::Linear*>(&module)) return linear->weight.shape(-1) % g == 0;
  if (auto* embedding = dynamic_cast<nn::Embedding*>(&module))
    return embedding->weight.shape(-1) % g == 0;
  // Other quantizable layers pass without a width check; quantizeSingle may still return nothing
  // for them.
  return dynamic_cast<nn::Quantizable*>(&module) != nullptr;
}

}  // namespace

std::vector<ModelConversionLayerDecision> modelConversionLayerDecisions(
    nn::Module& model, const ModelConversionOptions& options) {
  std::vector<ModelConversionLayerDecision> decisions;
  for (const auto& [path, module] : model.leafModules().flattened()) {
    if (!module) continue;
    auto decision = options.quantizationPredicate ? options.quantizationPredicate(path, *module)
                                                  : ModelConversionQuantizationDecision::quantize();
    // Only settings given for this layer are checked here. An answer that falls back on the
    // default has none, so the default needs its own call of validateModelConversionQuantization.
    if (const auto& value = decision.quantization()) {
      if (!value->isCompatibleWithCalibration())
        throw ModelConversionError::incompatibleCalibration(Calibration::q4Zero, *value);
      validateModelConversionQuantization(*value);
    }
    decisions.push_back({path, module, std::move(decision)});
  }
  return decisions;
}

void validateModelConversionQuantization(const ModelConversionQuantization& quantization) {
  // An unset group size passes, as effective() fills it in; zero or less is refused before it can
  // reach a modulo or a division.
  if (quantization.groupSize && *quantization.groupSize <= 0)
    throw ModelConversionError::invalidGroupSize(*quantization.groupSize);
  const auto s = quantization.effective();
  if (auto problem = nn::unsupportedQuantization(s.groupSize, s.bits, s.mode))
    throw ModelConversionError::unsupportedQuantization(quantization, *problem);
}

ModelConversionQuantizationResult quantizeModelForConversion(
    nn::Module& model, const ModelConversionQuantization& quantization,
    const std::vector<ModelConversionLayerDecision>& decisions) {
  auto recorded = quantization.effective();
  // With bits or group size unset, the framework picks the values, so the default to record is
  // known only after a layer has been quantized.
  const bool learnDefault = quantization.calibration == Calibration::standard &&
                            (!quantization.bits || !quantization.groupSize);
  std::map<std::string, ModelConversionQuantizationDecision> layers;
  std::vector<std::pair<std::string, std::shared_ptr<nn::Module>>> replacements;
  for (const auto& [path, module, decision] : decisions) {
    if (decision.isSkip()) {
      // A skip is recorded even for a layer that could not have been quantized anyway, whereas the
      // layers passed over below leave no entry.
      layers.insert_or_assign(path, decision);
      continue;
    }
    const auto& q = decision.quantization() ? *decision.quantization() : quantization;
    if (dynamic_cast<nn::Quantized*>(module.get())) continue;
    if (!isEligible(*module, q.effective().groupSize)) continue;
    auto quantized = quantizeLayerForConversion(*module, q);
    if (!quantized) continue;
    if (learnDefault && !decision.quantization()) recorded = quantized->settings;
    // With a recorded default of 4 bits and group size 64, a layer made with 8 and 64 gets an
    // entry, and one made with 4 and 64 gets none.
    if (quantized->settings != recorded) {
      const auto& s = quantized->settings;
      layers.insert_or_assign(path, ModelConversionQuantizationDecision::quantize(
                                        ModelConversionQuantization{s.bits, s.groupSize, s.mode}));
    }
    replacements.emplace_back(path, std::move(quantized->replacement));
  }
  // The swap waits until the loop is done, so a throw while a layer is being quantized leaves the
  // module tree as it was.
  nn::replaceModules(model, replacements);
  // Has to follow the swap, so that no trace compiled with the full-precision layers is used
  // again.
  invalidateCompiledTraces(model);
  // The calibration is given as standard even after q4Zero, because its arrays are in the ordinary
  // affine layout and bits, group size and mode describe them fully.
  return {{recorded.bits, recorded.groupSize, recorded.mode, Calibration::standard},
          std::move(layers)};
}

std::optional<ModelConversionQuantizedLayer> quantizeLayerForConversion(
    nn::Module& module, const ModelConversionQuantization& quantization) {
  // Tested before the casts below, so a quantized layer is turned away whatever other layer type
  // it also is.
  if (dynamic_cast<nn::Quantized*>(&module)) return std::nullopt;
  const auto settings = quantization.effective();
  if (auto* linear = dynamic_cast<nn::Linear*>(&module)) {
    if (quantization.calibration == Calibration::q4Zero) {
      // quantizeQ4Zero reshapes into rows of 32 and relies on this check.
      if (linear->weight.shape(-1) % 32 != 0) return std::nullopt;
      auto [packed, scales, biases] = quantizeQ4Zero(linear->weight);
      return ModelConversionQuantizedLayer{
          std::make_shared<nn::QuantizedLinear>(packed, linear->bias, scales, biases, 32, 4),
          settings};
    }
    // Bits and group size go in as given, possibly unset, so the settings really used are read
    // back from the shapes of the result.
    auto arrays = mx::quantize(linear->weight, quantization.groupSize, quantization.bits,
                               nn::quantizationModeName(quantization.mode));
    const auto used =
        inferredQuantizationSettings(linear->weight, arrays[0], arrays[1], quantization.mode)
            .value_or(settings);
    std::optional<mx::array> biases;
    // The third array is present only for modes that use biases.
    if (arrays.size() > 2) biases = arrays[2];
    return ModelConversionQuantizedLayer{
        std::make_shared<nn::QuantizedLinear>(arrays[0], linear->bias, arrays[1], biases,
                                              used.groupSize, used.bits, used.mode),
        used};
  }
  if (auto* embedding = dynamic_cast<nn::Embedding*>(&module)) {
    return ModelConversionQuantizedLayer{
        std::make_shared<nn::QuantizedEmbedding>(embedding->weight, settings.groupSize,
                                                 settings.bits, settings.mode),
        settings};
  }
  if (auto replacement =
          nn::quantizeSingle(module, settings.groupSize, settings.bits, settings.mode))
    return ModelConversionQuantizedLayer{std::move(replacement), settings};
  return std::nullopt;
}

// If the largest element of a group is -4, d is 0.5: -4 gets code 0 and reads back as -4, 1 gets
// code 10 and reads back as 1, and +4 would get 16, is clipped to 15 and reads back as 3.5.
Q4ZeroQuantized quantizeQ4Zero(const mx::array& weight) {
  const int out = weight.shape(0), in = weight.shape(1);
  const auto g = mx::astype(mx::reshape(weight, {out * in / 32, 32}), mx::float32);
  // Keeps the reduced axis, since take_along_axis needs an index of the same rank as g.
  const auto index = mx::argmax(mx::abs(g), -1, true);
  const auto m = mx::take_along_axis(g, index, -1);  // [rows, 1], with its sign
  const auto d = mx::divide(m, mx::array(-8.0f));
  const auto isZero = mx::equal(d, mx::array(0.0f));
  // Both branches of where are computed, so the divisor becomes 1 for an all-zero group. Its
  // inverse of 0 then gives floor(8.5) = 8 for each element.
  const auto inv = mx::where(isZero, mx::array(0.0f),
                             mx::divide(mx::array(1.0f), mx::where(isZero, mx::array(1.0f), d)));
  // floor(x/d + 8.5) is Q4_0's truncation of a non-negative value; only +8.5 can reach 16.
  const auto codes = mx::astype(mx::clip(mx::floor(mx::add(mx::multiply(g, inv), mx::array(8.5f))),
                                         mx::array(0.0f), mx::array(15.0f)),
                                mx::uint32);
  // Bit offsets 0, 4, ... 28, one for each of the eight codes in a word.
  const auto shifts =
      mx::reshape(mx::multiply(mx::arange(0, 8, mx::uint32), mx::array(4u, mx::uint32)), {1, 1, 8});
  // Codes are below 16 and their bit ranges do not overlap, so the sum acts as a bitwise or: codes
  // 1, 2, 3 and then zeros give 1 + 32 + 768 = 801.
  const auto packed = mx::astype(
      mx::sum(mx::left_shift(mx::reshape(codes, {out, in / 8, 8}), shifts), -1), mx::uint32);
  const auto scales = mx::astype(mx::reshape(d, {out, in / 32}), weight.dtype());
  // Derived from the scales already rounded to the weight's type, not from d, so that scale × code
  // + bias matches scale × (code - 8). The float32 factor widens the product, hence the cast back.
  const auto biases = mx::astype(mx::multiply(scales, mx::array(-8.0f)), weight.dtype());
  return {packed, scales, biases};
}

// For an input width of 4096, a packed width of 512 and 64 groups, bits are 512 × 32 / 4096 = 4
// and the group size is 4096 / 64 = 64.
std::optional<EffectiveQuantizationSettings> inferredQuantizationSettings(
    const mx::array& weight, const mx::array& quantizedWeight, const mx::array& scales,
    nn::QuantizationMode mode) {
  const int in = weight.shape(-1), groups = scales.shape(-1);
  const int packed = quantizedWeight.shape(-1);
  // Rules out a division by zero and a group size of 0.
  if (in > 0 && groups > 0 && in >= groups) {
    const int bits = packed * 32 / in;
    if (bits > 0) return EffectiveQuantizationSettings{bits, in / groups, mode};
  }
  return std::nullopt;
}

}  // namespace VantrelCommon
