#pragma once

// The optional generation_config.json of a model folder: the end-of-sequence ids and the stop
// strings that the model's authors declared. The loaders merge it into the model's configuration.

#include <cstdint>
#include <filesystem>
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
  // "eos_token_id": absent when the key is missing or null.
  std::optional<IntOrIntArray> eosTokenIds;
  // "stop_strings" and "stop" read, "stop_strings" written.
  std::set<std::string> stopStrings;

  // Field by field: an "eos_token_id" that is neither an integer nor a list of integers is
  // skipped with a warning that names the field and `source`, and the stop strings are read
  // leniently (a list of strings or one string; anything else gives none). Throws
  // json::DecodingError only when the document is not an object.
  static GenerationConfigFile decode(const json::Decoder& decoder);
  static GenerationConfigFile decode(const json::Decoder& decoder, std::string_view source);
  // "eos_token_id" when present (one id as an integer); "stop_strings" when not empty, sorted.
  void encode(json::Encoder& encoder) const;

  // The decoded generation_config.json of a model folder (read as JSON5); absent when the file
  // is missing, and absent with a warning naming the file when it cannot be read or is not a
  // JSON object.
  static std::optional<GenerationConfigFile> read(const std::filesystem::path& modelDirectory);

  // What the loaders do with the file: its ids, when it has them, replace `eosTokenIds`, and its
  // stop strings join `stopStrings`.
  void merge(std::set<std::int64_t>& eosTokenIds, std::set<std::string>& stopStrings) const;

  bool operator==(const GenerationConfigFile&) const = default;
};

}  // namespace VantrelCommon
