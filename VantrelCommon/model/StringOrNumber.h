#pragma once

// Configuration members whose shape differs between converters: one integer or a list of
// integers (IntOrIntArray), and a loose scalar or list (StringOrNumber). Both decode from a JSON
// value without guessing beyond a fixed order of readings and encode back to the same shape.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace json {
class Decoder;
template <class T>
struct Encoding;
}  // namespace json

// Decoding and encoding go through json/Decoder.h and json/Encoder.h (include them to use it).
namespace VantrelCommon {

// One integer or a list of integers; a single integer is a one-element list.
struct IntOrIntArray {
  IntOrIntArray() = default;
  explicit IntOrIntArray(std::int64_t value) : values{value} {}
  explicit IntOrIntArray(std::vector<std::int64_t> values) : values(std::move(values)) {}

  std::vector<std::int64_t> values;

  // A one-element list answers every index; otherwise index must be below the count.
  std::int64_t operator[](std::size_t index) const;
  bool operator==(const IntOrIntArray&) const = default;

  // A list of integers, else one integer, else typeMismatch "Expected Int or [Int]".
  static IntOrIntArray decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "IntOrIntArray";
};

// A loosely typed scalar or list.
class StringOrNumber {
 public:
  using Value = std::variant<std::string, std::int64_t, float, std::vector<std::int64_t>,
                             std::vector<float>, bool>;

  static StringOrNumber string(std::string v) { return StringOrNumber(Value(std::move(v))); }
  static StringOrNumber int_(std::int64_t v) { return StringOrNumber(Value(v)); }
  static StringOrNumber float_(float v) { return StringOrNumber(Value(v)); }
  static StringOrNumber ints(std::vector<std::int64_t> v) {
    return StringOrNumber(Value(std::move(v)));
  }
  static StringOrNumber floats(std::vector<float> v) { return StringOrNumber(Value(std::move(v))); }
  static StringOrNumber bool_(bool v) { return StringOrNumber(Value(v)); }

  const Value& value() const { return value_; }
  bool isString() const { return std::holds_alternative<std::string>(value_); }
  bool isInt() const { return std::holds_alternative<std::int64_t>(value_); }
  bool isFloat() const { return std::holds_alternative<float>(value_); }
  bool isInts() const { return std::holds_alternative<std::vector<std::int64_t>>(value_); }
  bool isFloats() const { return std::holds_alternative<std::vector<float>>(value_); }
  bool isBool() const { return std::holds_alternative<bool>(value_); }
  const std::string* stringValue() const { return std::get_if<std::string>(&value_); }

  // int; a one-element ints; bool as 1/0. Otherwise none.
  std::optional<std::int64_t> asInt() const;
  // int as one element; ints. Otherwise none.
  std::optional<std::vector<std::int64_t>> asInts() const;
  // int, float, one-element ints or floats, bool as 1/0. Otherwise none.
  std::optional<float> asFloat() const;
  // int and float as one element, ints converted, floats, bool as one element. string: none.
  std::optional<std::vector<float>> asFloats() const;

  // Same case and equal payload: texts by canonical equivalence, numbers by value (NaN equals
  // nothing), lists element by element.
  bool operator==(const StringOrNumber& other) const;

  // Readings in order int, float, ints, floats, bool, string; the first that succeeds wins.
  static StringOrNumber decode(const json::Decoder& decoder);
  static constexpr std::string_view kTypeName = "StringOrNumber";
  nlohmann::ordered_json toJson() const;

 private:
  explicit StringOrNumber(Value v) : value_(std::move(v)) {}
  Value value_;
};

// A scaling dictionary or any other map of lenient values, as read from config.json.
using StringOrNumberMap = std::map<std::string, StringOrNumber>;

}  // namespace VantrelCommon

template <>
struct json::Encoding<VantrelCommon::IntOrIntArray> {
  static nlohmann::ordered_json encode(const VantrelCommon::IntOrIntArray& value);
};

template <>
struct json::Encoding<VantrelCommon::StringOrNumber> {
  static nlohmann::ordered_json encode(const VantrelCommon::StringOrNumber& value);
};
