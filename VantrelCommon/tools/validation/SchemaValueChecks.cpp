// The schema checks by value kind: numbers, strings, arrays and objects, and member paths.

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "VantrelCommon/tools/validation/SchemaValidation.h"
#include "json/Writer.h"
#include "unicode/Unicode.h"

namespace VantrelCommon::schema {
namespace {

// 2^63 is exact as a double while 2^63 - 1 is not, so the range test in readCount compares with a
// strict "less than".
constexpr double kTwoTo63 = 9223372036854775808.0;

// A keyword value as one of the four readers sees it.
template <class T>
struct Reading {
  bool present = false;
  // Set when the keyword is there but gives no usable value. An absent keyword leaves it false, so
  // "no limit" and "a limit that cannot be read" stay apart.
  bool malformed = false;
  std::optional<T> value;
};

// A non-negative whole number below 2^63.
Reading<std::uint64_t> readCount(const LooseValue& schema, const char* key) {
  Reading<std::uint64_t> reading;
  const auto* entry = looseEntry(schema, key);
  if (entry == nullptr) return reading;
  reading.present = true;
  // Unsigned comes first because is_number_integer is true of unsigned numbers as well.
  if (entry->is_number_unsigned()) {
    const auto value = entry->get<std::uint64_t>();
    if (value < (std::uint64_t{1} << 63)) reading.value = value;
  } else if (entry->is_number_integer()) {
    const auto value = entry->get<std::int64_t>();
    if (value >= 0) reading.value = static_cast<std::uint64_t>(value);
  } else if (entry->is_number_float()) {
    const double value = entry->get<double>();
    // The range tests must come before the cast, which is undefined for a double outside the
    // target's range. 3.0 reads as 3; 3.5 and -1.0 leave the value empty.
    if (std::isfinite(value) && value >= 0 && value < kTwoTo63 && std::trunc(value) == value) {
      reading.value = static_cast<std::uint64_t>(value);
    }
  }
  // Shared by all branches: a string, a negative number or a fraction arrives here without a value
  // and counts as malformed.
  reading.malformed = !reading.value;
  return reading;
}

Reading<Decimal> readBound(const LooseValue& schema, const char* key, const Context& context) {
  Reading<Decimal> reading;
  const auto* entry = looseEntry(schema, key);
  if (entry == nullptr) return reading;
  reading.present = true;
  if (entry->is_number()) reading.value = decimalOfNumber(*entry, context);
  reading.malformed = !reading.value;
  return reading;
}

// One keyword, two forms: a number is a bound in its own right, while a boolean changes how the
// neighbouring inclusive bound is read. False has no effect and is not malformed.
struct ExclusiveBound {
  bool present = false;
  bool malformed = false;
  bool isTrue = false;  // the older form: makes "minimum" or "maximum" exclusive
  std::optional<Decimal> number;
};

ExclusiveBound readExclusiveBound(const LooseValue& schema, const char* key,
                                  const Context& context) {
  ExclusiveBound bound;
  const auto* entry = looseEntry(schema, key);
  if (entry == nullptr) return bound;
  bound.present = true;
  // Returns before the malformed test below, which would fault a boolean for having no number.
  if (entry->is_boolean()) {
    bound.isTrue = entry->get<bool>();
    return bound;
  }
  if (entry->is_number()) bound.number = decimalOfNumber(*entry, context);
  bound.malformed = !bound.number;
  return bound;
}

// The unit words bring their own leading space: 1 with " item" gives "1 item", and 0 takes the
// plural.
std::string countText(std::uint64_t count, const char* singular, const char* plural) {
  return std::to_string(count) + (count == 1 ? singular : plural);
}

// A pair of count keywords and the unit they count.
struct CountKeywords {
  const char* minimum;
  const char* maximum;
  const char* singular;
  const char* plural;
};

// The two limits are judged apart, so an unreadable maximum does not hide a broken minimum. Both
// are inclusive: with a minimum of 3, a count of 3 passes and 2 is a violation.
void checkCount(std::uint64_t count, const LooseValue& schema, const std::string& path,
                const CountKeywords& keywords, Check& check) {
  const auto minimum = readCount(schema, keywords.minimum);
  const auto maximum = readCount(schema, keywords.maximum);
  if (minimum.value && count < *minimum.value) {
    check.add(path,
              "must have at least " + countText(*minimum.value, keywords.singular, keywords.plural),
              keywords.minimum);
  }
  if (maximum.value && count > *maximum.value) {
    check.add(path,
              "must have at most " + countText(*maximum.value, keywords.singular, keywords.plural),
              keywords.maximum);
  }
  // An unreadable limit proves nothing against the value, so it marks the check incomplete instead
  // of adding a violation.
  if (minimum.malformed || maximum.malformed) check.incomplete = true;
}

// Digits are left out here, so childPath writes a key such as "2nd" in brackets.
bool isIdentifierStart(char32_t scalar) {
  if (scalar == '_') return true;
  const auto category = unicode::generalCategory(scalar);
  return unicode::isLetterCategory(category) || unicode::isMarkCategory(category);
}

bool isIdentifierPart(char32_t scalar) {
  if (scalar == '_') return true;
  const auto category = unicode::generalCategory(scalar);
  return unicode::isLetterCategory(category) || unicode::isMarkCategory(category) ||
         unicode::isNumberCategory(category);
}

// Gives validateObject a fixed order, so violations come out by key however the schema object
// iterates.
std::vector<std::string> sortedKeys(const LooseValue& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());  // UTF-8 byte order is code-point order
  return keys;
}

}  // namespace

// Compares as Decimal, so integers, doubles and schema bounds meet in one form. A value with no
// decimal form leaves the check incomplete before a bound is read.
void validateNumber(const JSONValue& value, const LooseValue& schema, const std::string& path,
                    const Context& context, Check& check) {
  const auto number = decimalOf(value, context);
  if (!number) {
    check.incomplete = true;
    return;
  }
  const auto minimum = readBound(schema, "minimum", context);
  const auto maximum = readBound(schema, "maximum", context);
  const auto exclusiveMinimum = readExclusiveBound(schema, "exclusiveMinimum", context);
  const auto exclusiveMaximum = readExclusiveBound(schema, "exclusiveMaximum", context);
  // Besides malformed bounds, a boolean "exclusiveMinimum": true without a usable "minimum" counts
  // here, since there is nothing for it to make exclusive.
  const bool incomplete = minimum.malformed || maximum.malformed || exclusiveMinimum.malformed ||
                          exclusiveMaximum.malformed ||
                          (exclusiveMinimum.isTrue && !minimum.value) ||
                          (exclusiveMaximum.isTrue && !maximum.value);
  std::vector<Violation> violations;
  if (const auto& m = minimum.value) {
    // With "minimum" 5 and "exclusiveMinimum" true, the value 5 fails on the equality branch. The
    // violation still names "minimum", the keyword that holds the number.
    if (*number < *m || (*number == *m && exclusiveMinimum.isTrue)) {
      violations.push_back(
          {path,
           (exclusiveMinimum.isTrue ? "must be greater than " : "must be at least ") +
               m->plainText(),
           "minimum"});
    }
  }
  // The numeric form is tested independently of "minimum": with 3 there and 5 here, the value 2
  // gives two violations.
  if (const auto& e = exclusiveMinimum.number; e && !(*number > *e)) {
    violations.push_back({path, "must be greater than " + e->plainText(), "exclusiveMinimum"});
  }
  if (const auto& m = maximum.value) {
    if (*number > *m || (*number == *m && exclusiveMaximum.isTrue)) {
      violations.push_back(
          {path,
           (exclusiveMaximum.isTrue ? "must be less than " : "must be at most ") + m->plainText(),
           "maximum"});
    }
  }
  if (const auto& e = exclusiveMaximum.number; e && !(*number < *e)) {
    violations.push_back({path, "must be less than " + e->plainText(), "exclusiveMaximum"});
  }
  // A broken bound settles the answer, so an unreadable one matters only when no violation was
  // found.
  if (!violations.empty()) {
    check.violations.insert(check.violations.end(), violations.begin(), violations.end());
  } else if (incomplete) {
    check.incomplete = true;
  }
}

void validateString(const std::string& value, const LooseValue& schema, const std::string& path,
                    const Context& context, Check& check) {
  // Length is the scalar count, not value.size(), which would count UTF-8 bytes.
  checkCount(unicode::scalarCount(value), schema, path,
             {"minLength", "maxLength", " character", " characters"}, check);
  // Under the tool arguments vocabulary "pattern" is not a supported keyword, so validateNode has
  // already marked the node incomplete and nothing is matched here.
  if (const auto* pattern = looseEntry(schema, "pattern"); pattern && context.documents()) {
    const auto matched =
        pattern->is_string() ? context.matches(pattern->get<std::string>(), value) : std::nullopt;
    // No answer means that the pattern is not a string, does not compile, or failed while
    // searching. That is kept apart from a plain mismatch, which is a violation.
    if (!matched) {
      check.incomplete = true;
    } else if (!*matched) {
      check.add(path, "must match the pattern " + json::quoted(pattern->get<std::string>()),
                "pattern");
    }
  }
}

void validateArray(const JSONValue::Array& value, const LooseValue& schema, const std::string& path,
                   int depth, const Context& context, Check& check) {
  checkCount(value.size(), schema, path, {"minItems", "maxItems", " item", " items"}, check);

  if (const auto* unique = looseEntry(schema, "uniqueItems")) {
    if (!unique->is_boolean()) {
      check.incomplete = true;
    } else if (unique->get<bool>()) {
      // Elements are compared by content through their comparable form. For ["a", "b", "a"] the
      // third insert fails, and the loop stops with a single violation.
      std::unordered_set<ComparableJSON, ComparableJSONHash> seen;
      for (const auto& element : value) {
        auto converted = comparable(element, context);
        // Without a comparable form the rest cannot be decided. A duplicate met earlier has
        // already ended the loop as a violation.
        if (!converted) {
          check.incomplete = true;
          break;
        }
        if (!seen.insert(std::move(*converted)).second) {
          check.add(path, "must not contain duplicate items", "uniqueItems");
          break;
        }
      }
    }
  }

  // Element 2 of "arguments.list" is reported as "arguments.list[2]". The extra depth counts
  // towards the limit in validateNode.
  const auto element = [&](std::size_t i, const LooseValue& elementSchema) {
    check.absorb(validateNode(value[i], elementSchema, path + "[" + std::to_string(i) + "]",
                              depth + 1, context));
  };
  // The positions "prefixItems" checks one by one; "items" checks those after them.
  std::size_t prefix = 0;
  if (const auto* prefixItems = looseEntry(schema, "prefixItems")) {
    const bool wellFormed =
        context.documents() && prefixItems->is_array() && !prefixItems->empty() &&
        std::all_of(prefixItems->begin(), prefixItems->end(),
                    [](const LooseValue& s) { return s.is_boolean() || s.is_object(); });
    // Returns without looking at "items", because the position where "items" would start is not
    // known.
    if (!wellFormed) {
      check.incomplete = true;
      return;
    }
    // A value shorter than the list is no violation. Two prefix schemas and five elements leave
    // indexes 2 to 4 to "items"; one element leaves none.
    prefix = std::min(prefixItems->size(), value.size());
    for (std::size_t i = 0; i < prefix; ++i) element(i, (*prefixItems)[i]);
  }
  const auto* items = looseEntry(schema, "items");
  if (items == nullptr) return;
  // The older tuple form, a list of schemas by position, is not applied.
  if (items->is_array()) {
    check.incomplete = true;
    return;
  }
  // Tested before the loop so that an empty array, for which validateNode would never see this
  // schema, is marked incomplete too.
  if (!items->is_boolean() && !items->is_object()) {
    check.incomplete = true;
    return;
  }
  for (std::size_t i = prefix; i < value.size(); ++i) element(i, *items);
}

void validateObject(const JSONValue::Object& value, const LooseValue& schema,
                    const std::string& path, int depth, const Context& context, Check& check) {
  if (context.documents()) {
    checkCount(value.size(), schema, path,
               {"minProperties", "maxProperties", " property", " properties"}, check);
  }
  if (const auto* required = looseEntry(schema, "required")) {
    std::vector<std::string> names;
    bool wellFormed = required->is_array();
    if (wellFormed) {
      for (const auto& name : *required) {
        if (!name.is_string()) {
          wellFormed = false;
          break;
        }
        names.push_back(name.get<std::string>());
      }
    }
    // Sorting puts equal names side by side for adjacent_find and fixes the order of the
    // violations. ["b", "a", "b"] becomes a, b, b and counts as malformed.
    std::sort(names.begin(), names.end());
    if (wellFormed && std::adjacent_find(names.begin(), names.end()) != names.end()) {
      wellFormed = false;
    }
    if (!wellFormed) {
      check.incomplete = true;
    } else {
      for (const auto& name : names) {
        // Presence of the key is enough; a member whose value is null satisfies "required".
        if (value.find(name) == value.end()) {
          check.add(childPath(path, name), "is required", "required");
        }
      }
    }
  }

  const auto* properties = looseEntry(schema, "properties");
  // Stops here, since "additionalProperties" depends on knowing which keys are declared.
  if (properties && !properties->is_object()) {
    check.incomplete = true;
    return;
  }
  if (properties) {
    // Looks at all declared schemas, including those of properties the value lacks, which the next
    // loop skips.
    for (const auto& [name, propertySchema] : properties->items()) {
      if (!propertySchema.is_boolean() && !propertySchema.is_object()) check.incomplete = true;
    }
    for (const auto& name : sortedKeys(*properties)) {
      const auto member = value.find(name);
      if (member == value.end()) continue;
      check.absorb(validateNode(member->second, (*properties)[name], childPath(path, name),
                                depth + 1, context));
    }
  }

  const auto* additional = looseEntry(schema, "additionalProperties");
  if (additional == nullptr) return;
  if (!additional->is_boolean() && !additional->is_object()) {
    check.incomplete = true;
    return;
  }
  // A pattern might cover a key that looks undeclared, so none is judged. The node is already
  // incomplete, because "patternProperties" is unchecked in both vocabularies.
  if (schema.contains("patternProperties")) return;
  for (const auto& [key, member] : value) {  // the map is ordered by key bytes
    if (properties && properties->contains(key)) continue;
    // False is handled here and not by validateNode, so the message says that the property is
    // undeclared.
    if (additional->is_boolean()) {
      if (!additional->get<bool>()) {
        check.add(childPath(path, key), "is not a declared property", "additionalProperties");
      }
      continue;
    }
    check.absorb(validateNode(member, *additional, childPath(path, key), depth + 1, context));
  }
}

std::string childPath(std::string_view parent, std::string_view key) {
  // Must come first: the steps below decode and quote the key, and invalid UTF-8 gets a fixed
  // placeholder instead.
  if (!unicode::isValidUtf8(key)) return std::string(parent) + "[<unrepresentable key>]";
  const auto scalars = unicode::scalars(key);
  // The empty test guards front() and begin() + 1. Under "arguments", "city" gives arguments.city,
  // while "first name" goes to the quoted bracket form, as does an empty key.
  const bool identifier = !scalars.empty() && isIdentifierStart(scalars.front()) &&
                          std::all_of(scalars.begin() + 1, scalars.end(), isIdentifierPart);
  if (identifier) return std::string(parent) + "." + std::string(key);
  return std::string(parent) + "[" + json::quoted(key) + "]";
}

}  // namespace VantrelCommon::schema
