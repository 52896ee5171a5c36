#pragma once

// Unicode text facilities over UTF-8 strings, with the meanings of the platform string type:
// characters are extended grapheme clusters, strings compare by canonical equivalence, the
// character classes are those of Swift's Character and Unicode.Scalar.Properties, and the
// whitespace-and-newline set for trimming is Foundation's. Backed by ICU, which this header
// keeps out of sight. Not for: locale-dependent collation or case rules.
//
// Input that is not well-formed UTF-8 is read as if each ill-formed sequence (maximal subpart)
// were U+FFFD; functions returning byte offsets or views refer to the original bytes.
// Every function may be called from any thread. Texts of 2 GiB or more that need ICU throw
// std::length_error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace unicode {

// --- Unicode scalars ---

// Code points of the text, ill-formed sequences as U+FFFD.
std::u32string scalars(std::string_view utf8);
// UTF-8 of the scalars; surrogates and values past U+10FFFF become U+FFFD.
std::string encode(std::u32string_view scalars);
std::string encode(char32_t scalar);
// Appends the UTF-8 of one scalar (surrogates and values past U+10FFFF as U+FFFD).
void appendScalar(std::string& out, char32_t scalar);
// Decodes one well-formed scalar at text[pos] (pos < text.size()); returns its byte length, or 0
// when the bytes there are not well-formed UTF-8 (overlong forms, surrogates, values past
// U+10FFFF, truncated sequences).
std::size_t decodeWellFormed(std::string_view text, std::size_t pos, char32_t& scalar);
std::size_t scalarCount(std::string_view utf8);
bool isValidUtf8(std::string_view bytes);
// The text with every ill-formed sequence replaced by U+FFFD (unchanged when already valid).
std::string repairUtf8(std::string_view bytes);

// --- Characters (extended grapheme clusters) ---

// Byte offsets where the characters start, followed by utf8.size(): {0, ..., size}. An empty text
// gives {0}.
std::vector<std::size_t> graphemeBoundaries(std::string_view utf8);
// The characters as views into `utf8`.
std::vector<std::string_view> graphemeClusters(std::string_view utf8);
std::size_t graphemeCount(std::string_view utf8);
bool isGraphemeBoundary(std::string_view utf8, std::size_t offset);

// --- Canonical equivalence ---

// True when the two texts have the same canonical decomposition (the platform's string equality).
bool canonicallyEqual(std::string_view a, std::string_view b);

struct Match {
  std::size_t offset;  // byte offset in the haystack
  std::size_t length;  // byte length of the matched characters
};

// The first occurrence of `needle` at or after byte `from` whose both ends are character
// boundaries of the haystack and whose characters are canonically equivalent to the needle's:
// "e" is not found in "e\u0301", and "\u00e9" is found in "e\u0301". An empty needle matches at
// the first boundary at or after `from`.
std::optional<Match> findCanonical(std::string_view haystack, std::string_view needle,
                                   std::size_t from = 0);
bool containsCanonical(std::string_view haystack, std::string_view needle);
bool hasPrefixCanonical(std::string_view text, std::string_view prefix);
bool hasSuffixCanonical(std::string_view text, std::string_view suffix);

// --- Normalization ---

enum class NormalizationForm { nfc, nfd, nfkc, nfkd };

std::string normalize(std::string_view utf8, NormalizationForm form);
bool isNormalized(std::string_view utf8, NormalizationForm form);
inline std::string nfc(std::string_view s) {
  return normalize(s, NormalizationForm::nfc);
}
inline std::string nfd(std::string_view s) {
  return normalize(s, NormalizationForm::nfd);
}
inline std::string nfkc(std::string_view s) {
  return normalize(s, NormalizationForm::nfkc);
}
inline std::string nfkd(std::string_view s) {
  return normalize(s, NormalizationForm::nfkd);
}

// --- Case mapping ---

// Each scalar replaced by its full (language-independent) mapping, without context rules, as
// Swift's String.lowercased() / uppercased() do: "İ" -> "i̇", "ß" -> "SS", and a final capital
// sigma lowers to "σ", not "ς".
std::string lowercased(std::string_view utf8);
std::string uppercased(std::string_view utf8);
std::string caseFolded(std::string_view utf8);  // full default case folding

// --- Scalar properties ---

// Swift's Unicode.GeneralCategory cases.
enum class GeneralCategory {
  uppercaseLetter,
  lowercaseLetter,
  titlecaseLetter,
  modifierLetter,
  otherLetter,
  nonspacingMark,
  spacingMark,
  enclosingMark,
  decimalNumber,
  letterNumber,
  otherNumber,
  connectorPunctuation,
  dashPunctuation,
  openPunctuation,
  closePunctuation,
  initialPunctuation,
  finalPunctuation,
  otherPunctuation,
  mathSymbol,
  currencySymbol,
  modifierSymbol,
  otherSymbol,
  spaceSeparator,
  lineSeparator,
  paragraphSeparator,
  control,
  format,
  surrogate,
  privateUse,
  unassigned,
};

GeneralCategory generalCategory(char32_t scalar);
bool isLetterCategory(GeneralCategory category);       // L*
bool isMarkCategory(GeneralCategory category);         // M*
bool isNumberCategory(GeneralCategory category);       // N*
bool isPunctuationCategory(GeneralCategory category);  // P*
bool isSymbolCategory(GeneralCategory category);       // S*
bool isSeparatorCategory(GeneralCategory category);    // Z*

// The White_Space property (Unicode.Scalar.Properties.isWhitespace).
bool isWhitespace(char32_t scalar);
// U+000A...U+000D, U+0085, U+2028, U+2029.
bool isNewline(char32_t scalar);
bool isAlphabetic(char32_t scalar);  // the Alphabetic property
// Foundation's CharacterSet.whitespacesAndNewlines: Z* categories, U+0009...U+000D and U+0085.
bool isWhitespaceOrNewlineForTrimming(char32_t scalar);
// Foundation's CharacterSet.alphanumerics: L*, M* and N* categories.
bool isFoundationAlphanumeric(char32_t scalar);

// --- Character properties (of one character, as Swift's Character defines them) ---
// Each looks at the character's first scalar; an empty text gives false.

bool isWhitespaceCharacter(std::string_view character);  // "\r\n" is whitespace
bool isNewlineCharacter(std::string_view character);     // "\r\n" is one newline character
bool isLetterCharacter(std::string_view character);      // first scalar is Alphabetic
bool isNumberCharacter(std::string_view character);      // first scalar has a numeric type
bool isPunctuationCharacter(std::string_view character);
bool isSymbolCharacter(std::string_view character);

// --- Trimming ---

// Removes leading and trailing scalars of Foundation's whitespace-and-newline set.
std::string_view trimmingWhitespaceAndNewlines(std::string_view utf8);
// Removes leading / trailing characters for which isWhitespaceCharacter holds.
std::string_view trimmingLeadingWhitespace(std::string_view utf8);
std::string_view trimmingTrailingWhitespace(std::string_view utf8);

}  // namespace unicode
