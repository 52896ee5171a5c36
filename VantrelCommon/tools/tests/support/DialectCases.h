#pragma once

// Builders for the dialect parsers' test tables.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/ToolCall.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

// A call with arguments written as a JSON object.
ToolCall makeCall(std::string name, std::string_view argumentsJSON = "{}",
                  std::optional<std::string> id = std::nullopt);
// Tool definitions written as a JSON array of definitions.
ToolDefinitions makeTools(std::string_view definitionsJSON);
// One tool with the given "properties" object and, optionally, other "parameters" members.
ToolDefinitions makeTool(std::string_view name, std::string_view propertiesJSON,
                         std::string_view extraParametersJSON = "{}");

}  // namespace VantrelCommon
