/*
 * Compares and searches UTF-8 text under canonical equivalence, so that a composed é equals e
 * followed by U+0301. The needle is decomposed whole, the haystack grapheme cluster by cluster,
 * and a match has to cover whole clusters. Results are byte offsets into the original haystack,
 * not into its decomposed form.
 */
#include "unicode/Unicode.h"
#include "unicode/Utf8Decode.h"

namespace unicode {
namespace {

// The characters of a text with their canonical decompositions, for matching under canonical
// equivalence one whole character at a time.
class DecomposedText {
 public:
  explicit DecomposedText(std::string_view text) : text_(text), bounds_(graphemeBoundaries(text)) {
    // graphemeBoundaries returns at least one entry, the end of the text, so the subtraction
    // cannot wrap even for empty text.
    decomposed_.reserve(bounds_.size() - 1);
    for (std::size_t i = 0; i + 1 < bounds_.size(); ++i) {
      const auto character = text.substr(bounds_[i], bounds_[i + 1] - bounds_[i]);
      decomposed_.push_back(detail::isAscii(character) ? std::string(character) : nfd(character));
    }
  }

  std::size_t characterCount() const { return decomposed_.size(); }
  // Accepts characterCount() as well, which gives the size of the text.
  std::size_t offset(std::size_t character) const { return bounds_[character]; }

  // The number of characters from `first` whose decompositions concatenate to `needle`, if any.
  std::optional<std::size_t> matchAt(std::size_t first, std::string_view needle) const {
    std::size_t used = 0;
    for (std::size_t i = first; i < decomposed_.size(); ++i) {
      if (used == needle.size()) return i - first;
      const auto& piece = decomposed_[i];
      // The needle must contain the whole piece. Searching for a plain e in é fails: the piece is
      // three bytes, the needle one, so an accent is not split from its letter.
      if (needle.compare(used, piece.size(), piece) != 0 || needle.size() - used < piece.size()) {
        return std::nullopt;
      }
      used += piece.size();
    }
    // The needle may be used up exactly at the last character, after the loop's own check has run
    // for the last time.
    if (used == needle.size()) return decomposed_.size() - first;
    return std::nullopt;
  }

  // True when the characters from some boundary to the end decompose to `needle`.
  bool endsWith(std::string_view needle) const {
    std::size_t used = 0;
    for (std::size_t i = decomposed_.size(); i > 0; --i) {
      // Pieces are consumed from the back; an empty needle matches at once.
      if (used == needle.size()) return true;
      const auto& piece = decomposed_[i - 1];
      if (needle.size() - used < piece.size()) return false;
      if (needle.compare(needle.size() - used - piece.size(), piece.size(), piece) != 0)
        return false;
      used += piece.size();
    }
    return used == needle.size();
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> bounds_;
  std::vector<std::string> decomposed_;
};

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // ASCII is its own decomposition, so two different ASCII texts cannot be equal. One ASCII side
  // is not enough: the Kelvin sign U+212A decomposes to K.
  if (detail::isAscii(a) && detail::isAscii(b)) return false;
  return nfd(a) == nfd(b);
}

std::optional<Match> findCanonical(std::string_view haystack, std::string_view needle,
                                   std::size_t from) {
  if (from > haystack.size()) return std::nullopt;
  const std::string pattern = nfd(needle);
  const DecomposedText text(haystack);
  // Runs one step past the last character so that an empty needle can match at the end of the
  // text.
  for (std::size_t i = 0; i <= text.characterCount(); ++i) {
    const std::size_t start = text.offset(i);
    // A `from` inside a character moves the search on to the next boundary.
    if (start < from) continue;
    if (pattern.empty()) return Match{start, 0};
    if (i == text.characterCount()) break;
    if (const auto count = text.matchAt(i, pattern)) {
      // The length is measured in the haystack: finding a decomposed é, three bytes, in composed
      // text gives a length of 2.
      return Match{start, text.offset(i + *count) - start};
    }
  }
  return std::nullopt;
}

bool containsCanonical(std::string_view haystack, std::string_view needle) {
  return findCanonical(haystack, needle).has_value();
}

bool hasPrefixCanonical(std::string_view text, std::string_view prefix) {
  return DecomposedText(text).matchAt(0, nfd(prefix)).has_value();
}

bool hasSuffixCanonical(std::string_view text, std::string_view suffix) {
  return DecomposedText(text).endsWith(nfd(suffix));
}

}  // namespace unicode
