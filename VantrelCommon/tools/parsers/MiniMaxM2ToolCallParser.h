#pragma once

// MiniMax M2 calls: «<minimax:tool_call>» one or more «<invoke name="f">» elements with
// «<parameter name="k">value</parameter>» children «</invoke>» «</minimax:tool_call>». Values
// are typed by the declared tool schema; every invoke is read; calls carry no id.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/parsers/ToolCallParser.h"

namespace VantrelCommon {

class MiniMaxM2ToolCallParser final : public ToolCallParser {
 public:
  std::optional<std::string> startTag() const override { return "<minimax:tool_call>"; }
  std::optional<std::string> endTag() const override { return "</minimax:tool_call>"; }

  // The first invoke's call.
  std::optional<ToolCall> parse(std::string_view content,
                                const std::optional<ToolDefinitions>& tools) const override;
  // The call of every invoke, in order; an invoke without a name is skipped, and reading stops
  // at the first "<invoke name=" without a "</invoke>" after it. A block without its end tag
  // that stops inside an invoke (the stream ended there) gives no calls.
  std::vector<ToolCall> parseAll(std::string_view content,
                                 const std::optional<ToolDefinitions>& tools) const override;
};

}  // namespace VantrelCommon
