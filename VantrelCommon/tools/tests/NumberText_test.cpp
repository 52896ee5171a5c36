/*
 * Checks how text is turned into numbers and how it is searched by whole characters. The readers
 * give an optional that is filled when the entire text is a number, so bad input shows up as an
 * empty result. Searches compare grapheme clusters under canonical equivalence but report byte
 * offsets. The tests share nothing except the process locale, which one of them changes and puts
 * back.
 */
#include "VantrelCommon/tools/values/NumberText.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "VantrelCommon/tools/values/Characters.h"

namespace VantrelCommon {
namespace {

TEST(NumberText, DecimalIntegers) {
  EXPECT_EQ(readDecimalInteger("42"), 42);
  EXPECT_EQ(readDecimalInteger("+7"), 7);
  EXPECT_EQ(readDecimalInteger("-0"), 0);
  EXPECT_EQ(readDecimalInteger("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(readDecimalInteger("9223372036854775807"), INT64_MAX);
  for (const char* text : {"9223372036854775808", "-9223372036854775809", " 1", "1 ", "", "+", "-",
                           "1_0", "0x1", "1.0", "+-1"}) {
    EXPECT_FALSE(readDecimalInteger(text)) << text;
  }
  EXPECT_EQ(readHexadecimalInteger("00e9"), 0xE9u);
  EXPECT_EQ(readHexadecimalInteger("FFFFFFFFFFFFFFFF"), UINT64_MAX);
  // Seventeen digits spell 2^64, one more than the sixteen F digits above, so the value no longer
  // fits and nothing is returned.
  EXPECT_FALSE(readHexadecimalInteger("10000000000000000"));
  EXPECT_FALSE(readHexadecimalInteger("-1"));
  EXPECT_FALSE(readHexadecimalInteger(""));
}

TEST(NumberText, FloatingPointInTheCLocale) {
  EXPECT_EQ(readFloatingPoint("2.5e3"), 2500.0);
  EXPECT_EQ(readFloatingPoint("0x1p4"), 16.0);
  EXPECT_EQ(readFloatingPoint("0x10"), 16.0);
  EXPECT_EQ(readFloatingPoint("-.5"), -0.5);
  EXPECT_EQ(readFloatingPoint("5."), 5.0);
  // A well-formed number outside the range of double is not a failure: it goes to infinity, or to
  // zero when too small.
  EXPECT_EQ(readFloatingPoint("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(readFloatingPoint("1e-400"), 0.0);
  EXPECT_TRUE(std::isinf(*readFloatingPoint("-Infinity")));
  EXPECT_TRUE(std::isnan(*readFloatingPoint("nan")));
  for (const char* text : {" 1", "1 ", "", "1,5", "1e", "0x", "1_000", "abc", "1.5f"}) {
    EXPECT_FALSE(readFloatingPoint(text)) << text;
  }
  // The explicit length 2 keeps the NUL inside the view, where it counts as trailing text.
  EXPECT_FALSE(readFloatingPoint(std::string_view("1\0", 2)));
  // The process locale never changes the decimal point.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) {
    EXPECT_EQ(readFloatingPoint("1.5"), 1.5);
    EXPECT_FALSE(readFloatingPoint("1,5"));
    // The locale is process-wide, so leaving it set would leak into later tests.
    std::setlocale(LC_NUMERIC, "C");
  }
}

TEST(Characters, WholeCharacterSearch) {
  EXPECT_EQ(findText("ab<tag>cd", "<tag>"), 2u);
  // The offset counts bytes: 5 for the tag, 2 for the accent and 1 for the space give 8.
  EXPECT_EQ(findText("<tag>\u0301 <tag>", "<tag>"), 8u);  // the first is another character
  EXPECT_EQ(findText("e\u0301", "e"), std::nullopt);
  EXPECT_EQ(findText("caf\u00e9!", "e\u0301"), 3u);  // canonically equivalent
  EXPECT_EQ(findText("\u212a", "K"), 0u);            // the Kelvin sign is a K
  EXPECT_EQ(findText("abc", "c", 3), std::nullopt);
  EXPECT_EQ(findText("abc", "", 1), 1u);
  EXPECT_TRUE(sameCharacter("\u037e", ";"));
  EXPECT_FALSE(sameCharacter("\"\u0301", "\""));
  EXPECT_EQ(components("a--b----c", "--"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(components("abc", "x"), (std::vector<std::string_view>{"abc"}));
  EXPECT_EQ(firstCharacter("{\u0301}"), "{\u0301");
  EXPECT_EQ(firstCharacter("\r\nx"), "\r\n");
  EXPECT_EQ(firstCharacter("{" + std::string(200, '\xcc') + "}"), "{");  // ill-formed bytes
  std::string marks = "e";
  for (int n = 0; n < 100; ++n) marks += "\u0301";
  // The cluster is 201 bytes long (1 + 100 * 2) and comes back uncut.
  EXPECT_EQ(firstCharacter(marks + "x"), marks);
  EXPECT_EQ(trimmed("\u00a0 x \n\u2028"), "x");
}

}  // namespace
}  // namespace VantrelCommon
