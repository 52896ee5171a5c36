/*
 * Turns a section of marked-up calls into ToolCall values. parseAll cuts the text at the section's
 * end tag, drops start tags, splits what is left at the call-begin marker and hands each non-blank
 * piece to readCall. readCall gives a call or nothing, and parseAll uses the outcome of the last
 * piece to judge a section that has no end tag. parse goes the same way and keeps the first call.
 */
#include "VantrelCommon/tools/parsers/KimiK2ToolCallParser.h"

#include <utility>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"
#include "VantrelCommon/tools/values/Characters.h"

namespace VantrelCommon {
namespace {

constexpr std::string_view callBegin = "<|tool_call_begin|>";
constexpr std::string_view callEnd = "<|tool_call_end|>";
constexpr std::string_view argumentBegin = "<|tool_call_argument_begin|>";

// «functions.name:index», the argument marker and a JSON object.
std::optional<ToolCall> readCall(std::string_view piece) {
  // The views taken below point into this string, so it must outlive them; the name is copied out
  // at the end.
  const std::string stripped = removingOccurrences(piece, callEnd);
  const auto text = trimmed(stripped);
  const Characters characters(text);
  const auto marker = characters.find(Characters(argumentBegin));
  if (!marker) return std::nullopt;
  const Characters head(trimmed(text.substr(0, characters.offset(*marker))));
  std::optional<std::size_t> colon;
  // Searching from the end splits at the last colon: "functions.a:b:0" gives "functions.a:b". The
  // index after it is not checked.
  for (std::size_t i = head.size(); i > 0; --i) {
    if (head[i - 1] == ":") {
      colon = i - 1;
      break;
    }
  }
  if (!colon) return std::nullopt;
  auto name = trimmed(head.text().substr(0, head.offset(*colon)));
  // "functions.a.b" becomes "a.b"; with another prefix, "tools.search" becomes "search".
  if (const auto unprefixed = droppingPrefix(name, "functions.")) {
    name = *unprefixed;
  } else if (const auto afterDot = textAfter(name, ".")) {
    name = *afterDot;
  }
  if (name.empty()) return std::nullopt;
  const auto argumentsText =
      trimmed(text.substr(characters.offset(*marker + Characters(argumentBegin).size())));
  const auto arguments = readJSONContainer(argumentsText);
  if (!arguments || !arguments->is_object()) return std::nullopt;
  return ToolCall{
      ToolCall::Function::fromLooseArguments(std::string(name), jsonCompatibleValue(*arguments)),
      std::nullopt};
}

}  // namespace

std::vector<ToolCall> KimiK2ToolCallParser::parseAll(std::string_view content,
                                                     const std::optional<ToolDefinitions>&) const {
  // Text after the section's end tag belongs to no call.
  const auto before = textBefore(content, *endTag());
  const auto section = removingOccurrences(before.value_or(content), *startTag());
  std::vector<ToolCall> calls;
  bool lastCallFailed = false;
  for (const auto piece : components(section, callBegin)) {
    if (trimmed(piece).empty()) continue;
    auto call = readCall(piece);
    // Overwritten for each non-blank piece, so after the loop it describes the last one.
    lastCallFailed = !call;
    if (call) calls.push_back(std::move(*call));
  }
  // A section that the end of the stream cut inside its last call is incomplete as a whole.
  if (!before && lastCallFailed) return {};
  return calls;
}

std::optional<ToolCall> KimiK2ToolCallParser::parse(
    std::string_view content, const std::optional<ToolDefinitions>& tools) const {
  return firstCall(parseAll(content, tools));
}

}  // namespace VantrelCommon
