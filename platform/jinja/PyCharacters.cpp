/*
 * Classifies single code points the way Python does, and converts between characters and their
 * escapes or names. The space and line break tests are fixed lists of code points, while digits,
 * printability and identifiers rest on the general category from the unicode layer. Names are
 * looked up through ICU. The functions keep no state and can be called in any order.
 */
#include "jinja/PyCharacters.h"

#include <unicode/uchar.h>

#include <cstdio>
#include <string>

#include "unicode/Unicode.h"

namespace jinja::detail {

bool isPySpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool isPyLineBreak(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

int pyDecimalValue(char32_t c) {
  using G = unicode::GeneralCategory;
  if (unicode::generalCategory(c) != G::decimalNumber) {
    return -1;
  }
  // Decimal digits come in runs of ten, 0 to 9, and runs of them follow each other.
  char32_t start = c;
  // Walks back to the first decimal digit of the unbroken stretch. For '3' that is '0', giving 3.
  // Where several runs touch, as from U+1D7CE, the character U+1D7D8 lies 10 after the start and
  // the remainder gives 0.
  while (start > 0 && unicode::generalCategory(start - 1) == G::decimalNumber) {
    --start;
  }
  return static_cast<int>((c - start) % 10);
}

bool isPyPrintable(char32_t c) {
  // The plain space is itself a space separator, so it must be let through before the switch
  // rejects that category.
  if (c == ' ') {
    return true;
  }
  using G = unicode::GeneralCategory;
  switch (unicode::generalCategory(c)) {
    case G::control:
    case G::format:
    case G::surrogate:
    case G::privateUse:
    case G::unassigned:
    case G::spaceSeparator:
    case G::lineSeparator:
    case G::paragraphSeparator:
      return false;
    default:
      return true;
  }
}

std::string pyEscapedCode(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf,
                c < 0x100     ? "\\x%02x"
                : c < 0x10000 ? "\\u%04x"
                              : "\\U%08x",
                static_cast<unsigned>(c));
  return buf;
}

bool isPyIdentifierStart(char32_t c) {
  if (c < 0x80) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  using G = unicode::GeneralCategory;
  const G g = unicode::generalCategory(c);
  return unicode::isLetterCategory(g) || g == G::letterNumber || c == 0x1885 || c == 0x1886 ||
         c == 0x2118 || c == 0x212E || c == 0x309B || c == 0x309C;
}

bool isPyIdentifierPart(char32_t c) {
  if (c < 0x80) {
    return isPyIdentifierStart(c) || (c >= '0' && c <= '9');
  }
  using G = unicode::GeneralCategory;
  const G g = unicode::generalCategory(c);
  return isPyIdentifierStart(c) || g == G::nonspacingMark || g == G::spacingMark ||
         g == G::decimalNumber || g == G::connectorPunctuation || c == 0xB7 || c == 0x387 ||
         (c >= 0x1369 && c <= 0x1371) || c == 0x19DA;
}

std::optional<char32_t> pyCharacterNamed(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  for (const UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
    // Reset for each choice, since ICU functions do nothing when handed a status that already
    // holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    const UChar32 c = u_charFromName(choice, upper.c_str(), &status);
    if (U_SUCCESS(status) && c >= 0) {
      return static_cast<char32_t>(c);
    }
  }
  return std::nullopt;
}

}  // namespace jinja::detail
