/*
 * Scans a function block with its parameters and builds a ToolCall from it. The scanner reads from
 * the start of the text and answers complete, malformed or in need of more text, so that a cut-off
 * block can be told from a wrong one. parseQwenXMLFunctionCall accepts a complete scan followed by
 * nothing but whitespace, then passes the raw parameters to makeToolCall, which trims and types
 * them. The raw values are views into the scanned text, which must stay alive until then.
 */
#include "VantrelCommon/tools/parsers/QwenXMLFunctionCall.h"

#include <string>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/validation/ArgumentNormalization.h"
#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

enum class PrefixMatch { matched, textEnded, differs };

// "<func" against "<function=" gives textEnded, because more text could complete it; "<foo" gives
// differs at its third character. The end test comes before the character is read, which keeps the
// index in range.
PrefixMatch matchPrefix(const Characters& text, std::size_t i, const Characters& tag) {
  for (std::size_t k = 0; k < tag.size(); ++k) {
    if (i + k == text.size()) return PrefixMatch::textEnded;
    if (!sameCharacter(text[i + k], tag[k])) return PrefixMatch::differs;
  }
  return PrefixMatch::matched;
}

struct Markers {
  Characters functionOpen{"<function="};
  Characters functionClose{"</function>"};
  Characters parameterOpen{"<parameter="};
  Characters parameterClose{"</parameter>"};
  Characters tagEnd{">"};
};

const Markers& markers() {
  static const Markers instance;
  return instance;
}

// A name must have at least one character and no whitespace.
bool isValidName(std::string_view name) {
  const Characters characters(name);
  if (characters.empty()) return false;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    if (unicode::isWhitespaceCharacter(characters[i])) return false;
  }
  return true;
}

using ScanResult = QwenXMLPayloadScanner::ScanResult;

// A default ScanResult stands for "more text needed".
ScanResult needMore() {
  return {};
}

// The position is a byte offset into the scanned text, not a character index.
ScanResult malformed(std::size_t position) {
  return {ScanResult::Kind::malformed, {}, position};
}

}  // namespace

QwenXMLPayloadScanner::ScanResult QwenXMLPayloadScanner::scan(std::string_view text,
                                                              bool acceptUnclosedFunction) {
  const auto& m = markers();
  const Characters characters(text);
  switch (matchPrefix(characters, 0, m.functionOpen)) {
    case PrefixMatch::textEnded:
      return needMore();
    case PrefixMatch::differs:
      return malformed(0);
    case PrefixMatch::matched:
      break;
  }
  std::size_t i = m.functionOpen.size();
  const auto nameEnd = characters.find(m.tagEnd, i);
  // Without the ">" the name may still be growing, so it is not checked yet.
  if (!nameEnd) return needMore();
  Payload payload{characters.slice(i, *nameEnd), {}, 0};
  if (!isValidName(payload.name)) return malformed(characters.offset(*nameEnd + 1));
  i = *nameEnd + 1;
  while (true) {
    while (i < characters.size() && unicode::isWhitespaceCharacter(characters[i])) ++i;
    // The text ended between elements. This is the one place where acceptUnclosedFunction matters;
    // a text that ends inside a tag or a value still needs more.
    if (i == characters.size()) {
      if (!acceptUnclosedFunction) return needMore();
      payload.end = text.size();
      return {ScanResult::Kind::complete, std::move(payload), 0};
    }
    switch (matchPrefix(characters, i, m.functionClose)) {
      case PrefixMatch::matched:
        // The byte offset just past the closing tag. What follows is not examined here, so the
        // caller has to check it.
        payload.end = characters.offset(i + m.functionClose.size());
        return {ScanResult::Kind::complete, std::move(payload), 0};
      case PrefixMatch::textEnded:
        return needMore();
      case PrefixMatch::differs:
        break;
    }
    switch (matchPrefix(characters, i, m.parameterOpen)) {
      case PrefixMatch::textEnded:
        return needMore();
      case PrefixMatch::differs:
        // Between parameters just whitespace is allowed; other text makes the block malformed at
        // that point.
        return malformed(characters.offset(i));
      case PrefixMatch::matched:
        break;
    }
    const std::size_t nameStart = i + m.parameterOpen.size();
    const auto parameterNameEnd = characters.find(m.tagEnd, nameStart);
    if (!parameterNameEnd) return needMore();
    const auto name = characters.slice(nameStart, *parameterNameEnd);
    if (!isValidName(name)) return malformed(characters.offset(*parameterNameEnd + 1));
    // The value runs to the first closing tag, so it may contain line breaks and "<".
    const auto valueEnd = characters.find(m.parameterClose, *parameterNameEnd + 1);
    if (!valueEnd) return needMore();
    payload.parameters.push_back({name, characters.slice(*parameterNameEnd + 1, *valueEnd)});
    i = *valueEnd + m.parameterClose.size();
  }
}

std::optional<ToolCall> parseQwenXMLFunctionCall(std::string_view text,
                                                 const std::optional<ToolDefinitions>& tools,
                                                 bool acceptUnclosedFunction) {
  const auto result = QwenXMLPayloadScanner::scan(text, acceptUnclosedFunction);
  // The completeness test comes first, because payload.end is set for complete results.
  if (!result.isComplete() || !isWhitespaceOnly(text.substr(result.payload.end))) {
    return std::nullopt;
  }
  return makeToolCall(result.payload.name, result.payload.parameters, tools);
}

ToolCall makeToolCall(std::string_view name,
                      const std::vector<QwenXMLPayloadScanner::Parameter>& rawParameters,
                      const std::optional<ToolDefinitions>& tools) {
  // Stays null when there are no tools, or no object of declared properties for this one; then all
  // arguments remain plain text.
  const LooseValue* properties = nullptr;
  if (tools) {
    const auto* parameters = ToolSchemaValidator::parametersEntry(name, tools);
    if (parameters && parameters->is_object()) {
      const auto* entry = looseEntry(*parameters, "properties");
      if (entry && entry->is_object()) properties = entry;
    }
  }
  auto arguments = LooseValue::object();
  for (const auto& [parameter, raw] : rawParameters) {
    // One line feed is removed at each end: "\n\nParis\n" becomes "\nParis".
    auto value = raw;
    // A line feed on its own is one character; the pair "\r\n" is another character.
    if (!value.empty() && value.front() == '\n') value.remove_prefix(1);
    // "a\r\n" keeps its ending, since its line feed is half of a pair.
    if (!value.empty() && value.back() == '\n' &&
        (value.size() < 2 || value[value.size() - 2] != '\r')) {
      value.remove_suffix(1);
    }
    const std::string key(parameter);
    if (properties) {
      // With declared properties, an undeclared key is coerced too, but with a null schema.
      const auto* schema = looseEntry(*properties, key);
      arguments[key] = coerceJSONValue(JSONValue::string(std::string(value)),
                                       schema && schema->is_object() ? schema : nullptr, 0)
                           .anyValue();
    } else {
      arguments[key] = std::string(value);
    }
  }
  return ToolCall{ToolCall::Function::fromLooseArguments(std::string(name), arguments),
                  std::nullopt};
}

}  // namespace VantrelCommon
