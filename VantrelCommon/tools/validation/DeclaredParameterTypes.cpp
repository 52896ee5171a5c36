/*
 * Finds what the called tool's schema declares for an argument and types bare text by it. Lookups
 * go from a definition to its "function" dictionary by name, then through "parameters" and
 * "properties" to the parameter, and a missing step moves the search on to the next definition.
 * Type names are gathered from one schema node and, recursively, from its combined members. The
 * conversion itself is left to coerceJSONValue, and no state is kept between calls.
 */
#include "VantrelCommon/tools/validation/DeclaredParameterTypes.h"

#include <set>

#include "VantrelCommon/tools/validation/ArgumentNormalization.h"
#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "VantrelCommon/tools/values/JSONValue.h"

namespace VantrelCommon {
namespace {

// Recursion goes through declaredTypes, so a member that names no type adds "string": {"anyOf":
// [{"type": "integer"}, {}]} yields integer and string.
void collectTypes(const LooseValue& schema, std::set<std::string>& names) {
  if (const auto* type = looseEntry(schema, "type")) {
    if (type->is_string()) {
      names.insert(type->get<std::string>());
    } else if (type->is_array()) {
      for (const auto& name : *type) {
        if (name.is_string()) names.insert(name.get<std::string>());
      }
    }
  }
  // The kinds of the "enum" values are added to the names from "type" and do not narrow them:
  // "type" "string" with "enum" [1, null] gives integer, null and string.
  if (const auto* values = looseEntry(schema, "enum"); values && values->is_array()) {
    for (const auto& value : *values) {
      if (value.is_null()) {
        names.insert("null");
      } else if (value.is_boolean()) {
        names.insert("boolean");
      } else if (value.is_number_integer()) {
        names.insert("integer");
      } else if (value.is_number_float()) {
        names.insert("number");
      } else if (value.is_string()) {
        names.insert("string");
      } else if (value.is_array()) {
        names.insert("array");
      } else if (value.is_object()) {
        names.insert("object");
      }
    }
  }
  // The three lists are merged as a union, "allOf" included, although its members apply together.
  for (const auto* key : {"anyOf", "oneOf", "allOf"}) {
    const auto* members = looseEntry(schema, key);
    if (members == nullptr || !members->is_array()) continue;
    // One member that is not a dictionary, such as the boolean schema true, drops its whole list;
    // the other two lists still count.
    bool allDictionaries = true;
    for (const auto& member : *members) allDictionaries = allDictionaries && member.is_object();
    if (!allDictionaries) continue;
    for (const auto& member : *members) {
      for (auto& name : declaredTypes(&member)) names.insert(std::move(name));
    }
  }
}

// The "function" dictionary of a definition whose "function" "name" is the function.
const LooseValue* declaredFunction(const LooseValue& tool, std::string_view function) {
  const auto* entry = looseEntry(tool, "function");
  if (entry == nullptr || !entry->is_object()) return nullptr;
  const auto name = looseString(*entry, "name");
  return name && *name == function ? entry : nullptr;
}

const LooseValue* propertiesOf(const LooseValue& function) {
  const auto* parameters = looseEntry(function, "parameters");
  if (parameters == nullptr) return nullptr;
  const auto* properties = looseEntry(*parameters, "properties");
  return properties && properties->is_object() ? properties : nullptr;
}

}  // namespace

// The set drops repeats and leaves the names in alphabetical order. They are passed on as the
// schema spells them, without normalizedTypeName.
std::vector<std::string> declaredTypes(const LooseValue* schema) {
  std::set<std::string> names;
  if (schema && schema->is_object()) collectTypes(*schema, names);
  if (names.empty()) return {"string"};
  return {names.begin(), names.end()};
}

std::optional<std::string> declaredParameterType(std::string_view function,
                                                 std::string_view parameter,
                                                 const std::optional<ToolDefinitions>& tools) {
  if (!tools) return std::nullopt;
  for (const auto& tool : *tools) {
    const auto* declared = declaredFunction(tool, function);
    if (declared == nullptr) continue;
    const auto* properties = propertiesOf(*declared);
    if (properties == nullptr) continue;
    const auto* schema = looseEntry(*properties, parameter);
    if (schema == nullptr) continue;
    // A declared parameter without a "type" text does not end the search; a later definition of
    // the same function may still supply one.
    if (auto type = looseString(*schema, "type")) return type;
  }
  return std::nullopt;
}

LooseValue declaredParameterProperties(std::string_view function,
                                       const std::optional<ToolDefinitions>& tools) {
  if (tools) {
    for (const auto& tool : *tools) {
      const auto* declared = declaredFunction(tool, function);
      if (declared == nullptr) continue;
      // An empty "properties" dictionary counts as found and ends the search.
      if (const auto* properties = propertiesOf(*declared)) return *properties;
    }
  }
  return LooseValue::object();
}

LooseValue coerceArgumentText(std::string_view text, std::string_view parameter,
                              std::string_view function,
                              const std::optional<ToolDefinitions>& tools) {
  if (tools) {
    const auto* parameters = ToolSchemaValidator::parametersEntry(function, tools);
    if (parameters && parameters->is_object()) {
      const auto* properties = looseEntry(*parameters, "properties");
      if (properties && properties->is_object()) {
        const auto* schema = looseEntry(*properties, parameter);
        // A parameter missing from the declared properties still goes through the normaliser, with
        // a null schema. Depth 0 marks the text as the argument itself, not something nested in
        // it.
        return coerceJSONValue(JSONValue::string(std::string(text)),
                               schema && schema->is_object() ? schema : nullptr, 0)
            .anyValue();
      }
    }
  }
  return LooseValue(std::string(text));
}

}  // namespace VantrelCommon
