/*
 * Finds the end of a tool call in text that arrives in pieces. begin resets the watch, chooses a
 * mode from the tags and the held text, and runs that text through feed; later pieces go to feed
 * directly. String, escape, brace and partial tag state live in the fields, so an end tag or
 * string may be split between pieces.
 */
#include "VantrelCommon/tools/ToolCallEndWatch.h"

#include "VantrelCommon/tools/parsers/DialectText.h"
#include "VantrelCommon/tools/values/Characters.h"

namespace VantrelCommon {

std::optional<std::size_t> ToolCallEndWatch::begin(std::string_view held,
                                                   const std::optional<std::string>& startTag,
                                                   const std::optional<std::string>& endTag) {
  *this = {};
  std::size_t payload = 0;
  if (!startTag) {
    mode_ = Mode::jsonObject;
  } else if (endTag) {
    payload = hasPrefixText(held, *startTag) ? startTag->size() : 0;
    const auto body = trimmedOfWhitespace(held.substr(payload));
    // Decided once, from the held text alone: a payload whose brace has not arrived yet is watched
    // as plain end tag text.
    const bool jsonPayload = *startTag == "<tool_call>" && startsWithCharacter(body, "{");
    mode_ = jsonPayload ? Mode::jsonFrame : Mode::endTag;
    endTag_ = *endTag;
  }
  const auto end = feed(held.substr(payload));
  if (!end) return std::nullopt;
  // feed counted from the payload, so the start tag's length is added back.
  return payload + *end;
}

std::optional<std::size_t> ToolCallEndWatch::feed(std::string_view text) {
  if (mode_ == Mode::endOfGeneration) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char byte = text[i];
    if (mode_ != Mode::endTag) {
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (byte == '\\') {
          escaped_ = true;
        } else if (byte == '"') {
          inString_ = false;
        }
        continue;
      }
      if (byte == '"') {
        inString_ = true;
        matched_ = 0;
        continue;
      }
    }
    if (mode_ == Mode::jsonObject) {
      if (byte == '{') ++depth_;
      // A closing brace before the first opening one is ignored. For {"a":{}} the depth runs 1, 2,
      // 1, 0 and the result is 8.
      if (byte == '}' && depth_ > 0 && --depth_ == 0) return i + 1;
      continue;
    }
    // The longest end of the text seen so far that begins the end tag: the matched part and
    // this byte, or failing that a shorter end of them.
    std::size_t k = matched_ + 1;
    // With end tag "aab" and "aa" matched, another "a" fails at k = 3 but fits at k = 2, so "aaab"
    // is still found.
    while (k > 0 && (endTag_[k - 1] != byte ||
                     endTag_.compare(0, k - 1, endTag_, matched_ + 1 - k, k - 1) != 0)) {
      --k;
    }
    matched_ = k;
    if (matched_ == endTag_.size()) return i + 1;
  }
  return std::nullopt;
}

}  // namespace VantrelCommon
