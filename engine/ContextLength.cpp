/*
 * Derives a bound on sequence length from an already parsed config.json. The top level is searched
 * first and text_config only when that gives nothing; both go through lengthIn, which checks and
 * reads the known key names one at a time and then lets a rotary scaling raise the result. A value
 * of the wrong type counts as absent, while a number below one throws. The code keeps no state, so
 * the result depends on the JSON alone.
 */
#include "engine/ContextLength.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "VantrelCommon/load/ModelFactoryError.h"

namespace engine {
namespace {

// Order decides: with n_positions 1024 and n_ctx 2048 the result starts from 1024, and n_ctx is
// not looked at.
constexpr const char* kLengthKeys[] = {"max_position_embeddings",
                                       "n_positions",
                                       "max_sequence_length",
                                       "seq_length",
                                       "n_ctx",
                                       "max_seq_len",
                                       "max_context_length",
                                       "model_max_length"};

std::optional<std::int64_t> positiveInteger(const nlohmann::ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  const auto value = it->get<std::int64_t>();
  // Also drops an unsigned number too large for int64, which the conversion turned negative.
  if (value < 1) return std::nullopt;
  return value;
}

// A length below one bounds nothing and fits no model: refused, not read as no bound.
void checkLength(const nlohmann::ordered_json& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number() || it->get<double>() >= 1) return;
  throw VantrelCommon::ModelFactoryError::invalidConfiguration(
      "config.json: " + where + key + " must be at least 1, got " + it->dump());
}

// factor x original_max_position_embeddings of the rotary scaling, when it has both.
std::optional<std::int64_t> stretchedWindow(const nlohmann::ordered_json& object) {
  for (const char* key : {"rope_scaling", "rope_parameters"}) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object()) continue;
    const auto original = positiveInteger(*it, "original_max_position_embeddings");
    const auto factor = it->find("factor");
    if (!original || factor == it->end() || !factor->is_number()) continue;
    const double stretched = factor->get<double>() * static_cast<double>(*original);
    // The upper limit keeps the cast inside int64, since converting a larger double is undefined.
    // A factor of 8 over 8192 gives 65536.
    if (stretched >= 1 && stretched < 9.0e18) return static_cast<std::int64_t>(stretched);
  }
  return std::nullopt;
}

std::optional<std::int64_t> lengthIn(const nlohmann::ordered_json& object,
                                     const std::string& where) {
  for (const char* key : kLengthKeys) {
    checkLength(object, key, where);
    if (const auto length = positiveInteger(object, key)) {
      // With a length of 4096 and a scaling of 4 x 4096 this gives 16384; a length already at
      // 131072 stays. A scaling without any length key gives no bound.
      return std::max(*length, stretchedWindow(object).value_or(0));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> contextLength(const nlohmann::ordered_json& configuration) {
  if (!configuration.is_object()) return std::nullopt;
  if (const auto length = lengthIn(configuration, "")) return length;
  const auto text = configuration.find("text_config");
  if (text != configuration.end() && text->is_object()) return lengthIn(*text, "text_config.");
  return std::nullopt;
}

}  // namespace engine
