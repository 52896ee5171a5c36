#pragma once

// Loose values: the dynamically typed trees that the engine passes outside JSONValue (tool
// definitions, tool schemas, chat-template input, what the JSON reader gives). The null marker
// is JSON null; booleans are told from numbers by their kind, never by their value; a binary
// value is "any other object". A loose dictionary is an object.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VantrelCommon {

using LooseValue = nlohmann::ordered_json;
// One tool definition in the chat-template form: {"type": "function", "function": {"name",
// "description", "parameters"}}.
using ToolDefinition = LooseValue;
using ToolDefinitions = std::vector<ToolDefinition>;

inline bool isLooseDictionary(const LooseValue& value) {
  return value.is_object();
}
// A number object that is not a boolean number.
inline bool isNumericValue(const LooseValue& value) {
  return value.is_number();
}

// The entry under key when value is a loose dictionary that has it.
const LooseValue* looseEntry(const LooseValue& value, std::string_view key);
// The entry under key when it is a string.
std::optional<std::string> looseString(const LooseValue& value, std::string_view key);

// The platform JSON reader with its default options: strict JSON whose top level is an object
// or an array. Nothing for any other text.
std::optional<LooseValue> readJSONContainer(std::string_view text);

// The textual description of a loose value of another kind (a binary value).
std::string looseDescription(const LooseValue& value);

}  // namespace VantrelCommon
