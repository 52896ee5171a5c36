/*
 * Reads calls written as a function block inside a frame, from one candidate or from the whole
 * text at the end of the stream. Both routes cut out the payload, require it to begin with
 * "<function=" and refuse a block that lacks its "</function>". At the end of the stream a piece
 * without a valid call is skipped and the remaining pieces still count.
 */
#include "VantrelCommon/tools/parsers/XMLFunctionParser.h"

#include <utility>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/QwenXMLFunctionCall.h"
#include "VantrelCommon/tools/parsers/ToolCallFrame.h"
#include "VantrelCommon/tools/values/Characters.h"

namespace VantrelCommon {

XMLFunctionParser::XMLFunctionParser(std::string startTag, std::string endTag)
    : startTag_(std::move(startTag)), endTag_(std::move(endTag)) {}

std::optional<ToolCall> XMLFunctionParser::parse(
    std::string_view content, const std::optional<ToolDefinitions>& tools) const {
  const auto payload = stripToolCallTags(content, startTag_, endTag_);
  if (!payload || !hasPrefixText(*payload, "<function=")) return std::nullopt;
  return parseQwenXMLFunctionCall(*payload, tools, false);
}

std::vector<ToolCall> XMLFunctionParser::parseEOS(
    std::string_view text, const std::optional<ToolDefinitions>& tools) const {
  std::vector<ToolCall> calls;
  for (const auto piece : components(text, startTag_)) {
    if (piece.empty()) continue;
    const auto payload = endOfStreamPiecePayload(piece, endTag_);
    if (!payload || !hasPrefixText(*payload, "<function=")) continue;
    if (auto call = parseQwenXMLFunctionCall(*payload, tools, false)) {
      calls.push_back(std::move(*call));
    }
  }
  return calls;
}

std::optional<std::string_view> endOfStreamPiecePayload(std::string_view piece,
                                                        std::string_view endTag) {
  auto payload = trimmed(piece);
  if (const auto inner = droppingSuffix(payload, endTag)) payload = trimmed(*inner);
  // Checked after one trailing tag is gone, so a piece with two end tags gives nothing even when
  // the second one closes it.
  if (containsText(payload, endTag)) return std::nullopt;
  return payload;
}

}  // namespace VantrelCommon
