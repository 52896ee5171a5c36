#pragma once

// Converts the arguments of a parsed tool call to the JSON types that the tool's declared
// parameter schema asks for (numbers and booleans written as strings, lists and dictionaries
// written as JSON or Python text), before validation. Reads "type" leniently and leaves alone
// whatever it does not understand; never fails and never rejects. Nothing deeper than depth 31
// is converted.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "VantrelCommon/tools/ToolCall.h"
#include "VantrelCommon/tools/values/JSONValue.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

inline constexpr int maximumCoercionDepth = 31;

// The call with its arguments converted by the "properties" of the tool's "parameters";
// argument names are never added, removed or changed. Unchanged without tools, without a
// declared schema, or for arguments without a declared property.
ToolCall normalizeToolCallArguments(const ToolCall& call,
                                    const std::optional<ToolDefinitions>& tools);

// One value converted against a schema node (null: no schema) at a depth below its argument.
// Only strings, arrays and objects are converted.
JSONValue coerceJSONValue(const JSONValue& value, const LooseValue* schema, int depth);

// The normalised type names ("string", "integer", "number", "boolean", "object", "array",
// "null") that a node declares through "type", "anyOf", "oneOf" and "allOf"; nothing when the
// node declares none, uses references or conditionals, or names an unknown type.
std::optional<std::set<std::string>> declaredCoercionTypes(const LooseValue& node, int depth);
std::optional<std::string> normalizedTypeName(std::string_view name);

// A decimal Int64, else a finite value of the C floating-point reader: integer when the text
// denotes an integer exactly ("3.0", "1e2"), otherwise double (nothing when integerOnly).
std::optional<JSONValue> parseNumberText(std::string_view text, bool integerOnly);
// The Int64 that a number text accepted by the floating-point reader denotes exactly.
std::optional<std::int64_t> exactIntegerValue(std::string_view text);

}  // namespace VantrelCommon
