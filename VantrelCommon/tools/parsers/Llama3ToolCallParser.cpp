/*
 * Reads content as JSON function objects first and as Python-style calls when that fails. Both
 * entry points drop everything up to the python tag, then try to decode a LlamaFunction, whose
 * toolCall() builds the result. parseEOS tries a JSON list before the single object. The fallback
 * passes no tags to PythonicToolCallParser, since the marker is already gone by then.
 */
#include "VantrelCommon/tools/parsers/Llama3ToolCallParser.h"

#include <map>
#include <utility>

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/parsers/PythonicToolCallParser.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "json/DecodingError.h"

namespace VantrelCommon {
namespace {

constexpr std::string_view pythonTag = "<|python_tag|>";

// An absent key stays nullopt instead of becoming an empty object; toolCall() depends on that
// difference.
std::optional<JSONValue::Object> decodeObject(const json::KeyedContainer& members,
                                              std::string_view key) {
  auto object = members.optional<std::map<std::string, JSONValue>>(key);
  if (!object) return std::nullopt;
  return JSONValue::Object(object->begin(), object->end());
}

// The text after the first inline call marker, trimmed.
std::string_view inlineCallText(std::string_view content) {
  if (const auto after = textAfter(content, pythonTag)) content = *after;
  return trimmed(content);
}

// A DecodingError here means "not this form" and lets the caller try the next one. Other
// exceptions pass through.
template <class T>
std::optional<T> decodeJSON(std::string_view text) {
  try {
    return json::decode<T>(text, kJSONValueParseOptions);
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
}

}  // namespace

Llama3ToolCallParser::LlamaFunction Llama3ToolCallParser::LlamaFunction::decode(
    const json::Decoder& decoder) {
  const auto members = decoder.container();
  auto id = members.optional<std::string>("id");
  // The one required key: an object without it does not decode, and the caller goes on to the next
  // form.
  auto name = members.required<std::string>("name");
  return {std::move(id), std::move(name), decodeObject(members, "parameters"),
          decodeObject(members, "arguments")};
}

void Llama3ToolCallParser::LlamaFunction::encode(json::Encoder& encoder) const {
  if (id) encoder.encode("id", *id);
  encoder.encode("name", name);
  if (parameters) encoder.encode("parameters", JSONValue::anyDictionary(*parameters));
  if (arguments) encoder.encode("arguments", JSONValue::anyDictionary(*arguments));
}

ToolCall Llama3ToolCallParser::LlamaFunction::toolCall() const {
  // Presence decides, not content: an empty "parameters" object beside a filled "arguments" gives
  // a call without arguments.
  const auto& chosen = parameters ? parameters : arguments;
  return ToolCall{{name, chosen.value_or(JSONValue::Object{})}, id};
}

std::optional<ToolCall> Llama3ToolCallParser::parse(
    std::string_view content, const std::optional<ToolDefinitions>& tools) const {
  const auto text = inlineCallText(content);
  if (const auto function = decodeJSON<LlamaFunction>(text)) return function->toolCall();
  return firstCall(PythonicToolCallParser::parseCalls(text, tools, std::nullopt, std::nullopt));
}

std::vector<ToolCall> Llama3ToolCallParser::parseEOS(
    std::string_view content, const std::optional<ToolDefinitions>& tools) const {
  const auto text = inlineCallText(content);
  // An empty list "[]" decodes too, so it returns no calls here and the later forms are not tried.
  if (const auto functions = decodeJSON<std::vector<LlamaFunction>>(text)) {
    std::vector<ToolCall> calls;
    for (const auto& function : *functions) calls.push_back(function.toolCall());
    return calls;
  }
  if (const auto function = decodeJSON<LlamaFunction>(text)) return {function->toolCall()};
  return PythonicToolCallParser::parseCalls(text, tools, std::nullopt, std::nullopt);
}

}  // namespace VantrelCommon
