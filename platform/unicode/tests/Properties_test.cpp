/*
 * Checks case mapping, scalar and character classes, and trimming against fixed expectations.
 * Class tests pass either a scalar value or the UTF-8 of one character, depending on the function.
 * The inputs favour places where neighbouring definitions part ways, such as white space that is
 * not a newline, or a letter by property that is a number by category.
 */
#include <gtest/gtest.h>

#include <string>

#include "unicode/Unicode.h"

namespace {

TEST(CaseMapping, FullMappingsInTheRootLocale) {
  EXPECT_EQ(unicode::lowercased("\xC4\xB0"), "i\xCC\x87");  // İ -> i + combining dot above
  // One scalar may map to several, as ß does to SS. The literal is split because the following e
  // would be taken into the hex escape.
  EXPECT_EQ(unicode::uppercased("stra\xC3\x9F"
                                "e"),
            "STRASSE");
  EXPECT_EQ(unicode::uppercased("i"), "I");  // no Turkish dotted capital
  EXPECT_EQ(unicode::lowercased("DeepSeek-R1-Distill"), "deepseek-r1-distill");
  // No context rules: a final capital sigma lowers to σ, not ς.
  EXPECT_EQ(unicode::lowercased("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x83");
  // An ill-formed byte comes out of case mapping as an encoded U+FFFD, so the result can be longer
  // than the input.
  EXPECT_EQ(unicode::lowercased("A\xFF"), "a\xEF\xBF\xBD");
  // The single ligature U+FB01 becomes two letters.
  EXPECT_EQ(unicode::uppercased("\xEF\xAC\x81"), "FI");
  EXPECT_EQ(unicode::caseFolded("Stra\xC3\x9F"
                                "e"),
            "strasse");
}

TEST(Classes, SwiftWhitespaceAndNewline) {
  struct Case {
    const char* name;
    std::string character;
    bool whitespace;
    bool newline;
  };
  // Each newline in the table is also white space, while tab and the no-break space show that the
  // reverse does not hold. The zero width space is neither, despite its name.
  const Case cases[] = {
      {"space", " ", true, false},
      {"tab", "\t", true, false},
      {"line feed", "\n", true, true},
      {"crlf", "\r\n", true, true},
      {"vertical tab", "\v", true, true},
      {"form feed", "\f", true, true},
      {"next line", "\xC2\x85", true, true},
      {"line separator", "\xE2\x80\xA8", true, true},
      {"paragraph separator", "\xE2\x80\xA9", true, true},
      {"no-break space", "\xC2\xA0", true, false},
      {"ideographic space", "\xE3\x80\x80", true, false},
      {"zero width space", "\xE2\x80\x8B", false, false},
      {"letter", "a", false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode::isWhitespaceCharacter(c.character), c.whitespace);
    EXPECT_EQ(unicode::isNewlineCharacter(c.character), c.newline);
  }
  // This confirms that the crlf row above passes one character, not two.
  EXPECT_EQ(unicode::graphemeCount("\r\n"), 1u);
}

TEST(Classes, CategoriesAndCharacterProperties) {
  using GC = unicode::GeneralCategory;
  EXPECT_EQ(unicode::generalCategory(U'A'), GC::uppercaseLetter);
  EXPECT_EQ(unicode::generalCategory(0x0301), GC::nonspacingMark);
  EXPECT_EQ(unicode::generalCategory(U'_'), GC::connectorPunctuation);
  EXPECT_EQ(unicode::generalCategory(0x2028), GC::lineSeparator);
  EXPECT_EQ(unicode::generalCategory(0x1F600), GC::otherSymbol);
  EXPECT_EQ(unicode::generalCategory(0xE000), GC::privateUse);
  // U+0378 has no character assigned to it.
  EXPECT_EQ(unicode::generalCategory(0x0378), GC::unassigned);
  EXPECT_EQ(unicode::generalCategory(0x0663), GC::decimalNumber);
  EXPECT_TRUE(unicode::isLetterCharacter("\xC3\xA9"));
  EXPECT_TRUE(unicode::isLetterCharacter("\xE4\xB8\xAD"));
  EXPECT_TRUE(unicode::isNumberCharacter("\xC2\xBD"));  // ½ has a numeric type
  // These bytes are U+0663, the Arabic-Indic digit three, whose category is checked above.
  EXPECT_TRUE(unicode::isNumberCharacter("\xD9\xA3"));
  EXPECT_FALSE(unicode::isNumberCharacter("x"));
  EXPECT_TRUE(unicode::isPunctuationCharacter("\xE2\x80\x94"));
  EXPECT_TRUE(unicode::isSymbolCharacter("$"));
  EXPECT_TRUE(unicode::isAlphabetic(0x00AA));
  // Letters are the Alphabetic property of the first scalar: Roman numeral Ⅻ (Nl) counts.
  EXPECT_TRUE(unicode::isLetterCharacter("\xE2\x85\xAB"));
  EXPECT_FALSE(unicode::isLetterCharacter("1"));
  // A combining mark counts as alphanumeric here because the set includes the M* categories, while
  // the underscore is punctuation.
  EXPECT_TRUE(unicode::isFoundationAlphanumeric(0x0301));
  EXPECT_FALSE(unicode::isFoundationAlphanumeric(U'_'));
}

TEST(Trimming, FoundationSetAndCharacterWhitespace) {
  // Both ends mix several members of the set, and the space between x and y must stay.
  EXPECT_EQ(unicode::trimmingWhitespaceAndNewlines("\xC2\xA0\t\r\n x y\xE2\x80\xA8\xC2\x85 "),
            "x y");
  // The ill-formed byte is not white space, so it stops the trimming from both sides. It comes
  // back as the original byte, not as U+FFFD, since the result is a view of the input.
  EXPECT_EQ(unicode::trimmingWhitespaceAndNewlines(" \xFF "), "\xFF");
  EXPECT_EQ(unicode::trimmingWhitespaceAndNewlines("   "), "");
  // A space carrying a combining mark is one character that starts with white space.
  EXPECT_EQ(unicode::trimmingLeadingWhitespace(" \xCC\x81x "), "x ");
  // The space, CR LF and tab at the end go, and the leading space stays.
  EXPECT_EQ(unicode::trimmingTrailingWhitespace(" x \r\n\t"), " x");
  EXPECT_EQ(unicode::trimmingTrailingWhitespace(""), "");
}

}  // namespace
