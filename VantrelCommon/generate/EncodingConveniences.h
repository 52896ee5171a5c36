#pragma once

// Conveniences for callers that exchange JSON with tools and read model files: the text of a
// tool result from any encodable value, and a JSON reader that accepts JSON5.

#include <string>
#include <string_view>

#include "json/Decoder.h"
#include "json/Encoder.h"

namespace VantrelCommon {

// The words of a camel-case name, which begins in lower case, written in lower case and joined by
// underscores ("dayCount" -> "day_count", "myURLProperty" -> "my_url_property"), as the
// platform encoder's snake-case key strategy writes them.
std::string convertToSnakeCase(std::string_view key);

// The JSON document with every object key converted to snake case, at any depth.
nlohmann::ordered_json snakeCaseKeys(const nlohmann::ordered_json& value);

// The value encoded as compact JSON text with snake-case keys. Throws what encoding throws
// (json::EncodingError for a NaN or an infinity), so a failed encoding is never mistaken for an
// empty result.
template <class T>
std::string toolResult(const T& value) {
  return json::write(snakeCaseKeys(json::toJson(value)));
}

// A JSON reader with every setting at the platform's default except that JSON5 is allowed
// (comments, trailing commas, unquoted keys, single quotes, hexadecimal numbers, ...).
struct JSONDecoder {
  json::ParseOptions options;

  static JSONDecoder json5() { return JSONDecoder{.options = {.allowJSON5 = true}}; }

  // Throws json::DecodingError.
  template <class T>
  T decode(std::string_view text) const {
    return json::decode<T>(text, options);
  }
};

}  // namespace VantrelCommon
