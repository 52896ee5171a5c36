#pragma once

// What the rotation-quantized loader reads from config.json: whether the directory holds a
// ParoQuant Qwen3.5 checkpoint, its quantization parameters, and the text model's settings
// lifted to the top level.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace VantrelLLM {

// "quantization_config.quant_method" of a ParoQuant checkpoint (exact).
inline constexpr const char* kParoQuantMethod = "paroquant";

struct ParoQuantParameters {
  int bits = 4;         // "bits"
  int groupSize = 128;  // "group_size", also the rotation group size
  int krot = 8;         // "krot", logged only: each layer's theta gives its own
  bool operator==(const ParoQuantParameters&) const = default;
};

// Plain JSON with quantization_config.quant_method "paroquant" and an accepted architecture
// ("Qwen3_5ForConditionalGeneration", "Qwen3_5MoeForConditionalGeneration") in "architectures".
bool isParoQuantConfiguration(const std::string& data);

// The parameters of the "quantization_config" object, absent keys taking their defaults; nothing
// without that object. Throws nlohmann::json::parse_error for bytes that are not JSON, and
// ModelFactoryError.invalidConfiguration for a "bits" or "group_size" that is not a positive
// integer: they change the arithmetic, so a value that cannot be read is refused, not replaced.
std::optional<ParoQuantParameters> paroQuantParameters(const std::string& configurationData);

// The root with every entry of "text_config" (when it is an object) copied over it, the root's
// own "model_type" kept.
nlohmann::ordered_json flattenTextConfiguration(nlohmann::ordered_json root);

// Whether directory/config.json is a ParoQuant configuration; false when it cannot be read.
bool isParoQuantModel(const std::filesystem::path& directory);

}  // namespace VantrelLLM
