/*
 * Parses a Gemma call by cutting the text down to what follows "call:", finding the braces around
 * the arguments and splitting them at top-level commas. One scanner, which knows the escape
 * marker, finds the structure of the call; a separate parser without it reads nested values. Each
 * value is then converted by how it is written and by its declared type.
 */
#include "VantrelCommon/tools/parsers/GemmaFunctionParser.h"

#include <utility>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/validation/DeclaredParameterTypes.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

// The prefix tests admit parameterised names such as Dict[str, int] or list[int].
bool isStructuredTypeName(std::string_view name) {
  const auto lowered = unicode::lowercased(name);
  return lowered == "object" || lowered == "array" || lowered.starts_with("dict") ||
         lowered.starts_with("list");
}

}  // namespace

// The scanner copies escapeMarker_, not the parameter, which has been moved from by then. This
// relies on escapeMarker_ being declared before scanner_ in the class.
GemmaFunctionParser::GemmaFunctionParser(std::optional<std::string> startTag,
                                         std::optional<std::string> endTag,
                                         std::optional<std::string> escapeMarker)
    : startTag_(std::move(startTag)),
      endTag_(std::move(endTag)),
      escapeMarker_(std::move(escapeMarker)),
      scanner_{{"\""}, escapeMarker_},
      structuredValues_{StructuredTextScanner{{"\""}, std::nullopt}} {}

std::optional<ToolCall> GemmaFunctionParser::parse(
    std::string_view content, const std::optional<ToolDefinitions>& tools) const {
  if (!startTag_ || !endTag_ || !escapeMarker_) return std::nullopt;
  auto text = content;
  // Either tag may be missing from the text; the call is then read from what is there.
  if (const auto after = textAfter(text, *startTag_)) text = *after;
  if (const auto before = textBefore(text, *endTag_)) text = *before;
  const auto call = textAfter(text, "call:");
  if (!call) return std::nullopt;
  // The name is everything between "call:" and this brace, untrimmed.
  const auto open = scanner_.firstTopLevelIndex("{", *call);
  if (!open) return std::nullopt;
  const auto close = scanner_.matchingCloseIndex(*call, *open);
  if (!close) return std::nullopt;
  const auto name = call->substr(0, *open);
  if (name.empty()) return std::nullopt;
  auto arguments = LooseValue::object();
  for (const auto piece : scanner_.split(call->substr(*open + 1, *close - *open - 1), ",")) {
    const auto colon = scanner_.firstTopLevelIndex(":", piece);
    // A piece without a colon or key is skipped and the rest of the call stands.
    if (!colon) continue;
    const auto key = piece.substr(0, *colon);
    if (key.empty()) continue;
    const auto value = trimmedOfWhitespace(piece.substr(*colon + 1));
    LooseValue converted;
    // An empty marker is a prefix of every text, so it is excluded here or each value would count
    // as escaped.
    const auto escaped =
        escapeMarker_->empty() ? std::nullopt : droppingPrefix(value, *escapeMarker_);
    if (escaped) {
      // For <escape>Paris<escape> the remainder is Paris<escape>, cut to Paris. With no closing
      // marker the whole remainder is the value.
      const auto string = textBefore(*escaped, *escapeMarker_).value_or(*escaped);
      converted = coerceArgumentText(string, key, name, tools);
    } else if (const auto type = declaredParameterType(name, key, tools)) {
      // Only a declared object or array type is tried as a structure; if that fails, or for other
      // types, the text is coerced by the declaration.
      auto structured = isStructuredTypeName(*type) ? structuredValues_.parse(value) : std::nullopt;
      converted = structured ? std::move(*structured) : coerceArgumentText(value, key, name, tools);
    } else {
      // With no declared type, the value's own form decides, and text is the fallback.
      auto structured = structuredValues_.parse(value);
      converted = structured ? std::move(*structured) : LooseValue(std::string(value));
    }
    arguments[std::string(key)] = std::move(converted);
  }
  return ToolCall{ToolCall::Function::fromLooseArguments(std::string(name), arguments),
                  std::nullopt};
}

}  // namespace VantrelCommon
