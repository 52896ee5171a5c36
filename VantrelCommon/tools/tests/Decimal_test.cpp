/*
 * Pins an exact decimal number: how it is built from integers, doubles and integer literals, how
 * it prints without an exponent, and how it compares and hashes. Values from different sources
 * must agree, so a decimal made from a double equals and orders like the same number made from an
 * integer. The last test checks that agreement on random values against the built-in comparisons.
 */
#include "VantrelCommon/tools/values/Decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace VantrelCommon {
namespace {

// For finite values only, since infinity and NaN give no decimal to dereference.
Decimal fromDouble(double value) {
  return *Decimal::fromDouble(value);
}

TEST(Decimal, ConversionsAndPlainText) {
  EXPECT_EQ(Decimal::fromInteger(1).plainText(), "1");
  EXPECT_EQ(Decimal::fromInteger(INT64_MIN).plainText(), "-9223372036854775808");
  EXPECT_EQ(Decimal::fromUnsigned(UINT64_MAX).plainText(), "18446744073709551615");
  EXPECT_EQ(fromDouble(2.5).plainText(), "2.5");
  EXPECT_EQ(fromDouble(-0.001).plainText(), "-0.001");
  EXPECT_EQ(fromDouble(0.1).plainText(), "0.1");
  EXPECT_EQ(fromDouble(100.0).plainText(), "100");
  EXPECT_EQ(fromDouble(-0.0).plainText(), "0");
  EXPECT_EQ(fromDouble(1e20).plainText(), "100000000000000000000");
  // This is 2^62. The shortest text that reads back as this double is 4.611686018427388e18, which
  // would print ending in 8000, so the expected digits need the double's full integer value.
  EXPECT_EQ(fromDouble(4611686018427387904.0).plainText(), "4611686018427387904");  // exact
  EXPECT_EQ(fromDouble(1.5e-7).plainText(), "0.00000015");
  EXPECT_EQ(fromDouble(1e300).plainText(), "1" + std::string(300, '0'));
  EXPECT_FALSE(Decimal::fromDouble(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(Decimal::fromDouble(std::nan("")));
}

TEST(Decimal, ComparesExactly) {
  EXPECT_EQ(Decimal::fromInteger(1), fromDouble(1.0));
  EXPECT_EQ(Decimal::fromInteger(0), fromDouble(-0.0));
  EXPECT_EQ(fromDouble(2.50), fromDouble(2.5));
  EXPECT_LT(fromDouble(0.1), fromDouble(0.30000000000000004));
  // These are 2^53 and 2^53 + 1, which become the same double; a comparison through doubles would
  // call them equal.
  EXPECT_LT(Decimal::fromInteger(9007199254740992), Decimal::fromInteger(9007199254740993));
  EXPECT_EQ(fromDouble(9007199254740992.0), Decimal::fromInteger(9007199254740992));
  EXPECT_LT(fromDouble(-3.5), Decimal::fromInteger(-3));
  EXPECT_GT(fromDouble(1e-300), Decimal());
  EXPECT_LT(fromDouble(-1e-300), Decimal());
  // Equal decimals must hash alike whichever source they were built from.
  EXPECT_EQ(Decimal::fromInteger(10).hash(), fromDouble(10.0).hash());
}

// Integer literals keep every digit, beyond the 38 a mantissa holds.
TEST(Decimal, IntegerTextsAtAnyLength) {
  const auto text = [](std::string_view literal) { return *Decimal::fromIntegerText(literal); };
  // 43 digits, beyond the 38 named above, so every later use of it exercises the long form.
  const std::string wide = "1234567890123456789012345678901234567890123";
  EXPECT_EQ(text("0").plainText(), "0");
  EXPECT_EQ(text("-0"), Decimal());
  EXPECT_EQ(text("-1200").plainText(), "-1200");
  EXPECT_EQ(text(wide).plainText(), wide);
  EXPECT_EQ(text("-" + wide + "000").plainText(), "-" + wide + "000");
  EXPECT_EQ(text("100000000000000000000000000000000000000000000"), fromDouble(1e44));
  EXPECT_EQ(text("18446744073709551615"), Decimal::fromUnsigned(UINT64_MAX));
  for (const char* bad : {"", "-", "1.5", "1e3", "+1", "12a"}) {
    EXPECT_FALSE(Decimal::fromIntegerText(bad)) << bad;
  }
  // Ordered and told apart as the numbers are.
  EXPECT_LT(text(wide), text(wide.substr(0, 42) + "4"));
  EXPECT_LT(text(wide), text(wide + "0"));
  EXPECT_GT(text(wide), fromDouble(1.2e42));
  EXPECT_LT(text(wide), fromDouble(1.3e42));
  const std::string negative = "-" + wide;
  // The sign and the first 42 digits, about a tenth of the magnitude; the longer negative number
  // is therefore the smaller one.
  const std::string shorter = negative.substr(0, 43);
  EXPECT_LT(text(negative), text(shorter));
  EXPECT_LT(text(negative), Decimal());
  EXPECT_NE(text(wide), text(wide.substr(0, 42) + "4"));
  EXPECT_EQ(text(wide).hash(), text(wide).hash());
  EXPECT_FALSE(text(wide).isZero());
}

// The order of decimals is the order of the numbers they come from.
TEST(Decimal, OrderAgreesWithDoublesAndIntegers) {
  // The fixed seed repeats the same sequence in each run, so a failure can be reproduced.
  std::mt19937_64 random(20240611);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<std::int64_t> integer(-1000000, 1000000);
  for (int n = 0; n < 20000; ++n) {
    const double a = mantissa(random) * std::pow(10.0, exponent(random));
    // Every third pair is two neighbouring doubles, the closest distinct values there are; losing
    // a digit in the conversion would make them compare equal.
    const double b = n % 3 == 0 ? std::nextafter(a, INFINITY) : mantissa(random);
    const auto i = integer(random);
    EXPECT_EQ(fromDouble(a) < fromDouble(b), a < b) << a << " " << b;
    EXPECT_EQ(fromDouble(a) == fromDouble(b), a == b) << a << " " << b;
    // Integers up to a million in magnitude are exact as doubles, so the comparison on the right
    // is a sound reference.
    EXPECT_EQ(fromDouble(a) < Decimal::fromInteger(i), a < static_cast<double>(i)) << a << " " << i;
  }
}

}  // namespace
}  // namespace VantrelCommon
