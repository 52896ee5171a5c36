#pragma once

// A bracket-aware walk over hand-written structured text (Python call syntax, loose JSON): it
// finds a character at the top level, the bracket that closes a given one, and splits at
// top-level separators. Quoted text and spans enclosed by the escape marker are invisible to
// every operation. Positions are byte offsets into the text given; the walk goes by characters.
// Never throws; immutable, safe to share between threads.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VantrelCommon {

struct StructuredTextScanner {
  // Characters that open quoted text; it ends at the next unescaped same character.
  std::vector<std::string> quotes;
  // Opens an opaque span that ends at the next occurrence of the same marker.
  std::optional<std::string> escapeMarker;

  // Receives (byte offset, character, depth) for every character the walk visits and answers
  // true to stop. An opening bracket is visited at the depth before it, a closing bracket at
  // the depth after it (never below zero); brackets of different kinds are not matched. Returns
  // false when the walk ended in an escape-marker span that never closes.
  using Visitor = std::function<bool(std::size_t, std::string_view, int)>;
  bool forEachTopLevelCharacter(std::string_view text, const Visitor& visitor) const;

  // The first occurrence of the character visited at depth zero.
  std::optional<std::size_t> firstTopLevelIndex(std::string_view character,
                                                std::string_view text) const;
  // When the character at `from` is an opening bracket, the offset of the bracket that closes
  // it: the first closing bracket at depth 1, which must be its partner.
  std::optional<std::size_t> matchingCloseIndex(std::string_view text, std::size_t from) const;
  // The pieces between separators visited at depth zero (empty and blank pieces kept); the text
  // after the last separator is a piece only when it holds a non-whitespace character.
  std::vector<std::string_view> split(std::string_view text, std::string_view separator) const;
};

}  // namespace VantrelCommon
