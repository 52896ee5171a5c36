/*
 * Strips the tags around a JSON payload and decodes it, first as a plain call object and then in
 * the doubled-brace form. parse and parseEOS differ only in how they find payloads; both end in
 * decodePayload.
 */
#include "VantrelCommon/tools/parsers/JSONToolCallParser.h"

#include <utility>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/values/Characters.h"

namespace VantrelCommon {

JSONToolCallParser::JSONToolCallParser(std::string startTag, std::string endTag,
                                       bool supportsBareJSON)
    : startTag_(std::move(startTag)),
      endTag_(std::move(endTag)),
      supportsBareJSON_(supportsBareJSON) {}

std::optional<ToolCall> JSONToolCallParser::parse(std::string_view content,
                                                  const std::optional<ToolDefinitions>&) const {
  auto text = trimmed(content);
  // A text that begins with "{" is not searched for the start tag, which could occur inside one of
  // its strings.
  if (!startsWithCharacter(text, "{")) {
    if (const auto after = textAfter(text, startTag_)) text = trimmed(*after);
  }
  // The end tag is removed only at the very end, so one inside a string argument stays. A missing
  // end tag is no failure here.
  if (const auto before = droppingSuffix(text, endTag_)) text = *before;
  return decodePayload(text);
}

std::optional<ToolCall> JSONToolCallParser::decodePayload(std::string_view payload) const {
  const auto text = trimmed(payload);
  if (auto call = decodeJSONToolCall(text)) return call;
  return decodeDoubledBraceToolCall(text, jsonObjectScanner_);
}

std::vector<ToolCall> JSONToolCallParser::parseEOS(std::string_view text,
                                                   const std::optional<ToolDefinitions>&) const {
  std::vector<ToolCall> calls;
  // Text before the first start tag is also a piece and is tried like the others; pieces that do
  // not decode are skipped.
  for (const auto piece : components(text, startTag_)) {
    if (piece.empty()) continue;
    auto payload = trimmed(piece);
    if (const auto before = droppingSuffix(payload, endTag_)) payload = *before;
    if (auto call = decodePayload(payload)) calls.push_back(std::move(*call));
  }
  return calls;
}

std::optional<ToolCall> decodeDoubledBraceToolCall(std::string_view text,
                                                   const JSONLeadingObjectScanner& scanner) {
  const auto inner = droppingPrefix(text, "{");
  if (!inner || !startsWithCharacter(*inner, "{")) return std::nullopt;
  const auto object = scanner.leadingObject(*inner);
  // For {{"name":"f"}} the scan starts at the second brace and leaves "}". If the outer brace is
  // not closed, the rest is empty and there is no call.
  if (!object || trimmed(object->rest) != "}") return std::nullopt;
  return decodeJSONToolCall(object->object);
}

}  // namespace VantrelCommon
