#pragma once

// Mistral calls: «[TOOL_CALLS]get_weather[ARGS]{…}», optionally «name[CALL_ID]id[ARGS]{…}».
// There is no end tag: a call ends with its JSON object.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/tools/parsers/ToolCallParser.h"

namespace VantrelCommon {

class MistralToolCallParser final : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "[TOOL_CALLS]"; }
  std::optional<std::string> endTag() const override { return std::nullopt; }

  // The tool list is not used; the arguments must be a JSON object and nothing else.
  std::optional<ToolCall> parse(std::string_view content,
                                const std::optional<ToolDefinitions>& tools) const override;
};

}  // namespace VantrelCommon
