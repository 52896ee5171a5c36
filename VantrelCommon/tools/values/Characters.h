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
  Characters(const Characters& other);
  Characters& operator=(const Characters& other);
  Characters(Characters&& other) noexcept;
  Characters& operator=(Characters&& other) noexcept;

  // The characters from index `first` on (first <= size()), sharing these boundaries: made
  // without walking the text, and valid while this object lives unchanged.
  Characters suffix(std::size_t first) const;

  std::string_view text() const { return text_; }
  std::size_t size() const { return count_; }
  bool empty() const { return size() == 0; }
  // Character i (i < size()).
  std::string_view operator[](std::size_t i) const {
    return text_.substr(offset(i), offset(i + 1) - offset(i));
  }
  // The byte offset where character i starts; offset(size()) is the text's size.
  std::size_t offset(std::size_t i) const { return bounds_[i] - base_; }
  // The characters from index first up to, not including, last (first <= last <= size()).
  std::string_view slice(std::size_t first, std::size_t last) const {
    return text_.substr(offset(first), offset(last) - offset(first));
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
  Characters(std::string_view text, const std::size_t* bounds, std::size_t count, std::size_t base)
      : text_(text), bounds_(bounds), count_(count), base_(base) {}
  void adopt(const Characters& other);

  std::string_view text_;
  std::vector<std::size_t> owned_;       // the boundaries, unless this is a suffix of another
  const std::size_t* bounds_ = nullptr;  // count_ + 1 byte offsets, each base_ too large
  std::size_t count_ = 0;
  std::size_t base_ = 0;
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
