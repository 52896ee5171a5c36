#pragma once

// Reads a Python- or JSON-like literal as models write arguments: dictionaries with quoted
// keys, lists, tuples, strings in either quote, numbers (underscores allowed), True, False,
// None and their JSON forms. A top-level run of comma-separated values is a tuple. At most 32
// containers nest. Never throws; safe on any thread.

#include <optional>
#include <string_view>

#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

inline constexpr int maximumLiteralDepth = 32;

// Tuples and lists give arrays ("(x)" gives x itself), dictionaries objects (a repeated key
// keeps the last value), integers that fit Int64 integers, other finite numbers doubles.
// Nothing for anything else, trailing text included.
std::optional<LooseValue> parsePythonLiteral(std::string_view text);

}  // namespace VantrelCommon
