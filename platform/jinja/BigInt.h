#pragma once

// Python's integers past 64 bits: sign and magnitude in 32-bit limbs. Values stay below
// kMaxBits bits; arithmetic that would pass it fails instead of growing without bound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jinja::detail {

class BigInt {
 public:
  static constexpr std::size_t kMaxBits = 65536;

  BigInt() = default;
  explicit BigInt(std::int64_t value);

  // Digits of `base` (2 to 36, either letter case), without sign, prefix or separators; nothing
  // when a character is not a digit of the base.
  static std::optional<BigInt> parse(std::string_view digits, int base);
  // The integral part of a finite double, exactly.
  static BigInt fromDouble(double d);

  bool negative() const { return negative_; }
  bool isZero() const { return limbs_.empty(); }
  bool isOdd() const { return !limbs_.empty() && (limbs_[0] & 1) != 0; }
  std::size_t bitLength() const;
  std::optional<std::int64_t> toInt64() const;
  // The nearest double; infinite when the magnitude passes the largest double.
  double toDouble() const;
  // Digits in `base` (2, 8, 10 or 16, lower case) of the magnitude, without sign.
  std::string digits(int base) const;

  BigInt operator-() const;
  BigInt abs() const;
  friend BigInt operator+(const BigInt& a, const BigInt& b);
  friend BigInt operator-(const BigInt& a, const BigInt& b);
  friend BigInt operator*(const BigInt& a, const BigInt& b);
  // Floor division and its remainder (the sign of the divisor), as Python's divmod; b != 0.
  static void divMod(const BigInt& a, const BigInt& b, BigInt& quotient, BigInt& remainder);
  // this ** exponent; fails when the result would pass kMaxBits.
  BigInt pow(std::uint64_t exponent) const;

  friend int compare(const BigInt& a, const BigInt& b);
  // Exact order against a double that is not NaN.
  friend int compare(const BigInt& a, double b);

 private:
  using Limbs = std::vector<std::uint32_t>;
  BigInt(Limbs limbs, bool negative);
  void trim();
  static int compareMagnitude(const Limbs& a, const Limbs& b);
  static Limbs addMagnitude(const Limbs& a, const Limbs& b);
  static Limbs subMagnitude(const Limbs& a, const Limbs& b);  // |a| >= |b|
  static Limbs mulMagnitude(const Limbs& a, const Limbs& b);
  static void divMagnitude(const Limbs& a, const Limbs& b, Limbs& q, Limbs& r);
  static void checkSize(const Limbs& limbs);

  Limbs limbs_;  // little-endian, no leading zero limbs
  bool negative_ = false;
};

}  // namespace jinja::detail
