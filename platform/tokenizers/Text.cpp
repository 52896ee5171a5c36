/*
 * Decodes UTF-8 one scalar at a time and classifies or lowercases the results. The class tests
 * compare against fixed ranges or search sorted range tables through contains, some with a
 * shortcut for low code points. lowercased walks a string with next and looks up non-ASCII scalars
 * in a mapping table. The functions keep no state, so the caller's position is the only thing that
 * moves.
 */
#include "tokenizers/Text.h"

#include <algorithm>
#include <iterator>

#include "tokenizers/CharacterTables.h"
#include "unicode/Unicode.h"

namespace tokenizers::text {

// Continuation bytes and invalid leads count as length 1, so a caller that steps by this result
// still advances.
std::size_t scalarLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Needs at < s.size(). The lead's payload bits come first and each continuation byte adds six: C3
// A9 gives (0x03 << 6) | 0x29 = 0xE9.
char32_t next(std::string_view s, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  std::size_t length = scalarLength(lead);
  // A sequence cut off by the end of the string yields its lead byte alone instead of reading past
  // the end.
  if (at + length > s.size()) length = 1;
  char32_t c = 0;
  switch (length) {
    case 1:
      c = lead;
      break;
    case 2:
      c = lead & 0x1F;
      break;
    case 3:
      c = lead & 0x0F;
      break;
    default:
      c = lead & 0x07;
      break;
  }
  for (std::size_t i = 1; i < length; ++i)
    c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  at += length;
  return c;
}

namespace {

// Needs ranges sorted by start and not overlapping. The search finds the first range that starts
// after c, so the one before it is the only range that can hold c.
bool contains(std::span<const tables::Range> ranges, char32_t c) {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t v, const tables::Range& r) { return v < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

}  // namespace

bool isWhitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return unicode::isWhitespace(c);
}

bool isWordCharacter(char32_t c) {
  return contains(tables::word, c);
}

bool isPunctuation(char32_t c) {
  return contains(tables::punctuation, c);
}

bool isControlOrOther(char32_t c) {
  return contains(tables::control, c);
}

bool isNonspacingMark(char32_t c) {
  // No combining marks exist below U+0300, so Latin text skips the search.
  return c >= 0x300 && contains(tables::nonspacingMark, c);
}

bool isCombiningMark(char32_t c) {
  return c >= 0x300 && contains(tables::combiningMark, c);
}

// Kana and Hangul syllables lie outside these blocks and return false.
bool isCjkIdeograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool isNumeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return contains(tables::numeric, c);
}

std::string lowercased(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0; at < s.size();) {
    const auto lead = static_cast<unsigned char>(s[at]);
    if (lead < 0x80) {
      out.push_back(lead >= 'A' && lead <= 'Z' ? static_cast<char>(lead | 0x20) : s[at]);
      ++at;
      continue;
    }
    const std::size_t start = at;
    const char32_t c = next(s, at);
    // Finds the first entry not below c; the table must be sorted by `from`.
    const auto it =
        std::lower_bound(tables::lower.begin(), tables::lower.end(), c,
                         [](const tables::LowerMapping& m, char32_t v) { return m.from < v; });
    if (it == tables::lower.end() || it->from != c) {
      out.append(s, start, at - start);
      continue;
    }
    for (char32_t m : it->to) {
      // One scalar may map to several; zero entries are unused slots and must not be written as
      // NUL characters.
      if (m != 0) unicode::appendScalar(out, m);
    }
  }
  return out;
}

}  // namespace tokenizers::text
