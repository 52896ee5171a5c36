#pragma once

// Reads JSON whose object keys may be written without quotes ({city: "Paris", days: 3}) by
// quoting such keys and reading the result as JSON. Nesting is bounded as for Python literals:
// a value inside 32 nested containers gives nothing. Never throws; safe to share between
// threads.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/tools/values/LooseValue.h"
#include "VantrelCommon/tools/values/StructuredTextScanner.h"

namespace VantrelCommon {

struct BareKeyJSONParser {
  static constexpr int maximumDepth = 32;

  StructuredTextScanner scanner;

  // Strict JSON (an object or an array at the top) as it is, else the rewritten text read the
  // same way; values through jsonCompatibleValue.
  std::optional<LooseValue> parse(std::string_view text) const;
  // The rewriting: keys made of letters, marks, digits, "_", "-" and "." are wrapped in double
  // quotes, keys already in double quotes stay as written, whitespace between items goes and a
  // trailing comma is dropped; other values are kept trimmed. Nothing for any other key, a piece
  // without a top-level ":", a container not closed by the text's last character, or nesting
  // beyond the bound.
  std::optional<std::string> normalize(std::string_view text) const;

 private:
  std::optional<std::string> normalize(std::string_view text, int depth) const;
};

}  // namespace VantrelCommon
