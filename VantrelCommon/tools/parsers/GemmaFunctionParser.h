#pragma once

// Gemma calls: «<start_function_call>call:get_weather{city:<escape>Paris<escape>,days:3}
// <end_function_call>» (gemma4 writes «<|tool_call>» … «<tool_call|>» and escapes with «<|"|>»).
// Calls are built for any name; the tool list shapes argument values. No ids.

#include <optional>
#include <string>
#include <string_view>

#include "VantrelCommon/tools/parsers/ToolCallParser.h"
#include "VantrelCommon/tools/values/BareKeyJSONParser.h"
#include "VantrelCommon/tools/values/StructuredTextScanner.h"

namespace VantrelCommon {

class GemmaFunctionParser final : public ToolCallParser {
 public:
  GemmaFunctionParser(std::optional<std::string> startTag, std::optional<std::string> endTag,
                      std::optional<std::string> escapeMarker);

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  const std::optional<std::string>& escapeMarker() const { return escapeMarker_; }

  // Nothing when any of the three markers is absent.
  std::optional<ToolCall> parse(std::string_view content,
                                const std::optional<ToolDefinitions>& tools) const override;

 private:
  std::optional<std::string> startTag_;
  std::optional<std::string> endTag_;
  std::optional<std::string> escapeMarker_;
  StructuredTextScanner scanner_;       // double quotes and the escape marker
  BareKeyJSONParser structuredValues_;  // double quotes only
};

}  // namespace VantrelCommon
