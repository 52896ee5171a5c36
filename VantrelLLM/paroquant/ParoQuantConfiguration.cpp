/*
 * Reads the quantization settings out of config.json text and lifts the text model's settings to
 * the top level. The two yes-or-no questions answer false for malformed input, while reading the
 * parameters throws, so a caller can probe a directory first and get a precise error later.
 */
#include "VantrelLLM/paroquant/ParoQuantConfiguration.h"

#include "VantrelCommon/load/ModelFactoryError.h"
#include "json/Parse.h"

namespace VantrelLLM {

namespace {

// Only an absent key takes the fallback; null, 128.0 or "128" is present but no integer, and
// throws. The value is compared as 64 bits before it is narrowed: 4294967300 is refused for
// exceeding 1048576, where a direct cast to int could turn it into 4.
int positiveInteger(const nlohmann::json& object, const char* key, int fallback) {
  const auto found = object.find(key);
  if (found == object.end()) return fallback;
  if (!found->is_number_integer() || found->get<std::int64_t>() <= 0 ||
      found->get<std::int64_t>() > 1 << 20) {
    throw VantrelCommon::ModelFactoryError::invalidConfiguration(
        std::string("quantization_config.") + key + " must be a positive integer, got " +
        found->dump());
  }
  return found->get<int>();
}

}  // namespace

bool isParoQuantConfiguration(const std::string& data) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends in
  // false.
  const auto root = nlohmann::json::parse(data, nullptr, false);
  if (!root.is_object()) return false;
  const auto quantization = root.find("quantization_config");
  if (quantization == root.end() || !quantization->is_object()) return false;
  const auto method = quantization->find("quant_method");
  if (method == quantization->end() || !method->is_string() ||
      method->get<std::string>() != kParoQuantMethod) {
    return false;
  }
  const auto architectures = root.find("architectures");
  if (architectures == root.end() || !architectures->is_array()) return false;
  for (const auto& entry : *architectures) {
    if (!entry.is_string()) continue;
    const auto name = entry.get<std::string>();
    if (name == "Qwen3_5ForConditionalGeneration" || name == "Qwen3_5MoeForConditionalGeneration") {
      return true;
    }
  }
  return false;
}

std::optional<ParoQuantParameters> paroQuantParameters(const std::string& configurationData) {
  const auto root = nlohmann::json::parse(configurationData);
  if (!root.is_object()) return std::nullopt;
  const auto quantization = root.find("quantization_config");
  if (quantization == root.end() || !quantization->is_object()) return std::nullopt;
  ParoQuantParameters parameters;
  parameters.bits = positiveInteger(*quantization, "bits", parameters.bits);
  parameters.groupSize = positiveInteger(*quantization, "group_size", parameters.groupSize);
  // krot only reaches the log, so an unreadable value keeps the default.
  if (auto krot = quantization->find("krot");
      krot != quantization->end() && krot->is_number_integer() && krot->get<std::int64_t>() > 0 &&
      krot->get<std::int64_t>() <= 1 << 20) {
    parameters.krot = krot->get<int>();
  }
  return parameters;
}

nlohmann::ordered_json flattenTextConfiguration(nlohmann::ordered_json root) {
  if (!root.is_object()) return root;
  const auto text = root.find("text_config");
  if (text == root.end() || !text->is_object()) return root;
  // A copy, because adding keys to an ordered object can reallocate its storage and invalidate the
  // text iterator during the loop.
  const auto entries = *text;
  std::optional<nlohmann::ordered_json> modelType;
  if (auto found = root.find("model_type"); found != root.end()) modelType = *found;
  for (const auto& [key, value] : entries.items()) root[key] = value;
  // Undoes the overwrite by the loop: a root type "a" over a text type "b" stays "a". Without a
  // root type, the text model's own remains.
  if (modelType) root["model_type"] = *modelType;
  return root;
}

bool isParoQuantModel(const std::filesystem::path& directory) {
  try {
    return isParoQuantConfiguration(
        json::readFile(directory / "config.json", json::ParseLimits{}.maxBytes));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace VantrelLLM
