#pragma once

// Typed encoding into ordered JSON objects, as the platform encoder writes records: members in
// the order they are encoded, absent optionals left out (never null), non-finite numbers refused
// when the text is written (json::write).
//
// A record becomes encodable with a member `void encode(json::Encoder&) const`, or by
// specializing json::Encoding<T> (for values that are not objects).
//
//   void Limits::encode(json::Encoder& e) const {
//     e.encode("maxOutputTokens", maxOutputTokens);
//     e.encode("maxPromptTokens", maxPromptTokens);  // std::optional: left out when absent
//   }
//   std::string text = json::encode(limits);

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/Writer.h"

namespace json {

class Encoder;

// Customization point: `static nlohmann::ordered_json encode(const T&)`.
template <class T>
struct Encoding;

template <class T>
concept MemberEncodable = requires(const T& value, Encoder& encoder) {
  value.encode(encoder);
};

// Builds one JSON object.
class Encoder {
 public:
  Encoder() : object_(nlohmann::ordered_json::object()) {}

  template <class T>
  void encode(std::string_view key, const T& value) {
    object_[std::string(key)] = Encoding<T>::encode(value);
  }
  // An optional member: written when present, left out when absent.
  template <class T>
  void encode(std::string_view key, const std::optional<T>& value) {
    if (value) encode(key, *value);
  }
  template <class T>
  void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
    if (value) encode(key, *value);
  }
  void encode(std::string_view key, const char* value) { encode(key, std::string(value)); }
  // An explicit null member.
  void encodeNull(std::string_view key) { object_[std::string(key)] = nullptr; }

  const nlohmann::ordered_json& object() const { return object_; }
  nlohmann::ordered_json take() { return std::move(object_); }

 private:
  nlohmann::ordered_json object_;
};

template <class T>
nlohmann::ordered_json toJson(const T& value) {
  return Encoding<T>::encode(value);
}

// Compact text (see Writer.h); throws EncodingError for non-finite numbers.
template <class T>
std::string encode(const T& value, const WriteOptions& options = {}) {
  return write(toJson(value), options);
}

// The double nearest to a float's shortest decimal text, so 0.1f is written as 0.1.
double floatAsDouble(float value);

// --- Encoding of standard types ---

template <MemberEncodable T>
struct Encoding<T> {
  static nlohmann::ordered_json encode(const T& value) {
    Encoder encoder;
    value.encode(encoder);
    return encoder.take();
  }
};

template <>
struct Encoding<bool> {
  static nlohmann::ordered_json encode(bool value) { return value; }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct Encoding<T> {
  static nlohmann::ordered_json encode(T value) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(value);
    } else {
      return static_cast<std::uint64_t>(value);
    }
  }
};

template <>
struct Encoding<double> {
  static nlohmann::ordered_json encode(double value) { return value; }
};

template <>
struct Encoding<float> {
  static nlohmann::ordered_json encode(float value) { return floatAsDouble(value); }
};

template <>
struct Encoding<std::string> {
  static nlohmann::ordered_json encode(const std::string& value) { return value; }
};

template <>
struct Encoding<std::string_view> {
  static nlohmann::ordered_json encode(std::string_view value) { return std::string(value); }
};

template <>
struct Encoding<nlohmann::ordered_json> {
  static nlohmann::ordered_json encode(const nlohmann::ordered_json& value) { return value; }
};

template <>
struct Encoding<nlohmann::json> {
  static nlohmann::ordered_json encode(const nlohmann::json& value) {
    return nlohmann::ordered_json(value);
  }
};

// As an array element or a whole document an absent value is null.
template <class T>
struct Encoding<std::optional<T>> {
  static nlohmann::ordered_json encode(const std::optional<T>& value) {
    if (!value) return nullptr;
    return Encoding<T>::encode(*value);
  }
};

template <class T>
struct Encoding<std::vector<T>> {
  static nlohmann::ordered_json encode(const std::vector<T>& values) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& value : values) out.push_back(Encoding<T>::encode(value));
    return out;
  }
};

template <class T>
struct Encoding<std::map<std::string, T>> {
  static nlohmann::ordered_json encode(const std::map<std::string, T>& values) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values) out[key] = Encoding<T>::encode(value);
    return out;
  }
};

}  // namespace json
