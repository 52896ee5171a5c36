#pragma once

// The protocol of the dialect parsers. Parsers are immutable, keep no state between calls and
// never throw: text that does not parse gives no call, and the caller decides whether that
// becomes a rejection. Safe to share between threads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/LooseValue.h"
#include "VantrelCommon/tools/ToolCall.h"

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
  // The whole buffered text at the end of the stream. By default: without a start tag, one
  // parse of the whole text; otherwise one parse of every non-empty piece between occurrences
  // of the start tag (the text before the first included, nothing trimmed), in text order.
  virtual std::vector<ToolCall> parseEOS(std::string_view text,
                                         const std::optional<ToolDefinitions>& tools) const;
};

}  // namespace VantrelCommon
