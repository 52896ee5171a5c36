#pragma once

// Calls written as one JSON object inside "<tool_call>" … "</tool_call>" (the json format and
// the in-text calls of gpt_oss), with a retry for payloads wrapped in one extra pair of braces.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/parsers/ToolCallParser.h"
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"

namespace VantrelCommon {

class JSONToolCallParser final : public ToolCallParser {
 public:
  JSONToolCallParser(std::string startTag, std::string endTag, bool supportsBareJSON);

  std::optional<std::string> startTag() const override { return startTag_; }
  std::optional<std::string> endTag() const override { return endTag_; }
  bool supportsBareJSON() const override { return supportsBareJSON_; }
  const JSONLeadingObjectScanner& jsonObjectScanner() const { return jsonObjectScanner_; }

  // The tool list is not used. A content that begins with "{" is decoded whole.
  std::optional<ToolCall> parse(std::string_view content,
                                const std::optional<ToolDefinitions>& tools) const override;
  // One call from each piece between start tags whose text, its end tag removed, decodes.
  std::vector<ToolCall> parseEOS(std::string_view text,
                                 const std::optional<ToolDefinitions>& tools) const override;

  // One JSON call object, or "{", one such object and "}".
  std::optional<ToolCall> decodePayload(std::string_view payload) const;

 private:
  std::string startTag_;
  std::string endTag_;
  bool supportsBareJSON_;
  JSONLeadingObjectScanner jsonObjectScanner_{"{"};
};

// "{", an object and "}": the call of the inner object (the doubled-brace form that some models
// write). Nothing unless the text begins with "{{" and only "}" follows the inner object.
std::optional<ToolCall> decodeDoubledBraceToolCall(std::string_view text,
                                                   const JSONLeadingObjectScanner& scanner);

}  // namespace VantrelCommon
