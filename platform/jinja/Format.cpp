// Python's printf-style formatting and str.format for template strings. Widths and precisions
// are taken as given; the size of every padded or expanded field is checked against the
// render's limit before the field is built.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "jinja/BigInt.h"
#include "jinja/Budget.h"
#include "jinja/Builtins.h"
#include "jinja/PyCharacters.h"
#include "jinja/Renderer.h"
#include "unicode/Unicode.h"

namespace jinja::detail {
namespace {

// ascii(v): repr(v) with every character past ASCII escaped.
std::string asciiRepr(const Value& v) {
  // Quoting and the usual escapes come from toRepr. This pass only rewrites what lies past ASCII,
  // and it walks whole characters rather than UTF-8 bytes, so each one gets a single escape.
  std::string out;
  for (char32_t c : unicode::scalars(toRepr(v))) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += pyEscapedCode(c);
    }
  }
  return out;
}

// Marks a precision that was not given, which differs from an explicit 0. readCount refuses
// anything above the int64 maximum, so no parsed count can collide with this value.
constexpr std::size_t kNoPrecision = std::numeric_limits<std::size_t>::max();

struct Spec {
  // A string rather than a char, because the fill may be one character of several UTF-8 bytes.
  std::string fill = " ";
  // '\0' leaves the choice to the caller of pad: numbers then go right and str.format text goes
  // left.
  char align = '\0';
  char sign = '-';
  bool alternate = false;
  bool zero = false;
  std::size_t width = 0;
  char grouping = '\0';
  std::size_t precision = kNoPrecision;
  char type = '\0';
};

// A formatted number in its parts: padding goes between prefix and digits for '=' alignment,
// and grouping separators go into the integer digits.
struct Number {
  std::string sign;
  std::string prefix;
  // Holds the integer digits only, since separators are inserted here. For floats the point,
  // fraction, exponent and percent sign go into `rest`, as do "inf" and "nan".
  std::string digits;
  std::string rest;
};

// Saturates instead of wrapping, so an absurd width reaches the budget check as a huge size and
// not as a small one that would pass.
std::size_t add(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}

std::size_t times(std::size_t a, std::size_t b) {
  std::size_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::size_t>::max() : r;
}

// Does no size check of its own and multiplies without an overflow guard. Callers must have
// reserved the result first, as pad does.
std::string repeatFill(const std::string& fill, std::size_t count) {
  std::string out;
  out.reserve(fill.size() * count);
  for (std::size_t i = 0; i < count; ++i) {
    out += fill;
  }
  return out;
}

// `head` then `body` padded to the width the format asks for; '=' pads between the two.
std::string pad(const std::string& head, const std::string& body, const Spec& spec,
                char defaultAlign) {
  // Width is measured in characters but the budget in bytes, so both counts are needed. With fill
  // "é", width 5 and body "ab", 3 fills are missing and the reserved size is 2 + 3 * 2 = 8 bytes.
  const std::size_t n = unicode::scalarCount(head) + unicode::scalarCount(body);
  // Width is a minimum: longer content is returned whole, never cut.
  if (spec.width <= n) {
    return head + body;
  }
  const std::size_t missing = spec.width - n;
  Budget::reserveText(add(head.size() + body.size(), times(missing, spec.fill.size())));
  const char align = spec.align ? spec.align : defaultAlign;
  if (align == '<') {
    return head + body + repeatFill(spec.fill, missing);
  }
  // An odd remainder goes to the right: 3 missing fills become 1 before the text and 2 after it.
  if (align == '^') {
    return repeatFill(spec.fill, missing / 2) + head + body +
           repeatFill(spec.fill, missing - missing / 2);
  }
  // Keeps the sign and prefix in front of the fill: head "-", body "5", width 5 and fill "0" give
  // "-0005".
  if (align == '=') {
    return head + repeatFill(spec.fill, missing) + body;
  }
  return repeatFill(spec.fill, missing) + head + body;
}

// A separator goes before a digit when the count of digits still to come, itself included, is a
// multiple of `size`. For "1234567" and 3 that happens with 6 and 3 digits left, giving
// "1,234,567". `size` must not be zero.
std::string grouped(const std::string& digits, char separator, std::size_t size) {
  std::string out;
  out.reserve(digits.size() + digits.size() / size);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % size == 0) {
      out.push_back(separator);
    }
    out.push_back(digits[i]);
  }
  return out;
}

// Turns the parts of a number into the final field: group the integer digits first, then pad. The
// order matters because separators count towards the width.
std::string layout(Number n, const Spec& spec, std::size_t groupSize) {
  // True for the plain 0 flag without an alignment and for an explicit "0=" spec. In other cases
  // the padding stays outside the number and gets no separators.
  const bool zeroPadded = spec.fill == "0" && (spec.align == '=' || spec.align == '\0') &&
                          (spec.zero || spec.align == '=');
  if (spec.grouping != '\0') {
    if (zeroPadded && spec.width > 0) {
      // Zero padding is part of the number: the zeros are grouped too.
      const std::size_t other = n.sign.size() + n.prefix.size() + unicode::scalarCount(n.rest);
      const std::size_t target = spec.width > other ? spec.width - other : 0;
      // Must come before the loop and the insert below, as both grow with the requested width.
      Budget::reserveText(add(target, other));
      std::size_t count = n.digits.size();
      // Finds the smallest digit count whose grouped length reaches the target. For 1234 with
      // "010,", 8 digits plus 2 separators make 10, giving "00,001,234". With width 8, 6 digits
      // give only 7 characters and 7 give 9, so the result is "0,001,234", one wider than asked,
      // because a number may not start with a separator.
      while (count + (count - 1) / groupSize < target) {
        ++count;
      }
      n.digits.insert(0, count - n.digits.size(), '0');
    }
    n.digits = grouped(n.digits, spec.grouping, groupSize);
  }
  Spec padding = spec;
  // Places the zeros between sign and digits. The alignment is set on a copy here, for numbers
  // only, since parseFormatSpec leaves it unset. percentFormat resolves its own 0 flag beforehand
  // and does not depend on this branch.
  if (spec.zero && !spec.align) {
    padding.fill = "0";
    padding.align = '=';
  }
  return pad(n.sign + n.prefix, n.digits + n.rest, padding, '>');
}

// A minus is shown whatever the option says; '+' and ' ' only decide what a non-negative number
// gets, and '-' gives it nothing.
std::string signOf(bool negative, char sign) {
  return negative ? "-" : sign == '+' ? "+" : sign == ' ' ? " " : "";
}

[[noreturn]] void cannotGroup(const Spec& spec, char type) {
  fail(std::string("Cannot specify '") + spec.grouping + "' with '" + type + "'.");
}

// Serves both styles. The sign, prefix and digits are kept apart until layout, so that zero
// padding and grouping can work on the digits alone.
std::string formatInteger(const Value& v, const Spec& spec, char type) {
  if (type == 'c') {
    if (spec.grouping != '\0') {
      cannotGroup(spec, type);
    }
    const BigInt c = v.asBig();
    const auto code = c.toInt64();
    if (!code || *code < 0 || *code > 0x10FFFF) {
      fail("%c arg not in range(0x110000)");
    }
    std::string body;
    unicode::appendScalar(body, static_cast<char32_t>(*code));
    return pad("", body, spec, '<');
  }
  // Types that are not hex, octal or binary, including 'd' and 'n', use base 10.
  const int base = type == 'x' || type == 'X' ? 16 : type == 'o' ? 8 : type == 'b' ? 2 : 10;
  // A comma is for decimal only. An underscore is accepted in the other bases too, where layout
  // gets groups of four instead of three.
  if (spec.grouping == ',' && base != 10) {
    cannotGroup(spec, type);
  }
  if (spec.grouping != '\0' && type == 'n') {
    cannotGroup(spec, type);
  }
  const BigInt value = v.asBig();
  Number n;
  n.sign = signOf(value.negative(), spec.sign);
  // The decimal text is made from the absolute value because the sign is already stored in n.sign;
  // otherwise a minus would appear twice.
  n.digits = base == 10 ? intText(Value::fromBig(value.abs())) : value.digits(base);
  if (type == 'X') {
    for (char& c : n.digits) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  // Kept out of the digits so that zeros land after it: 255 with "#06x" becomes "0x", two zeros
  // and "ff", that is "0x00ff".
  if (spec.alternate && base != 10) {
    n.prefix = type == 'x' ? "0x" : type == 'X' ? "0X" : type == 'o' ? "0o" : "0b";
  }
  // printf-style precision is a minimum count of digits.
  if (spec.precision != kNoPrecision && spec.precision > n.digits.size()) {
    // Only printf-style calls get here with a precision, since formatNumber rejects one for
    // integers. For -42 and "%.5d" the digits become "00042" and the sign is added in front later:
    // "-00042".
    Budget::reserveText(spec.precision);
    n.digits.insert(0, spec.precision - n.digits.size(), '0');
  }
  return layout(std::move(n), spec, base == 10 ? 3 : 4);
}

// `format` must take an int precision through ".*" and then one double. The first snprintf only
// measures; the second writes the text, with its terminating null falling on the string's own
// terminator.
std::string printed(const char* format, std::size_t precision, double d) {
  const int p = static_cast<int>(precision);
  const int size = std::snprintf(nullptr, 0, format, p, d);
  std::string out(static_cast<std::size_t>(size), '\0');
  std::snprintf(out.data(), out.size() + 1, format, p, d);
  return out;
}

// The digits of a finite, non-negative double in one of the fixed (f), exponent (e) or general
// (g) forms with Python's rules; `python` is the general form str.format uses without a type.
std::string floatDigits(double d, char form, std::size_t precision, bool alternate) {
  // Digits before the point, the exponent and the sign take at most 330 bytes.
  Budget::reserveText(add(precision, 330));
  if (form == 'f') {
    return printed(alternate ? "%#.*f" : "%.*f", precision, d);
  }
  if (form == 'e') {
    return printed(alternate ? "%#.*e" : "%.*e", precision, d);
  }
  if (form == 'g') {
    return printed(alternate ? "%#.*g" : "%.*g", precision == 0 ? 1 : precision, d);
  }
  // Like 'g', but fixed notation only below an exponent of precision - 1, and always with a
  // digit after the point.
  const std::size_t p = precision == 0 ? 1 : precision;
  // One digit before the point and p - 1 after it make p significant digits. The exponent is read
  // from this rounded text, not from d, because rounding can raise it: 9.99 with precision 2
  // prints as "1.0e+01", so the exponent is 1.
  const std::string sci = printed("%.*e", p - 1, d);
  const long exponent = std::strtol(sci.c_str() + sci.find('e') + 1, nullptr, 10);
  std::string out;
  // With precision 3, 3.14159 has exponent 0 and is printed with 3 - 1 - 0 = 2 decimals as "3.14".
  // 100.0 has exponent 2, which is not below 2, and so becomes "1e+02".
  if (exponent >= -4 && exponent < static_cast<long>(p) - 1) {
    out = printed("%.*f", static_cast<std::size_t>(static_cast<long>(p) - 1 - exponent), d);
    if (out.find('.') == std::string::npos) {
      out += ".";
    } else if (!alternate) {
      while (out.back() == '0') {
        out.pop_back();
      }
    }
    // Stripping zeros can leave a bare point: 2.0 with precision 3 goes from "2.00" to "2." and
    // ends as "2.0", so it still reads as a float.
    if (out.back() == '.') {
      out.push_back('0');
    }
    return out;
  }
  // Zeros are trimmed from the mantissa alone; trimming the whole text would eat into an exponent
  // such as "e+10".
  std::string mantissa = sci.substr(0, sci.find('e'));
  if (!alternate && mantissa.find('.') != std::string::npos) {
    while (mantissa.back() == '0') {
      mantissa.pop_back();
    }
    if (mantissa.back() == '.') {
      mantissa.pop_back();
    }
  }
  return mantissa + sci.substr(sci.find('e'));
}

// Works on the magnitude and carries the sign separately, then splits the printed text into
// integer digits and the rest so that layout can group and pad it like an integer.
std::string formatFloat(double d, const Spec& spec, char type) {
  if (spec.grouping != '\0' && type == 'n') {
    cannotGroup(spec, type);
  }
  Number n;
  // signbit is used rather than a comparison with zero so that -0.0 keeps its minus. A NaN never
  // shows one, even if its sign bit is set.
  n.sign = signOf(std::signbit(d) && !std::isnan(d), spec.sign);
  const double magnitude = std::fabs(d);
  const bool upper = type == 'E' || type == 'F' || type == 'G';
  std::string text;
  if (std::isnan(d) || std::isinf(d)) {
    text = std::isnan(d) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    if (type == '%') {
      text += "%";
    }
    // `digits` stays empty, so no separator can end up inside the word.
    n.rest = text;
    return layout(std::move(n), spec, 3);
  }
  // 6 is the default for the typed forms. Without a type and a precision, the repr text is used
  // instead.
  const std::size_t precision = spec.precision == kNoPrecision ? 6 : spec.precision;
  switch (type) {
    case '\0':
      text = spec.precision == kNoPrecision
                 ? reprFloat(magnitude)
                 : floatDigits(magnitude, 'p', precision, spec.alternate);
      break;
    case 'f':
    case 'F':
      text = floatDigits(magnitude, 'f', precision, spec.alternate);
      break;
    case 'e':
    case 'E':
      text = floatDigits(magnitude, 'e', precision, spec.alternate);
      break;
    case '%':
      // Scaling comes before rounding, so precision counts the decimals of the percentage: 0.256
      // with ".1%" gives "25.6%".
      text = floatDigits(magnitude * 100, 'f', precision, spec.alternate) + "%";
      break;
    default:
      text = floatDigits(magnitude, 'g', precision, spec.alternate);
      break;
  }
  if (upper) {
    for (char& c : text) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  // "1234.50" splits into "1234" and ".50", so grouping yields "1,234.50" and leaves the decimals
  // alone. "1e+16" splits into "1" and "e+16".
  const std::size_t end = text.find_first_not_of("0123456789");
  n.digits = text.substr(0, end);
  n.rest = end == std::string::npos ? "" : text.substr(end);
  return layout(std::move(n), spec, 3);
}

// Picks the formatter from the type code. Integers may use the float codes and are converted to
// double, but floats may not use the integer codes: 'd' on a float falls through to the error at
// the end.
std::string formatNumber(const Value& v, const Spec& spec, const std::string& typeName) {
  const char type = spec.type;
  const bool isFloat = v.kind == Value::Kind::Float;
  switch (type) {
    case '\0':
    case 'd':
    case 'n':
    case 'b':
    case 'o':
    case 'x':
    case 'X':
    case 'c':
      if (!isFloat) {
        if (spec.precision != kNoPrecision) {
          fail("Precision not allowed in integer format specifier");
        }
        return formatInteger(v, spec, type == '\0' ? 'd' : type);
      }
      if (type == '\0' || type == 'n') {
        return formatFloat(v.number, spec, type == 'n' ? 'g' : '\0');
      }
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case '%':
      return formatFloat(v.asDouble(), spec, type);
    default:
      break;
  }
  fail(std::string("Unknown format code '") + type + "' for object of type '" + typeName + "'");
}

// Digits of a width or precision; Python refuses more than fit its size type.
std::size_t readCount(const std::string& s, std::size_t& i, const char* tooBig) {
  std::size_t n = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    if (__builtin_mul_overflow(n, std::size_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<std::size_t>(s[i] - '0'), &n) ||
        n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(tooBig);
    }
    ++i;
  }
  return n;
}

// A str.format spec: [[fill]align][sign][#][0][width][grouping][.precision][type].
Spec parseFormatSpec(const std::string& s) {
  Spec spec;
  std::size_t i = 0;
  auto isAlign = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  // The byte length of the first character, found by skipping UTF-8 continuation bytes. For "é>5"
  // it is 2, and the '>' found there makes "é" the fill.
  const std::size_t firstEnd = s.empty() ? 0 : std::min(s.size(), [&] {
    std::size_t e = 1;
    while (e < s.size() && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80) {
      ++e;
    }
    return e;
  }());
  // Checked before the lone alignment, so in "<<5" the first '<' is the fill and the second the
  // alignment.
  if (firstEnd < s.size() && isAlign(s[firstEnd])) {
    spec.fill = s.substr(0, firstEnd);
    spec.align = s[firstEnd];
    i = firstEnd + 1;
  } else if (!s.empty() && isAlign(s[0])) {
    spec.align = s[0];
    i = 1;
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) {
    spec.sign = s[i++];
  }
  if (i < s.size() && s[i] == '#') {
    spec.alternate = true;
    ++i;
  }
  // A leading zero is the flag, not part of the width: "010" means zero padding and width 10.
  if (i < s.size() && s[i] == '0') {
    spec.zero = true;
    ++i;
  }
  spec.width = readCount(s, i, "Too many decimal digits in format string");
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) {
    spec.grouping = s[i++];
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    // Digits are required after the point here, whereas percentFormat reads a bare point as
    // precision 0.
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
      fail("Format specifier missing precision");
    }
    spec.precision = readCount(s, i, "Too many decimal digits in format string");
  }
  if (i < s.size()) {
    spec.type = s[i++];
  }
  if (i != s.size()) {
    fail("Invalid format specifier");
  }
  // Only the fill is set. Were the alignment set to '=' here as well, formatValue would reject
  // "05" for a string; as it is, "ab" becomes "ab000".
  if (spec.zero && !spec.align) {
    spec.fill = "0";
  }
  return spec;
}

// Precision cuts text to that many characters, not bytes, so a multi-byte character is never
// split: "héllo" with precision 2 gives "hé".
std::string formatText(std::string s, const Spec& spec) {
  if (spec.precision != kNoPrecision) {
    const std::u32string t = unicode::scalars(s);
    if (spec.precision < t.size()) {
      s = unicode::encode(std::u32string_view(t).substr(0, spec.precision));
    }
  }
  return pad("", s, spec, '<');
}

// format(v, spec) as Python's __format__ methods do it.
std::string formatValue(const Value& v, const std::string& specText) {
  // An empty spec works for any value, lists and dicts included. With a non-empty one, only
  // numbers and strings are accepted.
  if (specText.empty()) {
    return toStr(v);
  }
  const Spec spec = parseFormatSpec(specText);
  if (v.isNumber()) {
    return formatNumber(v, spec, typeName(v));
  }
  if (!v.isString()) {
    fail("unsupported format string passed to " + typeName(v) + ".__format__");
  }
  if (spec.type != '\0' && spec.type != 's') {
    fail(std::string("Unknown format code '") + spec.type + "' for object of type 'str'");
  }
  if (spec.grouping != '\0') {
    cannotGroup(spec, 's');
  }
  if (spec.sign != '-') {
    fail("Sign not allowed in string format specifier");
  }
  if (spec.align == '=') {
    fail("'=' alignment not allowed in string format specifier");
  }
  return formatText(v.str(), spec);
}

}  // namespace

// Walks the format once, copying literal text and consuming arguments from left to right. Each
// conversion is parsed into a Spec and handed to the formatters that str.format also uses.
std::string percentFormat(const std::string& format, const Value& args) {
  const bool isTuple = args.kind == Value::Kind::Tuple;
  const bool isMapping = args.kind == Value::Kind::Dict;
  // Only a tuple is spread over several conversions. A list or other value counts as one argument.
  ValueList positional = isTuple ? args.items() : ValueList{args};
  std::size_t next = 0;
  bool usedMapping = false;
  std::string out;
  std::size_t i = 0;
  auto take = [&]() -> Value {
    if (next >= positional.size()) {
      fail("not enough arguments for format string");
    }
    return positional[next++];
  };
  auto starArgument = [&]() {
    const Value v = take();
    if (!v.isIntegral()) {
      fail("* wants int");
    }
    return v.asInt();
  };
  // Checks the whole output so far plus the new piece, so many small fields cannot add up past the
  // limit unnoticed.
  auto append = [&](const std::string& piece) {
    Budget::reserveText(out.size() + piece.size());
    out += piece;
  };
  while (i < format.size()) {
    const auto percent = format.find('%', i);
    if (percent != i) {
      append(format.substr(i, percent == std::string::npos ? std::string::npos : percent - i));
      if (percent == std::string::npos) {
        break;
      }
    }
    i = percent + 1;
    if (i >= format.size()) {
      fail("incomplete format");
    }
    Value arg;
    bool haveArg = false;
    if (format[i] == '(') {
      const auto close = format.find(')', i);
      if (close == std::string::npos) {
        fail("incomplete format key");
      }
      if (!isMapping) {
        fail("format requires a mapping");
      }
      const Value* v = args.dict->find(format.substr(i + 1, close - i - 1));
      if (v == nullptr) {
        fail("'" + format.substr(i + 1, close - i - 1) + "'");
      }
      arg = *v;
      haveArg = true;
      usedMapping = true;
      i = close + 1;
    }
    Spec spec;
    bool leftAlign = false;
    while (i < format.size() &&
           std::string_view("-+ #0").find(format[i]) != std::string_view::npos) {
      const char f = format[i++];
      if (f == '-') {
        leftAlign = true;
      } else if (f == '+' || f == ' ') {
        // '+' wins over a space in either order, so "%+ d" and "% +d" mean the same.
        spec.sign = spec.sign == '+' ? '+' : f;
      } else if (f == '#') {
        spec.alternate = true;
      } else {
        spec.zero = true;
      }
    }
    if (i < format.size() && format[i] == '*') {
      // Star arguments are taken before the value, width first and then precision: "%*d" with (5,
      // 42) uses 5 as the width and prints "   42".
      const std::int64_t w = starArgument();
      // A negative width from the arguments aligns left.
      leftAlign = leftAlign || w < 0;
      spec.width = static_cast<std::size_t>(w < 0 ? -(w + 1) + 1 : w);
      ++i;
    } else {
      spec.width = readCount(format, i, "width too big");
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        // A negative precision from the arguments counts as 0.
        spec.precision = static_cast<std::size_t>(std::max<std::int64_t>(0, starArgument()));
        ++i;
      } else {
        spec.precision = readCount(format, i, "precision too big");
      }
    }
    // C length modifiers are accepted and have no effect.
    while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) {
      ++i;
    }
    if (i >= format.size()) {
      fail("incomplete format");
    }
    const char conv = format[i++];
    // A literal percent takes no argument, so this must come before the value is fetched.
    if (conv == '%') {
      append("%");
      continue;
    }
    if (!haveArg) {
      // Without a key, a dict is itself the value, so "%s" prints the whole dict, and may do so
      // repeatedly.
      arg = isMapping && !isTuple ? args : take();
      if (isMapping) {
        usedMapping = true;
      }
    }
    // '-' overrides '0', which is why it is handled first. The zero flag is then turned into a
    // fill and an alignment and cleared, leaving layout to go by those alone.
    if (leftAlign) {
      spec.align = '<';
      spec.zero = false;
    }
    if (spec.zero) {
      spec.fill = "0";
      spec.align = '=';
      spec.zero = false;
    }
    switch (conv) {
      case 's':
      case 'r':
      case 'a': {
        Spec text = spec;
        // Text is never zero padded: "%05s" with "ab" gives three spaces and "ab".
        if (text.align == '=') {
          text.fill = " ";
          text.align = '>';
        }
        text.align = text.align ? text.align : '>';
        append(formatText(conv == 's'   ? toStr(arg)
                          : conv == 'r' ? toRepr(arg)
                                        : asciiRepr(arg),
                          text));
        break;
      }
      case 'c': {
        std::string body;
        if (arg.isString() && unicode::scalarCount(arg.str()) == 1) {
          body = arg.str();
        } else if (arg.isIntegral()) {
          const auto code = arg.asBig().toInt64();
          if (!code || *code < 0 || *code > 0x10FFFF) {
            fail("%c arg not in range(0x110000)");
          }
          unicode::appendScalar(body, static_cast<char32_t>(*code));
        } else {
          fail("%c requires int or char");
        }
        Spec text = spec;
        // Any alignment but left becomes right, padded with spaces. Precision is ignored, as pad
        // does not look at it.
        text.align = text.align == '<' ? '<' : '>';
        text.fill = " ";
        append(pad("", body, text, '>'));
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        const bool decimal = conv == 'd' || conv == 'i' || conv == 'u';
        if (!arg.isNumber() || (!decimal && arg.kind == Value::Kind::Float)) {
          fail(std::string("%") + conv + " format: " +
               (decimal ? "a real number is required, not " : "an integer is required, not ") +
               typeName(arg));
        }
        // Must precede the conversion below, because NaN and infinity have no integer value.
        if (arg.kind == Value::Kind::Float && !std::isfinite(arg.number)) {
          fail(std::isnan(arg.number) ? "cannot convert float NaN to integer"
                                      : "cannot convert float infinity to integer");
        }
        const Value iv = arg.kind == Value::Kind::Float
                             ? Value::fromBig(BigInt::fromDouble(arg.number))
                             : Value::fromBig(arg.asBig());
        // 'i' and 'u' are folded into 'd' here, so formatInteger only sees the codes it knows.
        append(formatInteger(iv, spec, decimal ? 'd' : conv));
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        if (!arg.isNumber()) {
          fail("must be real number, not " + typeName(arg));
        }
        append(formatFloat(arg.asDouble(), spec, conv));
        break;
      }
      default:
        fail(std::string("unsupported format character '") + conv + "'");
    }
  }
  // Unused arguments are an error, even for a single value: "abc" with 5 fails because nothing
  // took it. A dict is exempt, since keys may go unused.
  if (!usedMapping && next < positional.size() && !(isMapping && !isTuple)) {
    fail("not all arguments converted during string formatting");
  }
  return out;
}

// With a null `mapping`, names come from the keyword arguments and positions from the positional
// ones. Otherwise names are looked up in the mapping and positional fields are refused.
std::string strFormat(Renderer& r, const std::string& format, CallArgs& args,
                      const Value* mapping) {
  std::string out;
  std::size_t autoIndex = 0;
  std::size_t i = 0;
  auto append = [&](std::string_view piece) {
    Budget::reserveText(out.size() + piece.size());
    out += piece;
  };
  while (i < format.size()) {
    const auto brace = format.find_first_of("{}", i);
    append(std::string_view(format).substr(
        i, brace == std::string::npos ? std::string::npos : brace - i));
    if (brace == std::string::npos) {
      break;
    }
    i = brace;
    if (format[i] == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        append("}");
        i += 2;
        continue;
      }
      fail("Single '}' encountered in format string");
    }
    if (i + 1 < format.size() && format[i + 1] == '{') {
      append("{");
      i += 2;
      continue;
    }
    const auto close = format.find('}', i);
    if (close == std::string::npos) {
      fail("expected '}' before end of string");
    }
    std::string field = format.substr(i + 1, close - i - 1);
    i = close + 1;
    std::string spec;
    // The spec is split off before '!' is searched for, so a '!' inside the spec is not taken as a
    // conversion. "0!r:>10" gives spec ">10", conversion 'r' and field "0".
    const auto colon = field.find(':');
    if (colon != std::string::npos) {
      spec = field.substr(colon + 1);
      field = field.substr(0, colon);
    }
    char conversion = '\0';
    const auto bang = field.find('!');
    if (bang != std::string::npos) {
      // Exactly one character must follow the '!'.
      if (bang + 2 != field.size()) {
        fail("expected ':' after conversion specifier");
      }
      conversion = field[bang + 1];
      field = field.substr(0, bang);
    }
    std::size_t nameEnd = field.find_first_of(".[");
    const std::string head = field.substr(0, nameEnd);
    const bool numeric = !head.empty() && std::all_of(head.begin(), head.end(), [](char ch) {
      return std::isdigit(static_cast<unsigned char>(ch));
    });
    Value v;
    if (mapping != nullptr && (head.empty() || numeric)) {
      fail("Format string contains positional fields");
    }
    if (head.empty()) {
      if (autoIndex >= args.positional.size()) {
        fail("Replacement index " + std::to_string(autoIndex) +
             " out of range for positional args tuple");
      }
      v = args.positional[autoIndex++];
    } else if (numeric) {
      // strtoull returns its largest value when the number overflows, and the range check below
      // then rejects it.
      const auto idx = static_cast<std::size_t>(std::strtoull(head.c_str(), nullptr, 10));
      if (idx >= args.positional.size()) {
        fail("Replacement index " + head + " out of range for positional args tuple");
      }
      v = args.positional[idx];
    } else if (mapping != nullptr) {
      v = r.getItem(*mapping, Value::fromString(head));
      if (v.isUndefined()) {
        fail("'" + head + "'");
      }
    } else {
      bool found = false;
      for (const auto& [k, val] : args.keyword) {
        if (k == head) {
          v = val;
          found = true;
        }
      }
      if (!found) {
        fail("'" + head + "'");
      }
    }
    // Follows the path after the name one step at a time, with `v` replaced by each result:
    // "user.tags[0]" looks up user, then its attribute tags, then item 0. `nameEnd` marks where
    // the next step starts.
    while (nameEnd != std::string::npos && nameEnd < field.size()) {
      if (field[nameEnd] == '.') {
        const auto end = field.find_first_of(".[", nameEnd + 1);
        v = r.getAttr(v, field.substr(nameEnd + 1, end == std::string::npos ? std::string::npos
                                                                            : end - nameEnd - 1));
        nameEnd = end;
      } else {
        const auto end = field.find(']', nameEnd);
        if (end == std::string::npos) {
          fail("Missing ']' in format string");
        }
        const std::string key = field.substr(nameEnd + 1, end - nameEnd - 1);
        // A key made up of digits is an integer index; other text is used as a string key as
        // written, without quotes.
        const bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) {
          return std::isdigit(static_cast<unsigned char>(ch));
        });
        v = r.getItem(v, digits ? Value::fromInt(std::strtoll(key.c_str(), nullptr, 10))
                                : Value::fromString(key));
        nameEnd = end + 1;
      }
    }
    // Conversion runs before the spec is applied, so the spec then follows the rules for strings:
    // 42 with "!s:05" gives "42000", not "00042".
    if (conversion == 'r') {
      v = Value::fromString(toRepr(v));
    } else if (conversion == 'a') {
      v = Value::fromString(asciiRepr(v));
    } else if (conversion == 's') {
      v = Value::fromString(toStr(v));
    } else if (conversion != '\0') {
      fail(std::string("Unknown conversion specifier ") + conversion);
    }
    append(formatValue(v, spec));
  }
  return out;
}

}  // namespace jinja::detail
