#pragma once

// Kimi K2 calls: a section «<|tool_calls_section_begin|>» … «<|tool_calls_section_end|>» holding
// one or more calls «<|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>{…}
// <|tool_call_end|>». Every call of a section is read; calls carry no id.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/parsers/ToolCallParser.h"

namespace VantrelCommon {

class KimiK2ToolCallParser final : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "<|tool_calls_section_begin|>"; }
  std::optional<std::string> endTag() const override { return "<|tool_calls_section_end|>"; }

  // The first call of the section.
  std::optional<ToolCall> parse(std::string_view content,
                                const std::optional<ToolDefinitions>& tools) const override;
  // Every call of the section, in order: the text up to the section's end tag is cut at each
  // call-begin marker and each piece read as one call; pieces that do not read as a call are
  // skipped. A section without
  // its end tag whose last call does not read (the stream ended inside it) gives no calls.
  std::vector<ToolCall> parseAll(std::string_view content,
                                 const std::optional<ToolDefinitions>& tools) const override;
};

}  // namespace VantrelCommon
