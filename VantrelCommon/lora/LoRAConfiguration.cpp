/*
 * Converts adapter settings between JSON and LoRAConfiguration and holds dropout to its range.
 * Decoding checks values before it constructs anything, so bad input becomes an error that a
 * caller can catch, while the same value passed straight to the constructor ends the process.
 * encode writes the key names that decode reads.
 */
#include "VantrelCommon/lora/LoRAConfiguration.h"

#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace {

bool validDropout(float p) {
  return p >= 0.0f && p < 1.0f;  // false for NaN too
}

}  // namespace

LoRAConfiguration::LoRAParameters::LoRAParameters(int rank, float scale, float dropout,
                                                  std::optional<std::vector<std::string>> keys)
    : rank(rank), scale(scale), dropout(dropout), keys(std::move(keys)) {
  if (!validDropout(dropout)) runtime::fatal("LoRA dropout must be in the range [0, 1)");
}

LoRAConfiguration::LoRAParameters LoRAConfiguration::LoRAParameters::decode(
    const json::Decoder& decoder) {
  auto c = decoder.container();
  const int rank = c.required<int>("rank");
  const float scale = c.required<float>("scale");
  const float dropout = c.optionalOr<float>("dropout", 0.0f);
  // Must come before the constructor call below, which would stop the process on the same value
  // instead of throwing.
  if (!validDropout(dropout)) {
    throw c.dataCorruptedError("dropout", "LoRA dropout must be in the range [0, 1)");
  }
  // Absent keys stay nullopt, which is different from an empty list: an empty list matches no
  // module.
  return LoRAParameters(rank, scale, dropout, c.optional<std::vector<std::string>>("keys"));
}

void LoRAConfiguration::LoRAParameters::encode(json::Encoder& e) const {
  e.encode("rank", rank);
  e.encode("scale", scale);
  e.encode("dropout", dropout);
  e.encode("keys", keys);
}

std::string rawValue(LoRAConfiguration::FineTuneType type) {
  return type == LoRAConfiguration::FineTuneType::dora ? "dora" : "lora";
}

LoRAConfiguration LoRAConfiguration::decode(const json::Decoder& decoder) {
  auto c = decoder.container();
  const int numLayers = c.required<int>("num_layers");
  if (numLayers < 0) {
    throw c.dataCorruptedError("num_layers", "LoRA num_layers must not be negative");
  }
  // A decoder of its own for this value lets the error below be raised at "fine_tune_type" rather
  // than at the enclosing object.
  const auto typeDecoder = c.superDecoder("fine_tune_type");
  const auto type = typeDecoder.decodeString();
  if (type != "lora" && type != "dora") {
    throw typeDecoder.dataCorruptedError(
        "Cannot initialize FineTuneType from invalid String value " + type);
  }
  // The comparison above has left two possible names, so anything but "dora" is "lora" here.
  return LoRAConfiguration(numLayers, type == "dora" ? FineTuneType::dora : FineTuneType::lora,
                           c.required<LoRAParameters>("lora_parameters"));
}

LoRAConfiguration LoRAConfiguration::fromJSON(std::string_view text) {
  return json::decode<LoRAConfiguration>(text);
}

void LoRAConfiguration::encode(json::Encoder& e) const {
  e.encode("num_layers", numLayers);
  e.encode("fine_tune_type", rawValue(fineTuneType));
  e.encode("lora_parameters", loraParameters);
}

}  // namespace VantrelCommon
