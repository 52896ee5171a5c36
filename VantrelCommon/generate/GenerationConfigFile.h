#pragma once

// The two things read from a model folder's optional generation_config.json: its end-of-sequence
// ids and its stop strings.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "VantrelCommon/model/StringOrNumber.h"

namespace json {
class Decoder;
class Encoder;
}  // namespace json

namespace VantrelCommon {

struct GenerationConfigFile {
  std::optional<IntOrIntArray> eosTokenIds;  // "eos_token_id"; absent when missing or null
  std::set<std::string> stopStrings;         // "stop_strings" and "stop"; empty when none

  // "eos_token_id" must be an integer or a list of integers (typeMismatch otherwise); each stop
  // key is read as a list of strings, else one string, else nothing, never failing.
  static GenerationConfigFile decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "GenerationConfigFile";
  // "eos_token_id" when present, "stop_strings" (sorted) when not empty.
  void encode(json::Encoder& encoder) const;
};

}  // namespace VantrelCommon
