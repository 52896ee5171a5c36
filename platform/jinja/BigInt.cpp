/*
 * Implements sign-and-magnitude integer arithmetic on vectors of 32-bit limbs, least significant
 * first. The magnitude helpers ignore signs and may return leading zero limbs; the signed
 * operations choose the sign and build their result through the private constructor, whose trim
 * restores the canonical form. Comparison, bitLength and division rely on that form, in which zero
 * is an empty vector and not negative. Parsing, decimal output, multiplication and long division
 * charge their quadratic work to Budget before doing it.
 */
#include "jinja/BigInt.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "jinja/Budget.h"
#include "jinja/Value.h"

namespace jinja::detail {
namespace {

constexpr std::uint64_t kBase = std::uint64_t{1} << 32;

int digitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return 99;
}

}  // namespace

BigInt::BigInt(std::int64_t value) : negative_(value < 0) {
  // Adding 1 before negating keeps the smallest value in range: -2^63 becomes 2^63 - 1 as a signed
  // number, and the final 1 is added unsigned. Zero leaves limbs_ empty.
  std::uint64_t mag =
      value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  while (mag != 0) {
    limbs_.push_back(static_cast<std::uint32_t>(mag));
    mag >>= 32;
  }
}

BigInt::BigInt(Limbs limbs, bool negative) : limbs_(std::move(limbs)), negative_(negative) {
  trim();
}

void BigInt::trim() {
  while (!limbs_.empty() && limbs_.back() == 0) {
    limbs_.pop_back();
  }
  if (limbs_.empty()) {
    negative_ = false;
  }
}

void BigInt::checkSize(const Limbs& limbs) {
  if (limbs.size() * 32 > kMaxBits + 32) {
    fail("integers beyond " + std::to_string(kMaxBits) + " bits are not supported");
  }
}

std::optional<BigInt> BigInt::parse(std::string_view digits, int base) {
  if (digits.empty() || base < 2 || base > 36) {
    return std::nullopt;
  }
  const double bitsPerDigit = std::log2(static_cast<double>(base));
  // The length is checked before any digit is read, so a text that is too long fails even if it
  // holds an invalid character, and leading zeros count toward it.
  if (static_cast<double>(digits.size()) * bitsPerDigit > static_cast<double>(kMaxBits + 64)) {
    fail("integers beyond " + std::to_string(kMaxBits) + " bits are not supported");
  }
  Budget::charge(digits.size() * digits.size() / 4096);
  Limbs limbs;
  for (char c : digits) {
    const int d = digitValue(c);
    if (d >= base) {
      return std::nullopt;
    }
    // Each digit multiplies the number so far by the base and adds itself: "ff" in base 16 goes
    // from 15 to 15 * 16 + 15 = 255. A limb is appended only for a nonzero carry, so leading zeros
    // add none.
    std::uint64_t carry = static_cast<std::uint64_t>(d);
    for (auto& limb : limbs) {
      const std::uint64_t v =
          static_cast<std::uint64_t>(limb) * static_cast<std::uint64_t>(base) + carry;
      limb = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry));
    }
  }
  BigInt out(std::move(limbs), false);
  checkSize(out.limbs_);
  return out;
}

BigInt BigInt::fromDouble(double d) {
  d = std::trunc(d);
  const bool negative = d < 0;
  d = std::fabs(d);
  if (d < 1.0) {
    return BigInt();
  }
  int exponent = 0;
  const double mantissa = std::frexp(d, &exponent);  // d = mantissa * 2^exponent, 0.5 <= m < 1
  auto bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  int shift = exponent - 53;
  // Below 2^53 the bits under the unit are zero, because the fraction is already gone, so this
  // shift loses nothing: 5 is 0.625 * 2^3, bits is 5 * 2^50, and shifting right by 50 gives 5.
  if (shift < 0) {
    bits >>= -shift;
    shift = 0;
  }
  // 53 bits moved up by at most 31 can touch three limbs. An offset of 0 is handled apart because
  // shifting a 64-bit value by 64 is undefined.
  Limbs limbs(static_cast<std::size_t>(shift / 32) + 3, 0);
  const int within = shift % 32;
  const std::size_t at = static_cast<std::size_t>(shift / 32);
  limbs[at] = static_cast<std::uint32_t>(bits << within);
  limbs[at + 1] = static_cast<std::uint32_t>(within == 0 ? bits >> 32 : bits >> (32 - within));
  limbs[at + 2] = static_cast<std::uint32_t>(within == 0 ? 0 : bits >> (64 - within));
  return BigInt(std::move(limbs), negative);
}

std::size_t BigInt::bitLength() const {
  if (limbs_.empty()) {
    return 0;
  }
  // Relies on the top limb being nonzero: 2^32 is stored as {0, 1}, giving 64 - 31 = 33.
  return limbs_.size() * 32 - static_cast<std::size_t>(std::countl_zero(limbs_.back()));
}

std::optional<std::int64_t> BigInt::toInt64() const {
  if (limbs_.size() > 2) {
    return std::nullopt;
  }
  std::uint64_t mag = 0;
  for (std::size_t i = limbs_.size(); i-- > 0;) {
    mag = (mag << 32) | limbs_[i];
  }
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative_) {
    return mag <= limit ? std::optional<std::int64_t>(static_cast<std::int64_t>(mag))
                        : std::nullopt;
  }
  // The negative side reaches one further, to 2^63, which has no positive int64_t to negate and so
  // is returned directly as the minimum.
  if (mag > limit + 1) {
    return std::nullopt;
  }
  return mag == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                          : -static_cast<std::int64_t>(mag);
}

double BigInt::toDouble() const {
  const std::size_t bits = bitLength();
  if (bits == 0) {
    return 0.0;
  }
  // The top 64 bits, with a sticky bit for anything below, round once to nearest.
  std::uint64_t top = 0;
  const std::size_t shift = bits > 64 ? bits - 64 : 0;
  bool sticky = false;
  for (std::size_t i = 0; i < 64 && i < bits; ++i) {
    const std::size_t bit = shift + i;
    if ((limbs_[bit / 32] >> (bit % 32)) & 1) {
      top |= std::uint64_t{1} << i;
    }
  }
  for (std::size_t bit = 0; bit < shift && !sticky; ++bit) {
    sticky = ((limbs_[bit / 32] >> (bit % 32)) & 1) != 0;
  }
  // Without this bit, a value just above the midpoint between two doubles would look like an exact
  // tie and could round down.
  if (sticky) {
    top |= 1;
  }
  const double d = std::ldexp(static_cast<double>(top), static_cast<int>(shift));
  return negative_ ? -d : d;
}

std::string BigInt::digits(int base) const {
  if (limbs_.empty()) {
    return "0";
  }
  std::string out;
  if (base == 2 || base == 8 || base == 16) {
    // Each digit takes 1, 3 or 4 bits from the bottom up, and positions past the top bit read as
    // 0. The digits come out lowest first and are reversed at the end.
    const int step = base == 2 ? 1 : base == 8 ? 3 : 4;
    const std::size_t bits = bitLength();
    for (std::size_t at = 0; at < bits; at += static_cast<std::size_t>(step)) {
      unsigned v = 0;
      for (int k = step - 1; k >= 0; --k) {
        const std::size_t bit = at + static_cast<std::size_t>(k);
        v = (v << 1) | (bit < bits ? (limbs_[bit / 32] >> (bit % 32)) & 1 : 0);
      }
      out.push_back("0123456789abcdef"[v]);
    }
  } else {
    Budget::charge(limbs_.size() * limbs_.size() / 256);
    Limbs rest = limbs_;
    while (!rest.empty()) {
      std::uint64_t remainder = 0;
      for (std::size_t i = rest.size(); i-- > 0;) {
        const std::uint64_t v = (remainder << 32) | rest[i];
        rest[i] = static_cast<std::uint32_t>(v / 1000000000u);
        remainder = v % 1000000000u;
      }
      while (!rest.empty() && rest.back() == 0) {
        rest.pop_back();
      }
      // Each pass splits off nine decimal digits and keeps their zeros while higher limbs remain:
      // 1000000005 leaves remainder 5 and rest 1, so 5 and eight zeros are written, then 1.
      for (int k = 0; k < 9 && (remainder != 0 || !rest.empty()); ++k) {
        out.push_back(static_cast<char>('0' + remainder % 10));
        remainder /= 10;
      }
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

BigInt BigInt::operator-() const {
  BigInt out = *this;
  out.negative_ = !out.limbs_.empty() && !negative_;
  return out;
}

BigInt BigInt::abs() const {
  BigInt out = *this;
  out.negative_ = false;
  return out;
}

int BigInt::compareMagnitude(const Limbs& a, const Limbs& b) {
  if (a.size() != b.size()) {
    return a.size() < b.size() ? -1 : 1;
  }
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return 0;
}

BigInt::Limbs BigInt::addMagnitude(const Limbs& a, const Limbs& b) {
  const Limbs& longer = a.size() >= b.size() ? a : b;
  const Limbs& shorter = a.size() >= b.size() ? b : a;
  Limbs out(longer.size() + 1, 0);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < longer.size(); ++i) {
    const std::uint64_t v =
        std::uint64_t{longer[i]} + (i < shorter.size() ? shorter[i] : 0) + carry;
    out[i] = static_cast<std::uint32_t>(v);
    carry = v >> 32;
  }
  out[longer.size()] = static_cast<std::uint32_t>(carry);
  return out;
}

BigInt::Limbs BigInt::subMagnitude(const Limbs& a, const Limbs& b) {
  Limbs out(a.size(), 0);
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // v is at least -2^32, so adding kBase once brings a negative value back into limb range. The
    // larger magnitude must come first, or a final borrow would be lost.
    std::int64_t v = std::int64_t{a[i]} - (i < b.size() ? std::int64_t{b[i]} : 0) - borrow;
    borrow = v < 0 ? 1 : 0;
    out[i] = static_cast<std::uint32_t>(v + (borrow != 0 ? static_cast<std::int64_t>(kBase) : 0));
  }
  return out;
}

BigInt::Limbs BigInt::mulMagnitude(const Limbs& a, const Limbs& b) {
  Budget::charge(a.size() * b.size() / 64);
  Limbs out(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
      // The largest case, (2^32 - 1)^2 + 2 * (2^32 - 1), is exactly 2^64 - 1, so the sum cannot
      // overflow.
      const std::uint64_t v = std::uint64_t{a[i]} * b[j] + out[i + j] + carry;
      out[i + j] = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    out[i + b.size()] = static_cast<std::uint32_t>(carry);
  }
  return out;
}

// Knuth's algorithm D on normalized limbs.
void BigInt::divMagnitude(const Limbs& a, const Limbs& b, Limbs& q, Limbs& r) {
  if (compareMagnitude(a, b) < 0) {
    q.clear();
    r = a;
    return;
  }
  // A one-limb divisor needs only schoolbook division, and the general path below reads the
  // divisor's top two limbs.
  if (b.size() == 1) {
    q.assign(a.size(), 0);
    std::uint64_t remainder = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
      const std::uint64_t v = (remainder << 32) | a[i];
      q[i] = static_cast<std::uint32_t>(v / b[0]);
      remainder = v % b[0];
    }
    r.assign(1, static_cast<std::uint32_t>(remainder));
    return;
  }
  Budget::charge(a.size() * b.size() / 64);
  const std::size_t n = b.size();
  const std::size_t m = a.size() - n;
  // Shifting both numbers left by s sets the divisor's top bit, which keeps each estimated
  // quotient digit close to the true one. The quotient is unchanged and the remainder is shifted
  // back at the end. s == 0 is handled apart because shifting a 32-bit limb by 32 is undefined.
  const int s = std::countl_zero(b.back());
  Limbs bn(n);
  Limbs an(a.size() + 1);
  for (std::size_t i = n; i-- > 1;) {
    bn[i] = s == 0 ? b[i] : (b[i] << s) | (b[i - 1] >> (32 - s));
  }
  bn[0] = b[0] << s;
  an[a.size()] = s == 0 ? 0 : a.back() >> (32 - s);
  for (std::size_t i = a.size(); i-- > 1;) {
    an[i] = s == 0 ? a[i] : (a[i] << s) | (a[i - 1] >> (32 - s));
  }
  an[0] = a[0] << s;
  q.assign(m + 1, 0);
  for (std::size_t j = m + 1; j-- > 0;) {
    const std::uint64_t num = (std::uint64_t{an[j + n]} << 32) | an[j + n - 1];
    // The digit is estimated from the divisor's top limb and corrected with its second. Once rhat
    // reaches 2^32, the comparison can no longer call for a correction, so the loop stops.
    std::uint64_t qhat = num / bn[n - 1];
    std::uint64_t rhat = num % bn[n - 1];
    while (qhat >= kBase || qhat * bn[n - 2] > ((rhat << 32) | an[j + n - 2])) {
      --qhat;
      rhat += bn[n - 1];
      if (rhat >= kBase) {
        break;
      }
    }
    std::int64_t t = 0;
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t p = qhat * bn[i];
      t = static_cast<std::int64_t>(an[i + j]) - static_cast<std::int64_t>(k) -
          static_cast<std::int64_t>(p & 0xFFFFFFFFu);
      an[i + j] = static_cast<std::uint32_t>(t);
      // k takes the high half of the product plus the borrow: t >> 32 is zero or negative, so
      // subtracting it adds the borrow.
      k = (p >> 32) - static_cast<std::uint64_t>(t >> 32);
    }
    t = static_cast<std::int64_t>(an[j + n]) - static_cast<std::int64_t>(k);
    an[j + n] = static_cast<std::uint32_t>(t);
    q[j] = static_cast<std::uint32_t>(qhat);
    if (t < 0) {
      // qhat was one too large: add the divisor back.
      --q[j];
      std::uint64_t carry = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t v = std::uint64_t{an[i + j]} + bn[i] + carry;
        an[i + j] = static_cast<std::uint32_t>(v);
        carry = v >> 32;
      }
      an[j + n] = static_cast<std::uint32_t>(an[j + n] + carry);
    }
  }
  r.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = s == 0 ? an[i] : (an[i] >> s) | (an[i + 1] << (32 - s));
  }
}

BigInt operator+(const BigInt& a, const BigInt& b) {
  if (a.negative_ == b.negative_) {
    BigInt out(BigInt::addMagnitude(a.limbs_, b.limbs_), a.negative_);
    BigInt::checkSize(out.limbs_);
    return out;
  }
  // With opposite signs the smaller magnitude is taken from the larger, whose sign wins: 5 + (-8)
  // gives 3 with b's sign. Equal magnitudes give zero, and trim clears the sign.
  if (BigInt::compareMagnitude(a.limbs_, b.limbs_) >= 0) {
    return BigInt(BigInt::subMagnitude(a.limbs_, b.limbs_), a.negative_);
  }
  return BigInt(BigInt::subMagnitude(b.limbs_, a.limbs_), b.negative_);
}

BigInt operator-(const BigInt& a, const BigInt& b) {
  return a + (-b);
}

BigInt operator*(const BigInt& a, const BigInt& b) {
  // A nonzero product has as many bits as both operands together, or one fewer, so an oversized
  // one is refused before the multiplication is done.
  if (a.bitLength() + b.bitLength() > BigInt::kMaxBits + 1) {
    fail("integers beyond " + std::to_string(BigInt::kMaxBits) + " bits are not supported");
  }
  BigInt out(BigInt::mulMagnitude(a.limbs_, b.limbs_), a.negative_ != b.negative_);
  BigInt::checkSize(out.limbs_);
  return out;
}

// a and b must not be the objects that receive the results, because both are read after quotient
// is written. For -7 and 2 the truncated pair is -3 and -1, and the correction gives -4 and 1.
void BigInt::divMod(const BigInt& a, const BigInt& b, BigInt& quotient, BigInt& remainder) {
  Limbs q;
  Limbs r;
  divMagnitude(a.limbs_, b.limbs_, q, r);
  quotient = BigInt(std::move(q), a.negative_ != b.negative_);
  remainder = BigInt(std::move(r), a.negative_);
  // Truncated division to floor division: a remainder against the divisor's sign moves once.
  if (!remainder.isZero() && remainder.negative_ != b.negative_) {
    quotient = quotient - BigInt(1);
    remainder = remainder + b;
  }
}

BigInt BigInt::pow(std::uint64_t exponent) const {
  if (exponent == 0) {
    return BigInt(1);
  }
  const std::size_t bits = bitLength();
  // A base of n bits is at least 2^(n - 1), so (n - 1) * exponent bounds the result's size from
  // below. Testing the exponent alone first keeps that product from wrapping. 0, 1 and -1 are
  // exempt because their powers do not grow.
  if (bits > 1 && (exponent > kMaxBits || (bits - 1) * exponent > kMaxBits)) {
    fail("integers beyond " + std::to_string(kMaxBits) + " bits are not supported");
  }
  BigInt result(1);
  BigInt base = *this;
  while (true) {
    if (exponent & 1) {
      result = result * base;
    }
    exponent >>= 1;
    // Leaving before the next squaring avoids a square that is not needed and could itself exceed
    // the size limit.
    if (exponent == 0) {
      return result;
    }
    base = base * base;
  }
}

int compare(const BigInt& a, const BigInt& b) {
  if (a.negative_ != b.negative_) {
    return a.negative_ ? -1 : 1;
  }
  const int c = BigInt::compareMagnitude(a.limbs_, b.limbs_);
  return a.negative_ ? -c : c;
}

int compare(const BigInt& a, double b) {
  // Infinities are settled first because fromDouble takes only finite values.
  if (std::isinf(b)) {
    return b > 0 ? -1 : 1;
  }
  const double whole = std::trunc(b);
  const int c = compare(a, BigInt::fromDouble(whole));
  if (c != 0) {
    return c;
  }
  // With equal whole parts the fraction decides: -3 against -3.5 leaves -0.5, so a is the greater.
  const double fraction = b - whole;
  return fraction > 0 ? -1 : fraction < 0 ? 1 : 0;
}

}  // namespace jinja::detail
