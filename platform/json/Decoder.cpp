/*
 * Reads typed values out of a parsed nlohmann JSON tree and reports failures as DecodingError with
 * the path where they arose. Document parses the text and owns the tree; its Decoder starts at the
 * root, and keyed and unkeyed containers hand out Decoders for child nodes, each with a path one
 * key longer. Decoders and containers hold plain pointers into the tree, so a Document that shares
 * it must outlive them. An unkeyed container also keeps a position that moves forward as elements
 * are taken.
 */
#include "json/Decoder.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "json/Writer.h"

namespace json {
namespace {

// Works on a copy, so the parent's path stays as it was. Reserving first lets the copied keys and
// the new one share an allocation.
CodingPath appended(const CodingPath& path, CodingKey key) {
  CodingPath out;
  out.reserve(path.size() + 1);
  out = path;
  out.push_back(std::move(key));
  return out;
}

std::string numberText(const nlohmann::json& node) {
  // is_number_integer also holds for unsigned nodes, so integers print with all their digits
  // instead of passing through a double, which is exact only up to 2^53.
  if (node.is_number_integer()) return node.dump();
  const double value = node.get<double>();
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return formatDouble(value);
}

// Returns the error and leaves the throw to the caller. 300 read as UInt8 gives "Parsed JSON
// number <300> does not fit in UInt8."
DecodingError doesNotFit(const nlohmann::json& node, std::string_view type,
                         const CodingPath& path) {
  return DecodingError::dataCorrupted(path, "Parsed JSON number <" + numberText(node) +
                                                "> does not fit in " + std::string(type) + ".");
}

// Null is reported as a missing value, apart from the type mismatch used for other wrong kinds.
DecodingError nullFound(std::string_view type, const CodingPath& path) {
  return DecodingError::valueNotFound(
      std::string(type), path, "Expected " + std::string(type) + " value but found null instead.");
}

// Both powers of two are exact as doubles. The largest 64-bit integers are not and would round up
// to these values, so the upper bounds are tested with >= against the powers.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

// Eight bytes give the plain name and other sizes add the bit count: signed with 4 bytes is
// "Int32", unsigned with 8 is "UInt".
std::string integerTypeName(bool isSigned, std::size_t bytes) {
  const std::string base = isSigned ? "Int" : "UInt";
  return bytes == 8 ? base : base + std::to_string(bytes * 8);
}

// --- Decoder ---

Decoder::Decoder(const nlohmann::json& node, CodingPath path)
    : node_(&node), path_(std::move(path)) {}

std::string_view Decoder::jsonTypeDescription() const {
  switch (node_->type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "a number";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "a dictionary";
    default:
      return "a value";
  }
}

bool Decoder::decodeNil() const {
  return node_->is_null();
}

bool Decoder::decodeBool() const {
  // Only true and false decode; the numbers 0 and 1 are a type mismatch.
  if (node_->is_boolean()) return node_->get<bool>();
  if (node_->is_null()) throw nullFound("Bool", path_);
  throw typeMismatchError("Bool");
}

std::int64_t Decoder::decodeSigned(std::string_view type, std::int64_t min,
                                   std::int64_t max) const {
  const auto& node = *node_;
  // Unsigned nodes must be handled first, because is_number_integer is true for them too and
  // reading a value above 2^63 - 1 as signed would change it. The cast of max relies on max not
  // being negative.
  if (node.is_number_unsigned()) {
    const auto value = node.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(max)) throw doesNotFit(node, type, path_);
    return static_cast<std::int64_t>(value);
  }
  if (node.is_number_integer()) {
    const auto value = node.get<std::int64_t>();
    if (value < min || value > max) throw doesNotFit(node, type, path_);
    return value;
  }
  if (node.is_number_float()) {
    const double value = node.get<double>();
    // Exactly integral values decode, as 1.0 or 1e2 do on the platform decoder.
    if (!std::isfinite(value) || std::trunc(value) != value || value < -kTwoTo63 ||
        value >= kTwoTo63) {
      throw doesNotFit(node, type, path_);
    }
    // The cast comes after the range test because converting a double outside the target's range
    // is undefined. -2^63 passes and 2^63 does not. For an 8-bit target 1e2 gives 100, while 1e3
    // becomes 1000 and is refused by the next check.
    const auto integer = static_cast<std::int64_t>(value);
    if (integer < min || integer > max) throw doesNotFit(node, type, path_);
    return integer;
  }
  if (node.is_null()) throw nullFound(type, path_);
  throw typeMismatchError(std::string(type));
}

std::uint64_t Decoder::decodeUnsigned(std::string_view type, std::uint64_t max) const {
  const auto& node = *node_;
  if (node.is_number_unsigned()) {
    const auto value = node.get<std::uint64_t>();
    if (value > max) throw doesNotFit(node, type, path_);
    return value;
  }
  if (node.is_number_integer()) {
    const auto value = node.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to unsigned would become 2^64 - 1.
    if (value < 0 || static_cast<std::uint64_t>(value) > max) throw doesNotFit(node, type, path_);
    return static_cast<std::uint64_t>(value);
  }
  if (node.is_number_float()) {
    const double value = node.get<double>();
    // -0.0 is not less than 0, so it passes and decodes as 0.
    if (!std::isfinite(value) || std::trunc(value) != value || value < 0 || value >= kTwoTo64) {
      throw doesNotFit(node, type, path_);
    }
    const auto integer = static_cast<std::uint64_t>(value);
    if (integer > max) throw doesNotFit(node, type, path_);
    return integer;
  }
  if (node.is_null()) throw nullFound(type, path_);
  throw typeMismatchError(std::string(type));
}

double Decoder::decodeDouble() const {
  // Integer nodes are accepted too; beyond 2^53 they may be rounded to a nearby double.
  if (node_->is_number()) return node_->get<double>();
  if (node_->is_null()) throw nullFound("Double", path_);
  throw typeMismatchError("Double");
}

float Decoder::decodeFloat() const {
  if (node_->is_number()) {
    const double value = node_->get<double>();
    // A finite number too large for float, such as 1e39, is refused instead of turning into
    // infinity. Tiny values are not refused: 1e-50 becomes 0.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
      throw doesNotFit(*node_, "Float", path_);
    }
    return static_cast<float>(value);
  }
  if (node_->is_null()) throw nullFound("Float", path_);
  throw typeMismatchError("Float");
}

std::string Decoder::decodeString() const {
  if (node_->is_string()) return node_->get<std::string>();
  if (node_->is_null()) throw nullFound("String", path_);
  throw typeMismatchError("String");
}

KeyedContainer Decoder::container() const {
  static const std::string type = "Dictionary<String, Any>";
  // The container views the same node as this Decoder, so the path is passed on unchanged.
  if (node_->is_object()) return KeyedContainer(*node_, path_);
  if (node_->is_null()) {
    throw DecodingError::valueNotFound(
        type, path_, "Cannot get keyed decoding container -- found null value instead");
  }
  throw typeMismatchError(type);
}

UnkeyedContainer Decoder::unkeyedContainer() const {
  static const std::string type = "Array<Any>";
  if (node_->is_array()) return UnkeyedContainer(*node_, path_);
  if (node_->is_null()) {
    throw DecodingError::valueNotFound(
        type, path_, "Cannot get unkeyed decoding container -- found null value instead");
  }
  throw typeMismatchError(type);
}

DecodingError Decoder::dataCorruptedError(std::string debugDescription) const {
  return DecodingError::dataCorrupted(path_, std::move(debugDescription));
}

DecodingError Decoder::typeMismatchError(std::string type, std::string debugDescription) const {
  return DecodingError::typeMismatch(std::move(type), path_, std::move(debugDescription));
}

DecodingError Decoder::typeMismatchError(std::string type) const {
  // Built before type is moved into the error below; afterwards type could no longer be read.
  std::string description = "Expected to decode " + type + " but found " +
                            std::string(jsonTypeDescription()) + " instead.";
  return DecodingError::typeMismatch(std::move(type), path_, std::move(description));
}

// --- KeyedContainer ---

KeyedContainer::KeyedContainer(const nlohmann::json& object, CodingPath path)
    : object_(&object), path_(std::move(path)) {}

bool KeyedContainer::contains(std::string_view key) const {
  // A member whose value is null still counts as present.
  return object_->find(key) != object_->end();
}

std::vector<std::string> KeyedContainer::allKeys() const {
  std::vector<std::string> keys;
  keys.reserve(object_->size());
  // nlohmann::json keeps members in a sorted map, so keys come out in key order, not in document
  // order.
  for (const auto& [key, value] : object_->items()) keys.push_back(key);
  return keys;
}

bool KeyedContainer::decodeNil(std::string_view key) const {
  // A missing key throws from superDecoder; only a key that is present gives true or false.
  return superDecoder(key).decodeNil();
}

KeyedContainer KeyedContainer::nestedContainer(std::string_view key) const {
  return superDecoder(key).container();
}

UnkeyedContainer KeyedContainer::nestedUnkeyedContainer(std::string_view key) const {
  return superDecoder(key).unkeyedContainer();
}

Decoder KeyedContainer::superDecoder(std::string_view key) const {
  const auto it = object_->find(key);
  // The path in this error stops at the container, and the missing key is carried separately.
  if (it == object_->end()) throw keyNotFoundError(key);
  return Decoder(*it, appended(path_, CodingKey::member(std::string(key))));
}

std::optional<Decoder> KeyedContainer::decoderIfPresent(std::string_view key) const {
  const auto it = object_->find(key);
  // An absent key and a null value are treated alike here, unlike in superDecoder.
  if (it == object_->end() || it->is_null()) return std::nullopt;
  return Decoder(*it, appended(path_, CodingKey::member(std::string(key))));
}

// Counts only the names in caseNames, so other members are ignored. With the cases a and b, an
// object holding a and x gives "a", while one holding both a and b, or neither, throws.
std::string KeyedContainer::singleCaseKey(std::span<const std::string_view> caseNames,
                                          std::string_view typeName) const {
  std::string found;
  std::size_t count = 0;
  for (const auto name : caseNames) {
    if (contains(name)) {
      ++count;
      found = std::string(name);
    }
  }
  if (count != 1) {
    throw DecodingError::typeMismatch(std::string(typeName), path_,
                                      "Invalid number of keys found, expected one.");
  }
  return found;
}

DecodingError KeyedContainer::dataCorruptedError(std::string_view key,
                                                 std::string debugDescription) const {
  return DecodingError::dataCorrupted(appended(path_, CodingKey::member(std::string(key))),
                                      std::move(debugDescription));
}

DecodingError KeyedContainer::keyNotFoundError(std::string_view key) const {
  return DecodingError::keyNotFound(std::string(key), path_,
                                    "No value associated with key \"" + std::string(key) + "\".");
}

// --- UnkeyedContainer ---

UnkeyedContainer::UnkeyedContainer(const nlohmann::json& array, CodingPath path)
    : array_(&array), path_(std::move(path)) {}

std::size_t UnkeyedContainer::count() const {
  return array_->size();
}

bool UnkeyedContainer::isAtEnd() const {
  return static_cast<std::size_t>(index_) >= array_->size();
}

bool UnkeyedContainer::decodeNil() {
  // Moves on only past a null. Any other element stays in place for the next call, and at the end
  // the answer is false, not an error.
  if (isAtEnd() || !(*array_)[static_cast<std::size_t>(index_)].is_null()) return false;
  ++index_;
  return true;
}

KeyedContainer UnkeyedContainer::nestedContainer() {
  // next has already moved the position when container checks the type, so an element of the wrong
  // kind is passed over even though this throws.
  return next("Dictionary<String, Any>").container();
}

UnkeyedContainer UnkeyedContainer::nestedUnkeyedContainer() {
  return next("Array<Any>").unkeyedContainer();
}

Decoder UnkeyedContainer::next(std::string_view type) {
  // Built before the position moves, so the path names the element being read. At the end of a
  // two-element array the error therefore points to "Index 2". The type is used only for that
  // error.
  auto path = appended(path_, CodingKey::index(index_));
  if (isAtEnd()) {
    throw DecodingError::valueNotFound(std::string(type), std::move(path),
                                       "Unkeyed container is at end.");
  }
  const auto& element = (*array_)[static_cast<std::size_t>(index_)];
  ++index_;
  return Decoder(element, std::move(path));
}

// --- Document ---

Document Document::parse(std::string_view text, const ParseOptions& options) {
  try {
    // The json:: qualifier selects this namespace's parse function; without it the name would find
    // Document::parse itself.
    return Document(json::parse(text, options));
  } catch (const ParseError& error) {
    // Syntax errors become a DecodingError with an empty path, so callers handle one error type,
    // and the parser's own message is kept as the last argument.
    throw DecodingError::dataCorrupted({}, "The given data was not valid JSON.", error.what());
  }
}

// Copies of a Document share one constant tree, whose address stays put for the pointers into it.
Document::Document(nlohmann::json root)
    : root_(std::make_shared<const nlohmann::json>(std::move(root))) {}

Decoder Document::decoder() const {
  return Decoder(*root_);
}

nlohmann::json Decoding<nlohmann::json>::decode(const Decoder& decoder) {
  // Returned by value, so the result stays valid after the Document is gone.
  return decoder.node();
}

}  // namespace json
