#pragma once

// The qwen3_5 format: inside "<tool_call>" … "</tool_call>" either a function block or a JSON
// call object; the called tool must be declared (an absent or empty tool list declares all).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/parsers/JSONToolCallParser.h"
#include "VantrelCommon/tools/parsers/ToolCallParser.h"

namespace VantrelCommon {

class Qwen35ToolCallParser final : public ToolCallParser {
 public:
  // The JSON parser gets the same tags, without bare JSON.
  Qwen35ToolCallParser(std::string startTag, std::string endTag);

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  const JSONToolCallParser& jsonParser() const { return jsonParser_; }

  std::optional<ToolCall> parse(std::string_view content,
                                const std::optional<ToolDefinitions>& tools) const override;
  std::vector<ToolCall> parseEOS(std::string_view text,
                                 const std::optional<ToolDefinitions>& tools) const override;

 private:
  std::string startTag_;
  std::string endTag_;
  JSONToolCallParser jsonParser_;
};

}  // namespace VantrelCommon
