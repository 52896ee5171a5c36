#pragma once

// The typed JSON value of the tool-call stack: tool-call arguments are objects of JSONValue.
// An immutable value, safe to share between threads; arrays and objects share their storage
// between copies. Objects keep no key order (iteration is by key bytes and means nothing);
// strings and keys compare by their bytes. int and double are distinct: integer(1) is not
// floating(1.0).
//
// Depth: values read from model text nest no deeper than the readers allow (the JSON reader's
// 512 levels, the literal readers' 32); conversions recurse once per level, equality and hashing
// do not recurse.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VantrelCommon/tools/values/LooseValue.h"
#include "json/Decoder.h"
#include "json/Encoder.h"
#include "json/Parse.h"

namespace VantrelCommon {

class JSONValue {
 public:
  // The cases in their order: null, bool, int, double, string, array, object.
  enum class Kind : std::uint8_t { null, boolean, integer, floating, string, array, object };

  using Array = std::vector<JSONValue>;
  using Object = std::map<std::string, JSONValue, std::less<>>;

  JSONValue() = default;  // null
  static JSONValue null() { return {}; }
  static JSONValue boolean(bool value);
  static JSONValue integer(std::int64_t value);
  static JSONValue floating(double value);
  static JSONValue string(std::string value);
  static JSONValue array(Array elements);
  static JSONValue object(Object members);

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool isNull() const { return kind() == Kind::null; }

  // The payload of the value's own case; asking for another case is a broken invariant.
  bool boolValue() const;
  std::int64_t intValue() const;
  double doubleValue() const;
  const std::string& stringValue() const;
  const Array& arrayValue() const;
  const Object& objectValue() const;
  // The payload when the value is of that case, otherwise null.
  const std::string* ifString() const { return std::get_if<std::string>(&storage_); }
  const Array* ifArray() const;
  const Object* ifObject() const;

  // Loose value to JSONValue: booleans by their kind, numbers that equal an Int64 exactly as
  // integer, other numbers as floating, anything else as the string of its description.
  static JSONValue from(const LooseValue& value);
  // JSONValue to loose value.
  LooseValue anyValue() const;
  // Object members to a loose dictionary, anyValue applied to each value.
  static LooseValue anyDictionary(const Object& members);

  // A JSON-schema sketch of the value: its "type", an array's "items" from its first element,
  // an object's "properties" (no "required").
  LooseValue asSchema() const;

  // Reading from a decoder: null, then bool, then a number that is exactly an Int64, then any
  // other finite number, then string, array, object. Anything else fails with dataCorrupted
  // "Cannot decode JSON value" at this value's coding path.
  static constexpr std::string_view kTypeName = "JSONValue";
  static JSONValue decode(const json::Decoder& decoder);

  // Same case and equal payloads: doubles by floating-point equality (NaN is unequal to
  // itself, 0.0 equals -0.0), arrays in order, objects by key set and values.
  friend bool operator==(const JSONValue& a, const JSONValue& b);
  std::size_t hash() const;

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                               std::shared_ptr<const Array>, std::shared_ptr<const Object>>;
  explicit JSONValue(Storage storage) : storage_(std::move(storage)) {}

  Storage storage_;
};

// The JSON reading options of documents that hold JSON values: a number beyond the range of a
// double reaches the value, which then refuses it ("Cannot decode JSON value").
inline constexpr json::ParseOptions kJSONValueParseOptions{.keepOverflowingNumbers = true};

// The Int64 that a double equals exactly, if any (-0.0 gives 0).
std::optional<std::int64_t> exactInt64(double value);

}  // namespace VantrelCommon

template <>
struct std::hash<VantrelCommon::JSONValue> {
  std::size_t operator()(const VantrelCommon::JSONValue& value) const { return value.hash(); }
};

// The JSON coding of a value: one JSON value, never wrapped. Writing a non-finite double fails
// when the text is written (json::write).
template <>
struct json::Encoding<VantrelCommon::JSONValue> {
  static nlohmann::ordered_json encode(const VantrelCommon::JSONValue& value) {
    return value.anyValue();
  }
};
