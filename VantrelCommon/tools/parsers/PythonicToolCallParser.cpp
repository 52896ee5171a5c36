/*
 * Reads Python-style calls with keyword arguments. The static parseCalls does the work: it cuts
 * the text at the tags, opens an optional list bracket, splits at commas and passes each candidate
 * to readCall. That finds the name and the parentheses, and readArguments turns the inside into
 * values, with the tool list guiding their types. The instance methods add the stored tags;
 * parseEOS also splits at the start tag, so that several tagged blocks are read.
 */
#include "VantrelCommon/tools/parsers/PythonicToolCallParser.h"

#include <array>
#include <utility>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"
#include "VantrelCommon/tools/validation/DeclaredParameterTypes.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "VantrelCommon/tools/values/PythonLiteral.h"
#include "VantrelCommon/tools/values/StructuredTextScanner.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

// One scanner with both Python quote characters serves all steps. Its splits have to respect
// nesting: in "f(a=1, b=2)" the comma inside the parentheses must not separate two calls.
const StructuredTextScanner& pythonicScanner() {
  static const StructuredTextScanner scanner{{"'", "\""}, std::nullopt};
  return scanner;
}

// A dot is not a name character, so "functions.get(" gives the name "get".
bool isNameCharacter(std::string_view character) {
  return character == "_" || unicode::isLetterCharacter(character) ||
         unicode::isNumberCharacter(character);
}

// Chooses the reading by the first character. Bracketed text is tried as JSON, then as a Python
// literal; quoted text loses its quotes and is coerced; bare text is coerced when the tool
// declares a type, else tried as a literal. A bracketed or bare value that reads as none of these
// stays as plain text.
LooseValue pythonicArgumentValue(std::string_view text, std::string_view key,
                                 std::string_view function,
                                 const std::optional<ToolDefinitions>& tools) {
  const auto first = firstCharacter(text);
  if (first == "{" || first == "[") {
    if (auto value = readJSONContainer(text)) return jsonCompatibleValue(*value);
    if (auto value = parsePythonLiteral(text)) return *value;
    return std::string(text);
  }
  if (first == "'" || first == "\"") {
    const auto literal = parsePythonLiteral(text);
    // A quoted text that does not read as a string literal goes on with its quotes still in place.
    const std::string string =
        literal && literal->is_string() ? literal->get<std::string>() : std::string(text);
    return coerceArgumentText(string, key, function, tools);
  }
  if (declaredParameterType(function, key, tools)) {
    return coerceArgumentText(text, key, function, tools);
  }
  if (auto value = parsePythonLiteral(text)) return *value;
  return std::string(text);
}

// A single dictionary under a wrapper key that the tool does not declare becomes the arguments.
LooseValue unwrapWrappedArguments(LooseValue arguments, std::string_view function,
                                  const std::optional<ToolDefinitions>& tools) {
  static constexpr std::array<std::string_view, 5> wrappers = {"properties", "parameters",
                                                               "arguments", "args", "kwargs"};
  // More than one argument means that the key is an ordinary argument beside others, so nothing is
  // unwrapped. With exactly one, f(parameters={'city': 'Paris'}) ends up with the argument city.
  if (arguments.size() != 1) return arguments;
  const auto entry = arguments.begin();
  if (!entry->is_object()) return arguments;
  const auto lowered = unicode::lowercased(entry.key());
  bool isWrapper = false;
  for (const auto wrapper : wrappers) isWrapper = isWrapper || lowered == wrapper;
  // The wrapper names are compared in lower case, but the declaration is looked up with the key as
  // written.
  if (!isWrapper || declaredParameterType(function, entry.key(), tools)) return arguments;
  LooseValue inner = *entry;
  return inner;
}

LooseValue readArguments(std::string_view text, std::string_view function,
                         const std::optional<ToolDefinitions>& tools) {
  const auto& scanner = pythonicScanner();
  auto arguments = LooseValue::object();
  for (const auto piece : scanner.split(text, ",")) {
    const auto equals = scanner.firstTopLevelIndex("=", piece);
    // A positional argument has no key to store it under and is skipped; the call itself is still
    // built.
    if (!equals) continue;
    const auto key = trimmed(piece.substr(0, *equals));
    if (key.empty()) continue;
    const auto value = trimmedOfWhitespace(piece.substr(*equals + 1));
    // A repeated key keeps its last value.
    arguments[std::string(key)] = pythonicArgumentValue(value, key, function, tools);
  }
  return unwrapWrappedArguments(std::move(arguments), function, tools);
}

std::optional<ToolCall> readCall(std::string_view candidate,
                                 const std::optional<ToolDefinitions>& tools) {
  const auto& scanner = pythonicScanner();
  const auto text = trimmedOfWhitespace(candidate);
  const auto open = scanner.firstTopLevelIndex("(", text);
  if (!open) return std::nullopt;
  const auto close = scanner.matchingCloseIndex(text, *open);
  if (!close) return std::nullopt;
  const Characters head(text.substr(0, *open));
  // Walks back from the parenthesis over name characters, so "x = get(" gives "get". A space right
  // before the parenthesis leaves no name, and the candidate is refused.
  std::size_t start = head.size();
  while (start > 0 && isNameCharacter(head[start - 1])) --start;
  if (start == head.size()) return std::nullopt;
  // start counts characters while open is a byte index, so start is converted with offset() before
  // the two are combined.
  const auto name = text.substr(head.offset(start), *open - head.offset(start));
  const auto inner = text.substr(*open + 1, *close - *open - 1);
  return ToolCall{
      ToolCall::Function::fromLooseArguments(std::string(name), readArguments(inner, name, tools)),
      std::nullopt};
}

}  // namespace

PythonicToolCallParser::PythonicToolCallParser(std::optional<std::string> startTag,
                                               std::optional<std::string> endTag)
    : startTag_(std::move(startTag)), endTag_(std::move(endTag)) {}

std::vector<ToolCall> PythonicToolCallParser::parseCalls(
    std::string_view text, const std::optional<ToolDefinitions>& tools,
    const std::optional<std::string>& startTag, const std::optional<std::string>& endTag) {
  // The start tag is cut first, so an end tag that stands before it cannot end the text early.
  if (startTag) {
    if (const auto after = textAfter(text, *startTag)) text = *after;
  }
  if (endTag) {
    if (const auto before = textBefore(text, *endTag)) text = *before;
  }
  text = trimmedOfWhitespace(text);
  const auto& scanner = pythonicScanner();
  if (startsWithCharacter(text, "[")) {
    const auto close = scanner.matchingCloseIndex(text, 0);
    if (!close) return {};
    // Keeps what lies between the brackets: in "[a()]" the close is at 4, and three characters
    // from index 1 give "a()".
    text = text.substr(1, *close - 1);
  }
  std::vector<ToolCall> calls;
  for (const auto candidate : scanner.split(text, ",")) {
    if (auto call = readCall(candidate, tools)) calls.push_back(std::move(*call));
  }
  return calls;
}

std::optional<ToolCall> PythonicToolCallParser::parse(
    std::string_view content, const std::optional<ToolDefinitions>& tools) const {
  return firstCall(parseCalls(content, tools, startTag_, endTag_));
}

std::vector<ToolCall> PythonicToolCallParser::parseAll(
    std::string_view content, const std::optional<ToolDefinitions>& tools) const {
  return parseCalls(content, tools, startTag_, endTag_);
}

std::vector<ToolCall> PythonicToolCallParser::parseEOS(
    std::string_view text, const std::optional<ToolDefinitions>& tools) const {
  if (!startTag_) return parseCalls(text, tools, startTag_, endTag_);
  std::vector<ToolCall> calls;
  // The pieces no longer contain the start tag, so parseCalls cuts them at the end tag alone.
  for (const auto piece : components(text, *startTag_)) {
    if (piece.empty()) continue;
    for (auto& call : parseCalls(piece, tools, startTag_, endTag_))
      calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace VantrelCommon
