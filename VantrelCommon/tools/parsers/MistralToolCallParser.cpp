/*
 * Reads a single call by cutting the text at the "[ARGS]" marker: the head gives the name and an
 * optional id, and the rest must be a JSON object.
 */
#include "VantrelCommon/tools/parsers/MistralToolCallParser.h"

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"
#include "VantrelCommon/tools/values/Characters.h"

namespace VantrelCommon {

std::optional<ToolCall> MistralToolCallParser::parse(std::string_view content,
                                                     const std::optional<ToolDefinitions>&) const {
  auto text = trimmed(content);
  // The start tag is optional here, so content with or without it reads the same.
  if (const auto rest = droppingPrefix(text, *startTag())) text = trimmed(*rest);
  const auto head = textBefore(text, "[ARGS]");
  if (!head) return std::nullopt;
  const auto argumentsText = trimmed(*textAfter(text, "[ARGS]"));
  auto name = trimmed(*head);
  std::optional<std::string> id;
  // "f[CALL_ID]7[ARGS]{}" gives the name "f" and the id "7"; a blank id leaves the id unset.
  if (const auto idText = textAfter(name, "[CALL_ID]")) {
    if (const auto value = trimmed(*idText); !value.empty()) id = std::string(value);
    name = trimmed(*textBefore(name, "[CALL_ID]"));
  }
  if (name.empty()) return std::nullopt;
  const auto arguments = readJSONContainer(argumentsText);
  if (!arguments || !arguments->is_object()) return std::nullopt;
  return ToolCall{
      ToolCall::Function::fromLooseArguments(std::string(name), jsonCompatibleValue(*arguments)),
      std::move(id)};
}

}  // namespace VantrelCommon
