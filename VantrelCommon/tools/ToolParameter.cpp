/*
 * Turns a recursive description of parameter types into JSON-schema values. A type's fragment is
 * the core; a parameter's schema lays a description and extra entries over it, and objectSchema
 * gathers such schemas for a list of parameters. An object type's fragment calls objectSchema
 * again, so the functions recurse through nested members until they reach scalars or an empty
 * object.
 */
#include "VantrelCommon/tools/ToolParameter.h"

#include <utility>

#include "runtime/Fatal.h"

namespace VantrelCommon {

ToolParameterType ToolParameterType::array(ToolParameterType elementType) {
  ToolParameterType type(Kind::array);
  // The payload is const behind a shared pointer, so copies of a type can share it without one
  // changing another.
  type.elementType_ = std::make_shared<const ToolParameterType>(std::move(elementType));
  return type;
}

ToolParameterType ToolParameterType::object(std::vector<ToolParameter> properties) {
  ToolParameterType type(Kind::object);
  type.properties_ = std::make_shared<const std::vector<ToolParameter>>(std::move(properties));
  return type;
}

const ToolParameterType& ToolParameterType::elementType() const {
  // Only array() sets the pointer, so for any other kind the dereference below would be of null.
  if (kind_ != Kind::array) runtime::fatal("ToolParameterType: elementType of a non-array");
  return *elementType_;
}

const std::vector<ToolParameter>& ToolParameterType::properties() const {
  if (kind_ != Kind::object) runtime::fatal("ToolParameterType: properties of a non-object");
  return *properties_;
}

LooseValue ToolParameterType::fragment() const {
  auto fragment = LooseValue::object();
  switch (kind_) {
    case Kind::string:
      fragment["type"] = "string";
      break;
    case Kind::boolean:
      fragment["type"] = "boolean";
      break;
    case Kind::integer:
      fragment["type"] = "integer";
      break;
    case Kind::floating:
      fragment["type"] = "number";
      break;
    case Kind::data:
      fragment["type"] = "string";
      fragment["contentEncoding"] = "base64";
      break;
    case Kind::array:
      fragment["type"] = "array";
      fragment["items"] = elementType().fragment();
      break;
    case Kind::object: {
      // Replaces the whole value, as objectSchema writes its own "type".
      fragment = objectSchema(properties());
      break;
    }
  }
  return fragment;
}

ToolParameter ToolParameter::required(std::string name, ToolParameterType type,
                                      std::string description, LooseValue extraProperties) {
  return {std::move(name), std::move(type), std::move(description), true,
          std::move(extraProperties)};
}

ToolParameter ToolParameter::optional(std::string name, ToolParameterType type,
                                      std::string description, LooseValue extraProperties) {
  return {std::move(name), std::move(type), std::move(description), false,
          std::move(extraProperties)};
}

LooseValue ToolParameter::schema() const {
  auto schema = type.fragment();
  schema["description"] = description;
  // Extras win over what is already there: an integer type with the extra entry "type": "number"
  // ends as "number". Extras that are not a JSON object are ignored.
  if (extraProperties.is_object()) {
    for (const auto& [key, value] : extraProperties.items()) schema[key] = value;
  }
  return schema;
}

LooseValue objectSchema(const std::vector<ToolParameter>& parameters) {
  auto properties = LooseValue::object();
  auto required = LooseValue::array();
  for (const auto& parameter : parameters) {
    properties[parameter.name] = parameter.schema();
    // Two required parameters named "a" leave one property but "required": ["a", "a"]. With none
    // required, the empty list is still written.
    if (parameter.isRequired) required.push_back(parameter.name);
  }
  auto schema = LooseValue::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

}  // namespace VantrelCommon
