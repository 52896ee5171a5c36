#pragma once

// LoRA adapters saved in the PEFT layout (adapter_config.json with PEFT keys and
// adapter_model.safetensors), read into an ordinary LoRAContainer. Only plain LoRA is accepted;
// settings that would change the arithmetic beyond rank, alpha and dropout are refused.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "VantrelCommon/lora/LoRAContainer.h"
#include "json/Decoder.h"
#include "json/Encoder.h"

namespace VantrelCommon {

struct PEFTAdapterConfiguration {
  std::string peftType = "LORA";  // compared after upper-casing
  int r = 0;                      // positive
  float loraAlpha = 0;
  float loraDropout = 0;                   // in [0, 1)
  std::vector<std::string> targetModules;  // decoded, not used by the conversion
  bool useDora = false;
  // α/√r instead of α/r.
  bool useRslora = false;
  // The first key present that the reader cannot honour ("rank_pattern", "alpha_pattern",
  // "modules_to_save", "bias", "lora_bias"), when there is one.
  std::optional<std::string> unsupportedKey;

  float scale() const;

  static PEFTAdapterConfiguration decode(const json::Decoder& decoder);
  // The six keys of the PEFT record, in order, and use_rslora when set.
  void encode(json::Encoder& encoder) const;
};

// The layer key of a module path: the part after "layers.<integer>", or none.
std::optional<std::string> peftLayerKey(const std::string& modulePath);

}  // namespace VantrelCommon
