#pragma once

// The check every accepted call goes through: its arguments are normalised to the declared
// schema, and under strict validation a call whose normalised arguments break the schema is
// refused with the description of at most three violations.

#include <optional>
#include <string>

#include "VantrelCommon/tools/ToolCall.h"
#include "VantrelCommon/tools/ToolCallPolicy.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

struct CheckedToolCall {
  ToolCall call;                         // normalised
  std::optional<std::string> violation;  // the description when strict validation refused it
};

CheckedToolCall checkToolCall(const ToolCall& call, const std::optional<ToolDefinitions>& tools,
                              ToolCallValidationPolicy policy);

}  // namespace VantrelCommon
