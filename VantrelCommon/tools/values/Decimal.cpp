/*
 * Holds a decimal number exactly as a sign, a whole mantissa and a power of ten. The factories
 * strip trailing zeros from the mantissa, so a value built from an integer or from text ends in
 * the same form, which hashing and comparison rely on. Mantissas too long for the 128-bit integer
 * are kept as digit text instead, and the methods that read digits choose between the two forms by
 * whether that text is empty.
 */
#include "VantrelCommon/tools/values/Decimal.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <system_error>

#include "VantrelCommon/tools/values/HashCombine.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {
namespace {

// 128 bits hold every number of up to 38 decimal digits.
__extension__ using Mantissa = unsigned __int128;

int digitCount(Mantissa value) {
  int count = 1;
  while (value >= 10) {
    value /= 10;
    ++count;
  }
  return count;
}

Mantissa powerOfTen(int exponent) {
  Mantissa value = 1;
  for (int i = 0; i < exponent; ++i) value *= 10;
  return value;
}

// The loop body runs once even for zero, which therefore gives "0" and not an empty text.
std::string digitsOf(Mantissa value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace

// Brings the parts to their one form: 1200 with exponent 0 becomes 12 with exponent 2. Zero has to
// leave early, because it stays divisible by 10 and the loop would never end; it also drops its
// sign and exponent, so there is no negative zero.
Decimal::Decimal(bool negative, Mantissa mantissa, int exponent)
    : negative_(negative), mantissa_(mantissa), exponent_(exponent) {
  if (mantissa_ == 0) {
    negative_ = false;
    exponent_ = 0;
    return;
  }
  while (mantissa_ % 10 == 0) {
    mantissa_ /= 10;
    ++exponent_;
  }
}

Decimal Decimal::fromInteger(std::int64_t value) {
  const bool negative = value < 0;
  // The subtraction is done unsigned because negating the smallest 64-bit integer would overflow
  // as a signed value.
  const auto magnitude = negative
                             ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value)
                             : static_cast<std::uint64_t>(value);
  return Decimal(negative, magnitude, 0);
}

Decimal Decimal::fromUnsigned(std::uint64_t value) {
  return Decimal(false, value, 0);
}

std::optional<Decimal> Decimal::fromDouble(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  if (value == 0) return Decimal();
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  // A whole double below 1e38 fits the mantissa, so its full binary value is kept: the double
  // written 1e23 becomes 99999999999999991611392. The shortest digits used further down would give
  // 1e23 instead.
  if (magnitude < 1e38 && std::trunc(magnitude) == magnitude) {
    return Decimal(negative, static_cast<Mantissa>(magnitude), 0);
  }
  // Shortest round-trip digits in scientific form: "d.ddde+XX".
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  if (ec != std::errc()) runtime::fatal("Decimal: cannot format a double");
  Mantissa mantissa = 0;
  int fractionDigits = 0;
  bool afterPoint = false;
  const char* p = buffer;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      afterPoint = true;
      continue;
    }
    mantissa = mantissa * 10 + static_cast<Mantissa>(*p - '0');
    if (afterPoint) ++fractionDigits;
  }
  int exponent = 0;
  if (p < end) {
    const char* digits = p + 1;
    // std::from_chars accepts a minus sign but no plus sign.
    if (*digits == '+') ++digits;
    std::from_chars(digits, end, exponent);
  }
  // Each digit after the point lowers the exponent by one: 1.25 prints as 1.25e+00 and gives
  // mantissa 125 with exponent 0 - 2 = -2.
  return Decimal(negative, mantissa, exponent - fractionDigits);
}

// Takes ASCII digits with an optional leading minus; a plus sign, a blank, a lone minus or empty
// text gives nothing. "-001200" loses its outer zeros and becomes -12 with exponent 2.
std::optional<Decimal> Decimal::fromIntegerText(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const auto first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return Decimal();
  text.remove_prefix(first);
  const auto last = text.find_last_not_of('0');
  const int exponent = static_cast<int>(text.size() - last - 1);
  text = text.substr(0, last + 1);
  // Length is measured after the zeros are gone, so a 1 followed by fifty zeros still fits the
  // integer mantissa.
  if (text.size() <= static_cast<std::size_t>(maximumDigits)) {
    Mantissa mantissa = 0;
    for (const char c : text) mantissa = mantissa * 10 + static_cast<Mantissa>(c - '0');
    return Decimal(negative, mantissa, exponent);
  }
  // This path bypasses the normalizing constructor, which is sound only because the text has
  // already lost its zeros at both ends.
  Decimal wide;
  wide.negative_ = negative;
  wide.exponent_ = exponent;
  wide.wide_ = std::string(text);
  return wide;
}

std::string Decimal::digits() const {
  return wide_.empty() ? digitsOf(mantissa_) : wide_;
}

std::string Decimal::plainText() const {
  std::string digits = this->digits();
  std::string text;
  if (negative_) text.push_back('-');
  if (exponent_ >= 0) {
    text += digits;
    text.append(static_cast<std::size_t>(exponent_), '0');
    return text;
  }
  // Places the point by digit count: 125 with exponent -2 gives 1.25, while 5 with exponent -3 has
  // too few digits and is padded to 0.005.
  const auto fraction = static_cast<std::size_t>(-exponent_);
  if (fraction >= digits.size()) {
    text += "0.";
    text.append(fraction - digits.size(), '0');
    text += digits;
  } else {
    text += digits.substr(0, digits.size() - fraction);
    text.push_back('.');
    text += digits.substr(digits.size() - fraction);
  }
  return text;
}

std::strong_ordering Decimal::compareMagnitude(const Decimal& a, const Decimal& b) {
  // Zero is settled first, since its single digit with exponent 0 would otherwise rank it above
  // 0.05.
  if (a.isZero() || b.isZero()) return !a.isZero() <=> !b.isZero();
  if (!a.wide_.empty() || !b.wide_.empty()) {
    const std::string left = a.digits();
    const std::string right = b.digits();
    const long leadA = static_cast<long>(a.exponent_) + static_cast<long>(left.size());
    const long leadB = static_cast<long>(b.exponent_) + static_cast<long>(right.size());
    if (leadA != leadB) return leadA <=> leadB;
    // Without trailing zeros, the digits in text order compare as the numbers do.
    return left.compare(right) <=> 0;
  }
  const int digitsA = digitCount(a.mantissa_);
  const int digitsB = digitCount(b.mantissa_);
  // The position of the leading digit decides unless it is the same.
  const long leadA = static_cast<long>(a.exponent_) + digitsA;
  const long leadB = static_cast<long>(b.exponent_) + digitsB;
  if (leadA != leadB) return leadA <=> leadB;
  // Same leading position: compare the mantissas padded to the same number of digits.
  Mantissa left = a.mantissa_;
  Mantissa right = b.mantissa_;
  // 12 with exponent 2 against 1234 with exponent 0 both lead at position 4, so 12 is padded to
  // 1200 and is less. The padded mantissa gets no more digits than the other one has.
  if (digitsA < digitsB) left *= powerOfTen(digitsB - digitsA);
  if (digitsB < digitsA) right *= powerOfTen(digitsA - digitsB);
  return left <=> right;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  if (a.negative_ != b.negative_)
    return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  const auto magnitude = Decimal::compareMagnitude(a, b);
  // For two negatives the order of magnitudes is reversed: -3 has the larger magnitude than -2 and
  // is therefore less.
  return a.negative_ ? 0 <=> magnitude : magnitude;
}

std::size_t Decimal::hash() const {
  const auto low = static_cast<std::uint64_t>(mantissa_);
  const auto high = static_cast<std::uint64_t>(mantissa_ >> 64);
  std::size_t seed = std::hash<std::uint64_t>()(low);
  hashCombine(seed, std::hash<std::uint64_t>()(high));
  hashCombine(seed, std::hash<int>()(exponent_));
  hashCombine(seed, negative_ ? 1 : 0);
  if (!wide_.empty()) hashCombine(seed, std::hash<std::string>()(wide_));
  return seed;
}

}  // namespace VantrelCommon
