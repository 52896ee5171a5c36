#pragma once

// A base-ten number with a mantissa of up to 38 digits and an exponent, compared exactly. The
// schema validator compares argument values with schema bounds and constants in it, so that an
// integer, an integral double and a schema's integer compare equal, and 0.1 equals 0.1. An
// integer read from its literal keeps every digit, however many.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VantrelCommon {

class Decimal {
 public:
  static constexpr int maximumDigits = 38;

  Decimal() = default;  // zero
  static Decimal fromInteger(std::int64_t value);
  static Decimal fromUnsigned(std::uint64_t value);
  // Integral values below 10^38 in magnitude convert exactly; every other finite value takes
  // the shortest decimal text that reads back as the same double, which keeps the order of
  // doubles and integers. Nothing for a NaN or an infinity.
  static std::optional<Decimal> fromDouble(double value);
  // An integer literal ("-"? digits), exactly at any length; nothing for any other text.
  static std::optional<Decimal> fromIntegerText(std::string_view text);

  bool isZero() const { return mantissa_ == 0 && wide_.empty(); }
  bool isNegative() const { return negative_; }

  // Digits without exponent form: "1", "-2.5", "0.001", "100".
  std::string plainText() const;

  friend bool operator==(const Decimal&, const Decimal&) = default;
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

  std::size_t hash() const;

 private:
  __extension__ using Mantissa = unsigned __int128;

  Decimal(bool negative, Mantissa mantissa, int exponent);
  static std::strong_ordering compareMagnitude(const Decimal& a, const Decimal& b);
  std::string digits() const;

  // Normalized: no trailing zero digits in the mantissa; zero is (false, 0, 0, ""). A mantissa of
  // more than 38 digits is held as its digits in `wide_`, `mantissa_` then being 0.
  bool negative_ = false;
  Mantissa mantissa_ = 0;
  int exponent_ = 0;
  std::string wide_;
};

}  // namespace VantrelCommon
