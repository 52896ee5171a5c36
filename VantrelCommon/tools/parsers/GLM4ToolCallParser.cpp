/*
 * Reads a GLM 4 frame by removing its tags, taking the text before the first key marker as the
 * name and then walking the key and value pairs from left to right. The tool list is consulted for
 * each pair only to decide whether text that looks like JSON may become a structure.
 */
#include "VantrelCommon/tools/parsers/GLM4ToolCallParser.h"

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"
#include "VantrelCommon/tools/validation/DeclaredParameterTypes.h"
#include "VantrelCommon/tools/values/Characters.h"

namespace VantrelCommon {
namespace {

struct Markers {
  Characters keyOpen{"<arg_key>"};
  Characters keyClose{"</arg_key>"};
  Characters valueOpen{"<arg_value>"};
  Characters valueClose{"</arg_value>"};
};

// The markers are split into characters once, on first use, and then shared read-only by all
// calls.
const Markers& markers() {
  static const Markers instance;
  return instance;
}

}  // namespace

std::optional<ToolCall> GLM4ToolCallParser::parse(
    std::string_view content, const std::optional<ToolDefinitions>& tools) const {
  // The pairs carry no end of their own: only the end tag tells a complete call from one that
  // the end of the stream cut off.
  if (!containsText(content, *endTag())) return std::nullopt;
  // Must stay a named local: the name, keys and values below are views into it.
  const std::string stripped =
      removingOccurrences(removingOccurrences(content, *startTag()), *endTag());
  const Characters text(trimmed(stripped));
  const auto& m = markers();
  // Without a key marker the whole text is the name, which makes a call with no arguments.
  const auto name = trimmed(text.slice(0, text.find(m.keyOpen).value_or(text.size())));
  if (name.empty()) return std::nullopt;
  auto arguments = LooseValue::object();
  std::size_t i = 0;
  // Each marker is sought behind the one before it, and a missing one ends the loop with the
  // earlier pairs kept.
  while (const auto keyOpen = text.find(m.keyOpen, i)) {
    const auto keyClose = text.find(m.keyClose, *keyOpen + m.keyOpen.size());
    if (!keyClose) break;
    const auto valueOpen = text.find(m.valueOpen, *keyClose + m.keyClose.size());
    if (!valueOpen) break;
    const auto valueClose = text.find(m.valueClose, *valueOpen + m.valueOpen.size());
    if (!valueClose) break;
    const auto key = std::string(trimmed(text.slice(*keyOpen + m.keyOpen.size(), *keyClose)));
    const auto value = trimmed(text.slice(*valueOpen + m.valueOpen.size(), *valueClose));
    std::optional<LooseValue> structured;
    // A declared string keeps text such as [1] as written. For other or undeclared types an array
    // or object is parsed, while a plain 3 stays the text "3".
    if (declaredParameterType(name, key, tools) != "string") {
      if (auto parsed = readJSONContainer(value)) structured = jsonCompatibleValue(*parsed);
    }
    // A repeated key overwrites the earlier value.
    arguments[key] = structured ? std::move(*structured) : LooseValue(std::string(value));
    i = *valueClose + m.valueClose.size();
  }
  return ToolCall{ToolCall::Function::fromLooseArguments(std::string(name), arguments),
                  std::nullopt};
}

}  // namespace VantrelCommon
