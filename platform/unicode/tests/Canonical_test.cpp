/*
 * Checks equality, normalization and search under canonical equivalence, largely with one word
 * spelled in two ways: with U+00E9 and with e plus U+0301. The search cases form a table that
 * gives the expected place in the haystack, or no match where a hit would cut a character in two.
 * The prefix and suffix checks hold to the same whole-character rule.
 */
#include <gtest/gtest.h>

#include <string>

#include "unicode/Unicode.h"

namespace {

const std::string kPrecomposed = "caf\xC3\xA9";  // café with U+00E9
const std::string kDecomposed = "cafe\xCC\x81";  // e + U+0301

TEST(Canonical, EqualityAndNormalization) {
  EXPECT_TRUE(unicode::canonicallyEqual(kPrecomposed, kDecomposed));
  EXPECT_FALSE(unicode::canonicallyEqual("cafe", kDecomposed));
  // Marks of different classes in either order are equivalent: dot below (220), acute (230).
  EXPECT_TRUE(unicode::canonicallyEqual("a\xCC\x81\xCC\xA3", "a\xCC\xA3\xCC\x81"));
  // Compatibility forms are not canonical: the ligature "ﬁ" is not "fi".
  EXPECT_FALSE(unicode::canonicallyEqual("\xEF\xAC\x81", "fi"));
  EXPECT_EQ(unicode::nfc(kDecomposed), kPrecomposed);
  EXPECT_EQ(unicode::nfd(kPrecomposed), kDecomposed);
  EXPECT_EQ(unicode::nfkc("\xEF\xAC\x81"), "fi");
  // U+212B decomposes to a plain A followed by the combining ring U+030A.
  EXPECT_EQ(unicode::nfkd("\xE2\x84\xAB"), "A\xCC\x8A");  // Angstrom sign
  EXPECT_TRUE(unicode::isNormalized(kPrecomposed, unicode::NormalizationForm::nfc));
  EXPECT_FALSE(unicode::isNormalized(kPrecomposed, unicode::NormalizationForm::nfd));
}

TEST(Canonical, SearchNeverSplitsACharacter) {
  struct Case {
    const char* name;
    std::string haystack;
    std::string needle;
    // Offset and length count haystack bytes, so the length can differ from the needle's: the
    // three bytes of a precomposed "é!" match four bytes of decomposed text.
    std::optional<unicode::Match> match;
  };
  const Case cases[] = {
      {"base letter of a combined character", "e\xCC\x81", "e", std::nullopt},
      {"combining mark alone", "e\xCC\x81", "\xCC\x81", std::nullopt},
      {"precomposed needle, decomposed text", kDecomposed + "!", "\xC3\xA9!", unicode::Match{3, 4}},
      {"decomposed needle, precomposed text", kPrecomposed, "e\xCC\x81", unicode::Match{3, 2}},
      {"needle ending in a partial character", "ae\xCC\x81", "ae", std::nullopt},
      {"later whole occurrence", "e\xCC\x81 e", "e", unicode::Match{4, 1}},
      {"lf inside crlf", "a\r\nb", "\n", std::nullopt},
      {"crlf whole", "a\r\nb", "\r\n", unicode::Match{1, 2}},
      {"half a flag", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", "\xF0\x9F\x87\xB7", std::nullopt},
      {"zwj member", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", "\xF0\x9F\x91\xA8",
       std::nullopt},
      {"ascii", "<tool_call>{}</tool_call>", "</tool_call>", unicode::Match{13, 12}},
      {"empty needle", "abc", "", unicode::Match{0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = unicode::findCanonical(c.haystack, c.needle);
    // A mismatch ends the test here, so c.match holds a value whenever found does below.
    ASSERT_EQ(found.has_value(), c.match.has_value());
    if (found) {
      EXPECT_EQ(found->offset, c.match->offset);
      EXPECT_EQ(found->length, c.match->length);
    }
  }
  // The occurrence at 0 begins before the start offset, so the one at 2 is expected.
  EXPECT_EQ(unicode::findCanonical("abab", "ab", 1)->offset, 2u);
  // A start offset past the end of the text gives no match.
  EXPECT_FALSE(unicode::findCanonical("ab", "b", 3));
  EXPECT_TRUE(unicode::containsCanonical(kDecomposed, "caf\xC3\xA9"));
}

TEST(Canonical, PrefixAndSuffix) {
  EXPECT_TRUE(unicode::hasPrefixCanonical(kDecomposed, "caf\xC3\xA9"));
  // The bytes do begin with "cafe", but that prefix would end between the e and its accent.
  EXPECT_FALSE(unicode::hasPrefixCanonical(kDecomposed, "cafe"));
  EXPECT_TRUE(unicode::hasPrefixCanonical(kDecomposed, ""));
  EXPECT_TRUE(unicode::hasSuffixCanonical(kPrecomposed, "e\xCC\x81"));
  // The accent is the tail of the last character, not a character of its own.
  EXPECT_FALSE(unicode::hasSuffixCanonical(kDecomposed, "\xCC\x81"));
  EXPECT_TRUE(unicode::hasSuffixCanonical("x</think>", "</think>"));
  // Here the text is shorter than the suffix.
  EXPECT_FALSE(unicode::hasSuffixCanonical("k>", "</think>"));
}

}  // namespace
