#include "guided-generation/ConstantNumbers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "VantrelCommon/tools/validation/ExactNumbers.h"

namespace GuidedGeneration {
namespace {

using VantrelCommon::LooseValue;

// Keywords whose value is a schema, or a list of schemas.
constexpr std::array<std::string_view, 15> kSubschemas = {
    "items",
    "additionalProperties",
    "additionalItems",
    "not",
    "if",
    "then",
    "else",
    "contains",
    "anyOf",
    "oneOf",
    "propertyNames",
    "unevaluatedItems",
    "unevaluatedProperties",
    "allOf",
    "prefixItems",
};
// Keywords whose value maps names to schemas.
constexpr std::array<std::string_view, 5> kSchemaMaps = {"properties", "patternProperties", "$defs",
                                                         "definitions", "dependentSchemas"};

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& set, std::string_view key) {
  return std::find(set.begin(), set.end(), key) != set.end();
}

void numbersOf(const LooseValue& value, std::unordered_set<const LooseValue*>& out) {
  if (value.is_number()) {
    out.insert(&value);
  } else if (value.is_array() || value.is_object()) {
    for (const auto& element : value) numbersOf(element, out);
  }
}

// The numbers inside the "const" and "enum" values of every schema node.
void constants(const LooseValue& node, std::unordered_set<const LooseValue*>& out) {
  if (!node.is_object()) return;
  for (const auto& [key, value] : node.items()) {
    if (key == "const" || key == "enum") {
      numbersOf(value, out);
    } else if (isOneOf(kSubschemas, key)) {
      if (value.is_object()) constants(value, out);
      if (value.is_array()) {
        for (const auto& subschema : value) constants(subschema, out);
      }
    } else if (isOneOf(kSchemaMaps, key) && value.is_object()) {
      for (const auto& [name, subschema] : value.items()) constants(subschema, out);
    }
  }
}

// The engine keeps an integer literal within 64 signed bits as an integer and writes it back as
// it was written; any other number it holds as a double.
bool writtenAsIs(const LooseValue& number) {
  return number.is_number_integer() &&
         (!number.is_number_unsigned() ||
          number.get<std::uint64_t>() <=
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

ConstantNumbers constantNumbersAsWritten(std::string_view text, const LooseValue& schema) {
  std::unordered_set<const LooseValue*> numbers;
  constants(schema, numbers);
  std::vector<VantrelCommon::LiteralSpan> spans;
  if (!numbers.empty()) {
    for (const auto& [node, span] : VantrelCommon::numberLiterals(text, schema)) {
      if (numbers.contains(node) && !writtenAsIs(*node)) spans.push_back(span);
    }
  }
  ConstantNumbers out;
  if (spans.empty()) {
    out.schema = std::string(text);
    return out;
  }
  std::sort(spans.begin(), spans.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  // A name the text does not hold, so that no string of the schema is taken for a placeholder.
  std::string base = "orlet_number_";
  while (text.find(base) != std::string_view::npos) base += "_";
  std::size_t at = 0;
  for (const auto& span : spans) {
    std::string placeholder = base + std::to_string(out.literals.size());
    out.schema.append(text.substr(at, span.offset - at));
    out.schema += "\"" + placeholder + "\"";
    out.literals.emplace_back(std::move(placeholder),
                              std::string(text.substr(span.offset, span.length)));
    at = span.offset + span.length;
  }
  out.schema.append(text.substr(at));
  return out;
}

}  // namespace GuidedGeneration
