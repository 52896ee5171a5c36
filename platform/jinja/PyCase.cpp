// Python's case-dependent str methods over Python's own case data (PyCaseTables.h).

#include <algorithm>
#include <iterator>

#include "jinja/PyCaseTables.h"
#include "jinja/PyString.h"
#include "unicode/Unicode.h"

namespace jinja::detail {
namespace {

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr std::uint8_t kCased = tables::kLowercase | tables::kUppercase | tables::kTitlecase;

// Since the ranges are sorted and disjoint, only the last one starting at or before c can hold it.
// upper_bound lands one past that range, so the code steps back. A c before the first range, or in
// a gap after `last`, gets 0.
std::uint8_t flagsOf(char32_t c) {
  const auto& table = tables::caseProperties;
  const auto it =
      std::upper_bound(table.begin(), table.end(), c,
                       [](char32_t v, const tables::CaseProperties& r) { return v < r.first; });
  return it != table.begin() && c <= std::prev(it)->last ? std::prev(it)->flags : 0;
}

bool has(char32_t c, std::uint8_t flag) {
  return (flagsOf(c) & flag) != 0;
}

// Tries the multi-character entries first, then the runs, and otherwise appends c unchanged. A hit
// in `special` must return, or c would be appended a second time.
void appendMapped(std::string& out, char32_t c, const tables::CaseMapping& mapping) {
  const auto special =
      std::lower_bound(mapping.special.begin(), mapping.special.end(), c,
                       [](const tables::CaseSpecial& s, char32_t v) { return s.from < v; });
  if (special != mapping.special.end() && special->from == c) {
    for (char32_t m : special->to) {
      // Unused slots of `to` are zero and would otherwise be appended as NUL characters.
      if (m != 0) {
        unicode::appendScalar(out, m);
      }
    }
    return;
  }
  const auto run =
      std::upper_bound(mapping.runs.begin(), mapping.runs.end(), c,
                       [](char32_t v, const tables::CaseRun& r) { return v < r.first; });
  if (run != mapping.runs.begin()) {
    const auto& r = *std::prev(run);
    // With stride 2 a run touches alternate characters: in one starting at 0x100, 0x102 has
    // remainder 0 and is mapped, while 0x101 has remainder 1 and stays as it is.
    if (c <= r.last && (c - r.first) % r.stride == 0) {
      // The sum is signed and 64 bits wide because delta may be negative.
      c = static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
    }
  }
  unicode::appendScalar(out, c);
}

// A capital sigma is final after a cased character and case-ignorable ones, unless more
// case-ignorable ones lead to a cased character after it.
bool isFinalSigma(std::u32string_view t, std::size_t i) {
  // Sigma at index 1 of "ΑΣ" has a cased letter before it and nothing after, so it is final. In
  // "ΑΣΑ" the letter after it makes it non-final, and a lone "Σ" fails the first test because j is
  // 0.
  std::size_t j = i;
  while (j > 0 && has(t[j - 1], tables::kCaseIgnorable)) {
    --j;
  }
  if (j == 0 || !has(t[j - 1], kCased)) {
    return false;
  }
  j = i + 1;
  while (j < t.size() && has(t[j], tables::kCaseIgnorable)) {
    ++j;
  }
  return j == t.size() || !has(t[j], kCased);
}

// The lower case of t[i] in its context.
void appendLower(std::string& out, std::u32string_view t, std::size_t i) {
  if (t[i] == kCapitalSigma) {
    unicode::appendScalar(out, isFinalSigma(t, i) ? 0x3C2 : 0x3C3);
  } else {
    appendMapped(out, t[i], tables::lower);
  }
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Needs pure ASCII input, where a letter and its counterpart are one byte each, so the length
// stays the same. `from + 25` is the last of the 26 letters.
std::string asciiMapped(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out) {
    if (c >= from && c <= static_cast<char>(from + 25)) {
      c = static_cast<char>(c - from + to);
    }
  }
  return out;
}

std::string mapped(std::string_view s, const tables::CaseMapping& mapping) {
  std::string out;
  // Just a starting capacity: a special mapping can make the result longer than the source.
  out.reserve(s.size());
  for (char32_t c : unicode::scalars(s)) {
    appendMapped(out, c, mapping);
  }
  return out;
}

// Each character appended by `map(out, text, i)`, which sees the whole text around it.
template <typename Map>
std::string mappedInContext(std::string_view s, Map map) {
  const std::u32string t = unicode::scalars(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    map(out, std::u32string_view(t), i);
  }
  return out;
}

// Titlecase where a word starts (after an uncased character, for title) or only where the text
// starts (capitalize); lower case elsewhere.
std::string titled(std::string_view s, bool eachWord) {
  return mappedInContext(s, [eachWord](std::string& out, std::u32string_view t, std::size_t i) {
    // The test looks at the source character before this one, not at the output. An apostrophe is
    // uncased, so title turns "it's" into "It'S".
    if (i == 0 || (eachWord && !has(t[i - 1], kCased))) {
      appendMapped(out, t[i], tables::title);
    } else {
      appendLower(out, t, i);
    }
  });
}

}  // namespace

std::string pyUpper(std::string_view s) {
  return isAscii(s) ? asciiMapped(s, 'a', 'A') : mapped(s, tables::upper);
}

std::string pyLower(std::string_view s) {
  // Non-ASCII text needs the contextual path because of the capital sigma; pyUpper and pyCasefold
  // map each character alone.
  return isAscii(s) ? asciiMapped(s, 'A', 'a') : mappedInContext(s, appendLower);
}

std::string pyCasefold(std::string_view s) {
  return isAscii(s) ? asciiMapped(s, 'A', 'a') : mapped(s, tables::fold);
}

std::string pyTitle(std::string_view s) {
  return titled(s, true);
}

std::string pyCapitalize(std::string_view s) {
  return titled(s, false);
}

std::string pySwapcase(std::string_view s) {
  return mappedInContext(s, [](std::string& out, std::u32string_view t, std::size_t i) {
    // Upper case goes through appendLower so that sigma gets its final form here too. Titlecase
    // letters carry neither flag tested and are copied as they are.
    if (has(t[i], tables::kUppercase)) {
      appendLower(out, t, i);
    } else if (has(t[i], tables::kLowercase)) {
      appendMapped(out, t[i], tables::upper);
    } else {
      unicode::appendScalar(out, t[i]);
    }
  });
}

// Uncased characters are allowed, but at least one cased character is required, so "A1" is upper
// while "1" and empty text are not.
bool pyIsCaseClass(std::string_view s, CharClass cls) {
  bool cased = false;
  bool previousCased = false;
  for (char32_t c : unicode::scalars(s)) {
    const std::uint8_t f = flagsOf(c);
    const bool upperOrTitle = (f & (tables::kUppercase | tables::kTitlecase)) != 0;
    const bool lower = (f & tables::kLowercase) != 0;
    switch (cls) {
      case CharClass::Upper:
      case CharClass::Lower:
        if (cls == CharClass::Upper ? lower || (f & tables::kTitlecase) != 0 : upperOrTitle) {
          return false;
        }
        cased = cased || (f & (cls == CharClass::Upper ? tables::kUppercase : tables::kLowercase));
        break;
      default:
        // For title case, an upper or titlecase letter may not follow a cased character and a
        // lower case one must. "Ab Cd" passes, "AB" fails at B and "ab" fails at a.
        if (upperOrTitle ? previousCased : lower && !previousCased) {
          return false;
        }
        previousCased = upperOrTitle || lower;
        cased = cased || previousCased;
        break;
    }
  }
  return cased;
}

}  // namespace jinja::detail
