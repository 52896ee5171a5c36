/*
 * Cuts the payload out of a tool-call frame and finds where a frame in a growing text ends. The
 * end search first reads the body, as a JSON object or a function block, and looks for the closing
 * tag only behind it, so a closing tag quoted inside an argument does not end the frame. A body of
 * another shape ends at the first closing tag.
 */
#include "VantrelCommon/tools/parsers/ToolCallFrame.h"

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/QwenXMLFunctionCall.h"
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

constexpr std::string_view frameStart = "<tool_call>";
constexpr std::string_view frameEnd = "</tool_call>";
constexpr std::string_view functionStart = "<function=";

// The offset right after "</tool_call>" when it follows at `from` after whitespace.
std::optional<std::size_t> closingTagAfter(std::string_view text, std::size_t from) {
  const auto rest = unicode::trimmingLeadingWhitespace(text.substr(from));
  const auto after = droppingPrefix(rest, frameEnd);
  if (!after) return std::nullopt;
  return text.size() - after->size();
}

}  // namespace

std::optional<std::string_view> stripToolCallTags(std::string_view text,
                                                  const std::optional<std::string>& startTag,
                                                  const std::optional<std::string>& endTag) {
  auto payload = trimmed(text);
  if (startTag) {
    if (const auto rest = droppingPrefix(payload, *startTag)) payload = trimmed(*rest);
  }
  if (endTag) {
    if (const auto inner = droppingSuffix(payload, *endTag)) return trimmed(*inner);
    // Reached only when the payload does not end with the tag, so a tag found here has text after
    // it. A payload without the tag passes, as an unclosed frame.
    if (containsText(payload, *endTag)) return std::nullopt;
  }
  return payload;
}

std::optional<std::size_t> endOfToolCallFrame(std::string_view text) {
  const auto afterTag = droppingPrefix(text, frameStart);
  if (!afterTag) return std::nullopt;
  const auto body = unicode::trimmingLeadingWhitespace(*afterTag);
  if (body.empty()) return std::nullopt;
  // The body is a suffix of the text, so the sizes give its offset: one space after the 11-byte
  // tag makes it 12.
  const std::size_t bodyStart = text.size() - body.size();
  if (startsWithCharacter(body, "{")) {
    const auto object = JSONLeadingObjectScanner{"{"}.leadingObject(body);
    if (!object) return std::nullopt;
    return closingTagAfter(text, bodyStart + object->object.size());
  }
  if (hasPrefixText(body, functionStart)) {
    const auto result = QwenXMLPayloadScanner::scan(body, false);
    if (!result.isComplete()) return std::nullopt;
    return closingTagAfter(text, bodyStart + result.payload.end);
  }
  // The roles are swapped: a body such as "<func" may still grow into a function block, so no
  // closing tag is looked for yet.
  if (hasPrefixText(functionStart, body)) return std::nullopt;
  const auto close = findText(text, frameEnd);
  if (!close) return std::nullopt;
  return *close + frameEnd.size();
}

}  // namespace VantrelCommon
