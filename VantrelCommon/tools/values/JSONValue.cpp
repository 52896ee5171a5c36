/*
 * Builds immutable JSON values from parsed documents and loose trees, and turns them back into
 * loose trees or schema sketches. A decoder's node goes through read and a loose tree through
 * from; both pass floating numbers through exactInt64, so 1.0 from either source becomes an
 * integer, but read refuses a non-finite number where from keeps it. The factories fix the variant
 * index that kind reports, and the accessors check it before touching the payload. Equality and
 * hashing walk the tree with a stack of their own and must agree, so that equal values give equal
 * hashes.
 */
#include "VantrelCommon/tools/values/JSONValue.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "VantrelCommon/tools/values/HashCombine.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {
namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

// Does not return, so the accessors below can read the payload straight after their check.
[[noreturn]] void wrongCase(const char* wanted) {
  runtime::fatal(std::string("JSONValue: the value is not of the case ") + wanted);
}

// Reads one value from a parsed document; nothing when the value or a value inside it cannot
// be read, so that the outermost value reports the error at its own path.
std::optional<JSONValue> read(const nlohmann::json& node) {
  switch (node.type()) {
    case nlohmann::json::value_t::null:
      return JSONValue::null();
    case nlohmann::json::value_t::boolean:
      return JSONValue::boolean(node.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return JSONValue::integer(node.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto value = node.get<std::uint64_t>();
      // Up to 9223372036854775807 the number is kept exactly as an integer; 9223372036854775808
      // becomes the double 2^63, and larger ones may lose low digits.
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return JSONValue::integer(static_cast<std::int64_t>(value));
      }
      return JSONValue::floating(static_cast<double>(value));
    }
    case nlohmann::json::value_t::number_float: {
      const double value = node.get<double>();
      // A whole number written as a float becomes an integer, so 1.0 and 1 read as equal values,
      // while 1.5 and 1e300 stay floating. An infinity fails this test and is refused next.
      if (const auto exact = exactInt64(value)) return JSONValue::integer(*exact);
      if (!std::isfinite(value)) return std::nullopt;
      return JSONValue::floating(value);
    }
    case nlohmann::json::value_t::string:
      return JSONValue::string(node.get<std::string>());
    case nlohmann::json::value_t::array: {
      JSONValue::Array elements;
      elements.reserve(node.size());
      for (const auto& element : node) {
        auto value = read(element);
        // One unreadable element discards the whole array, and the empty result travels up to
        // decode, which throws once.
        if (!value) return std::nullopt;
        elements.push_back(std::move(*value));
      }
      return JSONValue::array(std::move(elements));
    }
    case nlohmann::json::value_t::object: {
      JSONValue::Object members;
      for (const auto& [key, member] : node.items()) {
        auto value = read(member);
        if (!value) return std::nullopt;
        members.insert_or_assign(key, std::move(*value));
      }
      return JSONValue::object(std::move(members));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// The range is tested first, because casting a double outside the Int64 range is undefined. The
// upper bound is exclusive since 2^63 is one above the largest Int64, while -2^63 is itself an
// Int64. For 2.5 trunc gives 2, which differs, so nothing is returned.
std::optional<std::int64_t> exactInt64(double value) {
  if (!(value >= -kTwoTo63 && value < kTwoTo63)) return std::nullopt;  // NaN fails too
  if (std::trunc(value) != value) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// The index given to Storage in each factory must be the position of the case in Kind, because
// kind() casts the variant's index; reordering one list alone would mislabel values.
JSONValue JSONValue::boolean(bool value) {
  return JSONValue(Storage(std::in_place_index<1>, value));
}
JSONValue JSONValue::integer(std::int64_t value) {
  return JSONValue(Storage(std::in_place_index<2>, value));
}
JSONValue JSONValue::floating(double value) {
  return JSONValue(Storage(std::in_place_index<3>, value));
}
JSONValue JSONValue::string(std::string value) {
  return JSONValue(Storage(std::in_place_index<4>, std::move(value)));
}
// The elements move into a shared block that is const from then on. Copies of the value share that
// block, so a change made through one would show in the others.
JSONValue JSONValue::array(Array elements) {
  return JSONValue(
      Storage(std::in_place_index<5>, std::make_shared<const Array>(std::move(elements))));
}
JSONValue JSONValue::object(Object members) {
  return JSONValue(
      Storage(std::in_place_index<6>, std::make_shared<const Object>(std::move(members))));
}

// The kind is checked first so that a mismatch ends in wrongCase, which names the wanted case, and
// not in the exception that std::get throws.
bool JSONValue::boolValue() const {
  if (kind() != Kind::boolean) wrongCase("bool");
  return std::get<1>(storage_);
}
std::int64_t JSONValue::intValue() const {
  if (kind() != Kind::integer) wrongCase("int");
  return std::get<2>(storage_);
}
double JSONValue::doubleValue() const {
  if (kind() != Kind::floating) wrongCase("double");
  return std::get<3>(storage_);
}
const std::string& JSONValue::stringValue() const {
  if (kind() != Kind::string) wrongCase("string");
  return std::get<4>(storage_);
}
// The reference leads into the shared block and is good only while some JSONValue still holds that
// block.
const JSONValue::Array& JSONValue::arrayValue() const {
  if (kind() != Kind::array) wrongCase("array");
  return *std::get<5>(storage_);
}
const JSONValue::Object& JSONValue::objectValue() const {
  if (kind() != Kind::object) wrongCase("object");
  return *std::get<6>(storage_);
}
// get_if gives the address of the shared_ptr inside the variant, or null for another case, so a
// second step is needed to reach the array.
const JSONValue::Array* JSONValue::ifArray() const {
  const auto* pointer = std::get_if<5>(&storage_);
  return pointer ? pointer->get() : nullptr;
}
const JSONValue::Object* JSONValue::ifObject() const {
  const auto* pointer = std::get_if<6>(&storage_);
  return pointer ? pointer->get() : nullptr;
}

// Follows the same number rules as read but has no failure result: a non-finite double stays
// floating, and a kind without a JSON form becomes a string. The order of keys is lost, since
// Object sorts them.
JSONValue JSONValue::from(const LooseValue& value) {
  switch (value.type()) {
    case LooseValue::value_t::null:
      return null();
    case LooseValue::value_t::boolean:
      return boolean(value.get<bool>());
    case LooseValue::value_t::number_integer:
      return integer(value.get<std::int64_t>());
    case LooseValue::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // Compared as unsigned before the cast, so a number above the Int64 range does not turn
      // negative.
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return integer(static_cast<std::int64_t>(number));
      }
      return floating(static_cast<double>(number));
    }
    case LooseValue::value_t::number_float: {
      const double number = value.get<double>();
      if (const auto exact = exactInt64(number)) return integer(*exact);
      return floating(number);
    }
    case LooseValue::value_t::string:
      return string(value.get<std::string>());
    case LooseValue::value_t::array: {
      Array elements;
      elements.reserve(value.size());
      for (const auto& element : value) elements.push_back(from(element));
      return array(std::move(elements));
    }
    case LooseValue::value_t::object: {
      Object members;
      for (const auto& [key, member] : value.items()) members.insert_or_assign(key, from(member));
      return object(std::move(members));
    }
    default:
      // A binary value of three bytes becomes the string "3 bytes", and anyValue later gives back
      // that text, not the bytes.
      return string(looseDescription(value));
  }
}

LooseValue JSONValue::anyValue() const {
  switch (kind()) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return boolValue();
    case Kind::integer:
      return intValue();
    case Kind::floating:
      return doubleValue();
    case Kind::string:
      return stringValue();
    case Kind::array: {
      // Started as an explicit array because a default LooseValue is null, and an empty array
      // would otherwise come out as null.
      auto out = LooseValue::array();
      for (const auto& element : arrayValue()) out.push_back(element.anyValue());
      return out;
    }
    case Kind::object:
      return anyDictionary(objectValue());
  }
  return nullptr;
}

// Members are added in the map's key order, so {"b":1,"a":2} taken in by from comes back as
// {"a":2,"b":1}.
LooseValue JSONValue::anyDictionary(const Object& members) {
  auto out = LooseValue::object();
  for (const auto& [key, value] : members) out[key] = value.anyValue();
  return out;
}

LooseValue JSONValue::asSchema() const {
  auto schema = LooseValue::object();
  switch (kind()) {
    case Kind::null:
      schema["type"] = "null";
      break;
    case Kind::boolean:
      schema["type"] = "boolean";
      break;
    case Kind::integer:
      schema["type"] = "integer";
      break;
    case Kind::floating:
      schema["type"] = "number";
      break;
    case Kind::string:
      schema["type"] = "string";
      break;
    case Kind::array:
      schema["type"] = "array";
      // Only the first element is described: [1,"a"] gives items of type integer, and an empty
      // array gets no items entry.
      if (!arrayValue().empty()) schema["items"] = arrayValue().front().asSchema();
      break;
    case Kind::object: {
      schema["type"] = "object";
      // Built for an empty object too, which then has an empty properties object.
      auto properties = LooseValue::object();
      for (const auto& [key, value] : objectValue()) properties[key] = value.asSchema();
      schema["properties"] = std::move(properties);
      break;
    }
  }
  return schema;
}

JSONValue JSONValue::decode(const json::Decoder& decoder) {
  if (auto value = read(decoder.node())) return std::move(*value);
  throw decoder.dataCorruptedError("Cannot decode JSON value");
}

// Compares pairs taken from an explicit stack, so deep nesting uses heap and not call stack. One
// mismatch settles the result, so the order of the pairs does not matter. Shared storage is no
// shortcut to equality here, because an array that holds NaN must be unequal even to its own copy.
bool operator==(const JSONValue& a, const JSONValue& b) {
  std::vector<std::pair<const JSONValue*, const JSONValue*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [left, right] = pending.back();
    pending.pop_back();
    // Must come before the payloads are read, since an accessor called on a right value of another
    // kind would end in wrongCase. integer(1) and floating(1.0) already differ here.
    if (left->kind() != right->kind()) return false;
    switch (left->kind()) {
      case JSONValue::Kind::null:
        break;
      case JSONValue::Kind::boolean:
        if (left->boolValue() != right->boolValue()) return false;
        break;
      case JSONValue::Kind::integer:
        if (left->intValue() != right->intValue()) return false;
        break;
      case JSONValue::Kind::floating:
        if (!(left->doubleValue() == right->doubleValue())) return false;
        break;
      case JSONValue::Kind::string:
        if (left->stringValue() != right->stringValue()) return false;
        break;
      case JSONValue::Kind::array: {
        const auto& x = left->arrayValue();
        const auto& y = right->arrayValue();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) pending.emplace_back(&x[i], &y[i]);
        break;
      }
      case JSONValue::Kind::object: {
        const auto& x = left->objectValue();
        const auto& y = right->objectValue();
        // Equal sizes also keep j inside y in the loop below, which tests only i.
        if (x.size() != y.size()) return false;
        // Both maps are ordered by key, so equal key sets line up.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
          if (i->first != j->first) return false;
          pending.emplace_back(&i->second, &j->second);
        }
        break;
      }
    }
  }
  return true;
}

std::size_t JSONValue::hash() const {
  // Objects are ordered by key, so hashing their entries in that order does not depend on the
  // order in which they were inserted.
  struct Item {
    // Null for the root and for array elements, set for object members.
    const std::string* key;
    const JSONValue* value;
  };
  std::size_t seed = 0;
  std::vector<Item> pending{{nullptr, this}};
  while (!pending.empty()) {
    const Item item = pending.back();
    pending.pop_back();
    // Mixing each key just before its value ties the two together: {"a":1,"b":2} and {"a":2,"b":1}
    // feed different sequences into the seed.
    if (item.key) hashCombine(seed, std::hash<std::string>()(*item.key));
    const JSONValue& value = *item.value;
    hashCombine(seed, static_cast<std::size_t>(value.kind()));
    switch (value.kind()) {
      case Kind::null:
        break;
      case Kind::boolean:
        hashCombine(seed, value.boolValue() ? 1 : 0);
        break;
      case Kind::integer:
        hashCombine(seed, std::hash<std::int64_t>()(value.intValue()));
        break;
      case Kind::floating: {
        double number = value.doubleValue();
        // The two zeros are equal in operator== but differ in their bits, so hashing the raw bits
        // would give equal values different hashes.
        if (number == 0) number = 0.0;  // -0.0 hashes as 0.0
        std::uint64_t bits = 0;
        std::memcpy(&bits, &number, sizeof bits);
        hashCombine(seed, std::hash<std::uint64_t>()(bits));
        break;
      }
      case Kind::string:
        hashCombine(seed, std::hash<std::string>()(value.stringValue()));
        break;
      case Kind::array: {
        const auto& elements = value.arrayValue();
        // The size marks where a container ends. Without it [[1],2] and [[1,2]] would feed the
        // same sequence: array, array, 1, 2.
        hashCombine(seed, elements.size());
        // Pushed in reverse so that the stack, which pops the last item first, yields the elements
        // front to back.
        for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
          pending.push_back({nullptr, &*it});
        }
        break;
      }
      case Kind::object: {
        const auto& members = value.objectValue();
        hashCombine(seed, members.size());
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
          pending.push_back({&it->first, &it->second});
        }
        break;
      }
    }
  }
  return seed;
}

}  // namespace VantrelCommon
