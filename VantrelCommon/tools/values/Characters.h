#pragma once

// Model text seen as the platform string type sees it: a sequence of characters (extended
// grapheme clusters) that compare by canonical equivalence. Searches match whole characters
// only, so "<tag>" is not found in "<tag>\u0301", and positions are byte offsets.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace VantrelCommon {

// True when two characters are canonically equivalent ("\"" never equals "\"\u0301").
bool sameCharacter(std::string_view a, std::string_view b);

class Characters {
 public:
  explicit Characters(std::string_view text);

  std::string_view text() const { return text_; }
  std::size_t size() const { return bounds_.size() - 1; }
  bool empty() const { return size() == 0; }
  // Character i (i < size()).
  std::string_view operator[](std::size_t i) const {
    return text_.substr(bounds_[i], bounds_[i + 1] - bounds_[i]);
  }
  // The byte offset where character i starts; offset(size()) is the text's size.
  std::size_t offset(std::size_t i) const { return bounds_[i]; }
  // The characters from index first up to, not including, last (first <= last <= size()).
  std::string_view slice(std::size_t first, std::size_t last) const {
    return text_.substr(bounds_[first], bounds_[last] - bounds_[first]);
  }
  // The index of the character that starts at a byte offset; nothing inside a character.
  std::optional<std::size_t> indexAt(std::size_t byteOffset) const;

  // True when the characters from index i on begin with all characters of the pattern.
  bool matchesAt(std::size_t i, const Characters& pattern) const;
  // The index of the first character at or after `from` where the pattern matches.
  std::optional<std::size_t> find(const Characters& pattern, std::size_t from = 0) const;
  // The largest k above `atLeast` and below the pattern's length such that the last k
  // characters are the pattern's first k (the end that could still grow into the pattern);
  // `atLeast` when there is none.
  std::size_t partialMatchAtEnd(const Characters& pattern, std::size_t atLeast = 0) const;

 private:
  std::string_view text_;
  std::vector<std::size_t> bounds_;
};

// The text's first character (empty for an empty text), found without walking the whole text.
std::string_view firstCharacter(std::string_view text);
// True when the text's first character is exactly `character`.
inline bool startsWithCharacter(std::string_view text, std::string_view character) {
  return firstCharacter(text) == character;
}

// The byte offset of the first occurrence of needle at or after byte `from` (a character
// boundary), matched by characters.
std::optional<std::size_t> findText(std::string_view haystack, std::string_view needle,
                                    std::size_t from = 0);
inline bool containsText(std::string_view haystack, std::string_view needle) {
  return findText(haystack, needle).has_value();
}

// The pieces between the occurrences of a non-empty separator, empty pieces included.
std::vector<std::string_view> components(std::string_view text, std::string_view separator);

// Removes the platform's whitespace-and-newline scalars at both ends.
std::string_view trimmed(std::string_view text);

}  // namespace VantrelCommon
