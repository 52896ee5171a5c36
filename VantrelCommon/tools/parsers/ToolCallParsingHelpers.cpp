/*
 * Holds the JSON reading steps that parsers share: cutting a leading object out of a text,
 * decoding one call from bytes, reducing loose values to JSON kinds and checking a name against
 * the declared tools. The object scan only balances braces and does not validate the JSON;
 * decoding is a separate step that reports failure as an empty result.
 */
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"

#include <nlohmann/json.hpp>

#include "VantrelCommon/tools/values/Characters.h"
#include "json/DecodingError.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {

std::optional<JSONLeadingObjectScanner::LeadingObject> JSONLeadingObjectScanner::leadingObject(
    std::string_view text) const {
  const Characters characters(text);
  std::size_t i = 0;
  while (i < characters.size() && unicode::isWhitespaceCharacter(characters[i])) ++i;
  if (i == characters.size() || !sameCharacter(characters[i], startCharacter)) return std::nullopt;
  const std::size_t start = characters.offset(i);
  // In {"a":{"b":"}"}} x the depth rises to 2, the brace inside the string is skipped, the next
  // one lowers the depth to 1, and the last one, met at depth 1, ends the object and leaves " x"
  // as the rest.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (; i < characters.size(); ++i) {
    const auto c = characters[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == "\\") {
        escaped = true;
      } else if (c == "\"") {
        inString = false;
      }
      continue;
    }
    if (c == "\"") {
      inString = true;
    } else if (c == "{") {
      ++depth;
    } else if (c == "}") {
      if (depth == 1) {
        const std::size_t end = characters.offset(i + 1);
        return LeadingObject{text.substr(start, end - start), text.substr(end)};
      }
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<ToolCall> decodeJSONToolCall(std::string_view bytes) {
  auto root = readJSONContainer(bytes);
  if (!root || !root->is_object()) return std::nullopt;
  auto id = looseString(*root, "id");
  LooseValue object = *root;
  if (const auto* function = looseEntry(*root, "function"); function && function->is_object()) {
    object = *function;
    if (!id) id = looseString(object, "id");
  }
  if (const auto* arguments = looseEntry(object, "arguments");
      arguments && arguments->is_string()) {
    auto parsed = readJSONContainer(arguments->get<std::string>());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    // Arguments sent as a string of JSON are replaced by the object they hold, so the decoder
    // below meets one shape only.
    object["arguments"] = std::move(*parsed);
  }
  try {
    const nlohmann::json document(object);
    // A DecodingError becomes an empty result, since parsers promise their callers not to throw.
    return ToolCall{ToolCall::Function::decode(json::Decoder(document)), std::move(id)};
  } catch (const json::DecodingError&) {
    return std::nullopt;
  }
}

LooseValue jsonCompatibleValue(const LooseValue& value) {
  if (value.is_array()) {
    auto out = LooseValue::array();
    for (const auto& element : value) out.push_back(jsonCompatibleValue(element));
    return out;
  }
  if (value.is_object()) {
    auto out = LooseValue::object();
    for (const auto& [key, member] : value.items()) out[key] = jsonCompatibleValue(member);
    return out;
  }
  // Binary and discarded values are kinds of the JSON library that JSON text cannot express.
  if (value.is_binary() || value.is_discarded()) return looseDescription(value);
  return value;
}

bool isDeclaredTool(std::string_view name, const std::optional<ToolDefinitions>& tools) {
  if (!tools || tools->empty()) return true;
  for (const auto& tool : *tools) {
    const auto* function = looseEntry(tool, "function");
    // An entry without a "function" object is passed over and does not end the search.
    if (function == nullptr || !function->is_object()) continue;
    if (const auto declared = looseString(*function, "name"); declared && *declared == name) {
      return true;
    }
  }
  return false;
}

}  // namespace VantrelCommon
