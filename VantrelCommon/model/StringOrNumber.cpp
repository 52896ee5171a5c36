/*
 * Reads loosely typed configuration values from JSON, converts them on request and writes them
 * back. Decoding tries one reading after another and keeps the first that succeeds, so the order
 * of attempts decides which type a value is stored as. The conversions leave the stored value
 * alone and return none when its type does not fit, which leaves the choice of fallback or error
 * to the caller. The Encoding specializations at the end connect both types to the JSON encoder.
 */
#include "VantrelCommon/model/StringOrNumber.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "json/Decoder.h"
#include "json/Encoder.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {

std::int64_t IntOrIntArray::operator[](std::size_t index) const {
  // This test must precede the range check, since a one-element list answers index 7 as well as 0.
  // An empty list aborts for every index.
  if (values.size() == 1) return values[0];
  if (index >= values.size()) {
    std::fprintf(stderr, "fatal: IntOrIntArray index %zu out of range (%zu values)\n", index,
                 values.size());
    std::abort();
  }
  return values[index];
}

IntOrIntArray IntOrIntArray::decode(const json::Decoder& decoder) {
  // A failed reading is caught so that the next can be tried; only DecodingError is swallowed, and
  // other exceptions pass through.
  try {
    return IntOrIntArray(decoder.decode<std::vector<std::int64_t>>());
  } catch (const json::DecodingError&) {
  }
  try {
    return IntOrIntArray(decoder.decode<std::int64_t>());
  } catch (const json::DecodingError&) {
  }
  throw decoder.typeMismatchError("IntOrIntArray", "Expected Int or [Int]");
}

// A float is not rounded or truncated: 4096.0 held as a float gives none, as does a list of two
// integers.
std::optional<std::int64_t> StringOrNumber::asInt() const {
  if (auto v = std::get_if<std::int64_t>(&value_)) return *v;
  if (auto v = std::get_if<std::vector<std::int64_t>>(&value_); v && v->size() == 1) return (*v)[0];
  if (auto v = std::get_if<bool>(&value_)) return *v ? 1 : 0;
  return std::nullopt;
}

// A bool gives none here, though asInt and asFloats accept it.
std::optional<std::vector<std::int64_t>> StringOrNumber::asInts() const {
  if (auto v = std::get_if<std::int64_t>(&value_)) return std::vector<std::int64_t>{*v};
  if (auto v = std::get_if<std::vector<std::int64_t>>(&value_)) return *v;
  return std::nullopt;
}

// Large integers lose precision: a float holds 24 significant bits, so 16777217 becomes 16777216.
std::optional<float> StringOrNumber::asFloat() const {
  if (auto v = std::get_if<std::int64_t>(&value_)) return static_cast<float>(*v);
  if (auto v = std::get_if<float>(&value_)) return *v;
  if (auto v = std::get_if<std::vector<std::int64_t>>(&value_); v && v->size() == 1) {
    return static_cast<float>((*v)[0]);
  }
  if (auto v = std::get_if<std::vector<float>>(&value_); v && v->size() == 1) return (*v)[0];
  if (auto v = std::get_if<bool>(&value_)) return *v ? 1.0f : 0.0f;
  return std::nullopt;
}

std::optional<std::vector<float>> StringOrNumber::asFloats() const {
  if (auto v = std::get_if<std::int64_t>(&value_))
    return std::vector<float>{static_cast<float>(*v)};
  if (auto v = std::get_if<float>(&value_)) return std::vector<float>{*v};
  if (auto v = std::get_if<std::vector<std::int64_t>>(&value_)) {
    std::vector<float> out;
    for (auto i : *v) out.push_back(static_cast<float>(i));
    return out;
  }
  if (auto v = std::get_if<std::vector<float>>(&value_)) return *v;
  if (auto v = std::get_if<bool>(&value_)) return std::vector<float>{*v ? 1.0f : 0.0f};
  return std::nullopt;
}

bool StringOrNumber::operator==(const StringOrNumber& other) const {
  // Values of different types are unequal even when the numbers agree: int 1 differs from float
  // 1.0 and from true. The check also makes the std::get below valid, as both sides then hold
  // strings.
  if (value_.index() != other.value_.index()) return false;
  if (auto a = std::get_if<std::string>(&value_)) {
    return unicode::canonicallyEqual(*a, std::get<std::string>(other.value_));
  }
  // Built-in comparison: a NaN float equals nothing.
  return value_ == other.value_;
}

// Integer readings come before float ones so that whole numbers stay exact: [1, 2] is kept as
// integers, while [1, 2.5] fails that reading and becomes floats.
StringOrNumber StringOrNumber::decode(const json::Decoder& decoder) {
  try {
    return int_(decoder.decode<std::int64_t>());
  } catch (const json::DecodingError&) {
  }
  try {
    return float_(decoder.decode<float>());
  } catch (const json::DecodingError&) {
  }
  try {
    return ints(decoder.decode<std::vector<std::int64_t>>());
  } catch (const json::DecodingError&) {
  }
  try {
    return floats(decoder.decode<std::vector<float>>());
  } catch (const json::DecodingError&) {
  }
  try {
    return bool_(decoder.decode<bool>());
  } catch (const json::DecodingError&) {
  }
  // The last reading is not caught, so its error is the one the caller sees when nothing fits.
  return string(decoder.decode<std::string>());
}

nlohmann::ordered_json StringOrNumber::toJson() const {
  return std::visit(
      [](const auto& v) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, float>) {
          return json::floatAsDouble(v);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
          // Starting from an explicit array makes an empty list encode as [] and not as null.
          auto out = nlohmann::ordered_json::array();
          for (float f : v) out.push_back(json::floatAsDouble(f));
          return out;
        } else {
          return v;
        }
      },
      value_);
}

}  // namespace VantrelCommon

nlohmann::ordered_json json::Encoding<VantrelCommon::IntOrIntArray>::encode(
    const VantrelCommon::IntOrIntArray& value) {
  // A one-element list is written as a bare integer, so 5 and [5] both come out as 5; an empty
  // list stays [].
  if (value.values.size() == 1) return value.values[0];
  auto out = nlohmann::ordered_json::array();
  for (auto v : value.values) out.push_back(v);
  return out;
}

nlohmann::ordered_json json::Encoding<VantrelCommon::StringOrNumber>::encode(
    const VantrelCommon::StringOrNumber& value) {
  return value.toJson();
}
