#pragma once

// Calls written as Python function calls with keyword arguments, alone or in a bracketed list:
// «<|tool_call_start|>[get_weather(city='Paris', days=3)]<|tool_call_end|>» (the lfm2 format).
// Calls are built for any name; the tool list only shapes argument values.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/parsers/ToolCallParser.h"

namespace VantrelCommon {

class PythonicToolCallParser final : public ToolCallParser {
 public:
  PythonicToolCallParser(std::optional<std::string> startTag, std::optional<std::string> endTag);

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }

  // The first call of the content.
  std::optional<ToolCall> parse(std::string_view content,
                                const std::optional<ToolDefinitions>& tools) const override;
  // Every call of the content's list.
  std::vector<ToolCall> parseAll(std::string_view content,
                                 const std::optional<ToolDefinitions>& tools) const override;
  // Every call of every piece between start tags, in text order.
  std::vector<ToolCall> parseEOS(std::string_view text,
                                 const std::optional<ToolDefinitions>& tools) const override;

  // The calls of a text: with the start tag only what follows its first occurrence, with the
  // end tag only what precedes its first occurrence; then "[" calls "]" (text after the closing
  // bracket ignored, an unclosed list gives no calls) or calls separated by ",". Candidates that
  // do not read as a call are skipped.
  static std::vector<ToolCall> parseCalls(std::string_view text,
                                          const std::optional<ToolDefinitions>& tools,
                                          const std::optional<std::string>& startTag,
                                          const std::optional<std::string>& endTag);

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
};

}  // namespace VantrelCommon
