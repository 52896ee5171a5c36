/*
 * Reads ATEM blocks by narrowing views: from the block to its one invoke, then to the parameters
 * in that invoke's body. Each level checks that only whitespace lies around the elements it found,
 * so stray text fails the call instead of being dropped. The declaration of the called tool is
 * looked up before the parameters, because its schemas decide how each value is typed and which
 * names are allowed. parseEOS cuts a longer text into blocks and hands them to parse one by one,
 * and nothing is kept between calls.
 */
#include "VantrelCommon/tools/parsers/ATEMToolCallParser.h"

#include <set>
#include <utility>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"
#include "VantrelCommon/tools/validation/ArgumentNormalization.h"
#include "VantrelCommon/tools/validation/DeclaredParameterTypes.h"
#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "VantrelCommon/tools/values/JSONValue.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

// Both views point into the text that was searched and own nothing, so an Element must not outlive
// that text.
struct Element {
  std::string_view attributes;  // between the prefix and the ">" of the opening tag
  std::string_view body;
  std::size_t start = 0;  // character index of the prefix
  std::size_t end = 0;    // character index right after the closing tag
};

// The first element with this opening prefix at or after character `from`; the prefix counts
// only before whitespace, ">" or the end of the text. No nesting, no entities.
std::optional<Element> xmlElement(const Characters& text, std::size_t from, std::string_view prefix,
                                  std::string_view closingTag) {
  const Characters opening(prefix);
  const Characters closing(closingTag);
  // The search resumes right after a rejected prefix, so a longer tag name such as "<atem:invoked"
  // is passed over and a later real element is still found.
  while (const auto found = text.find(opening, from)) {
    const std::size_t next = *found + opening.size();
    from = next;
    if (next < text.size() && text[next] != ">" && !unicode::isWhitespaceCharacter(text[next])) {
      continue;
    }
    const auto tagEnd = text.find(Characters(">"), next);
    if (!tagEnd) return std::nullopt;
    // The first closing tag ends the element. A value that contains the closing tag itself is cut
    // there, and its remainder then fails the caller's whitespace check.
    const auto close = text.find(closing, *tagEnd + 1);
    if (!close) return std::nullopt;
    return Element{text.slice(next, *tagEnd), text.slice(*tagEnd + 1, *close), *found,
                   *close + closing.size()};
  }
  return std::nullopt;
}

// The value of name="…" or name='…' in a tag's attribute text.
std::optional<std::string_view> xmlAttribute(std::string_view attributes, std::string_view name) {
  const Characters characters(attributes);
  const std::string assignment = std::string(name) + "=";
  const Characters pattern(assignment);
  std::size_t i = 0;
  while (const auto found = characters.find(pattern, i)) {
    i = *found + 1;
    // A match in the middle of a word belongs to another attribute: in filename="a" name="b" the
    // first "name=" follows an "e" and is skipped, the second follows a space and gives b. No
    // spaces are allowed around "=".
    if (*found > 0 && !unicode::isWhitespaceCharacter(characters[*found - 1])) continue;
    const std::size_t quoteIndex = *found + pattern.size();
    if (quoteIndex == characters.size()) return std::nullopt;
    const auto quote = characters[quoteIndex];
    if (quote != "\"" && quote != "'") return std::nullopt;
    const auto close = characters.find(Characters(quote), quoteIndex + 1);
    if (!close) return std::nullopt;
    // The find works in character indexes while substr needs bytes, so both ends are converted. An
    // empty value comes back as an empty view, not as nothing; parse refuses it itself.
    return attributes.substr(characters.offset(quoteIndex + 1),
                             characters.offset(*close) - characters.offset(quoteIndex + 1));
  }
  return std::nullopt;
}

// What parse needs from a tool's declaration. The defaults describe a tool that declares no usable
// parameters: nothing typed, nothing required, undeclared names allowed.
struct DeclaredParameters {
  LooseValue properties = LooseValue::object();  // dictionary schemas only
  std::vector<std::string> required;
  bool refusesUndeclared = false;
};

// Gives nothing only when the tool is not declared, which fails the call. A declaration whose
// "parameters" is absent or not an object still gives a result, with the defaults.
std::optional<DeclaredParameters> declaredParameterSchemas(
    std::string_view name, const std::optional<ToolDefinitions>& tools) {
  const auto* function = ToolSchemaValidator::declaredFunction(name, tools);
  if (function == nullptr) return std::nullopt;
  DeclaredParameters declared;
  const auto* parameters = looseEntry(*function, "parameters");
  if (parameters == nullptr || !parameters->is_object()) return declared;
  if (const auto* properties = looseEntry(*parameters, "properties");
      properties && properties->is_object()) {
    for (const auto& [key, schema] : properties->items()) {
      // A property whose schema is not an object, such as true, is left out and later counts as
      // undeclared: its value goes untyped, or is refused when undeclared names are.
      if (schema.is_object()) declared.properties[key] = schema;
    }
  }
  if (const auto* required = looseEntry(*parameters, "required");
      required && required->is_array()) {
    for (const auto& entry : *required) {
      if (entry.is_string()) declared.required.push_back(entry.get<std::string>());
    }
  }
  const auto* additional = looseEntry(*parameters, "additionalProperties");
  // Only a literal false closes the list; a schema object or an absent entry leaves undeclared
  // names allowed.
  declared.refusesUndeclared = additional && additional->is_boolean() && !additional->get<bool>();
  return declared;
}

// Tells whether a value's kind fits one of the declared type names, which must already be lower
// case. An integer also passes as "number", but a floating value does not pass as "integer". A set
// with none of the listed names accepts no kind.
bool acceptsKind(JSONValue::Kind kind, const std::set<std::string>& names) {
  const auto any = [&](std::initializer_list<const char*> accepted) {
    for (const auto* name : accepted) {
      if (names.contains(name)) return true;
    }
    return false;
  };
  switch (kind) {
    case JSONValue::Kind::boolean:
      return any({"boolean", "bool"});
    case JSONValue::Kind::integer:
      return any({"integer", "int", "number"});
    case JSONValue::Kind::floating:
      return any({"number", "float"});
    case JSONValue::Kind::string:
      return any({"string", "str", "text"});
    case JSONValue::Kind::array:
      return any({"array"});
    case JSONValue::Kind::object:
      return any({"object"});
    case JSONValue::Kind::null:
      return any({"null"});
  }
  return false;
}

// Without a schema, a JSON array or object is read as such and other text is kept exactly as
// written. With one, the declared types decide, and nothing is returned when the value does not
// fit them.
std::optional<LooseValue> atemArgumentValue(std::string_view text, const LooseValue* schema) {
  if (schema == nullptr) {
    if (auto value = readJSONContainer(text)) return jsonCompatibleValue(*value);
    return LooseValue(std::string(text));
  }
  const auto types = declaredTypes(schema);
  std::set<std::string> names;
  for (const auto& type : types) names.insert(unicode::lowercased(type));
  bool onlyText = false;
  // onlyText ends true only if each name besides "null" is a text type: {"null", "string"} gives
  // true, {"integer", "string"} stops at "integer" with false, and "null" alone leaves it false.
  for (const auto& name : names) {
    if (name == "null") continue;
    onlyText = name == "string" || name == "str" || name == "text";
    if (!onlyText) break;
  }
  if (onlyText) {
    const auto word = unicode::lowercased(trimmed(text));
    // A nullable text parameter reads null, none or nil, in any case and with whitespace around,
    // as a null value. Without "null" among the types the same word stays text.
    if (names.contains("null") && (word == "null" || word == "none" || word == "nil")) {
      return LooseValue(nullptr);
    }
    // The text is returned untrimmed, since whitespace in a string argument may matter.
    return LooseValue(std::string(text));
  }
  auto typeList = LooseValue::array();
  for (const auto& type : types) typeList.push_back(type);
  // Coercion sees a schema that holds only the type list, so other keywords of the parameter's
  // schema have no part in it.
  const LooseValue typeSchema = {{"type", typeList}};
  const auto value =
      coerceJSONValue(JSONValue::string(std::string(trimmed(text))), &typeSchema, 0).anyValue();
  // Coercion alone does not prove a fit, so the resulting kind is checked: a text that is still a
  // string when only "integer" is declared is refused.
  if (!acceptsKind(JSONValue::from(value).kind(), names)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ToolCall> ATEMToolCallParser::parse(
    std::string_view content, const std::optional<ToolDefinitions>& tools) const {
  const std::string start = *startTag();
  const std::string end = *endTag();
  const auto startAt = findText(content, start);
  if (!startAt) return std::nullopt;
  // The search starts behind the start tag, so the length computed for the block below cannot go
  // negative.
  const auto endAt = findText(content, end, *startAt + start.size());
  if (!endAt) return std::nullopt;
  if (!isWhitespaceOnly(content.substr(0, *startAt)) ||
      !isWhitespaceOnly(content.substr(*endAt + end.size()))) {
    return std::nullopt;
  }
  const Characters block(content.substr(*startAt + start.size(), *endAt - *startAt - start.size()));
  const auto invoke = xmlElement(block, 0, "<atem:invoke", "</atem:invoke>");
  // This also enforces a single invoke: a second one would be non-whitespace text after the first.
  if (!invoke || !isWhitespaceOnly(block.slice(0, invoke->start)) ||
      !isWhitespaceOnly(block.slice(invoke->end, block.size()))) {
    return std::nullopt;
  }
  const auto name = xmlAttribute(invoke->attributes, "name");
  if (!name || name->empty()) return std::nullopt;
  const auto declared = declaredParameterSchemas(*name, tools);
  if (!declared) return std::nullopt;
  auto arguments = LooseValue::object();
  const Characters body(invoke->body);
  std::size_t position = 0;
  while (const auto parameter =
             xmlElement(body, position, "<atem:parameter", "</atem:parameter>")) {
    if (!isWhitespaceOnly(body.slice(position, parameter->start))) return std::nullopt;
    const auto key = xmlAttribute(parameter->attributes, "name");
    // A repeated parameter fails the call rather than letting one value silently replace the
    // other.
    if (!key || key->empty() || arguments.contains(std::string(*key))) return std::nullopt;
    const auto* schema = looseEntry(declared->properties, *key);
    if (declared->refusesUndeclared && schema == nullptr) return std::nullopt;
    auto value = atemArgumentValue(parameter->body, schema);
    if (!value) return std::nullopt;
    arguments[std::string(*key)] = std::move(*value);
    position = parameter->end;
  }
  // The loop also ends at a parameter with no closing tag. Its text is then still ahead of
  // position, so this check refuses the call.
  if (!isWhitespaceOnly(body.slice(position, body.size()))) return std::nullopt;
  // Checked after all parameters are read, as they may come in any order.
  for (const auto& required : declared->required) {
    if (!arguments.contains(required)) return std::nullopt;
  }
  return ToolCall{ToolCall::Function::fromLooseArguments(std::string(*name), arguments),
                  std::nullopt};
}

std::vector<ToolCall> ATEMToolCallParser::parseEOS(
    std::string_view text, const std::optional<ToolDefinitions>& tools) const {
  const std::string start = *startTag();
  const std::string end = *endTag();
  std::vector<ToolCall> calls;
  std::size_t position = 0;
  while (true) {
    const auto startAt = findText(text, start, position);
    if (!startAt) break;
    const auto endAt = findText(text, end, *startAt + start.size());
    if (!endAt) break;
    // The position moves on before the block is parsed, so a failed block cannot stop the blocks
    // behind it or repeat the loop.
    position = *endAt + end.size();
    if (auto call = parse(text.substr(*startAt, position - *startAt), tools)) {
      calls.push_back(std::move(*call));
    }
  }
  return calls;
}

}  // namespace VantrelCommon
