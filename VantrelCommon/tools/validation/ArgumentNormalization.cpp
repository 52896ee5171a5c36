/*
 * Converts text arguments of a tool call into the JSON types that the tool's schema declares, such
 * as "3" into 3 for an integer. normalizeToolCallArguments finds the schema of each argument and
 * passes it to coerceJSONValue, which asks declaredCoercionTypes what is allowed and then converts
 * a string or goes down into a container. The two call each other through descend, with the depth
 * limited. Whatever is ambiguous, unknown or unreadable stays as it was, so no step here reports
 * an error.
 */
#include "VantrelCommon/tools/validation/ArgumentNormalization.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "VantrelCommon/tools/values/NumberText.h"
#include "VantrelCommon/tools/values/PythonLiteral.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

using TypeSet = std::set<std::string>;

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the length of the text, so a prefix longer than the text compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// The split of a text at every occurrence of any of the separator bytes, empty pieces kept.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (separators.find(text[i]) != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest after the last separator is added even if empty, so there is one piece more than
  // there are separators, and an empty text gives one empty piece.
  pieces.push_back(text.substr(start));
  return pieces;
}

// Converts a text to the one type left in single; no result means that the caller keeps the text.
// The caller has already ruled out "string" and more than one remaining type.
std::optional<JSONValue> coerceString(const std::string& text, const TypeSet& declared,
                                      const TypeSet& single) {
  const auto trimmedText = trimmed(text);
  // Tested before single, which no longer holds "null". With ["integer", "null"] the text "None"
  // becomes null, while "5" goes on to the number reading.
  if (declared.count("null")) {
    const auto lowered = unicode::lowercased(trimmedText);
    if (lowered == "null" || lowered == "none" || lowered == "nil") return JSONValue::null();
  }
  if (single.empty()) return std::nullopt;
  const std::string& name = *single.begin();
  if (name == "integer" || name == "number") {
    return parseNumberText(trimmedText, name == "integer");
  }
  if (name == "boolean") {
    const auto lowered = unicode::lowercased(trimmedText);
    if (lowered == "true" || lowered == "1" || lowered == "yes" || lowered == "on") {
      return JSONValue::boolean(true);
    }
    if (lowered == "false" || lowered == "0" || lowered == "no" || lowered == "off") {
      return JSONValue::boolean(false);
    }
    return std::nullopt;
  }
  if (name == "object" || name == "array") {
    auto loose = readJSONContainer(trimmedText);
    // Tried second, for text that is not JSON, such as {'a': True}.
    if (!loose) loose = parsePythonLiteral(trimmedText);
    if (!loose) return std::nullopt;
    auto value = JSONValue::from(*loose);
    const auto wanted = name == "array" ? JSONValue::Kind::array : JSONValue::Kind::object;
    // The text must hold the declared kind of container: "[1]" for an object stays a string.
    if (value.kind() != wanted) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Converts the elements or members of a container; the value itself when nothing changed.
JSONValue descend(const JSONValue& value, const LooseValue& schema, int depth) {
  if (const auto* elements = value.ifArray()) {
    const auto* items = looseEntry(schema, "items");
    if (items == nullptr || !items->is_object()) return value;
    // Copied at the first change only, so an unchanged array costs no copy.
    std::optional<JSONValue::Array> changed;
    for (std::size_t i = 0; i < elements->size(); ++i) {
      auto converted = coerceJSONValue((*elements)[i], items, depth + 1);
      if (converted == (*elements)[i]) continue;
      if (!changed) changed = *elements;
      (*changed)[i] = std::move(converted);
    }
    return changed ? JSONValue::array(std::move(*changed)) : value;
  }
  if (const auto* members = value.ifObject()) {
    const auto* propertiesEntry = looseEntry(schema, "properties");
    const auto* properties =
        propertiesEntry && propertiesEntry->is_object() ? propertiesEntry : nullptr;
    const auto* additionalEntry = looseEntry(schema, "additionalProperties");
    const auto* additional =
        additionalEntry && additionalEntry->is_object() ? additionalEntry : nullptr;
    // Without a schema for members nothing could change, so the walk is skipped.
    if (additional == nullptr && (properties == nullptr || properties->empty())) return value;
    std::optional<JSONValue::Object> changed;
    for (const auto& [key, member] : *members) {
      // A member uses its own entry in "properties" and falls back to "additionalProperties" when
      // that entry is absent or not an object. If neither exists it gets no schema and stays as it
      // is.
      const LooseValue* memberSchema = additional;
      if (properties) {
        if (const auto* declared = looseEntry(*properties, key);
            declared && declared->is_object()) {
          memberSchema = declared;
        }
      }
      auto converted = coerceJSONValue(member, memberSchema, depth + 1);
      if (converted == member) continue;
      if (!changed) changed = *members;
      // Writes to the copy while the loop walks the original, so the iteration is not disturbed.
      changed->insert_or_assign(key, std::move(converted));
    }
    return changed ? JSONValue::object(std::move(*changed)) : value;
  }
  return value;
}

}  // namespace

ToolCall normalizeToolCallArguments(const ToolCall& call,
                                    const std::optional<ToolDefinitions>& tools) {
  // The early returns hand back the call unchanged when there are no arguments, no tools or no
  // usable "properties" object.
  if (call.function.arguments.empty() || !tools) return call;
  const auto* parameters = ToolSchemaValidator::parametersEntry(call.function.name, tools);
  if (parameters == nullptr || !parameters->is_object() || parameters->empty()) return call;
  const auto* properties = looseEntry(*parameters, "properties");
  if (properties == nullptr || !properties->is_object()) return call;
  std::optional<ToolCall> changed;
  for (const auto& [name, value] : call.function.arguments) {
    const auto* schema = looseEntry(*properties, name);
    // An argument that the schema doesn't describe passes a null schema, which leaves it
    // untouched.
    auto converted = coerceJSONValue(value, schema && schema->is_object() ? schema : nullptr, 0);
    if (converted == value) continue;
    if (!changed) changed = call;
    changed->function.arguments.insert_or_assign(name, std::move(converted));
  }
  return changed ? std::move(*changed) : call;
}

JSONValue coerceJSONValue(const JSONValue& value, const LooseValue* schema, int depth) {
  const auto kind = value.kind();
  // Numbers, booleans and null are already typed; only strings, and containers that may hold
  // strings, can change.
  if (kind != JSONValue::Kind::string && kind != JSONValue::Kind::array &&
      kind != JSONValue::Kind::object) {
    return value;
  }
  if (schema && schema->is_object() && !schema->empty()) {
    const auto* type = looseEntry(*schema, "type");
    // An exact "string" type settles it here, before anyOf, oneOf or allOf are looked at.
    if (type && type->is_string() && type->get_ref<const std::string&>() == "string") return value;
  }
  if (schema == nullptr || depth > maximumCoercionDepth) return value;
  const auto declared = declaredCoercionTypes(*schema, depth);
  if (!declared) return value;
  // "number" brings "integer" along in declared, so the pair counts as one type here: ["number",
  // "null"] gives {integer, null, number} and leaves {number}.
  TypeSet single = *declared;
  single.erase("null");
  if (single.count("number")) single.erase("integer");
  // Where a string is allowed, the text is already valid and must not be reinterpreted.
  if (declared->count("string")) return value;
  // Two candidates are ambiguous: for ["integer", "boolean"] the text "1" could be either, so it
  // stays a string.
  if (single.size() >= 2) return value;
  if (const auto* text = value.ifString()) {
    auto converted = coerceString(*text, *declared, single);
    if (!converted) return value;
    // A container read from text may itself hold strings to convert: with integer items, the text
    // ["1"] ends as [1]. The depth stays the same because the schema is still that of this value.
    if (converted->ifArray() || converted->ifObject()) return descend(*converted, *schema, depth);
    return std::move(*converted);
  }
  return descend(value, *schema, depth);
}

// Collects the normalized type names a schema node allows. No result means that they can't be
// determined and nothing may be converted; an empty set means that the constraints exclude each
// other.
std::optional<std::set<std::string>> declaredCoercionTypes(const LooseValue& node, int depth) {
  if (depth > maximumCoercionDepth || !node.is_object()) return std::nullopt;
  // These keywords can change the allowed types in ways not worked out here, so their presence
  // gives up on the node.
  for (const auto* key : {"$ref", "$dynamicRef", "not", "if", "then", "else"}) {
    if (node.contains(key)) return std::nullopt;
  }
  std::optional<TypeSet> result;
  if (const auto* type = looseEntry(node, "type")) {
    std::vector<std::string> names;
    if (type->is_string()) {
      names.push_back(type->get<std::string>());
    } else if (type->is_array() &&
               std::all_of(type->begin(), type->end(),
                           [](const LooseValue& name) { return name.is_string(); })) {
      for (const auto& name : *type) names.push_back(name.get<std::string>());
    }
    // Reached with no names when "type" is an empty array, holds something other than strings, or
    // is neither a string nor an array.
    if (names.empty()) return std::nullopt;
    TypeSet set;
    for (const auto& name : names) {
      const auto normalized = normalizedTypeName(name);
      // One unknown name voids the whole list, since the set would otherwise look narrower than
      // the schema is.
      if (!normalized) return std::nullopt;
      set.insert(*normalized);
    }
    // Integers are numbers. Without this, "number" combined with an allOf of "integer" would
    // intersect to nothing; now {integer, number} and {integer} give {integer}.
    if (set.count("number")) set.insert("integer");
    result = std::move(set);
  }
  for (const auto* key : {"anyOf", "oneOf", "allOf"}) {
    const auto* entry = looseEntry(node, key);
    if (entry == nullptr) continue;
    if (!entry->is_array() || entry->empty()) return std::nullopt;
    std::optional<TypeSet> combined;
    for (const auto& element : *entry) {
      if (!element.is_object()) return std::nullopt;
      auto types = declaredCoercionTypes(element, depth + 1);
      // A branch without known types could allow anything, so the combination is undetermined too.
      if (!types) return std::nullopt;
      if (!combined) {
        // The view makes this compare characters; comparing the bare pointers would compare
        // addresses.
        combined = std::move(types);
      } else if (std::string_view(key) == "allOf") {
        TypeSet both;
        std::set_intersection(combined->begin(), combined->end(), types->begin(), types->end(),
                              std::inserter(both, both.end()));
        combined = std::move(both);
      } else {
        // For anyOf and oneOf a value may follow whichever branch fits, so their types are united.
        combined->insert(types->begin(), types->end());
      }
    }
    if (!result) {
      result = std::move(combined);
    } else {
      // "type" and the combining keywords all apply to the same value, so their sets are
      // intersected. std::set iterates in sorted order, as set_intersection requires.
      TypeSet both;
      std::set_intersection(result->begin(), result->end(), combined->begin(), combined->end(),
                            std::inserter(both, both.end()));
      result = std::move(both);
    }
  }
  return result;
}

std::optional<std::string> normalizedTypeName(std::string_view name) {
  const std::string lowered = unicode::lowercased(name);
  // The size must match the entries: spare slots would be pairs of empty views, and an empty type
  // name would match them.
  static const std::array<std::pair<std::string_view, std::string_view>, 22> exact = {{
      {"string", "string"},  {"str", "string"},    {"text", "string"},     {"varchar", "string"},
      {"char", "string"},    {"enum", "string"},   {"integer", "integer"}, {"int", "integer"},
      {"uint", "integer"},   {"long", "integer"},  {"short", "integer"},   {"unsigned", "integer"},
      {"number", "number"},  {"float", "number"},  {"boolean", "boolean"}, {"bool", "boolean"},
      {"binary", "boolean"}, {"object", "object"}, {"dict", "object"},     {"array", "array"},
      {"arr", "array"},      {"list", "array"},
  }};
  for (const auto& [known, normalized] : exact) {
    if (lowered == known) return std::string(normalized);
  }
  if (lowered == "null") return std::string("null");
  // Prefixes catch sized or parameterized names: "int64" is an integer, "float32" a number,
  // "list[str]" an array. A name such as "double" matches nothing and makes the type unknown.
  for (const auto* prefix : {"int", "uint", "long", "short", "unsigned"}) {
    if (startsWith(lowered, prefix)) return std::string("integer");
  }
  if (startsWith(lowered, "num") || startsWith(lowered, "float")) return std::string("number");
  if (startsWith(lowered, "dict")) return std::string("object");
  if (startsWith(lowered, "list")) return std::string("array");
  return std::nullopt;
}

std::optional<JSONValue> parseNumberText(std::string_view text, bool integerOnly) {
  if (text.empty()) return std::nullopt;
  // Plain integers are read first, so they never pass through a double and lose digits.
  if (const auto integer = readDecimalInteger(text)) return JSONValue::integer(*integer);
  const auto number = readFloatingPoint(text);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  // "2.0" and "1e3" become the integers 2 and 1000 even where "number" is declared. Working on the
  // text keeps 9007199254740993.0 exact, which a double could not hold.
  if (const auto exact = exactIntegerValue(text)) return JSONValue::integer(*exact);
  if (integerOnly) return std::nullopt;
  return JSONValue::floating(*number);
}

// Reads decimal text as digits times a power of ten and answers only if that is a whole number
// that fits. For "1.50e2" the digits are 150 and the shift is 2 - 2 = 0, giving 150; for "12.5"
// the shift is -1 and the 5 would be lost, so there is no result.
std::optional<std::int64_t> exactIntegerValue(std::string_view text) {
  const bool negative = startsWith(text, "-");
  if (startsWith(text, "-") || startsWith(text, "+")) text.remove_prefix(1);
  const auto parts = splitAt(text, "eE");
  if (parts.size() >= 3) return std::nullopt;
  std::int64_t exponent = 0;
  if (parts.size() == 2) {
    if (parts[1].empty()) return std::nullopt;
    const auto read = readDecimalInteger(parts[1]);
    if (!read) return std::nullopt;
    exponent = *read;
  }
  const auto pieces = splitAt(parts[0], ".");
  if (pieces.size() >= 3) return std::nullopt;
  const std::int64_t fractionDigits =
      pieces.size() == 2 ? static_cast<std::int64_t>(pieces[1].size()) : 0;
  std::string digits;
  for (const auto piece : pieces) digits += piece;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // For all zeros the search gives npos, which min turns into the full length, so everything is
  // erased.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  // Zero is settled before the shift, whatever its sign or exponent; the length test below would
  // refuse "0.0".
  if (digits.empty()) return 0;
  std::int64_t shift = 0;
  if (__builtin_sub_overflow(exponent, fractionDigits, &shift)) return std::nullopt;
  if (shift < 0) {
    const auto drop = static_cast<std::uint64_t>(-(shift + 1)) + 1;  // |shift| without overflow
    // The first digit is not zero here, so dropping all digits means a fraction below one: "0.5"
    // has one digit and drops one.
    if (digits.size() <= drop) return std::nullopt;
    const auto tail = std::string_view(digits).substr(digits.size() - drop);
    if (tail.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    digits.resize(digits.size() - drop);
  } else {
    // The largest int64 has 19 digits, so "1e18" passes and "1e19" does not. Testing the shift
    // first keeps the sum from overflowing.
    if (shift >= 20 || static_cast<std::int64_t>(digits.size()) + shift > 19) return std::nullopt;
    digits.append(static_cast<std::size_t>(shift), '0');
  }
  // The sign goes back on before reading, because the smallest int64 has no positive counterpart.
  // A 19-digit value can still be too large, which this read has to decide.
  return readDecimalInteger(negative ? "-" + digits : digits);
}

}  // namespace VantrelCommon
