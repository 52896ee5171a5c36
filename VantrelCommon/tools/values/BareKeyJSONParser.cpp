/*
 * Turns object text with unquoted keys into JSON that the ordinary reader accepts. The public
 * parse first tries the text unchanged and rewrites it only if that fails, so valid JSON is never
 * altered. The rewriting recurses through nested containers, and one piece that cannot be
 * rewritten makes the whole text give nothing.
 */
#include "VantrelCommon/tools/values/BareKeyJSONParser.h"

#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"
#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

bool isBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (const char32_t scalar : unicode::scalars(key)) {
    if (scalar == '_' || scalar == '-' || scalar == '.') continue;
    if (!unicode::isFoundationAlphanumeric(scalar)) return false;
  }
  return true;
}

// Compares whole characters, so a quote carrying a combining mark does not count, and a lone quote
// is too short. What lies between the quotes is not checked here.
bool isQuotedKey(std::string_view key) {
  const Characters characters(key);
  return characters.size() > 1 && characters[0] == "\"" &&
         characters[characters.size() - 1] == "\"";
}

}  // namespace

std::optional<LooseValue> BareKeyJSONParser::parse(std::string_view text) const {
  if (auto value = readJSONContainer(text)) return jsonCompatibleValue(*value);
  const auto rewritten = normalize(text);
  if (!rewritten) return std::nullopt;
  if (auto value = readJSONContainer(*rewritten)) return jsonCompatibleValue(*value);
  return std::nullopt;
}

std::optional<std::string> BareKeyJSONParser::normalize(std::string_view text) const {
  return normalize(text, 0);
}

std::optional<std::string> BareKeyJSONParser::normalize(std::string_view text, int depth) const {
  // As for Python literals, no value is read inside 32 nested containers.
  if (depth >= maximumDepth) return std::nullopt;
  const auto body = trimmed(text);
  // An empty value passes through, so {a:} becomes {"a":}, which the JSON reading then refuses.
  if (body.empty()) return std::string();
  const bool isObject = startsWithCharacter(body, "{");
  if (!isObject && !startsWithCharacter(body, "[")) return std::string(body);
  // The opening bracket must close at the very last byte: {a:1} x gives nothing.
  const auto close = scanner.matchingCloseIndex(body, 0);
  if (!close || *close != body.size() - 1) return std::nullopt;
  const auto pieces = scanner.split(body.substr(1, body.size() - 2), ",");
  std::string out(1, body.front());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back(',');
    auto piece = pieces[i];
    if (!isObject) {
      const auto value = normalize(piece, depth + 1);
      if (!value) return std::nullopt;
      out += *value;
      continue;
    }
    // Only the first top-level colon separates key from value, so {a: b:c} has the key a and the
    // value b:c.
    const auto colon = scanner.firstTopLevelIndex(":", piece);
    if (!colon) return std::nullopt;
    const auto key = trimmed(piece.substr(0, *colon));
    if (isQuotedKey(key)) {
      out += key;
    } else if (isBareKey(key)) {
      out.push_back('"');
      out += key;
      out.push_back('"');
    } else {
      return std::nullopt;
    }
    out.push_back(':');
    const auto value = normalize(piece.substr(*colon + 1), depth + 1);
    if (!value) return std::nullopt;
    out += *value;
  }
  out.push_back(isObject ? '}' : ']');
  return out;
}

}  // namespace VantrelCommon
