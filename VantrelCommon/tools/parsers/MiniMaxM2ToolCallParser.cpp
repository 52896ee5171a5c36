/*
 * Reads invoke elements and types their parameter values by the declared schema. parseAll removes
 * the block tags, walks the text from one invoke to the next and gives the bounds of each body to
 * readInvoke, which collects the parameters. Positions are character indexes into one shared
 * Characters object, not byte offsets. After the walk, the unread rest decides whether a block
 * without its end tag is returned or dropped; parse keeps the first call.
 */
#include "VantrelCommon/tools/parsers/MiniMaxM2ToolCallParser.h"

#include <utility>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/validation/ArgumentNormalization.h"
#include "VantrelCommon/tools/validation/DeclaredParameterTypes.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

struct Markers {
  Characters invokeOpen{"<invoke name="};
  Characters invokeClose{"</invoke>"};
  Characters parameterOpen{"<parameter name="};
  Characters parameterClose{"</parameter>"};
  Characters tagEnd{">"};
};

// The markers are split into characters once, on first use, and shared by later calls.
const Markers& markers() {
  static const Markers instance;
  return instance;
}

// Spaces trimmed (newlines kept), then one newline character removed at each end.
std::string_view parameterValueText(std::string_view raw) {
  // Spaces go first so that a newline hidden behind them is found: " \n  a\n " becomes "\n  a\n"
  // and then "  a", which keeps the indentation.
  const auto spaced = trimmedSpaces(raw);
  const Characters characters(spaced);
  std::size_t first = 0;
  std::size_t last = characters.size();
  if (last > first && unicode::isNewlineCharacter(characters[first])) ++first;
  // Tested against the moved start, so a value that is a single newline becomes empty and the
  // bounds never cross.
  if (last > first && unicode::isNewlineCharacter(characters[last - 1])) --last;
  return characters.slice(first, last);
}

// The body of one invoke element (after "<invoke name="); nothing without a name.
std::optional<ToolCall> readInvoke(const Characters& text, std::size_t bodyStart,
                                   std::size_t bodyEnd,
                                   const std::optional<ToolDefinitions>& tools) {
  const auto& m = markers();
  const auto close = text.find(m.tagEnd, bodyStart);
  if (!close || *close >= bodyEnd) return std::nullopt;
  const auto name = unquotedAttributeValue(text.slice(bodyStart, *close));
  if (name.empty()) return std::nullopt;
  const auto schemas = declaredParameterProperties(name, tools);
  auto arguments = LooseValue::object();
  std::size_t i = *close + 1;
  while (true) {
    const auto open = text.find(m.parameterOpen, i);
    // A parameter opening past bodyEnd belongs to a later invoke.
    if (!open || *open + m.parameterOpen.size() > bodyEnd) break;
    const std::size_t keyStart = *open + m.parameterOpen.size();
    const auto keyEnd = text.find(m.tagEnd, keyStart);
    if (!keyEnd || *keyEnd >= bodyEnd) break;
    const auto valueEnd = text.find(m.parameterClose, *keyEnd + 1);
    // An unclosed parameter ends the reading, but the parameters before it stay in the call.
    if (!valueEnd || *valueEnd + m.parameterClose.size() > bodyEnd) break;
    const auto key = std::string(unquotedAttributeValue(text.slice(keyStart, *keyEnd)));
    const auto value = parameterValueText(text.slice(*keyEnd + 1, *valueEnd));
    const auto* schema = looseEntry(schemas, key);
    // A repeated key keeps its last value. Without an object schema for the key, the coercion gets
    // a null schema.
    arguments[key] = coerceJSONValue(JSONValue::string(std::string(value)),
                                     schema && schema->is_object() ? schema : nullptr, 0)
                         .anyValue();
    i = *valueEnd + m.parameterClose.size();
  }
  return ToolCall{ToolCall::Function::fromLooseArguments(std::string(name), arguments),
                  std::nullopt};
}

}  // namespace

std::vector<ToolCall> MiniMaxM2ToolCallParser::parseAll(
    std::string_view content, const std::optional<ToolDefinitions>& tools) const {
  // Must be read from the original content, because the next step removes the end tag.
  const bool closed = containsText(content, *endTag());
  const std::string stripped =
      removingOccurrences(removingOccurrences(content, *startTag()), *endTag());
  const Characters text(trimmed(stripped));
  const auto& m = markers();
  std::vector<ToolCall> calls;
  std::size_t i = 0;
  while (true) {
    const auto open = text.find(m.invokeOpen, i);
    const auto close = text.find(m.invokeClose, i);
    if (!open || !close || *close < *open + m.invokeOpen.size()) break;
    if (auto call = readInvoke(text, *open + m.invokeOpen.size(), *close, tools)) {
      calls.push_back(std::move(*call));
    }
    // Moves on even when readInvoke gave nothing, which is how a nameless invoke is skipped.
    i = *close + m.invokeClose.size();
  }
  // A block that the end of the stream cut inside an invoke, or inside the marker that opens
  // one, is incomplete as a whole.
  if (!closed) {
    const auto rest = trimmed(text.slice(i, text.size()));
    // A rest of "<inv" could still become an invoke, so the block is dropped. A lone "<" could
    // equally start the end tag, so the calls already read are kept.
    if (containsText(rest, m.invokeOpen.text()) ||
        (!rest.empty() && hasPrefixText(m.invokeOpen.text(), rest) &&
         !hasPrefixText(*endTag(), rest))) {
      return {};
    }
  }
  return calls;
}

std::optional<ToolCall> MiniMaxM2ToolCallParser::parse(
    std::string_view content, const std::optional<ToolDefinitions>& tools) const {
  return firstCall(parseAll(content, tools));
}

}  // namespace VantrelCommon
