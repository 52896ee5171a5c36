/*
 * Converts the shared model settings between JSON and typed records, in both directions. Decoding
 * starts at the top-level object and hands each nested member to its own type's decode, so a bad
 * value surfaces as a decoding error from the level that read it. The quantization object is the
 * intricate part: it mixes global settings with entries keyed by layer path, and both are read
 * from the same object. The remaining functions resolve the decoded optionals into effective
 * values, such as one layer's quantization or the end-of-sequence ids.
 */
#include "VantrelCommon/model/BaseConfiguration.h"

#include <array>

#include "json/Decoder.h"
#include "json/Encoder.h"
#include "nn/KernelQuantization.h"

namespace VantrelCommon {

namespace {

// Text that names no known mode is a data-corrupted error raised through the decoder that held it,
// not a silent fallback to affine.
nn::QuantizationMode decodeMode(const json::Decoder& decoder) {
  auto text = decoder.decode<std::string>();
  if (auto mode = nn::quantizationMode(text)) return *mode;
  throw decoder.dataCorruptedError("Cannot initialize QuantizationMode from invalid String value " +
                                   text);
}

}  // namespace

BaseConfiguration::Quantization BaseConfiguration::Quantization::decode(
    const json::Decoder& decoder) {
  auto c = decoder.container();
  const int groupSize = c.required<int>("group_size");
  const int bits = c.required<int>("bits");
  std::optional<nn::QuantizationMode> mode;
  // An absent mode leaves the optional empty, so the record remembers that nothing was stored,
  // while mode() still reports affine for the check below.
  if (auto d = c.decoderIfPresent("mode")) mode = decodeMode(*d);
  // Refused here, before any layer is built: the framework divides by the group size before it
  // checks it. The forms only the kernels take are held by linear layers; the loader refuses
  // them for the others.
  Quantization quantization(groupSize, bits, mode);
  if (auto problem = nn::unsupportedLinearQuantization(groupSize, bits, quantization.mode()))
    throw decoder.dataCorruptedError(*problem);
  return quantization;
}

void BaseConfiguration::Quantization::encode(json::Encoder& encoder) const {
  encoder.encode("group_size", groupSize);
  encoder.encode("bits", bits);
  // Written only when it was stored, so decoding the output gives a record equal to this one;
  // writing affine for an empty mode would break that equality.
  if (storedMode) encoder.encode("mode", nn::quantizationModeName(*storedMode));
}

std::optional<BaseConfiguration::Quantization>
BaseConfiguration::PerLayerQuantization::quantizationFor(const std::string& layer) const {
  // A skip entry returns its own empty optional here and never reaches the default below. An empty
  // result can therefore mean a skipped layer or the lack of any default.
  if (auto it = perLayerQuantization.find(layer); it != perLayerQuantization.end()) {
    return it->second.quantization;
  }
  return quantization;
}

BaseConfiguration::QuantizationContainer BaseConfiguration::QuantizationContainer::decode(
    const json::Decoder& decoder) {
  // Reads the group size and bits from the very object whose other keys are walked below, so the
  // global pair is required even when every layer has its own entry.
  auto global = Quantization::decode(decoder);
  auto c = decoder.container();
  // Keys that are not layer paths. Any key outside this list is taken as a layer path, so a
  // further global setting must be added here or it would be decoded as a layer's quantization.
  static constexpr std::array<std::string_view, 6> kGlobalKeys = {
      "group_size", "bits", "mode", "quant_method", "linear_class", "quantization_mode"};
  PerLayerQuantization perLayer;
  perLayer.quantization = global;
  for (const auto& key : c.allKeys()) {
    bool isGlobal = false;
    for (auto k : kGlobalKeys) isGlobal = isGlobal || k == key;
    if (isGlobal) continue;
    auto member = c.superDecoder(key);
    std::optional<bool> flag;
    try {
      flag = member.decode<bool>();
    } catch (const json::DecodingError&) {
    }
    // A boolean is tried first, and its decoding error just means the member should be an object.
    // False records a skip; true records nothing, so the layer takes the default. With global 4
    // bits, "a": false and "b": {"group_size": 64, "bits": 8}, layer a stays unquantized, b gets 8
    // bits and others get 4.
    if (flag) {
      if (!*flag) perLayer.perLayerQuantization.insert_or_assign(key, QuantizationOption::skip());
      continue;
    }
    perLayer.perLayerQuantization.insert_or_assign(
        key, QuantizationOption::quantize(Quantization::decode(member)));
  }
  return QuantizationContainer{global, std::move(perLayer)};
}

void BaseConfiguration::QuantizationContainer::encode(json::Encoder& encoder) const {
  // The global fields go straight into the same encoder as the layer entries, which restores the
  // flat layout that decode expects.
  quantization.encode(encoder);
  for (const auto& [path, option] : perLayerQuantization.perLayerQuantization) {
    if (option.isSkip()) {
      encoder.encode(path, false);
    } else {
      json::Encoder layer;
      option.quantization->encode(layer);
      encoder.encode(path, layer.take());
    }
  }
}

BaseConfiguration::TextConfiguration BaseConfiguration::TextConfiguration::decode(
    const json::Decoder& decoder) {
  auto c = decoder.container();
  return TextConfiguration{c.optional<IntOrIntArray>("eos_token_id")};
}

void BaseConfiguration::TextConfiguration::encode(json::Encoder& encoder) const {
  encoder.encode("eos_token_id", eosTokenIds);
}

std::optional<BaseConfiguration::Quantization> BaseConfiguration::quantization() const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->quantization;
}

std::optional<BaseConfiguration::PerLayerQuantization> BaseConfiguration::perLayerQuantization()
    const {
  if (!quantizationContainer) return std::nullopt;
  return quantizationContainer->perLayerQuantization;
}

std::set<std::int64_t> BaseConfiguration::effectiveEOSTokenIds() const {
  // Presence decides, not content: an empty top-level list ends the lookup with an empty set.
  // Building a set also drops duplicate ids.
  if (eosTokenIds) return {eosTokenIds->values.begin(), eosTokenIds->values.end()};
  if (textConfiguration && textConfiguration->eosTokenIds) {
    const auto& v = textConfiguration->eosTokenIds->values;
    return {v.begin(), v.end()};
  }
  return {};
}

BaseConfiguration BaseConfiguration::decode(const json::Decoder& decoder) {
  auto c = decoder.container();
  BaseConfiguration out;
  out.modelType = c.required<std::string>("model_type");
  out.quantizationContainer = c.optional<QuantizationContainer>("quantization");
  out.textConfiguration = c.optional<TextConfiguration>("text_config");
  out.eosTokenIds = c.optional<IntOrIntArray>("eos_token_id");
  return out;
}

void BaseConfiguration::encode(json::Encoder& encoder) const {
  encoder.encode("model_type", modelType);
  encoder.encode("quantization", quantizationContainer);
  encoder.encode("text_config", textConfiguration);
  encoder.encode("eos_token_id", eosTokenIds);
}

BaseConfiguration BaseConfiguration::fromJSON(std::string_view text) {
  return json::decode<BaseConfiguration>(text, {.allowJSON5 = true});
}

}  // namespace VantrelCommon
