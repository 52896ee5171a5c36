#pragma once

// GLM 4 calls: «<tool_call>get_weather<arg_key>city</arg_key><arg_value>Paris</arg_value>
// </tool_call>». Calls are built for any name; the tool list decides which values stay text.
// No ids.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/tools/parsers/ToolCallParser.h"

namespace VantrelCommon {

class GLM4ToolCallParser final : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "<tool_call>"; }
  std::optional<std::string> endTag() const override { return "</tool_call>"; }

  // Only a frame closed by its end tag is a call, with the pairs read up to the first one that
  // is not whole; a frame without pairs is a call with empty arguments. A frame that the end of
  // the stream cut off gives no call, so it is never taken for a complete one.
  std::optional<ToolCall> parse(std::string_view content,
                                const std::optional<ToolDefinitions>& tools) const override;
};

}  // namespace VantrelCommon
