#pragma once

// The xml_function format: one function block inside "<tool_call>" … "</tool_call>". Any function
// name is accepted.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/parsers/ToolCallParser.h"

namespace VantrelCommon {

class XMLFunctionParser final : public ToolCallParser {
 public:
  XMLFunctionParser(std::string startTag, std::string endTag);

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }

  std::optional<ToolCall> parse(std::string_view content,
                                const std::optional<ToolDefinitions>& tools) const override;
  // The call of every piece between start tags that holds one complete function block and, at
  // most, the end tag after it.
  std::vector<ToolCall> parseEOS(std::string_view text,
                                 const std::optional<ToolDefinitions>& tools) const override;

 private:
  std::string startTag_;
  std::string endTag_;
};

// The payload of one end-of-stream piece between start tags: trimmed, a trailing end tag
// removed; nothing when the end tag occurs elsewhere in it.
std::optional<std::string_view> endOfStreamPiecePayload(std::string_view piece,
                                                        std::string_view endTag);

}  // namespace VantrelCommon
