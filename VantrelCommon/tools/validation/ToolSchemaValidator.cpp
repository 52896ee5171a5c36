/*
 * Checks a JSON value against a JSON Schema and answers valid, invalid with its violations, or
 * unknown when part of the schema cannot be judged. The public entry points start validateNode at
 * depth 0 with a Context that holds the vocabulary, the root for references and any exact numbers.
 * validateNode settles boolean schemas, references and types first, then runs the const, enum,
 * per-kind and combinator checks, which share one Check and recurse through validateNode for
 * nested values and subschemas. When the Check becomes a Result, a violation outranks
 * incompleteness.
 */
#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <unordered_set>

#include "VantrelCommon/tools/validation/SchemaValidation.h"
#include "VantrelCommon/tools/values/HashCombine.h"
#include "runtime/Fatal.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace schema {
namespace {

// Consulted by isUnchecked for tool arguments. A word listed here counts as checked, so adding one
// without code that enforces it would turn unknown results into valid ones.
constexpr std::array<std::string_view, 19> kSupportedKeywords = {
    "type",
    "properties",
    "required",
    "additionalProperties",
    "items",
    "minItems",
    "maxItems",
    "uniqueItems",
    "minLength",
    "maxLength",
    "minimum",
    "maximum",
    "exclusiveMinimum",
    "exclusiveMaximum",
    "enum",
    "const",
    "anyOf",
    "oneOf",
    "allOf",
};
// Words that set no limit on a value here, so they do not make a tool arguments node incomplete.
// "$defs" can stand among them because that vocabulary follows no "$ref".
constexpr std::array<std::string_view, 17> kAnnotationKeywords = {
    "$schema",       "$id",       "$anchor",         "$dynamicAnchor",
    "$comment",      "$defs",     "definitions",     "title",
    "description",   "default",   "examples",        "deprecated",
    "readOnly",      "writeOnly", "contentEncoding", "contentMediaType",
    "contentSchema",
};
// The keywords of JSON Schema that the documents vocabulary does not check; any other word is an
// annotation there.
constexpr std::array<std::string_view, 21> kUncheckedKeywords = {
    "not",
    "if",
    "then",
    "else",
    "dependentRequired",
    "dependentSchemas",
    "dependencies",
    "multipleOf",
    "contains",
    "minContains",
    "maxContains",
    "patternProperties",
    "propertyNames",
    "unevaluatedItems",
    "unevaluatedProperties",
    "additionalItems",
    "$dynamicRef",
    "$recursiveRef",
    "divisibleBy",
    "disallow",
    "extends",
};
// typeNames refuses other words, so a type of "int" leaves the node incomplete instead of failing
// each value.
constexpr std::array<std::string_view, 7> kKnownTypeNames = {
    "null", "boolean", "string", "object", "array", "number", "integer",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

constexpr double kTwoTo63 = 9223372036854775808.0;

// The integer kind satisfies both "integer" and "number". A floating value always satisfies
// "number", and can also pass as "integer" when it has no fraction: 3.0 may, 3.5 may not unless an
// exact number is known for it.
bool matchesType(const JSONValue& value, std::string_view name, const Context& context) {
  switch (value.kind()) {
    case JSONValue::Kind::boolean:
      return name == "boolean";
    case JSONValue::Kind::integer:
      return name == "integer" || name == "number";
    case JSONValue::Kind::floating: {
      if (name == "number") return true;
      if (name != "integer") return false;
      // A number written as an integer is one at any magnitude.
      if (context.exactNumber(value) != nullptr) return true;
      const double number = value.doubleValue();
      // The finite test is needed because truncating infinity gives infinity again, which would
      // pass for a whole number.
      if (!std::isfinite(number) || std::trunc(number) != number) return false;
      // Documents: JSON Schema's integer, any number without a fraction. Tool arguments: one
      // that an Int64 parameter can take.
      return context.documents() || (number >= -kTwoTo63 && number <= kTwoTo63);
    }
    case JSONValue::Kind::string:
      return name == "string";
    case JSONValue::Kind::array:
      return name == "array";
    case JSONValue::Kind::object:
      return name == "object";
    case JSONValue::Kind::null:
      return name == "null";
  }
  return false;
}

// One name gives "must be an integer" or "must be a string"; several give "must be one of these
// types: string, null". A list holding one name reads like the plain string form.
std::string typeRequirement(const std::vector<std::string>& names) {
  if (names.size() == 1) {
    const auto& name = names.front();
    if (name == "null") return "must be null";
    const bool vowel =
        !name.empty() && std::string_view("aeiou").find(name[0]) != std::string_view::npos;
    return (vowel ? "must be an " : "must be a ") + name;
  }
  std::string text = "must be one of these types: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  return text;
}

// The names of a well-formed "type" entry, or nothing when it is malformed.
std::optional<std::vector<std::string>> typeNames(const LooseValue& entry) {
  std::vector<std::string> names;
  if (entry.is_string()) {
    names.push_back(entry.get<std::string>());
  } else if (entry.is_array()) {
    for (const auto& name : entry) {
      if (!name.is_string()) return std::nullopt;
      names.push_back(name.get<std::string>());
    }
  } else {
    return std::nullopt;
  }
  // An empty list has to be malformed: none_of over no names is true, so validateNode would
  // otherwise refuse every value.
  if (names.empty()) return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!contains(kKnownTypeNames, names[i])) return std::nullopt;
    // Searches just the names before position i, so a hit means a repeat. In ["string", "null",
    // "string"] the name at index 2 is found at index 0 and the entry is malformed.
    if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), names[i]) !=
        names.begin() + static_cast<std::ptrdiff_t>(i)) {
      return std::nullopt;
    }
  }
  return names;
}

void validateConst(const JSONValue& value, const LooseValue& schema, const std::string& path,
                   const Context& context, Check& check) {
  const auto* entry = looseEntry(schema, "const");
  if (entry == nullptr) return;
  // Both sides go through comparable, so the value and the schema constant are compared by content
  // although they are of different types.
  const auto left = comparable(value, context);
  const auto right = comparable(*entry, context);
  if (!left || !right) {
    check.incomplete = true;
    return;
  }
  if (!(*left == *right)) check.add(path, "must equal the declared constant", "const");
}

void validateEnum(const JSONValue& value, const LooseValue& schema, const std::string& path,
                  const Context& context, Check& check) {
  const auto* entry = looseEntry(schema, "enum");
  if (entry == nullptr) return;
  const auto candidate = comparable(value, context);
  // An empty list is treated as a schema that cannot be judged, not as one that refuses
  // everything.
  if (!entry->is_array() || entry->empty() || !candidate) {
    check.incomplete = true;
    return;
  }
  std::vector<ComparableJSON> allowed;
  for (const auto& member : *entry) {
    auto converted = comparable(member, context);
    // The whole list is converted before the value is looked up. With ["a", "b", "a"] the value
    // "a" therefore ends as incomplete, although it equals the first member.
    if (!converted || std::find(allowed.begin(), allowed.end(), *converted) != allowed.end()) {
      check.incomplete = true;
      return;
    }
    allowed.push_back(std::move(*converted));
  }
  if (std::find(allowed.begin(), allowed.end(), *candidate) == allowed.end()) {
    check.add(path, "must be one of the allowed values", "enum");
  }
}

// Subschemas judge the same value at the same path, so only the depth grows. That growth is what
// ends a chain of schemas that lead back to themselves.
void validateCombinators(const JSONValue& value, const LooseValue& schema, const std::string& path,
                         int depth, const Context& context, Check& check) {
  // Gives null both for an absent keyword and for a malformed one, but marks the second
  // incomplete, so the callers can simply skip it.
  const auto subschemas = [&](const char* key) -> const LooseValue* {
    const auto* entry = looseEntry(schema, key);
    if (entry == nullptr) return nullptr;
    if (!entry->is_array() || entry->empty()) {
      check.incomplete = true;
      return nullptr;
    }
    return entry;
  };
  // All branches must hold, so their violations are passed on under their own messages.
  if (const auto* all = subschemas("allOf")) {
    for (const auto& subschema : *all)
      check.absorb(validateNode(value, subschema, path, depth + 1, context));
  }
  if (const auto* any = subschemas("anyOf")) {
    bool valid = false;
    bool unknown = false;
    for (const auto& subschema : *any) {
      // Only the kind is kept. A failed branch is no fault while another may accept the value, so
      // its violations are dropped in favour of one summary.
      const auto kind = validateNode(value, subschema, path, depth + 1, context).kind();
      if (kind == Result::Kind::valid) {
        // One accepting branch settles "anyOf", whatever earlier branches left unknown.
        valid = true;
        break;
      }
      if (kind == Result::Kind::unknown) unknown = true;
    }
    if (!valid) {
      // An unknown branch might accept the value, so a violation is reported only when all
      // branches were proven to fail.
      if (unknown) {
        check.incomplete = true;
      } else {
        check.add(path, "must satisfy at least one of the allowed schemas", "anyOf");
      }
    }
  }
  // Unlike "anyOf" this cannot stop at the first match, since a second one changes the answer.
  if (const auto* one = subschemas("oneOf")) {
    int valid = 0;
    bool unknown = false;
    for (const auto& subschema : *one) {
      const auto kind = validateNode(value, subschema, path, depth + 1, context).kind();
      if (kind == Result::Kind::valid) ++valid;
      if (kind == Result::Kind::unknown) unknown = true;
    }
    if (unknown) {
      // Two matches are already too many, whatever the unknown branches hold. With one match and
      // one unknown branch the answer could go either way, so the check is incomplete.
      if (valid >= 2) {
        check.add(path, "must satisfy exactly one of the allowed schemas", "oneOf");
      } else {
        check.incomplete = true;
      }
    } else if (valid != 1) {
      // No match and several matches give the same message.
      check.add(path, "must satisfy exactly one of the allowed schemas", "oneOf");
    }
  }
}

// Whether a schema is a resource of its own inside the document: "$id" gives the references
// under it another base, which the documents vocabulary does not follow.
bool isInnerResource(const LooseValue& schema, const Context& context) {
  // Compares addresses, not contents, so the root may carry an "$id" of its own. This needs the
  // Context to refer to the very object that validation starts from.
  return &schema != &context.root && schema.is_object() && schema.contains("$id");
}

// The node a "$ref" inside the same schema names: "#" or "#/" and a JSON pointer, its parts
// percent-decoded. Nothing for any other reference and for a pointer that leads nowhere.
// `throughResource`, when given, is set when the pointer passes into a schema with a "$id" of its
// own, from which JSON Schema resolves what lies under it.
const LooseValue* referencedNode(const LooseValue& root, const LooseValue& reference,
                                 bool* throughResource = nullptr) {
  if (!reference.is_string()) return nullptr;
  const auto& text = reference.get_ref<const std::string&>();
  // "#" alone skips the loop below and yields the root. A reference to another document, or to an
  // anchor such as "#name", yields nothing.
  if (text.empty() || text[0] != '#') return nullptr;
  if (text.size() > 1 && text[1] != '/') return nullptr;
  const LooseValue* node = &root;
  // At the top of the loop `at` stands on the slash that opens the next part. For "#/$defs/a" it
  // goes 1, 7, 9, and the parts are "$defs" and "a".
  std::size_t at = 1;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('/', at + 1), text.size());
    std::string part;
    for (std::size_t i = at + 1; i < end; ++i) {
      const char c = text[i];
      // "~1" stands for a slash inside a key and "~0" for a tilde, so "a~1b" names the key "a/b".
      // Going left to right in one pass keeps "~01" as "~1" instead of turning it into a slash.
      if (c == '~' && i + 1 < end && (text[i + 1] == '0' || text[i + 1] == '1')) {
        part.push_back(text[++i] == '0' ? '~' : '/');
      } else if (c == '%' && i + 2 < end &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        // Both digits were tested as hexadecimal, so stoi cannot throw here. "%24defs" becomes
        // "$defs".
        part.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        // Skips both digits together with the loop's own increment.
        i += 2;
      } else {
        part.push_back(c);
      }
    }
    // An object takes the part as a key, an array as an index. An index has no leading zero, so
    // "0" and "12" count but "02" does not, and at most nine digits, which keeps stoul within
    // range.
    if (node->is_object()) {
      node = looseEntry(*node, part);
    } else if (node->is_array() && !part.empty() &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               (part.size() == 1 || part[0] != '0') && part.size() < 10 &&
               std::stoul(part) < node->size()) {
      node = &(*node)[std::stoul(part)];
    } else {
      node = nullptr;
    }
    if (node == nullptr) return nullptr;
    // The walk goes on after the flag is set, so a caller that passes no flag still gets the node.
    // The root is not tested, because the check follows a step.
    if (throughResource != nullptr && node->is_object() && node->contains("$id")) {
      *throughResource = true;
    }
    at = end;
  }
  return node;
}

// Whether a key of a schema node lies outside what the vocabulary checks.
bool isUnchecked(std::string_view key, const Context& context) {
  // The vocabularies work in opposite ways: documents name the words they cannot check and ignore
  // strangers, while tool arguments name the words they know and treat strangers as unchecked.
  if (context.documents()) return contains(kUncheckedKeywords, key);
  // rfind from position 0 tests for a prefix, so "x-order" passes as an annotation.
  return !contains(kSupportedKeywords, key) && !contains(kAnnotationKeywords, key) &&
         key.rfind("x-", 0) != 0;
}

// A pattern as the documents vocabulary reads it; throws when it does not compile.
std::shared_ptr<const tokenizers::Regex> compilePattern(std::string_view pattern) {
  // Both Context::matches and patternError compile here, so they agree on which patterns are
  // usable.
  return std::make_shared<const tokenizers::Regex>(pattern, tokenizers::Regex::Syntax::ecmaScript);
}

}  // namespace

// Compiles a pattern on first use and keeps it in patterns_, so an array of strings under one
// schema compiles its pattern once per Context.
std::optional<bool> Context::matches(const std::string& pattern, std::string_view text) const {
  auto found = patterns_.find(pattern);
  if (found == patterns_.end()) {
    std::shared_ptr<const tokenizers::Regex> regex;
    try {
      regex = compilePattern(pattern);
    } catch (const std::exception&) {
    }
    // A failed compile is stored as a null pointer, so the same bad pattern is not tried again for
    // the next string.
    found = patterns_.emplace(pattern, std::move(regex)).first;
  }
  // No answer, rather than false: validateString reads false as a violation and an empty result as
  // incomplete.
  if (!found->second) return std::nullopt;
  try {
    return found->second->search(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The table is keyed by address, so it must be asked about the same object it was built from; a
// copy of the value is not found. The pointer returned leads into that table.
const Decimal* Context::exactNumber(const JSONValue& value) const {
  if (exact.value == nullptr) return nullptr;
  const auto found = exact.value->find(&value);
  return found == exact.value->end() ? nullptr : &found->second;
}

// The schema side of the same lookup, with its own table, also by node address.
const Decimal* Context::exactNumber(const LooseValue& node) const {
  if (exact.schema == nullptr) return nullptr;
  const auto found = exact.schema->find(&node);
  return found == exact.schema->end() ? nullptr : &found->second;
}

// Folds a child's result into its parent. Unknown becomes incomplete and violations are appended
// in the order found, so the parent reports them with the child's paths.
void Check::absorb(const Result& result) {
  if (result.kind() == Result::Kind::unknown) incomplete = true;
  violations.insert(violations.end(), result.violations().begin(), result.violations().end());
}

// Arrays and objects are held by pointer and dereferenced here; comparing the pointers would test
// identity instead of content. The kind test comes first because the other fields have meaning
// only for their own kind.
bool operator==(const ComparableJSON& a, const ComparableJSON& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ComparableJSON::Kind::boolean:
      return a.boolean == b.boolean;
    case ComparableJSON::Kind::number:
      return a.number == b.number;
    case ComparableJSON::Kind::string:
      return a.string == b.string;
    case ComparableJSON::Kind::array:
      return *a.array == *b.array;
    case ComparableJSON::Kind::object:
      return *a.object == *b.object;
    case ComparableJSON::Kind::null:
      return true;
  }
  return false;
}

// Must agree with operator==, as the set in validateArray relies on equal values having equal
// hashes.
std::size_t ComparableJSON::hash() const {
  // Starting from the kind lets null, an empty array and an empty object begin from different
  // seeds.
  std::size_t seed = static_cast<std::size_t>(kind);
  switch (kind) {
    case Kind::boolean:
      hashCombine(seed, boolean ? 1 : 0);
      break;
    case Kind::number:
      hashCombine(seed, number.hash());
      break;
    case Kind::string:
      hashCombine(seed, std::hash<std::string>()(string));
      break;
    case Kind::array:
      for (const auto& element : *array) hashCombine(seed, element.hash());
      break;
    case Kind::object:
      // Members are combined in iteration order, so objects with equal content must iterate alike
      // for their hashes to match.
      for (const auto& [key, member] : *object) {
        hashCombine(seed, std::hash<std::string>()(key));
        hashCombine(seed, member.hash());
      }
      break;
    case Kind::null:
      break;
  }
  return seed;
}

// Gives nothing for a value that is not a number. The integer kind converts directly and never
// consults the exact table.
std::optional<Decimal> decimalOf(const JSONValue& value, const Context& context) {
  if (value.kind() == JSONValue::Kind::integer) return Decimal::fromInteger(value.intValue());
  if (value.kind() != JSONValue::Kind::floating) return std::nullopt;
  // The exact value goes before the double, which may be rounded: 18446744073709551617 held as a
  // double is 18446744073709551616.
  if (const auto* exact = context.exactNumber(value)) return *exact;
  return Decimal::fromDouble(value.doubleValue());
}

std::optional<Decimal> decimalOfNumber(const LooseValue& value, const Context& context) {
  if (const auto* exact = context.exactNumber(value)) return *exact;
  // is_number_integer is true of unsigned numbers too, so they are kept out here. Otherwise 2^64 -
  // 1 would be read as a signed -1.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return Decimal::fromInteger(value.get<std::int64_t>());
  }
  if (value.is_number_unsigned()) return Decimal::fromUnsigned(value.get<std::uint64_t>());
  if (value.is_number_float()) return Decimal::fromDouble(value.get<double>());
  return std::nullopt;
}

// Integers exactly, doubles through their decimal (or the exact value known for them), a
// non-finite double as nothing.
std::optional<ComparableJSON> comparable(const JSONValue& value, const Context& context) {
  ComparableJSON out;
  switch (value.kind()) {
    case JSONValue::Kind::null:
      // Relies on a fresh ComparableJSON having the null kind.
      return out;
    case JSONValue::Kind::boolean:
      out.kind = ComparableJSON::Kind::boolean;
      out.boolean = value.boolValue();
      return out;
    case JSONValue::Kind::string:
      out.kind = ComparableJSON::Kind::string;
      out.string = value.stringValue();
      return out;
    case JSONValue::Kind::integer:
    case JSONValue::Kind::floating: {
      const auto number = decimalOf(value, context);
      if (!number) return std::nullopt;
      out.kind = ComparableJSON::Kind::number;
      out.number = *number;
      return out;
    }
    case JSONValue::Kind::array: {
      ComparableJSON::Array elements;
      for (const auto& element : value.arrayValue()) {
        auto converted = comparable(element, context);
        // One element without a comparable form leaves the whole array without one, so no
        // comparison is made on a partial copy. Objects follow the same rule.
        if (!converted) return std::nullopt;
        elements.push_back(std::move(*converted));
      }
      out.kind = ComparableJSON::Kind::array;
      // Shared and const, so copies of the result point to the same elements and cannot change
      // them.
      out.array = std::make_shared<const ComparableJSON::Array>(std::move(elements));
      return out;
    }
    case JSONValue::Kind::object: {
      ComparableJSON::Object members;
      for (const auto& [key, member] : value.objectValue()) {
        auto converted = comparable(member, context);
        if (!converted) return std::nullopt;
        members.insert_or_assign(key, std::move(*converted));
      }
      out.kind = ComparableJSON::Kind::object;
      out.object = std::make_shared<const ComparableJSON::Object>(std::move(members));
      return out;
    }
  }
  return std::nullopt;
}

// Must build the same form as the overload for JSONValue, because "const" and "enum" compare a
// result of one with a result of the other.
std::optional<ComparableJSON> comparable(const LooseValue& value, const Context& context) {
  ComparableJSON out;
  if (value.is_null()) {
    out.kind = ComparableJSON::Kind::null;
    return out;
  }
  if (value.is_boolean()) {
    out.kind = ComparableJSON::Kind::boolean;
    out.boolean = value.get<bool>();
    return out;
  }
  if (value.is_string()) {
    out.kind = ComparableJSON::Kind::string;
    out.string = value.get<std::string>();
    return out;
  }
  if (value.is_number()) {
    const auto number = decimalOfNumber(value, context);
    if (!number) return std::nullopt;
    out.kind = ComparableJSON::Kind::number;
    out.number = *number;
    return out;
  }
  if (value.is_array()) {
    ComparableJSON::Array elements;
    for (const auto& element : value) {
      auto converted = comparable(element, context);
      if (!converted) return std::nullopt;
      elements.push_back(std::move(*converted));
    }
    out.kind = ComparableJSON::Kind::array;
    out.array = std::make_shared<const ComparableJSON::Array>(std::move(elements));
    return out;
  }
  if (value.is_object()) {
    ComparableJSON::Object members;
    for (const auto& [key, member] : value.items()) {
      auto converted = comparable(member, context);
      if (!converted) return std::nullopt;
      members.insert_or_assign(key, std::move(*converted));
    }
    out.kind = ComparableJSON::Kind::object;
    out.object = std::make_shared<const ComparableJSON::Object>(std::move(members));
    return out;
  }
  // Reached by the library's kinds that JSON text does not have, such as binary.
  return std::nullopt;
}

// The order matters: some steps return at once and drop what was gathered, while later ones add to
// the Check so that one value can report several violations.
Result validateNode(const JSONValue& value, const LooseValue& schema, const std::string& path,
                    int depth, const Context& context) {
  // Ends recursion of any origin, including a "$ref" that names its own schema, and answers
  // unknown rather than valid.
  if (depth > ToolSchemaValidator::maximumDepth) return Result::unknown();
  if (isBooleanSchema(schema)) {
    if (schema.get<bool>()) return Result::valid();
    return Result::invalid({{path, "is not permitted", "false"}});
  }
  if (!schema.is_object()) return Result::unknown();
  Check check;
  // The documents vocabulary resolves references from the root alone: a schema that is a resource
  // of its own, or a reference into one, is not checked.
  if (context.documents() && isInnerResource(schema, context)) return Result::unknown();
  // It follows a reference inside the schema and, as JSON Schema does since its 2019 draft,
  // checks the node's other keywords as well.
  if (const auto* reference = looseEntry(schema, "$ref"); reference && context.documents()) {
    bool throughResource = false;
    const auto* target = referencedNode(context.root, *reference, &throughResource);
    if (target == nullptr || throughResource) return Result::unknown();
    // The path stays the same, so a violation from the referenced schema names the place in the
    // value. The result is absorbed, not returned, and the node's other keywords still run.
    check.absorb(validateNode(value, *target, path, depth + 1, context));
  } else if (schema.contains("$ref")) {
    // Outside the documents vocabulary a reference makes the node unknown at once, even where
    // another keyword would have failed.
    return Result::unknown();
  }
  for (const auto* key : {"$dynamicRef", "$recursiveRef"}) {
    // Returns instead of marking the check incomplete, so violations already absorbed from a
    // "$ref" are dropped as well.
    if (schema.contains(key)) return Result::unknown();
  }
  for (const auto& [key, entry] : schema.items()) {
    // One such key is enough to rule out a valid result, but the other checks still run. In the
    // documents vocabulary "ab" is invalid under "minLength" 3 even with a "not" beside it.
    if (isUnchecked(key, context)) {
      check.incomplete = true;
      break;
    }
  }
  if (const auto* type = looseEntry(schema, "type")) {
    const auto names = typeNames(*type);
    if (!names) {
      check.incomplete = true;
    } else if (std::none_of(names->begin(), names->end(), [&](const std::string& name) {
                 return matchesType(value, name, context);
               })) {
      // A wrong type is reported alone: the remaining checks are skipped and anything gathered so
      // far is left out.
      return Result::invalid({{path, typeRequirement(*names), "type"}});
    }
  }
  validateConst(value, schema, path, context, check);
  validateEnum(value, schema, path, context, check);
  // Keywords act only on the kind they are about, so "minLength" says nothing about a number.
  // Booleans and null have none of their own.
  switch (value.kind()) {
    case JSONValue::Kind::integer:
    case JSONValue::Kind::floating:
      validateNumber(value, schema, path, context, check);
      break;
    case JSONValue::Kind::string:
      validateString(value.stringValue(), schema, path, context, check);
      break;
    case JSONValue::Kind::array:
      validateArray(value.arrayValue(), schema, path, depth, context, check);
      break;
    case JSONValue::Kind::object:
      validateObject(value.objectValue(), schema, path, depth, context, check);
      break;
    case JSONValue::Kind::boolean:
    case JSONValue::Kind::null:
      break;
  }
  validateCombinators(value, schema, path, depth, context, check);
  // Violations are looked at before incompleteness: one proven failure decides the node, whatever
  // could not be judged.
  if (!check.violations.empty()) return Result::invalid(std::move(check.violations));
  return check.incomplete ? Result::unknown() : Result::valid();
}

}  // namespace schema

// Covers the path and the requirement text; violations that differ in nothing but the keyword
// share a hash.
std::size_t ToolSchemaValidator::Violation::hash() const {
  std::size_t seed = std::hash<std::string>()(path);
  hashCombine(seed, std::hash<std::string>()(requirement));
  return seed;
}

ToolSchemaValidator::Result ToolSchemaValidator::Result::invalid(
    std::vector<Violation> violations) {
  // Keeps the rule that an invalid result has something to describe. validateNode meets it by
  // testing its list first.
  if (violations.empty()) runtime::fatal("ToolSchemaValidator: an invalid result needs violations");
  return Result(Kind::invalid, std::move(violations));
}

ToolSchemaValidator::Result ToolSchemaValidator::validate(
    const JSONValue::Object& arguments, std::string_view toolName,
    const std::optional<ToolDefinitions>& tools) {
  // With no tools, no tool of that name or no "parameters" entry there is nothing to break, so the
  // arguments count as valid.
  if (!tools) return Result::valid();
  // Takes the entry as it stands, not parametersSchema, so a boolean schema is applied and a
  // malformed one comes out as unknown.
  const auto* parameters = parametersEntry(toolName, tools);
  if (parameters == nullptr) return Result::valid();
  return schema::validateNode(JSONValue::object(arguments), *parameters, "arguments", 0,
                              schema::Context(Vocabulary::toolArguments, *parameters));
}

// For callers that already hold the schema; a null one sets no limits. Paths start at "arguments",
// as in validate.
ToolSchemaValidator::Result ToolSchemaValidator::validateArguments(
    const JSONValue::Object& arguments, const LooseValue* schema) {
  if (schema == nullptr) return Result::valid();
  return schema::validateNode(JSONValue::object(arguments), *schema, "arguments", 0,
                              schema::Context(Vocabulary::toolArguments, *schema));
}

ToolSchemaValidator::Result ToolSchemaValidator::validateValue(const JSONValue& value,
                                                               const LooseValue& schema,
                                                               std::string_view path,
                                                               Vocabulary vocabulary,
                                                               ExactNumbers exact) {
  // The same schema object serves as node and root: references resolve from it, and
  // isInnerResource knows the root by its address. The Context lasts for this one call, and its
  // compiled patterns with it.
  return schema::validateNode(value, schema, std::string(path), 0,
                              schema::Context(vocabulary, schema, exact));
}

const LooseValue* ToolSchemaValidator::referencedSchema(const LooseValue& root,
                                                        const LooseValue& reference) {
  // Passes no flag, so a node beneath an inner "$id" is returned here, while validateNode answers
  // unknown for such a reference.
  return schema::referencedNode(root, reference);
}

std::optional<std::string> ToolSchemaValidator::patternError(std::string_view pattern) {
  try {
    // The compiled pattern is thrown away; what counts is whether compiling throws. An empty
    // result means that the pattern compiles.
    schema::compilePattern(pattern);
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

// Accepts a tool with its declaration nested under "function" as well as a flat one. The first
// match wins, and the pointer leads into `tools`, so it lasts no longer than they do.
const LooseValue* ToolSchemaValidator::declaredFunction(
    std::string_view toolName, const std::optional<ToolDefinitions>& tools) {
  if (!tools) return nullptr;
  for (const auto& tool : *tools) {
    if (const auto* function = looseEntry(tool, "function"); function && function->is_object()) {
      const auto name = looseString(*function, "name");
      if (name && *name == toolName) return function;
      // A nested declaration is judged by its own name alone; a "name" on the outer object is not
      // consulted.
      continue;
    }
    const auto name = looseString(tool, "name");
    if (name && *name == toolName) return &tool;
  }
  return nullptr;
}

const LooseValue* ToolSchemaValidator::parametersEntry(
    std::string_view toolName, const std::optional<ToolDefinitions>& tools) {
  const auto* function = declaredFunction(toolName, tools);
  return function ? looseEntry(*function, "parameters") : nullptr;
}

// Narrower than parametersEntry: a boolean or malformed entry gives null, so a non-null result can
// be read as an object.
const LooseValue* ToolSchemaValidator::parametersSchema(
    std::string_view toolName, const std::optional<ToolDefinitions>& tools) {
  const auto* entry = parametersEntry(toolName, tools);
  return entry && entry->is_object() ? entry : nullptr;
}

std::string ToolSchemaValidator::describe(const std::vector<Violation>& violations, int limit) {
  if (violations.empty()) return {};
  // Also keeps a negative limit away from the cast below, where it would become a huge count.
  if (limit < 1) return std::to_string(violations.size()) + " schema violations";
  const auto shown = std::min(violations.size(), static_cast<std::size_t>(limit));
  std::string text;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += "; ";
    text += violations[i].description();
  }
  // Five violations with a limit of 3 end in "; and 2 more".
  if (violations.size() > shown) {
    text += "; and " + std::to_string(violations.size() - shown) + " more";
  }
  // Cutting by scalars and not by bytes keeps a multi-byte character whole.
  auto scalars = unicode::scalars(text);
  // Up to 512 scalars stay as they are. A text of 600 is cut to 511 plus the ellipsis, which makes
  // 512 again.
  if (scalars.size() >= 513) {
    scalars.resize(511);
    scalars.push_back(U'\u2026');
    return unicode::encode(scalars);
  }
  return text;
}

}  // namespace VantrelCommon
