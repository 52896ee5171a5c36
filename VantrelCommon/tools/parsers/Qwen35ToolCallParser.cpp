/*
 * Reads a tagged payload as either an XML-like function block or a JSON call, chosen by how the
 * payload begins. Both parse and parseEOS pass their result through declaredOnly, which drops
 * calls to undeclared tools. parse handles one tagged text, while parseEOS splits the remaining
 * stream at the start tag and collects the calls in order.
 */
#include "VantrelCommon/tools/parsers/Qwen35ToolCallParser.h"

#include <utility>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/QwenXMLFunctionCall.h"
#include "VantrelCommon/tools/parsers/ToolCallFrame.h"
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"
#include "VantrelCommon/tools/parsers/XMLFunctionParser.h"
#include "VantrelCommon/tools/values/Characters.h"

namespace VantrelCommon {
namespace {

// An empty call passes through unchanged, so callers need not test for it first.
std::optional<ToolCall> declaredOnly(std::optional<ToolCall> call,
                                     const std::optional<ToolDefinitions>& tools) {
  if (call && !isDeclaredTool(call->function.name, tools)) return std::nullopt;
  return call;
}

}  // namespace

// The tags are copied rather than moved, because jsonParser_ still needs the parameters after the
// members are set.
Qwen35ToolCallParser::Qwen35ToolCallParser(std::string startTag, std::string endTag)
    : startTag_(startTag), endTag_(endTag), jsonParser_(startTag, endTag, false) {}

std::optional<ToolCall> Qwen35ToolCallParser::parse(
    std::string_view content, const std::optional<ToolDefinitions>& tools) const {
  const auto payload = stripToolCallTags(content, startTag_, endTag_);
  if (!payload) return std::nullopt;
  if (hasPrefixText(*payload, "<function=")) {
    return declaredOnly(parseQwenXMLFunctionCall(*payload, tools, false), tools);
  }
  if (startsWithCharacter(*payload, "{")) {
    return declaredOnly(jsonParser_.parse(*payload, tools), tools);
  }
  return std::nullopt;
}

std::vector<ToolCall> Qwen35ToolCallParser::parseEOS(
    std::string_view text, const std::optional<ToolDefinitions>& tools) const {
  std::vector<ToolCall> calls;
  for (const auto piece : components(text, startTag_)) {
    if (piece.empty()) continue;
    const auto payload = endOfStreamPiecePayload(piece, endTag_);
    if (!payload) continue;
    std::optional<ToolCall> candidate;
    if (hasPrefixText(*payload, "<function=")) {
      // Even at the end of the stream, a function block without its closing tag gives no call.
      candidate = parseQwenXMLFunctionCall(*payload, tools, false);
    } else if (startsWithCharacter(*payload, "{")) {
      candidate = jsonParser_.decodePayload(*payload);
    }
    // The candidate is still empty if the payload had neither form, and then nothing is added.
    if (auto call = declaredOnly(std::move(candidate), tools)) calls.push_back(std::move(*call));
  }
  return calls;
}

}  // namespace VantrelCommon
