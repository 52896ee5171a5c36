/*
 * Classifies Unicode scalars and whole characters through ICU's property data, and trims white
 * space from UTF-8 text. The functions named for characters look at the first scalar of the text
 * passed in, so combining marks after it do not count, and empty text answers false. The trimming
 * functions return views into their input; one works by scalar, the other two by grapheme cluster.
 */
#include <unicode/uchar.h>

#include "unicode/Unicode.h"
#include "unicode/Utf8Decode.h"

namespace unicode {
namespace {

std::optional<char32_t> firstScalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  char32_t c;
  detail::decodeAt(text, 0, c);
  return c;
}

UChar32 icuScalar(char32_t c) {
  return static_cast<UChar32>(c);
}

}  // namespace

// Translates ICU's constants one by one, so the order of GeneralCategory does not have to follow
// ICU's.
GeneralCategory generalCategory(char32_t scalar) {
  switch (u_charType(icuScalar(scalar))) {
    case U_UPPERCASE_LETTER:
      return GeneralCategory::uppercaseLetter;
    case U_LOWERCASE_LETTER:
      return GeneralCategory::lowercaseLetter;
    case U_TITLECASE_LETTER:
      return GeneralCategory::titlecaseLetter;
    case U_MODIFIER_LETTER:
      return GeneralCategory::modifierLetter;
    case U_OTHER_LETTER:
      return GeneralCategory::otherLetter;
    case U_NON_SPACING_MARK:
      return GeneralCategory::nonspacingMark;
    case U_COMBINING_SPACING_MARK:
      return GeneralCategory::spacingMark;
    case U_ENCLOSING_MARK:
      return GeneralCategory::enclosingMark;
    case U_DECIMAL_DIGIT_NUMBER:
      return GeneralCategory::decimalNumber;
    case U_LETTER_NUMBER:
      return GeneralCategory::letterNumber;
    case U_OTHER_NUMBER:
      return GeneralCategory::otherNumber;
    case U_CONNECTOR_PUNCTUATION:
      return GeneralCategory::connectorPunctuation;
    case U_DASH_PUNCTUATION:
      return GeneralCategory::dashPunctuation;
    case U_START_PUNCTUATION:
      return GeneralCategory::openPunctuation;
    case U_END_PUNCTUATION:
      return GeneralCategory::closePunctuation;
    case U_INITIAL_PUNCTUATION:
      return GeneralCategory::initialPunctuation;
    case U_FINAL_PUNCTUATION:
      return GeneralCategory::finalPunctuation;
    case U_OTHER_PUNCTUATION:
      return GeneralCategory::otherPunctuation;
    case U_MATH_SYMBOL:
      return GeneralCategory::mathSymbol;
    case U_CURRENCY_SYMBOL:
      return GeneralCategory::currencySymbol;
    case U_MODIFIER_SYMBOL:
      return GeneralCategory::modifierSymbol;
    case U_OTHER_SYMBOL:
      return GeneralCategory::otherSymbol;
    case U_SPACE_SEPARATOR:
      return GeneralCategory::spaceSeparator;
    case U_LINE_SEPARATOR:
      return GeneralCategory::lineSeparator;
    case U_PARAGRAPH_SEPARATOR:
      return GeneralCategory::paragraphSeparator;
    case U_CONTROL_CHAR:
      return GeneralCategory::control;
    case U_FORMAT_CHAR:
      return GeneralCategory::format;
    case U_SURROGATE:
      return GeneralCategory::surrogate;
    case U_PRIVATE_USE_CHAR:
      return GeneralCategory::privateUse;
    default:
      return GeneralCategory::unassigned;
  }
}

// This and the checks below test a range of enumerators, so each group in GeneralCategory must
// stay together with the named first and last members at its ends.
bool isLetterCategory(GeneralCategory c) {
  return c >= GeneralCategory::uppercaseLetter && c <= GeneralCategory::otherLetter;
}
bool isMarkCategory(GeneralCategory c) {
  return c >= GeneralCategory::nonspacingMark && c <= GeneralCategory::enclosingMark;
}
bool isNumberCategory(GeneralCategory c) {
  return c >= GeneralCategory::decimalNumber && c <= GeneralCategory::otherNumber;
}
bool isPunctuationCategory(GeneralCategory c) {
  return c >= GeneralCategory::connectorPunctuation && c <= GeneralCategory::otherPunctuation;
}
bool isSymbolCategory(GeneralCategory c) {
  return c >= GeneralCategory::mathSymbol && c <= GeneralCategory::otherSymbol;
}
bool isSeparatorCategory(GeneralCategory c) {
  return c >= GeneralCategory::spaceSeparator && c <= GeneralCategory::paragraphSeparator;
}

bool isWhitespace(char32_t scalar) {
  return u_isUWhiteSpace(icuScalar(scalar));
}

// Covers line feed, vertical tab, form feed and carriage return, then next line, line separator
// and paragraph separator. Tab, 0x09, is outside the range.
bool isNewline(char32_t scalar) {
  return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 ||
         scalar == 0x2029;
}

// Wider than the letter categories: the Roman numeral U+2167 is a letter number, yet alphabetic.
bool isAlphabetic(char32_t scalar) {
  return u_hasBinaryProperty(icuScalar(scalar), UCHAR_ALPHABETIC);
}

// The controls are listed because their category is control, not separator. The zero width space
// U+200B is a format character and is not trimmed.
bool isWhitespaceOrNewlineForTrimming(char32_t scalar) {
  return (scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85 ||
         isSeparatorCategory(generalCategory(scalar));
}

// Marks are included, so a combining accent on its own counts as alphanumeric.
bool isFoundationAlphanumeric(char32_t scalar) {
  const auto category = generalCategory(scalar);
  return isLetterCategory(category) || isMarkCategory(category) || isNumberCategory(category);
}

bool isWhitespaceCharacter(std::string_view character) {
  const auto c = firstScalar(character);
  return c && isWhitespace(*c);
}

// The cluster "\r\n" is one character and passes through its carriage return.
bool isNewlineCharacter(std::string_view character) {
  const auto c = firstScalar(character);
  return c && isNewline(*c);
}

bool isLetterCharacter(std::string_view character) {
  const auto c = firstScalar(character);
  return c && isAlphabetic(*c);
}

bool isNumberCharacter(std::string_view character) {
  const auto c = firstScalar(character);
  // Uses the numeric type and not the category, so the ideograph U+4E09, three, counts although
  // its category is a letter.
  return c && u_getIntPropertyValue(icuScalar(*c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isPunctuationCharacter(std::string_view character) {
  const auto c = firstScalar(character);
  return c && isPunctuationCategory(generalCategory(*c));
}

bool isSymbolCharacter(std::string_view character) {
  const auto c = firstScalar(character);
  return c && isSymbolCategory(generalCategory(*c));
}

// Works by scalar from both ends. The backward loop stops at `start`, so text of white space alone
// gives an empty view.
std::string_view trimmingWhitespaceAndNewlines(std::string_view utf8) {
  std::size_t start = 0;
  while (start < utf8.size()) {
    char32_t c;
    const auto length = detail::decodeAt(utf8, start, c);
    if (!isWhitespaceOrNewlineForTrimming(c)) break;
    start += length;
  }
  std::size_t end = utf8.size();
  while (end > start) {
    // Step back to the start of the last scalar.
    std::size_t begin = end - 1;
    // Steps over at most three continuation bytes, as a UTF-8 scalar has four bytes at most. For
    // "a" and U+3000, bytes 61 E3 80 80, begin goes 3, 2, 1; three bytes decode there, reach the
    // end, and end becomes 1.
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(utf8[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    char32_t c;
    const auto length = detail::decodeAt(utf8, begin, c);
    // Decoding from `begin` has to land exactly on `end`; otherwise the bytes between are not one
    // scalar.
    if (begin + length != end) {
      // Ill-formed tail: not white space.
      break;
    }
    if (!isWhitespaceOrNewlineForTrimming(c)) break;
    end = begin;
  }
  return utf8.substr(start, end - start);
}

// Drops whole clusters, so a space carrying a combining mark goes together with its mark; the
// scalar version above would leave the mark.
std::string_view trimmingLeadingWhitespace(std::string_view utf8) {
  const auto bounds = graphemeBoundaries(utf8);
  std::size_t i = 0;
  while (i + 1 < bounds.size() &&
         isWhitespaceCharacter(utf8.substr(bounds[i], bounds[i + 1] - bounds[i]))) {
    ++i;
  }
  // If every character was white space, i has reached the last boundary, the size of the text, and
  // the view is empty.
  return utf8.substr(bounds[i]);
}

std::string_view trimmingTrailingWhitespace(std::string_view utf8) {
  const auto bounds = graphemeBoundaries(utf8);
  // Starts at the end boundary and moves back one cluster at a time; reaching 0 leaves an empty
  // view.
  std::size_t i = bounds.size() - 1;
  while (i > 0 && isWhitespaceCharacter(utf8.substr(bounds[i - 1], bounds[i] - bounds[i - 1]))) {
    --i;
  }
  return utf8.substr(0, bounds[i]);
}

}  // namespace unicode
