/*
 * Supplies the default reading of one candidate and of a whole buffered text: the text is cut at
 * the start tag, each piece goes to parseAll, and parseAll wraps the single call of parse. A
 * parser that builds parse from firstCall over parseAll must override parseAll, or the two would
 * call each other without end.
 */
#include "VantrelCommon/tools/parsers/ToolCallParser.h"

#include "VantrelCommon/tools/values/Characters.h"

namespace VantrelCommon {

std::vector<ToolCall> ToolCallParser::parseAll(std::string_view content,
                                               const std::optional<ToolDefinitions>& tools) const {
  std::vector<ToolCall> calls;
  if (auto call = parse(content, tools)) calls.push_back(std::move(*call));
  return calls;
}

std::optional<ToolCall> ToolCallParser::firstCall(std::vector<ToolCall> calls) {
  if (calls.empty()) return std::nullopt;
  return std::move(calls.front());
}

std::vector<ToolCall> ToolCallParser::parseEOS(std::string_view text,
                                               const std::optional<ToolDefinitions>& tools) const {
  const auto tag = startTag();
  if (!tag) return parseAll(text, tools);
  std::vector<ToolCall> calls;
  for (const auto piece : components(text, *tag)) {
    if (piece.empty()) continue;
    for (auto& call : parseAll(piece, tools)) calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace VantrelCommon
