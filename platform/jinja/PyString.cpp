/*
 * Implements Python's str methods on UTF-8 text. Where positions, widths or character classes
 * matter, the text is decoded to code points, worked on by index and encoded again; searches for a
 * given separator or substring in split and replace run directly on the bytes. Slicing, finding
 * and counting share one rule for optional and negative bounds. Replacing and expanding tabs
 * compute the size of the result and pass it to Budget before building anything. Encoding and
 * decoding share one lookup of codec names and report errors through fail().
 */
#include "jinja/PyString.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "jinja/Budget.h"
#include "jinja/PyCharacters.h"
#include "jinja/Value.h"
#include "unicode/Unicode.h"

namespace jinja::detail {
namespace {

// Applies Python's slice rules to a text of n code points. Negative bounds count from the end, and
// both results are clamped to 0...n: with n = 5, start -3 becomes 2, end -1 becomes 4 and start -9
// becomes 0. The results may still cross (s > e), which callers must handle before subtracting
// into an unsigned size.
void normalizeRange(std::int64_t n, std::optional<std::int64_t> start,
                    std::optional<std::int64_t> end, std::int64_t& s, std::int64_t& e) {
  s = start.value_or(0);
  e = end.value_or(n);
  if (s < 0) {
    s = std::max<std::int64_t>(0, s + n);
  }
  if (e < 0) {
    e = std::max<std::int64_t>(0, e + n);
  }
  s = std::min(s, n);
  e = std::min(e, n);
}

}  // namespace

std::string pyStrip(std::string_view s, const std::optional<std::string>& chars, bool left,
                    bool right) {
  const std::u32string text = unicode::scalars(s);
  const std::u32string set = chars ? unicode::scalars(*chars) : std::u32string();
  auto strip = [&](char32_t c) {
    // `chars` is a set of characters, not a prefix or suffix. Absent means whitespace, but present
    // and empty strips nothing.
    return chars ? set.find(c) != std::u32string::npos : isPySpace(c);
  };
  std::size_t b = 0;
  std::size_t e = text.size();
  if (left) {
    while (b < e && strip(text[b])) {
      ++b;
    }
  }
  if (right) {
    // Stopping at b keeps the ends from crossing when the left pass has already consumed the whole
    // text.
    while (e > b && strip(text[e - 1])) {
      --e;
    }
  }
  return unicode::encode(std::u32string_view(text).substr(b, e - b));
}

// With a separator the bytes are searched directly, and adjacent separators give empty pieces.
// Without one the text is split at runs of whitespace, which needs code points, and no piece is
// empty.
std::vector<std::string> pySplit(std::string_view s, const std::optional<std::string>& sep,
                                 std::int64_t maxsplit, bool fromRight) {
  std::vector<std::string> out;
  // A negative maxsplit means no limit; the largest count stands in for it so that the loops need
  // one test only.
  if (maxsplit < 0) {
    maxsplit = std::numeric_limits<std::int64_t>::max();
  }
  if (sep) {
    if (!fromRight) {
      std::size_t pos = 0;
      while (maxsplit-- > 0) {
        const auto hit = s.find(*sep, pos);
        if (hit == std::string_view::npos) {
          break;
        }
        out.emplace_back(s.substr(pos, hit - pos));
        pos = hit + sep->size();
      }
      out.emplace_back(s.substr(pos));
      return out;
    }
    std::size_t end = s.size();
    // The size test keeps the subtraction below from wrapping. Starting rfind at `end -
    // sep->size()` makes the match lie wholly before `end`. For "a,b,c" with maxsplit 1 the comma
    // at 3 is found, "c" is stored, and "a,b" remains as the last piece.
    while (maxsplit-- > 0 && end >= sep->size()) {
      const auto hit = s.rfind(*sep, end - sep->size());
      if (hit == std::string_view::npos) {
        break;
      }
      out.emplace_back(s.substr(hit + sep->size(), end - hit - sep->size()));
      end = hit;
    }
    out.emplace_back(s.substr(0, end));
    // Pieces were collected from the right, so they are put back into text order.
    std::reverse(out.begin(), out.end());
    return out;
  }
  const std::u32string t = unicode::scalars(s);
  if (!fromRight) {
    std::size_t i = 0;
    while (true) {
      while (i < t.size() && isPySpace(t[i])) {
        ++i;
      }
      // Reached after skipping whitespace, so trailing blanks add no empty piece, and blank or
      // empty text gives an empty list. The separator branch returns at least one piece.
      if (i >= t.size()) {
        break;
      }
      // Once the splits are used up, the rest is kept whole with its inner and trailing
      // whitespace: "a b  c " with maxsplit 1 gives "a" and "b  c ".
      if (maxsplit-- <= 0) {
        out.push_back(unicode::encode(std::u32string_view(t).substr(i)));
        break;
      }
      std::size_t j = i;
      while (j < t.size() && !isPySpace(t[j])) {
        ++j;
      }
      out.push_back(unicode::encode(std::u32string_view(t).substr(i, j - i)));
      i = j;
    }
    return out;
  }
  std::size_t e = t.size();
  while (true) {
    while (e > 0 && isPySpace(t[e - 1])) {
      --e;
    }
    if (e == 0) {
      break;
    }
    // The mirror case keeps leading whitespace: " a b" split once from the right gives " a" and
    // "b".
    if (maxsplit-- <= 0) {
      out.push_back(unicode::encode(std::u32string_view(t).substr(0, e)));
      break;
    }
    std::size_t b = e;
    while (b > 0 && !isPySpace(t[b - 1])) {
      --b;
    }
    out.push_back(unicode::encode(std::u32string_view(t).substr(b, e - b)));
    e = b;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::string> pySplitlines(std::string_view s, bool keepends) {
  const std::u32string t = unicode::scalars(s);
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!isPyLineBreak(t[i])) {
      ++i;
      continue;
    }
    std::size_t eol = i + 1;
    // "\r\n" is one boundary; taken separately, the "\n" would produce an extra empty line.
    if (t[i] == '\r' && eol < t.size() && t[eol] == '\n') {
      ++eol;
    }
    out.push_back(
        unicode::encode(std::u32string_view(t).substr(start, (keepends ? eol : i) - start)));
    start = eol;
    i = eol;
  }
  // Text that ends in a line break adds no empty last line: "a\n" gives just "a", and empty text
  // gives no lines.
  if (start < t.size()) {
    out.push_back(unicode::encode(std::u32string_view(t).substr(start)));
  }
  return out;
}

std::string pyReplace(std::string_view s, std::string_view old, std::string_view replacement,
                      std::int64_t count) {
  if (count < 0) {
    count = std::numeric_limits<std::int64_t>::max();
  }
  // Replacements made, counted before anything is built.
  std::size_t hits = 0;
  // An empty `old` matches in each gap around the code points, one more than there are characters:
  // "ab" has 3, capped by count.
  if (old.empty()) {
    hits = static_cast<std::size_t>(
        std::min<std::int64_t>(count, static_cast<std::int64_t>(unicode::scalarCount(s)) + 1));
  } else {
    for (std::size_t pos = 0; static_cast<std::int64_t>(hits) < count; ++hits) {
      const auto hit = s.find(old, pos);
      if (hit == std::string_view::npos) {
        break;
      }
      pos = hit + old.size();
    }
  }
  std::size_t size = 0;
  // Result size is the source minus what is removed plus what is inserted. Replacing "a" by "bb"
  // twice in "aaa" gives 2 * 2 + (3 - 2) = 5 bytes. Matches don't overlap, so the subtraction
  // can't go below zero.
  const bool overflow = __builtin_mul_overflow(hits, replacement.size(), &size) ||
                        __builtin_add_overflow(size, s.size() - hits * old.size(), &size);
  // Must stay ahead of the allocation below. An overflowing size is passed as the largest value
  // rather than as its wrapped remainder.
  Budget::reserveText(overflow ? std::numeric_limits<std::size_t>::max() : size);
  std::string out;
  out.reserve(size);
  if (old.empty()) {
    // Python inserts the replacement between code points and at both ends.
    const std::u32string t = unicode::scalars(s);
    std::int64_t done = 0;
    // Runs one step past the last character so that the end gap gets its replacement too. After
    // `count` insertions the remaining characters are still copied.
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (done < count) {
        out += replacement;
        ++done;
      }
      if (i < t.size()) {
        unicode::appendScalar(out, t[i]);
      }
    }
    return out;
  }
  std::size_t pos = 0;
  // Repeats the scan of the counting pass; the two must advance alike or the size passed to Budget
  // would be wrong.
  while (count-- > 0) {
    const auto hit = s.find(old, pos);
    if (hit == std::string_view::npos) {
      break;
    }
    out += s.substr(pos, hit - pos);
    out += replacement;
    pos = hit + old.size();
  }
  out += s.substr(pos);
  return out;
}

std::int64_t pyFind(std::string_view s, std::string_view sub, std::optional<std::int64_t> start,
                    std::optional<std::int64_t> end, bool fromRight) {
  // Both texts are decoded because the bounds and the result count code points, not bytes.
  const std::u32string t = unicode::scalars(s);
  const std::u32string n = unicode::scalars(sub);
  std::int64_t b = 0;
  std::int64_t e = 0;
  normalizeRange(static_cast<std::int64_t>(t.size()), start, end, b, e);
  // Also catches crossed bounds, where e - b is negative, before the casts to unsigned below.
  if (e - b < static_cast<std::int64_t>(n.size())) {
    return -1;
  }
  const std::u32string_view window =
      std::u32string_view(t).substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b));
  const auto hit = fromRight ? window.rfind(n) : window.find(n);
  // A hit is relative to the window, so b is added back: "c" in "abcabc" from 3 is found at 2 in
  // the window and reported as 5.
  return hit == std::u32string_view::npos ? -1 : b + static_cast<std::int64_t>(hit);
}

std::int64_t pyCount(std::string_view s, std::string_view sub, std::optional<std::int64_t> start,
                     std::optional<std::int64_t> end) {
  const std::u32string t = unicode::scalars(s);
  const std::u32string n = unicode::scalars(sub);
  std::int64_t b = 0;
  std::int64_t e = 0;
  normalizeRange(static_cast<std::int64_t>(t.size()), start, end, b, e);
  if (e < b) {
    return 0;
  }
  const std::u32string_view window =
      std::u32string_view(t).substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b));
  // An empty `sub` counts once per gap, so "abc" gives 4. It needs its own branch because the loop
  // below would not advance by a size of 0.
  if (n.empty()) {
    return static_cast<std::int64_t>(window.size()) + 1;
  }
  std::int64_t count = 0;
  std::size_t pos = 0;
  while ((pos = window.find(n, pos)) != std::u32string_view::npos) {
    ++count;
    // Skips the whole match, so matches don't overlap: "aa" occurs twice in "aaaa".
    pos += n.size();
  }
  return count;
}

std::string pySubstr(std::string_view s, std::optional<std::int64_t> start,
                     std::optional<std::int64_t> end) {
  const std::u32string t = unicode::scalars(s);
  std::int64_t b = 0;
  std::int64_t e = 0;
  normalizeRange(static_cast<std::int64_t>(t.size()), start, end, b, e);
  // Crossed bounds give empty text, as a Python slice does. For "hello" with 1 and -1 the range is
  // 1 to 4, giving "ell".
  if (e <= b) {
    return "";
  }
  return unicode::encode(
      std::u32string_view(t).substr(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b)));
}

// Width counts code points, but the result is in bytes, with `fillBytes` for each position filled.
// "é" takes 2 bytes, so width 4 with a one-byte fill gives 3 + 2 = 5. If the size overflows, the
// largest value is returned.
std::size_t pyPaddedSize(std::string_view s, std::int64_t width, std::size_t fillBytes) {
  const auto n = static_cast<std::int64_t>(unicode::scalarCount(s));
  if (width <= n) {
    return s.size();
  }
  std::size_t pad = 0;
  if (__builtin_mul_overflow(static_cast<std::size_t>(width - n), fillBytes, &pad) ||
      __builtin_add_overflow(pad, s.size(), &pad)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return pad;
}

std::string pyCenter(std::string_view s, std::int64_t width, std::string_view fill) {
  const auto n = static_cast<std::int64_t>(unicode::scalarCount(s));
  if (width <= n) {
    return std::string(s);
  }
  const std::int64_t marg = width - n;
  // CPython: left = marg / 2 + (marg & width & 1).
  const std::int64_t left = marg / 2 + (marg & width & 1);
  std::string out;
  for (std::int64_t i = 0; i < left; ++i) {
    out += fill;
  }
  out += s;
  for (std::int64_t i = 0; i < marg - left; ++i) {
    out += fill;
  }
  return out;
}

std::string pyLjust(std::string_view s, std::int64_t width, std::string_view fill, bool right) {
  const auto n = static_cast<std::int64_t>(unicode::scalarCount(s));
  std::string pad;
  // Does nothing when the text already has `width` code points or more, so it is returned
  // unchanged.
  for (std::int64_t i = n; i < width; ++i) {
    pad += fill;
  }
  // With `right` set the padding goes in front, which right-justifies the text.
  return right ? pad + std::string(s) : std::string(s) + pad;
}

std::string pyExpandtabs(std::string_view s, std::int64_t tabsize) {
  const std::u32string t = unicode::scalars(s);
  // A zero or negative tab size removes tabs altogether. The zero tests below also keep `column %
  // tab` from dividing by zero.
  const std::size_t tab = static_cast<std::size_t>(std::max<std::int64_t>(tabsize, 0));
  // The size first, then the text.
  std::size_t size = 0;
  std::size_t column = 0;
  for (char32_t c : t) {
    if (c == '\t') {
      // Fills up to the next multiple of tab: with size 8, column 3 gets 5 spaces and column 8
      // gets a full 8.
      const std::size_t spaces = tab == 0 ? 0 : tab - column % tab;
      if (__builtin_add_overflow(size, spaces, &size)) {
        size = std::numeric_limits<std::size_t>::max();
        break;
      }
      column += spaces;
    } else {
      size += unicode::encode(c).size();
      // Columns count code points while `size` counts bytes, and either line break character
      // starts a new column count.
      column = c == '\n' || c == '\r' ? 0 : column + 1;
    }
  }
  Budget::reserveText(size);
  std::string out;
  out.reserve(size);
  // The second pass starts from the same state and must follow the same column rules as the first,
  // or the text would not match the size passed to Budget.
  column = 0;
  for (char32_t c : t) {
    if (c == '\t') {
      const std::size_t spaces = tab == 0 ? 0 : tab - column % tab;
      out.append(spaces, ' ');
      column += spaces;
    } else {
      unicode::appendScalar(out, c);
      column = c == '\n' || c == '\r' ? 0 : column + 1;
    }
  }
  return out;
}

namespace {

// Python's codec names as they are looked up: lower case, '_' and ' ' as '-'.
std::string codecOf(const std::string& encoding) {
  std::string name;
  for (char c : encoding) {
    name.push_back(c == '_' || c == ' '
                       ? '-'
                       : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (name == "utf-8" || name == "utf8" || name == "u8" || name == "utf") {
    return "utf-8";
  }
  if (name == "ascii" || name == "us-ascii" || name == "646") {
    return "ascii";
  }
  if (name == "latin-1" || name == "latin1" || name == "iso-8859-1" || name == "iso8859-1" ||
      name == "l1" || name == "8859" || name == "cp819" || name == "latin") {
    return "latin-1";
  }
  fail("unknown encoding: " + encoding);
}

}  // namespace

std::string pyEncode(std::string_view s, const std::string& encoding, const std::string& errors) {
  const std::string codec = codecOf(encoding);
  // The text is already held as UTF-8, so it is returned as it is and `errors` is not consulted.
  if (codec == "utf-8") {
    return std::string(s);
  }
  // The first code point that doesn't fit the codec; below it, a code point is its own byte.
  const char32_t limit = codec == "ascii" ? 0x80 : 0x100;
  const std::u32string t = unicode::scalars(s);
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char32_t c = t[i];
    if (c < limit) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // The handler is looked at only once a character doesn't fit, so an unknown name goes
    // unnoticed in text that encodes fully.
    if (errors == "strict") {
      std::size_t end = i;
      // Extends over the whole run of characters that don't fit, so that the message covers it:
      // "aéèb" in ascii reports positions 1-2.
      while (end + 1 < t.size() && t[end + 1] >= limit) {
        ++end;
      }
      fail("'" + codec + "' codec can't encode " +
           (end == i ? "character '" + pyEscapedCode(c) + "' in position " + std::to_string(i)
                     : "characters in position " + std::to_string(i) + "-" + std::to_string(end)) +
           ": ordinal not in range(" + (limit == 0x80 ? "128" : "256") + ")");
    }
    if (errors == "replace") {
      out.push_back('?');
    } else if (errors == "backslashreplace") {
      out += pyEscapedCode(c);
    } else if (errors == "xmlcharrefreplace") {
      out += "&#" + std::to_string(static_cast<std::uint32_t>(c)) + ";";
    } else if (errors != "ignore") {
      fail("unknown error handler name '" + errors + "'");
    }
    // Escapes and character references can be much longer than the character they replace, so the
    // growing output is checked after each one.
    Budget::checkText(out.size());
  }
  return out;
}

std::string pyDecode(std::string_view bytes, const std::string& encoding,
                     const std::string& errors) {
  const std::string codec = codecOf(encoding);
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    char32_t c = b;
    std::size_t length = 1;
    const char* reason = nullptr;
    // Nothing to do here: the byte is itself the code point, and c and length are already set.
    if (codec == "latin-1" || b < 0x80) {
    } else if (codec == "ascii") {
      reason = "ordinal not in range(128)";
    } else if ((length = unicode::decodeWellFormed(bytes, i, c)) == 0) {
      // decodeWellFormed returned 0, which would leave the loop standing still, so one byte is
      // consumed and decoding resumes at the next.
      length = 1;
      const bool lead = b >= 0xC2 && b <= 0xF4;
      // Picks the wording of the error. A byte that can't begin a sequence is a bad start. After a
      // possible lead byte, input that stops with at most two more bytes, all continuation bytes,
      // is cut short: E2 82 at the end gives "unexpected end of data", while E2 41 gives "invalid
      // continuation byte".
      reason = !lead ? "invalid start byte"
               : i + 1 >= bytes.size() ||
                       (bytes.size() - i < 4 &&
                        [&] {
                          for (std::size_t k = i + 1; k < bytes.size(); ++k) {
                            if ((static_cast<unsigned char>(bytes[k]) & 0xC0) != 0x80) {
                              return false;
                            }
                          }
                          return true;
                        }())
                   ? "unexpected end of data"
                   : "invalid continuation byte";
    }
    if (reason == nullptr) {
      unicode::appendScalar(out, c);
    } else if (errors == "strict") {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02x", static_cast<unsigned>(b));
      // The position counts bytes of the input, unlike in pyEncode, where it counts characters.
      fail("'" + codec + "' codec can't decode byte " + buf + " in position " + std::to_string(i) +
           ": " + reason);
    } else if (errors == "replace") {
      out += "\xEF\xBF\xBD";
    } else if (errors == "backslashreplace") {
      out += pyEscapedCode(b);
    } else if (errors != "ignore") {
      fail("unknown error handler name '" + errors + "'");
    }
    i += length;
  }
  return out;
}

bool pyIsClass(std::string_view s, CharClass cls) {
  const std::u32string t = unicode::scalars(s);
  // Empty text belongs to no class, although a check of each character would find nothing wrong
  // with it.
  if (t.empty()) {
    return false;
  }
  // Case classes depend on neighbouring characters and tolerate uncased ones, so they can't use
  // the loop below, where one failing character rejects the text.
  if (cls == CharClass::Upper || cls == CharClass::Lower || cls == CharClass::Title) {
    return pyIsCaseClass(s, cls);
  }
  using G = unicode::GeneralCategory;
  for (char32_t c : t) {
    const auto cat = unicode::generalCategory(c);
    bool ok = false;
    switch (cls) {
      case CharClass::Space:
        ok = isPySpace(c);
        break;
      case CharClass::Alpha:
        ok = unicode::isLetterCategory(cat);
        break;
      case CharClass::Decimal:
        ok = cat == G::decimalNumber;
        break;
      case CharClass::Digit:
        // Wider than Decimal: superscript, subscript and circled digits count as well, so "²" is a
        // digit but not a decimal.
        ok = cat == G::decimalNumber || (c >= 0x2070 && c <= 0x2079) || c == 0xB2 || c == 0xB3 ||
             c == 0xB9 || (c >= 0x2080 && c <= 0x2089) || (c >= 0x2460 && c <= 0x2468);
        break;
      case CharClass::Numeric:
        ok = unicode::isNumberCategory(cat);
        break;
      case CharClass::Alnum:
        ok = unicode::isLetterCategory(cat) || unicode::isNumberCategory(cat);
        break;
      default:
        break;
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace jinja::detail
