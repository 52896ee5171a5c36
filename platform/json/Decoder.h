#pragma once

// Typed decoding of JSON documents with the rules of the platform decoder (JSONDecoder with
// Decodable records):
// - members a record does not declare are ignored;
// - `optional<T>(key)` gives nullopt for a missing member or a null; `required<T>(key)` fails with
//   keyNotFound for a missing member, and T's decoding fails with valueNotFound for a null;
// - a value of the wrong JSON type fails with typeMismatch;
// - integers: a JSON number decodes as an integer type when its value is exactly an integer in
//   the type's range, also when written with a fraction or exponent (1.0, 1e2); 1.5, or a value
//   out of range, fails with dataCorrupted "Parsed JSON number <1.5> does not fit in Int.";
// - floating point: any finite JSON number (integers too); Float fails with dataCorrupted when the
//   value overflows it; NaN and infinities (JSON5 only) decode as they are;
// - Bool only from true/false, never from a number; String only from a string.
// Every error carries the coding path of the value (see DecodingError for the wording).
//
// A record becomes decodable with a static member `static T decode(const json::Decoder&)` (and
// optionally `static constexpr std::string_view kTypeName`), or by specializing json::Decoding<T>.
//
//   struct RopeScaling {
//     double factor;
//     std::optional<std::string> type;
//     static RopeScaling decode(const json::Decoder& decoder) {
//       auto c = decoder.container();
//       return {c.required<double>("factor"), c.optional<std::string>("type")};
//     }
//   };
//   auto scaling = json::decode<RopeScaling>(text, {.allowJSON5 = true});

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/CodingPath.h"
#include "json/DecodingError.h"
#include "json/Parse.h"

namespace json {

class Decoder;
class KeyedContainer;
class UnkeyedContainer;

// Customization point: `static T decode(const Decoder&)` and `static std::string typeName()`.
template <class T>
struct Decoding;

template <class T>
concept MemberDecodable = requires(const Decoder& decoder) {
  { T::decode(decoder) } -> std::same_as<T>;
};

template <class T>
std::string typeName() {
  return Decoding<T>::typeName();
}

// A position in a document: one value and its coding path. Cheap to copy; the document must
// outlive it.
class Decoder {
 public:
  explicit Decoder(const nlohmann::json& node, CodingPath path = {});

  const CodingPath& codingPath() const { return path_; }
  const nlohmann::json& node() const { return *node_; }
  // "a string", "a number", "bool", "null", "a dictionary", "an array".
  std::string_view jsonTypeDescription() const;

  // Single-value reading.
  bool decodeNil() const;  // true when the value is null
  bool decodeBool() const;
  std::int64_t decodeSigned(std::string_view typeName, std::int64_t min, std::int64_t max) const;
  std::uint64_t decodeUnsigned(std::string_view typeName, std::uint64_t max) const;
  double decodeDouble() const;
  float decodeFloat() const;
  std::string decodeString() const;
  template <class T>
  T decode() const {
    return Decoding<T>::decode(*this);
  }

  // The value as an object or array; null gives valueNotFound, another type typeMismatch.
  KeyedContainer container() const;
  UnkeyedContainer unkeyedContainer() const;

  // Errors at this value's path, for checks of a record's own.
  DecodingError dataCorruptedError(std::string debugDescription) const;
  DecodingError typeMismatchError(std::string type, std::string debugDescription) const;
  // "Expected to decode <type> but found <jsonTypeDescription> instead."
  DecodingError typeMismatchError(std::string type) const;

 private:
  const nlohmann::json* node_;
  CodingPath path_;
};

// The members of one JSON object.
class KeyedContainer {
 public:
  KeyedContainer(const nlohmann::json& object, CodingPath path);

  const CodingPath& codingPath() const { return path_; }
  bool contains(std::string_view key) const;
  std::vector<std::string> allKeys() const;  // sorted by key

  // A required member of type T: missing gives keyNotFound.
  template <class T>
  T required(std::string_view key) const {
    return Decoding<T>::decode(superDecoder(key));
  }
  template <class T>
  T decode(std::string_view key) const {
    return required<T>(key);
  }
  // An optional member: missing or null gives nullopt; any other value must decode as T.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    auto decoder = decoderIfPresent(key);
    if (!decoder) return std::nullopt;
    return Decoding<T>::decode(*decoder);
  }
  template <class T>
  std::optional<T> decodeIfPresent(std::string_view key) const {
    return optional<T>(key);
  }
  // An optional member with a default for missing or null.
  template <class T>
  T optionalOr(std::string_view key, T fallback) const {
    auto value = optional<T>(key);
    return value ? std::move(*value) : std::move(fallback);
  }
  // True when the member is null; a missing member gives keyNotFound.
  bool decodeNil(std::string_view key) const;

  KeyedContainer nestedContainer(std::string_view key) const;
  UnkeyedContainer nestedUnkeyedContainer(std::string_view key) const;
  // The member's decoder (missing gives keyNotFound; null is handed on).
  Decoder superDecoder(std::string_view key) const;
  // The member's decoder, or nullopt when it is missing or null.
  std::optional<Decoder> decoderIfPresent(std::string_view key) const;

  // Enumeration objects: the one key of this object that names a case. None or several give
  // typeMismatch(typeName) at this container's path with "Invalid number of keys found, expected
  // one."; keys that name no case are ignored.
  std::string singleCaseKey(std::span<const std::string_view> caseNames,
                            std::string_view typeName) const;

  // dataCorrupted at this path plus `key` (summary "Invalid data at '<path>.<key>'").
  DecodingError dataCorruptedError(std::string_view key, std::string debugDescription) const;
  DecodingError keyNotFoundError(std::string_view key) const;

 private:
  const nlohmann::json* object_;
  CodingPath path_;
};

// The elements of one JSON array, read in order.
class UnkeyedContainer {
 public:
  UnkeyedContainer(const nlohmann::json& array, CodingPath path);

  const CodingPath& codingPath() const { return path_; }
  std::size_t count() const;
  bool isAtEnd() const;
  int currentIndex() const { return index_; }

  template <class T>
  T decode() {
    return Decoding<T>::decode(next(typeName<T>()));
  }
  // A null element is consumed and gives nullopt; at the end gives nullopt.
  template <class T>
  std::optional<T> decodeIfPresent() {
    if (isAtEnd() || decodeNil()) return std::nullopt;
    return Decoding<T>::decode(next(typeName<T>()));
  }
  // Consumes the element and gives true when it is null; otherwise leaves it.
  bool decodeNil();

  KeyedContainer nestedContainer();
  UnkeyedContainer nestedUnkeyedContainer();
  // The next element's decoder; at the end gives valueNotFound(type) "Unkeyed container is at
  // end." at the path of the missing element.
  Decoder next(std::string_view type = "Any");

 private:
  const nlohmann::json* array_;
  CodingPath path_;
  int index_ = 0;
};

// A parsed document that decoders can point into.
class Document {
 public:
  // A text that does not parse gives dataCorrupted at the empty path ("The given data was not
  // valid JSON.", the ParseError text as underlying error): summary "Invalid JSON".
  static Document parse(std::string_view text, const ParseOptions& options = {});
  explicit Document(nlohmann::json root);

  Decoder decoder() const;
  const nlohmann::json& root() const { return *root_; }

 private:
  std::shared_ptr<const nlohmann::json> root_;
};

// Decodes a parsed document (only an nlohmann::json itself, no conversions).
template <class T, class J>
requires std::same_as<J, nlohmann::json> T decode(const J& document) {
  return Decoding<T>::decode(Decoder(document));
}

// Parses (strict JSON unless options.allowJSON5) and decodes; throws DecodingError only.
template <class T>
T decode(std::string_view text, const ParseOptions& options = {}) {
  auto document = Document::parse(text, options);
  return Decoding<T>::decode(document.decoder());
}

// --- Decoding of standard types ---

template <MemberDecodable T>
struct Decoding<T> {
  static T decode(const Decoder& decoder) { return T::decode(decoder); }
  static std::string typeName() {
    if constexpr (requires { T::kTypeName; }) {
      return std::string(T::kTypeName);
    } else {
      return "Object";
    }
  }
};

template <>
struct Decoding<bool> {
  static bool decode(const Decoder& decoder) { return decoder.decodeBool(); }
  static std::string typeName() { return "Bool"; }
};

std::string integerTypeName(bool isSigned, std::size_t bytes);  // "Int32", "Int", "UInt8", ...

template <std::integral T>
requires(!std::same_as<T, bool>) struct Decoding<T> {
  static T decode(const Decoder& decoder) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(decoder.decodeSigned(typeName(), std::numeric_limits<T>::min(),
                                                 std::numeric_limits<T>::max()));
    } else {
      return static_cast<T>(decoder.decodeUnsigned(typeName(), std::numeric_limits<T>::max()));
    }
  }
  static std::string typeName() { return integerTypeName(std::is_signed_v<T>, sizeof(T)); }
};

template <>
struct Decoding<double> {
  static double decode(const Decoder& decoder) { return decoder.decodeDouble(); }
  static std::string typeName() { return "Double"; }
};

template <>
struct Decoding<float> {
  static float decode(const Decoder& decoder) { return decoder.decodeFloat(); }
  static std::string typeName() { return "Float"; }
};

template <>
struct Decoding<std::string> {
  static std::string decode(const Decoder& decoder) { return decoder.decodeString(); }
  static std::string typeName() { return "String"; }
};

// The value itself, unchanged (a copy).
template <>
struct Decoding<nlohmann::json> {
  static nlohmann::json decode(const Decoder& decoder);
  static std::string typeName() { return "JSON"; }
};

template <class T>
struct Decoding<std::optional<T>> {
  static std::optional<T> decode(const Decoder& decoder) {
    if (decoder.decodeNil()) return std::nullopt;
    return Decoding<T>::decode(decoder);
  }
  static std::string typeName() { return "Optional<" + Decoding<T>::typeName() + ">"; }
};

template <class T>
struct Decoding<std::vector<T>> {
  static std::vector<T> decode(const Decoder& decoder) {
    auto elements = decoder.unkeyedContainer();
    std::vector<T> out;
    out.reserve(elements.count());
    while (!elements.isAtEnd()) out.push_back(elements.decode<T>());
    return out;
  }
  static std::string typeName() { return "Array<" + Decoding<T>::typeName() + ">"; }
};

template <class T>
struct Decoding<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const Decoder& decoder) {
    auto members = decoder.container();
    std::map<std::string, T> out;
    for (auto& key : members.allKeys()) {
      auto value = Decoding<T>::decode(members.superDecoder(key));
      out.emplace(std::move(key), std::move(value));
    }
    return out;
  }
  static std::string typeName() { return "Dictionary<String, " + Decoding<T>::typeName() + ">"; }
};

}  // namespace json
