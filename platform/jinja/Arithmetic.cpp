// Python's binary operators on template values. Integers compute in 64 bits while the result
// fits and at arbitrary precision past it.

#include <algorithm>
#include <cmath>
#include <limits>

#include "jinja/BigInt.h"
#include "jinja/Budget.h"
#include "jinja/Builtins.h"

namespace jinja::detail {
namespace {

// Both operands go through requireDefined before the type message is built. It never returns, so
// the branches of binaryOp that end here need no return of their own.
[[noreturn]] void unsupported(const std::string& op, const Value& a, const Value& b) {
  requireDefined(a);
  requireDefined(b);
  fail("unsupported operand type(s) for " + op + ": '" + typeName(a) + "' and '" + typeName(b) +
       "'");
}

bool small(const Value& a, const Value& b) {
  return !a.isBig() && !b.isBig();
}

// The builtin reports overflow instead of wrapping, so r is used only when it is exact:
// 9223372036854775807 + 1 overflows and is computed again from the operands as BigInt. intSub and
// intMul follow the same pattern.
Value intAdd(const Value& a, const Value& b) {
  std::int64_t r = 0;
  if (small(a, b) && !__builtin_add_overflow(a.asInt(), b.asInt(), &r)) {
    return Value::fromInt(r);
  }
  return Value::fromBig(a.asBig() + b.asBig());
}

Value intSub(const Value& a, const Value& b) {
  std::int64_t r = 0;
  if (small(a, b) && !__builtin_sub_overflow(a.asInt(), b.asInt(), &r)) {
    return Value::fromInt(r);
  }
  return Value::fromBig(a.asBig() - b.asBig());
}

Value intMul(const Value& a, const Value& b) {
  std::int64_t r = 0;
  if (small(a, b) && !__builtin_mul_overflow(a.asInt(), b.asInt(), &r)) {
    return Value::fromInt(r);
  }
  return Value::fromBig(a.asBig() * b.asBig());
}

// Floor division (`//`) or its remainder (`%`) with Python's signs; b != 0.
Value intDivMod(const Value& a, const Value& b, bool remainder) {
  if (small(a, b)) {
    const std::int64_t x = a.asInt();
    const std::int64_t y = b.asInt();
    // Dividing -2^63 by -1 overflows, for the remainder as well as the quotient, so a divisor of
    // -1 must not reach the division below. The quotient is the negated dividend, taken through
    // intSub so that -2^63 becomes the big integer 2^63.
    if (y == -1) {
      return remainder ? Value::fromInt(0) : intSub(Value::fromInt(0), a);
    }
    std::int64_t q = x / y;
    std::int64_t m = x % y;
    // C++ truncates toward zero, so a nonzero remainder whose sign differs from the divisor's
    // moves one step: -7 and 2 give q = -3 and m = -1, corrected to -4 and 1.
    if (m != 0 && ((m < 0) != (y < 0))) {
      --q;
      m += y;
    }
    return Value::fromInt(remainder ? m : q);
  }
  BigInt q;
  BigInt m;
  BigInt::divMod(a.asBig(), b.asBig(), q, m);
  return Value::fromBig(remainder ? m : q);
}

// Squares and multiplies in 64 bits, and starts over with BigInt when a step overflows. binaryOp
// passes only exponents of zero or more; exponent 0 skips the loop and gives 1, also for base 0.
Value intPow(const Value& a, const Value& b) {
  if (small(a, b)) {
    std::int64_t result = 1;
    std::int64_t base = a.asInt();
    std::int64_t e = b.asInt();
    bool overflow = false;
    while (e > 0 && !overflow) {
      if (e & 1) {
        overflow |= __builtin_mul_overflow(result, base, &result);
      }
      e >>= 1;
      // The base is squared only while exponent bits remain, since an unused square could report a
      // false overflow: 10 ** 18 finishes with base 10^16, whose square would not fit although the
      // result does.
      if (e > 0) {
        overflow |= __builtin_mul_overflow(base, base, &base);
      }
    }
    if (!overflow) {
      return Value::fromInt(result);
    }
  }
  const BigInt base = a.asBig();
  if (b.isBig()) {
    // Only 0, 1 and -1 stay in range under an exponent past 64 bits.
    if (base.bitLength() > 1) {
      fail("integers beyond " + std::to_string(BigInt::kMaxBits) + " bits are not supported");
    }
    // The base is 0, 1 or -1 here, so only -1 under an odd exponent keeps its sign.
    return Value::fromBig(base.isZero() || !base.negative() || !b.big->isOdd() ? base.abs() : base);
  }
  return Value::fromBig(base.pow(static_cast<std::uint64_t>(b.asInt())));
}

bool isZero(const Value& v) {
  return v.kind == Value::Kind::Float ? v.number == 0.0 : !truthy(v);
}

// `seq * count` for strings, lists and tuples.
Value repeat(const Value& seq, const Value& count) {
  const auto times = static_cast<std::size_t>(std::max<std::int64_t>(0, count.asInt()));
  const std::size_t unit = seq.isString() ? seq.str().size() : seq.items().size();
  std::size_t total = 0;
  // A product too large for size_t is passed to the budget as the largest size_t, because its
  // wrapped value could look small. A negative count has already become 0.
  const bool overflow = __builtin_mul_overflow(unit, times, &total);
  if (seq.isString()) {
    Budget::reserveText(overflow ? std::numeric_limits<std::size_t>::max() : total);
    std::string out;
    out.reserve(total);
    for (std::size_t i = 0; i < times; ++i) {
      out += seq.str();
    }
    return Value::fromString(std::move(out));
  }
  ValueList out;
  if (unit != 0) {
    Budget::checkItems(overflow ? std::numeric_limits<std::size_t>::max() : total);
    Budget::charge(total);
    out.reserve(total);
    for (std::size_t i = 0; i < times; ++i) {
      out.insert(out.end(), seq.items().begin(), seq.items().end());
    }
  }
  return seq.kind == Value::Kind::Tuple ? Value::fromTuple(std::move(out))
                                        : Value::fromList(std::move(out));
}

}  // namespace

// Selects by operator first and operand types second. Integer pairs are tested before general
// number pairs so that they stay exact in +, - and *; a mixed pair is computed in double.
Value binaryOp(const std::string& op, const Value& a, const Value& b) {
  const bool numbers = a.isNumber() && b.isNumber();
  const bool ints = a.isIntegral() && b.isIntegral();
  if (op == "~") {
    std::string s = toStr(a);
    const std::string t = toStr(b);
    Budget::reserveText(s.size() + t.size());
    s += t;
    return Value::fromString(std::move(s));
  }
  if (op == "+") {
    if (ints) {
      return intAdd(a, b);
    }
    if (numbers) {
      return Value::fromFloat(a.asDouble() + b.asDouble());
    }
    if (a.isString() && b.isString()) {
      Budget::reserveText(a.str().size() + b.str().size());
      return Value::fromString(a.str() + b.str());
    }
    // Both sides must be of the same kind and neither lazy; otherwise control falls through to the
    // failures below.
    if (a.isSequence() && a.kind == b.kind && !a.lazy && !b.lazy) {
      Budget::checkItems(a.items().size() + b.items().size());
      Budget::charge(a.items().size() + b.items().size());
      ValueList out = a.items();
      out.insert(out.end(), b.items().begin(), b.items().end());
      return a.kind == Value::Kind::Tuple ? Value::fromTuple(std::move(out))
                                          : Value::fromList(std::move(out));
    }
    requireDefined(a);
    requireDefined(b);
    if (a.isString()) {
      fail("can only concatenate str (not \"" + typeName(b) + "\") to str");
    }
    if (a.kind == Value::Kind::List) {
      fail("can only concatenate list (not \"" + typeName(b) + "\") to list");
    }
    unsupported("+", a, b);
  }
  if (op == "-") {
    if (ints) {
      return intSub(a, b);
    }
    if (numbers) {
      return Value::fromFloat(a.asDouble() - b.asDouble());
    }
    unsupported("-", a, b);
  }
  if (op == "*") {
    if (ints) {
      return intMul(a, b);
    }
    if (numbers) {
      return Value::fromFloat(a.asDouble() * b.asDouble());
    }
    // The integer may stand on either side. If neither operand is integral, count is b and the
    // test below rejects it.
    const Value& seq = a.isIntegral() ? b : a;
    const Value& count = a.isIntegral() ? a : b;
    if (count.isIntegral() && (seq.isString() || (seq.isSequence() && !seq.lazy))) {
      return repeat(seq, count);
    }
    unsupported("*", a, b);
  }
  if (op == "/") {
    if (numbers) {
      if (isZero(b)) {
        fail(ints ? "division by zero" : "float division by zero");
      }
      return Value::fromFloat(a.asDouble() / b.asDouble());
    }
    unsupported("/", a, b);
  }
  if (op == "//") {
    if (ints) {
      if (isZero(b)) {
        fail("integer division or modulo by zero");
      }
      return intDivMod(a, b, false);
    }
    if (numbers) {
      if (isZero(b)) {
        fail("float floor division by zero");
      }
      return Value::fromFloat(std::floor(a.asDouble() / b.asDouble()));
    }
    unsupported("//", a, b);
  }
  if (op == "%") {
    if (ints) {
      if (isZero(b)) {
        fail("integer modulo by zero");
      }
      return intDivMod(a, b, true);
    }
    if (numbers) {
      if (isZero(b)) {
        fail("float modulo");
      }
      double m = std::fmod(a.asDouble(), b.asDouble());
      // fmod keeps the dividend's sign while Python's remainder takes the divisor's: -7.5 % 2
      // yields -1.5, and adding 2 gives 0.5.
      if (m != 0 && ((m < 0) != (b.asDouble() < 0))) {
        m += b.asDouble();
      }
      return Value::fromFloat(m);
    }
    if (a.isString()) {
      return Value::fromString(percentFormat(a.str(), b));
    }
    unsupported("%", a, b);
  }
  if (op == "**") {
    // A negative integer exponent leaves the integer path, so 2 ** -1 is computed by std::pow as
    // 0.5.
    if (ints && (b.isBig() ? !b.big->negative() : b.asInt() >= 0)) {
      return intPow(a, b);
    }
    if (numbers) {
      if (isZero(a) && b.asDouble() < 0) {
        fail("0.0 cannot be raised to a negative power");
      }
      return Value::fromFloat(std::pow(a.asDouble(), b.asDouble()));
    }
    unsupported("** or pow()", a, b);
  }
  fail("unknown operator " + op);
}

}  // namespace jinja::detail
