/*
 * Matches, cuts and trims text for the dialect parsers, returning views into the caller's text
 * except where pieces must be joined. Comparisons go by whole characters, so a match may differ in
 * byte length from the marker; cut positions are therefore taken from character offsets in the
 * text, not from the marker's size. Space trimming works on single scalars instead.
 */
#include "VantrelCommon/tools/parsers/DialectText.h"

#include <algorithm>

#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

// A no-break space counts, being a space separator; a line feed does not, being a control
// character.
bool isSpaceScalar(char32_t scalar) {
  return scalar == U'\t' ||
         unicode::generalCategory(scalar) == unicode::GeneralCategory::spaceSeparator;
}

// The byte length of the text's leading characters that match the prefix's. The characters are
// read from a leading window of the text that holds one character more than the prefix: the
// boundaries before a window's last character are those of the whole text, so a long text is
// not walked for a short prefix.
std::optional<std::size_t> prefixLength(std::string_view text, std::string_view prefix) {
  const Characters pattern(prefix);
  // A prefix of one byte starts with a window of at most 20 bytes. The factor leaves room for text
  // that spells the same characters with more bytes.
  std::size_t length = std::min(text.size(), 4 * prefix.size() + 16);
  while (true) {
    // Moves the window's end past UTF-8 continuation bytes, so that it does not split a scalar.
    while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
      ++length;
    }
    const Characters window(text.substr(0, length));
    // The window's last character could still grow with the bytes behind it, so the answer counts
    // only when the match ends before that character or the window is the whole text. Otherwise
    // the window doubles, which ends at the text's size at the latest.
    if (length == text.size() || pattern.size() < window.size()) {
      if (!window.matchesAt(0, pattern)) return std::nullopt;
      return window.offset(pattern.size());
    }
    length = std::min(text.size(), 2 * length);
  }
}

}  // namespace

bool hasPrefixText(std::string_view text, std::string_view prefix) {
  return prefixLength(text, prefix).has_value();
}

bool hasSuffixText(std::string_view text, std::string_view suffix) {
  const Characters characters(text);
  const Characters pattern(suffix);
  // The size test must come first: the sizes are unsigned and the subtraction would wrap for a
  // suffix longer than the text.
  return pattern.size() <= characters.size() &&
         characters.matchesAt(characters.size() - pattern.size(), pattern);
}

std::optional<std::string_view> droppingPrefix(std::string_view text, std::string_view prefix) {
  const auto length = prefixLength(text, prefix);
  if (!length) return std::nullopt;
  return text.substr(*length);
}

std::optional<std::string_view> droppingSuffix(std::string_view text, std::string_view suffix) {
  const Characters characters(text);
  const Characters pattern(suffix);
  if (pattern.size() > characters.size()) return std::nullopt;
  const std::size_t start = characters.size() - pattern.size();
  if (!characters.matchesAt(start, pattern)) return std::nullopt;
  return text.substr(0, characters.offset(start));
}

std::optional<std::string_view> textAfter(std::string_view text, std::string_view marker) {
  const Characters characters(text);
  const Characters pattern(marker);
  const auto found = characters.find(pattern);
  if (!found) return std::nullopt;
  // The matched stretch is measured in the text itself: a marker with é as one scalar also matches
  // e plus a combining accent, which is one byte longer.
  return text.substr(characters.offset(*found + pattern.size()));
}

std::optional<std::string_view> textBefore(std::string_view text, std::string_view marker) {
  const auto found = findText(text, marker);
  if (!found) return std::nullopt;
  return text.substr(0, *found);
}

std::string removingOccurrences(std::string_view text, std::string_view marker) {
  if (marker.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // The joined result is not searched again: removing "ab" from "aabb" leaves "ab".
  for (const auto piece : components(text, marker)) out += piece;
  return out;
}

std::string_view trimmedSpaces(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t scalar = 0;
    const auto length = unicode::decodeWellFormed(text, start, scalar);
    // A length of zero, for bytes that do not decode, ends the trimming, so malformed bytes are
    // kept.
    if (length == 0 || !isSpaceScalar(scalar)) break;
    start += length;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    char32_t scalar = 0;
    const auto length = unicode::decodeWellFormed(text, begin, scalar);
    // The scalar must reach exactly to the end. For a no-break space, bytes C2 A0, the step back
    // lands on C2 and the length 2 fits; stray continuation bytes do not fit and stay.
    if (length != end - begin || !isSpaceScalar(scalar)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::string_view trimmedOfWhitespace(std::string_view text) {
  return unicode::trimmingTrailingWhitespace(unicode::trimmingLeadingWhitespace(text));
}

bool isWhitespaceOnly(std::string_view text) {
  return trimmedOfWhitespace(text).empty();
}

std::string_view unquotedAttributeValue(std::string_view text) {
  const auto value = trimmedSpaces(text);
  const Characters characters(value);
  if (characters.empty()) return value;
  const auto first = characters[0];
  if ((first != "\"" && first != "'") || characters[characters.size() - 1] != first) return value;
  // A lone quote is both the first and the last character: nothing remains.
  if (characters.size() == 1) return value.substr(0, 0);
  // For 'Paris' the last character has offset 6, so 5 bytes are taken from offset 1. Only one pair
  // goes: ""a"" becomes "a" with its inner quotes.
  return value.substr(first.size(), characters.offset(characters.size() - 1) - first.size());
}

}  // namespace VantrelCommon
