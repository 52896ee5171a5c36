#pragma once

// Which layers of a model get adapters and how: the record of a native adapter folder's
// adapter_config.json.

#include <optional>
#include <string>
#include <vector>

#include "json/Decoder.h"
#include "json/Encoder.h"

namespace VantrelCommon {

struct LoRAConfiguration {
  enum class FineTuneType { lora, dora };

  struct LoRAParameters {
    // dropout must lie in [0, 1): a value outside is a broken precondition and stops the process
    // (decoding reports it as an error instead).
    LoRAParameters(int rank, float scale, float dropout = 0.0f,
                   std::optional<std::vector<std::string>> keys = std::nullopt);

    int rank;
    float scale;
    float dropout;
    // Module paths relative to one LoRA layer; absent means the model's default keys.
    std::optional<std::vector<std::string>> keys;

    static LoRAParameters decode(const json::Decoder& decoder);
    void encode(json::Encoder& encoder) const;
    bool operator==(const LoRAParameters&) const = default;
  };

  LoRAConfiguration(int numLayers, FineTuneType fineTuneType, LoRAParameters loraParameters)
      : numLayers(numLayers),
        fineTuneType(fineTuneType),
        loraParameters(std::move(loraParameters)) {}

  // How many entries at the end of the model's LoRA layers receive adapters (not negative).
  int numLayers;
  FineTuneType fineTuneType;
  LoRAParameters loraParameters;

  // Strict JSON: "num_layers", "fine_tune_type" ("lora" or "dora") and "lora_parameters" are
  // required; a negative "num_layers" or a "dropout" outside [0, 1) is a dataCorrupted error.
  static LoRAConfiguration decode(const json::Decoder& decoder);
  static LoRAConfiguration fromJSON(std::string_view text);
  void encode(json::Encoder& encoder) const;
  bool operator==(const LoRAConfiguration&) const = default;
};

// "lora", "dora".
std::string rawValue(LoRAConfiguration::FineTuneType type);

}  // namespace VantrelCommon
