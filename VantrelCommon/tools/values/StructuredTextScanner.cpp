/*
 * One walk does the scanning, and the other three operations are visitors on top of it.
 * forEachTopLevelCharacter passes over quoted text and marker spans without calling the visitor
 * and hands over the remaining characters with their bracket depth. The visitor gathers its result
 * in captured locals and returns true to end the walk early. No state is kept between calls, so
 * each walk starts outside quotes at depth zero.
 */
#include "VantrelCommon/tools/values/StructuredTextScanner.h"

#include <algorithm>

#include "VantrelCommon/tools/values/Characters.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {
namespace {

// The partner of an opening bracket, or empty for any other character.
std::string_view closingPartner(std::string_view character) {
  if (character == "(") return ")";
  if (character == "[") return "]";
  if (character == "{") return "}";
  return {};
}

bool isClosingBracket(std::string_view character) {
  return character == ")" || character == "]" || character == "}";
}

}  // namespace

bool StructuredTextScanner::forEachTopLevelCharacter(std::string_view text,
                                                     const Visitor& visitor) const {
  const Characters characters(text);
  const bool hasMarker = escapeMarker && !escapeMarker->empty();
  const Characters marker(hasMarker ? std::string_view(*escapeMarker) : std::string_view());
  std::optional<std::string_view> openQuote;
  bool escaped = false;
  int depth = 0;
  std::size_t i = 0;
  while (i < characters.size()) {
    // The marker is tested before the quotes, so one that begins with a quote character still
    // opens a span; inside quoted text it is ordinary text.
    if (hasMarker && !openQuote && characters.matchesAt(i, marker)) {
      // The search starts past the opening marker, which would otherwise match as its own close.
      const auto close = characters.find(marker, i + marker.size());
      if (!close) return false;
      i = *close + marker.size();
      continue;
    }
    const auto c = characters[i];
    if (openQuote) {
      if (escaped) {
        escaped = false;
      } else if (c == "\\") {
        escaped = true;
      } else if (sameCharacter(c, *openQuote)) {
        openQuote.reset();
      }
      ++i;
      continue;
    }
    const auto quote = std::find_if(quotes.begin(), quotes.end(),
                                    [&](const std::string& q) { return sameCharacter(c, q); });
    if (quote != quotes.end()) {
      openQuote = *quote;
      ++i;
      continue;
    }
    bool stop = false;
    // For "(a)" the visitor gets "(" at 0, "a" at 1 and ")" at 0, so both brackets of an outermost
    // pair count as top level.
    if (!closingPartner(c).empty()) {
      stop = visitor(characters.offset(i), c, depth);
      ++depth;
    } else if (isClosingBracket(c)) {
      // A stray closing bracket leaves the depth at zero: in "a),b" the comma is still at the top
      // level.
      depth = std::max(0, depth - 1);
      stop = visitor(characters.offset(i), c, depth);
    } else {
      stop = visitor(characters.offset(i), c, depth);
    }
    if (stop) return true;
    ++i;
  }
  return true;
}

std::optional<std::size_t> StructuredTextScanner::firstTopLevelIndex(std::string_view character,
                                                                     std::string_view text) const {
  std::optional<std::size_t> found;
  forEachTopLevelCharacter(text, [&](std::size_t offset, std::string_view c, int depth) {
    if (depth == 0 && sameCharacter(c, character)) {
      found = offset;
      return true;
    }
    return false;
  });
  return found;
}

std::optional<std::size_t> StructuredTextScanner::matchingCloseIndex(std::string_view text,
                                                                     std::size_t from) const {
  if (from >= text.size()) return std::nullopt;
  // The walk starts afresh at `from`; its first visited character must be the opening bracket
  // itself (a quote or a marker there is not a bracket).
  std::string_view partner;
  std::optional<std::size_t> found;
  // Counts the opening bracket as 1. For "f(a[0])" with from 1, "[" raises it to 2, "]" lowers it
  // to 1, and ")" at offset 5 of the substring gives 6.
  int depth = 0;
  forEachTopLevelCharacter(text.substr(from), [&](std::size_t offset, std::string_view c, int) {
    if (partner.empty()) {
      partner = offset == 0 ? closingPartner(c) : std::string_view();
      depth = 1;
      return partner.empty();
    }
    if (!closingPartner(c).empty()) {
      ++depth;
    } else if (isClosingBracket(c)) {
      if (depth >= 2) {
        --depth;
      } else {
        // A bracket of the wrong kind ends the search with nothing, as in "(a]".
        if (c == partner) found = from + offset;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The pieces are views into the text, which must outlive them. Splitting "a, f(1,2), " at ","
// gives "a" and " f(1,2)"; the blank tail is dropped.
std::vector<std::string_view> StructuredTextScanner::split(std::string_view text,
                                                           std::string_view separator) const {
  std::vector<std::string_view> pieces;
  std::size_t pieceStart = 0;
  forEachTopLevelCharacter(text, [&](std::size_t offset, std::string_view c, int depth) {
    if (depth == 0 && sameCharacter(c, separator)) {
      pieces.push_back(text.substr(pieceStart, offset - pieceStart));
      pieceStart = offset + c.size();
    }
    return false;
  });
  const auto tail = Characters(text.substr(pieceStart));
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (!unicode::isWhitespaceCharacter(tail[i])) {
      pieces.push_back(text.substr(pieceStart));
      break;
    }
  }
  return pieces;
}

}  // namespace VantrelCommon
