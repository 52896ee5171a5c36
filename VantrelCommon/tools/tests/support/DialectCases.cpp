/*
 * Builds tool calls and tool definitions from JSON text, so that test tables stay short.
 */
#include "support/DialectCases.h"

#include <utility>

namespace VantrelCommon {

ToolCall makeCall(std::string name, std::string_view argumentsJSON, std::optional<std::string> id) {
  return ToolCall{
      ToolCall::Function::fromLooseArguments(std::move(name), LooseValue::parse(argumentsJSON)),
      std::move(id)};
}

ToolDefinitions makeTools(std::string_view definitionsJSON) {
  const auto parsed = LooseValue::parse(definitionsJSON);
  // Expects a JSON array, whose elements become the definitions.
  return ToolDefinitions(parsed.begin(), parsed.end());
}

ToolDefinitions makeTool(std::string_view name, std::string_view propertiesJSON,
                         std::string_view extraParametersJSON) {
  auto parameters = LooseValue::parse(extraParametersJSON);
  // Set after the extra members are parsed, so "type" and "properties" override entries of the
  // same name there.
  parameters["type"] = "object";
  parameters["properties"] = LooseValue::parse(propertiesJSON);
  LooseValue tool = {{"type", "function"},
                     {"function", {{"name", std::string(name)}, {"parameters", parameters}}}};
  return {tool};
}

}  // namespace VantrelCommon
