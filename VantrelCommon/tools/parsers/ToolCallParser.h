#pragma once

// The protocol of the dialect parsers. Parsers are immutable, keep no state between calls and
// never throw: text that does not parse gives no call, and the caller decides whether that
// becomes a rejection. Safe to share between threads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/ToolCall.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

class ToolCallParser {
 public:
  virtual ~ToolCallParser() = default;

  virtual std::optional<std::string> startTag() const = 0;
  virtual std::optional<std::string> endTag() const = 0;
  virtual bool supportsBareJSON() const { return false; }
  // One candidate call's text and the declared tool definitions, if any.
  virtual std::optional<ToolCall> parse(std::string_view content,
                                        const std::optional<ToolDefinitions>& tools) const = 0;
  // Every call of one candidate, in text order, for dialects whose one frame can hold several
  // calls (a Kimi K2 section, a MiniMax M2 block, a Python-style call list). By default the
  // call of parse, if any. parse gives the first of them.
  virtual std::vector<ToolCall> parseAll(std::string_view content,
                                         const std::optional<ToolDefinitions>& tools) const;
  // The whole buffered text at the end of the stream. By default: without a start tag, parseAll
  // of the whole text; otherwise parseAll of every non-empty piece between occurrences of the
  // start tag (the text before the first included, nothing trimmed), in text order.
  virtual std::vector<ToolCall> parseEOS(std::string_view text,
                                         const std::optional<ToolDefinitions>& tools) const;

 protected:
  // The first of the calls, if any: parse for parsers whose candidates hold several calls.
  static std::optional<ToolCall> firstCall(std::vector<ToolCall> calls);
};

}  // namespace VantrelCommon
