#pragma once

// ATEM calls: one block «<atem:function_calls> <atem:invoke name='get_weather'>
// <atem:parameter name='city'>Paris</atem:parameter> </atem:invoke> </atem:function_calls>».
// The called tool must be declared; parameter values are typed by its schema, and a value that
// its declared types refuse fails the whole call. No ids.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/parsers/ToolCallParser.h"

namespace VantrelCommon {

class ATEMToolCallParser final : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "<atem:function_calls>"; }
  std::optional<std::string> endTag() const override { return "</atem:function_calls>"; }

  // Exactly one block with exactly one invoke, whitespace only around them.
  std::optional<ToolCall> parse(std::string_view content,
                                const std::optional<ToolDefinitions>& tools) const override;
  // The call of every block in the text; blocks that fail and text between blocks are skipped.
  std::vector<ToolCall> parseEOS(std::string_view text,
                                 const std::optional<ToolDefinitions>& tools) const override;
};

}  // namespace VantrelCommon
