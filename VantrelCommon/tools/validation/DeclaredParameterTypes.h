#pragma once

// How dialects that write argument values as bare text (XML-like parameter elements, Python
// keyword arguments, Gemma calls) type that text by the called tool's declared schema.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

// The type names a schema node declares through "type", the kinds of its "enum" values and
// its "anyOf", "oneOf" and "allOf" members, in no particular order; ["string"] for an absent
// schema or one that declares none.
std::vector<std::string> declaredTypes(const LooseValue* schema);

// The "type" text of the parameter's schema in the first definition that declares it under
// "function" "parameters" "properties".
std::optional<std::string> declaredParameterType(std::string_view function,
                                                 std::string_view parameter,
                                                 const std::optional<ToolDefinitions>& tools);

// The "properties" dictionary of the first definition of the function that has one; an empty
// dictionary otherwise.
LooseValue declaredParameterProperties(std::string_view function,
                                       const std::optional<ToolDefinitions>& tools);

// The text converted by the parameter's declared schema (argument normalisation of the text
// as a string), or the text itself when the tool or its properties are not declared.
LooseValue coerceArgumentText(std::string_view text, std::string_view parameter,
                              std::string_view function,
                              const std::optional<ToolDefinitions>& tools);

}  // namespace VantrelCommon
