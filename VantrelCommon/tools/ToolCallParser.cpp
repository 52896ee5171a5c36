/*
 * Splits buffered end-of-stream text into candidates for the virtual parse, which subclasses
 * supply; with the tag "<t>", "a<t>b<t>c" gives parses of "a", "b" and "c", and pieces that fail
 * are skipped.
 */
#include "VantrelCommon/tools/ToolCallParser.h"

#include "VantrelCommon/tools/Characters.h"

namespace VantrelCommon {

std::vector<ToolCall> ToolCallParser::parseEOS(std::string_view text,
                                               const std::optional<ToolDefinitions>& tools) const {
  std::vector<ToolCall> calls;
  const auto tag = startTag();
  if (!tag) {
    if (auto call = parse(text, tools)) calls.push_back(std::move(*call));
    return calls;
  }
  for (const auto piece : components(text, *tag)) {
    if (piece.empty()) continue;
    if (auto call = parse(piece, tools)) calls.push_back(std::move(*call));
  }
  return calls;
}

}  // namespace VantrelCommon
