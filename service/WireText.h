#pragma once

// Helpers shared by the wire records: UUIDs as JSON strings and text equality.

#include <string>
#include <string_view>

#include "json/Decoder.h"
#include "json/Encoder.h"
#include "uuid/UUID.h"

namespace service {

// Texts compare by Unicode canonical equivalence ("é" precomposed equals "e" + U+0301).
bool canonicallyEqual(std::string_view a, std::string_view b);

}  // namespace service

// UUIDs travel as their 36-character text, letters in upper case; either case is read.
template <>
struct json::Encoding<uuid::UUID> {
  static nlohmann::ordered_json encode(const uuid::UUID& id) { return id.uuidString(); }
};

template <>
struct json::Decoding<uuid::UUID> {
  static uuid::UUID decode(const json::Decoder& decoder);
  static std::string typeName() { return "UUID"; }
};
