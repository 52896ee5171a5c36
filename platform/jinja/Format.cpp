// Python's printf-style formatting and str.format for template strings.

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "jinja/Builtins.h"
#include "jinja/Renderer.h"
#include "unicode/Unicode.h"

namespace jinja::detail {
namespace {

struct Spec {
  char fill = ' ';
  char align = '\0';
  char sign = '-';
  bool alternate = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
  char type = '\0';
};

std::string pad(std::string body, const Spec& spec, char defaultAlign) {
  const auto n = static_cast<int>(unicode::scalarCount(body));
  if (spec.width <= n) {
    return body;
  }
  const auto missing = static_cast<std::size_t>(spec.width - n);
  const char align = spec.align ? spec.align : defaultAlign;
  const std::string fill(1, spec.fill);
  auto repeat = [&](std::size_t k) {
    std::string s;
    for (std::size_t i = 0; i < k; ++i) {
      s += fill;
    }
    return s;
  };
  if (align == '<') {
    return body + repeat(missing);
  }
  if (align == '^') {
    return repeat(missing / 2) + body + repeat(missing - missing / 2);
  }
  if (align == '=') {
    const bool signed_ = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ');
    return signed_ ? body.substr(0, 1) + repeat(missing) + body.substr(1) : repeat(missing) + body;
  }
  return repeat(missing) + body;
}

std::string formatNumber(const Value& v, Spec spec) {
  char type = spec.type;
  const bool isFloat = v.kind == Value::Kind::Float;
  if (type == '\0') {
    type = isFloat ? (spec.precision >= 0 ? 'g' : 'r') : 'd';
  }
  std::string body;
  const double d = v.asDouble();
  if (type == 'd' || type == 'n' || type == 'x' || type == 'X' || type == 'o' || type == 'b' ||
      type == 'c') {
    if (isFloat) {
      fail(std::string("Unknown format code '") + type + "' for object of type 'float'");
    }
    const std::int64_t i = v.asInt();
    const std::uint64_t mag =
        i < 0 ? static_cast<std::uint64_t>(-(i + 1)) + 1 : static_cast<std::uint64_t>(i);
    if (type == 'c') {
      unicode::appendScalar(body, static_cast<char32_t>(i));
      return pad(body, spec, '<');
    }
    char buf[80];
    if (type == 'b') {
      std::string bits;
      std::uint64_t m = mag;
      do {
        bits.insert(bits.begin(), static_cast<char>('0' + (m & 1)));
        m >>= 1;
      } while (m != 0);
      body = (spec.alternate ? "0b" : "") + bits;
    } else {
      const char* fmt = type == 'x' ? "%llx" : type == 'X' ? "%llX" : type == 'o' ? "%llo" : "%llu";
      std::snprintf(buf, sizeof buf, fmt, static_cast<unsigned long long>(mag));
      body = buf;
      if (spec.alternate && type != 'd' && type != 'n') {
        body = (type == 'o' ? "0o" : type == 'x' ? "0x" : "0X") + body;
      }
    }
    body.insert(0, i < 0 ? "-" : spec.sign == '+' ? "+" : spec.sign == ' ' ? " " : "");
  } else {
    if (type == 'r') {
      body = reprFloat(d);
      if (d >= 0 && spec.sign != '-') {
        body = std::string(1, spec.sign) + body;
      }
    } else {
      const int precision = spec.precision >= 0 ? spec.precision : 6;
      char fmt[16];
      const char t = type == '%' ? 'f' : type;
      std::snprintf(fmt, sizeof fmt, "%%%s%s.%d%c",
                    spec.sign == '+'   ? "+"
                    : spec.sign == ' ' ? " "
                                       : "",
                    spec.alternate ? "#" : "", precision, t);
      char buf[512];
      std::snprintf(buf, sizeof buf, fmt, type == '%' ? d * 100 : d);
      body = buf;
      if (type == '%') {
        body += "%";
      }
      if (std::isinf(d) || std::isnan(d)) {
        const bool upper = type == 'F' || type == 'E' || type == 'G';
        body = std::isnan(d) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        if (std::isinf(d) && d < 0) {
          body.insert(0, "-");
        }
      }
    }
  }
  if (spec.zero && !spec.align) {
    spec.fill = '0';
    spec.align = '=';
  }
  return pad(body, spec, '>');
}

// Parses a str.format spec: [[fill]align][sign][#][0][width][,][.precision][type].
Spec parseFormatSpec(const std::string& s) {
  Spec spec;
  std::size_t i = 0;
  auto isAlign = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  if (s.size() >= 2 && isAlign(s[1])) {
    spec.fill = s[0];
    spec.align = s[1];
    i = 2;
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
  if (i < s.size() && s[i] == '0') {
    spec.zero = true;
    ++i;
  }
  int width = 0;
  bool hasWidth = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
    width = std::min(width * 10 + (s[i++] - '0'), 1 << 20);
    hasWidth = true;
  }
  spec.width = hasWidth ? width : -1;
  if (i < s.size() && (s[i] == ',' || s[i] == '_')) {
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    int p = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      p = std::min(p * 10 + (s[i++] - '0'), 300);
    }
    spec.precision = p;
  }
  if (i < s.size()) {
    spec.type = s[i++];
  }
  if (i != s.size()) {
    fail("Invalid format specifier");
  }
  return spec;
}

std::string formatValue(const Value& v, const std::string& specText) {
  const Spec spec = parseFormatSpec(specText);
  if (v.isNumber() && spec.type != 's') {
    return formatNumber(
        v.kind == Value::Kind::Bool && spec.type == '\0' ? Value::fromString(toStr(v)) : v, spec);
  }
  if (spec.type != '\0' && spec.type != 's') {
    fail(std::string("Unknown format code '") + spec.type + "' for object of type '" + typeName(v) +
         "'");
  }
  std::string s = toStr(v);
  if (spec.precision >= 0) {
    const std::u32string t = unicode::scalars(s);
    s = unicode::encode(std::u32string_view(t).substr(0, static_cast<std::size_t>(spec.precision)));
  }
  return pad(s, spec, '<');
}

}  // namespace

std::string percentFormat(const std::string& format, const Value& args) {
  const bool isTuple = args.kind == Value::Kind::Tuple;
  const bool isMapping = args.kind == Value::Kind::Dict;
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
  while (i < format.size()) {
    const char c = format[i++];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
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
        spec.sign = spec.sign == '+' ? '+' : f;
      } else if (f == '#') {
        spec.alternate = true;
      } else {
        spec.zero = true;
      }
    }
    if (i < format.size() && format[i] == '*') {
      spec.width = static_cast<int>(take().asInt());
      ++i;
    } else {
      int w = -1;
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        w = std::min((w < 0 ? 0 : w * 10) + (format[i++] - '0'), 1 << 20);
      }
      spec.width = w;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      int p = 0;
      if (i < format.size() && format[i] == '*') {
        p = static_cast<int>(take().asInt());
        ++i;
      }
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i]))) {
        p = std::min(p * 10 + (format[i++] - '0'), 300);
      }
      spec.precision = p;
    }
    while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) {
      ++i;
    }
    if (i >= format.size()) {
      fail("incomplete format");
    }
    const char conv = format[i++];
    if (conv == '%') {
      out.push_back('%');
      continue;
    }
    if (!haveArg) {
      arg = isMapping && !isTuple ? args : take();
      if (isMapping) {
        usedMapping = true;
      }
    }
    if (leftAlign) {
      spec.align = '<';
      spec.zero = false;
    }
    switch (conv) {
      case 's':
      case 'r':
      case 'a': {
        std::string s = conv == 's' ? toStr(arg) : toRepr(arg);
        if (spec.precision >= 0) {
          const std::u32string t = unicode::scalars(s);
          s = unicode::encode(
              std::u32string_view(t).substr(0, static_cast<std::size_t>(spec.precision)));
        }
        spec.precision = -1;
        out += pad(s, spec, '>');
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'c': {
        if (!arg.isNumber()) {
          fail(std::string("%") + conv + " format: a real number is required, not " +
               typeName(arg));
        }
        const Value iv = Value::fromInt(
            arg.kind == Value::Kind::Float ? static_cast<std::int64_t>(arg.number) : arg.asInt());
        spec.type = conv == 'i' || conv == 'u' ? 'd' : conv;
        if (spec.zero && !leftAlign) {
          spec.fill = '0';
          spec.align = '=';
          spec.zero = false;
        }
        out += formatNumber(iv, spec);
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
        spec.type = conv;
        if (spec.zero && !leftAlign) {
          spec.fill = '0';
          spec.align = '=';
          spec.zero = false;
        }
        out += formatNumber(Value::fromFloat(arg.asDouble()), spec);
        break;
      }
      default:
        fail(std::string("unsupported format character '") + conv + "'");
    }
  }
  if (!usedMapping && next < positional.size() && !(isMapping && !isTuple)) {
    fail("not all arguments converted during string formatting");
  }
  return out;
}

std::string strFormat(Renderer& r, const std::string& format, CallArgs& args) {
  std::string out;
  std::size_t autoIndex = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c == '}') {
      if (i + 1 < format.size() && format[i + 1] == '}') {
        out.push_back('}');
        i += 2;
        continue;
      }
      fail("Single '}' encountered in format string");
    }
    if (c != '{') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '{') {
      out.push_back('{');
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
    const auto colon = field.find(':');
    if (colon != std::string::npos) {
      spec = field.substr(colon + 1);
      field = field.substr(0, colon);
    }
    char conversion = '\0';
    const auto bang = field.find('!');
    if (bang != std::string::npos) {
      if (bang + 2 != field.size()) {
        fail("expected ':' after conversion specifier");
      }
      conversion = field[bang + 1];
      field = field.substr(0, bang);
    }
    std::size_t nameEnd = field.find_first_of(".[");
    const std::string head = field.substr(0, nameEnd);
    Value v;
    if (head.empty()) {
      if (autoIndex >= args.positional.size()) {
        fail("Replacement index " + std::to_string(autoIndex) +
             " out of range for positional args tuple");
      }
      v = args.positional[autoIndex++];
    } else if (std::all_of(head.begin(), head.end(),
                           [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
      const auto idx = static_cast<std::size_t>(std::strtoull(head.c_str(), nullptr, 10));
      if (idx >= args.positional.size()) {
        fail("Replacement index " + head + " out of range for positional args tuple");
      }
      v = args.positional[idx];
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
        const bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) {
          return std::isdigit(static_cast<unsigned char>(ch));
        });
        v = r.getItem(v, digits ? Value::fromInt(std::strtoll(key.c_str(), nullptr, 10))
                                : Value::fromString(key));
        nameEnd = end + 1;
      }
    }
    if (conversion == 'r' || conversion == 'a') {
      v = Value::fromString(toRepr(v));
    } else if (conversion == 's') {
      v = Value::fromString(toStr(v));
    } else if (conversion != '\0') {
      fail(std::string("Unknown conversion specifier ") + conversion);
    }
    out += formatValue(v, spec);
    r.checkSize(out.size());
  }
  return out;
}

}  // namespace jinja::detail
