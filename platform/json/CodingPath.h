#pragma once

// Coding keys and coding paths: where in a JSON document a decoder or encoder stands.

#include <optional>
#include <string>
#include <vector>

namespace json {

// One step of a coding path: an object member ("factor") or an array element, whose
// string value is "Index N" as the platform decoder reports it.
struct CodingKey {
  std::string stringValue;
  std::optional<int> intValue;

  static CodingKey member(std::string name) { return {std::move(name), std::nullopt}; }
  static CodingKey index(int i) { return {"Index " + std::to_string(i), i}; }

  friend bool operator==(const CodingKey&, const CodingKey&) = default;
};

using CodingPath = std::vector<CodingKey>;

// The string values of the keys joined with "." ("text_config.rope_scaling.factor").
std::string pathString(const CodingPath& path);

}  // namespace json
