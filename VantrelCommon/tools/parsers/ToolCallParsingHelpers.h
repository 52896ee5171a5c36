#pragma once

// Small readers that the dialect parsers, the tool-call processor and the recovery scanner
// share: the leading JSON object of a text, one JSON tool call from bytes, plain JSON-compatible
// loose values, and whether a name belongs to a declared tool. None of them throws.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/tools/ToolCall.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

struct JSONLeadingObjectScanner {
  std::string startCharacter = "{";

  struct LeadingObject {
    std::string_view object;  // from the start character through its closing "}"
    std::string_view rest;    // what follows, possibly empty
  };

  // After leading whitespace the first character must be the start character; the object ends
  // at the "}" that closes it, braces counted outside double-quoted strings (backslash escapes
  // honoured). Nothing when the text ends first.
  std::optional<LeadingObject> leadingObject(std::string_view text) const;
};

// One tool call from JSON bytes: an object with "name" and "arguments" (an object, or a string
// holding a JSON object), possibly wrapped in a "function" object; the id from the outer "id"
// text, else the inner one.
std::optional<ToolCall> decodeJSONToolCall(std::string_view bytes);

// Text, numbers, booleans and null as they are, lists and dictionaries element by element, any
// other value as its textual description.
LooseValue jsonCompatibleValue(const LooseValue& value);

// True without tools or with an empty list; otherwise when some definition's "function"
// dictionary has this "name" (a flat definition with a top-level "name" does not count).
bool isDeclaredTool(std::string_view name, const std::optional<ToolDefinitions>& tools);

}  // namespace VantrelCommon
