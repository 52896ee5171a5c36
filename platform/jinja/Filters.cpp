// The builtin filters of jinja2, with the Hugging Face tojson.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>

#include "jinja/BigInt.h"
#include "jinja/Builtins.h"
#include "jinja/PyCharacters.h"
#include "jinja/PyString.h"
#include "jinja/Renderer.h"
#include "unicode/Unicode.h"

namespace jinja::detail {
namespace {

using Filter = Value (*)(Renderer&, const Value&, CallArgs&);

// Text of an operand or argument as toStr gives it, so the text filters also take numbers and
// other values: center pads the number 12 as two characters.
std::string softStr(const Value& v) {
  return toStr(v);
}

// make_attrgetter: "a.b.0" looked up part by part through the sandbox's getitem.
Value attributePath(Renderer& r, const Value& item, const Value& attribute) {
  // A non-string attribute, such as an integer index, is a single lookup with the value as given;
  // only strings are split at dots.
  if (!attribute.isString()) {
    return r.getItem(item, attribute);
  }
  // cur moves down one level per round. For a.b.0 the item is asked for a, that result for b, and
  // that result for the integer 0.
  Value cur = item;
  std::size_t pos = 0;
  const std::string& path = attribute.str();
  while (true) {
    const auto dot = path.find('.', pos);
    const std::string part =
        path.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // A part made of digits becomes an integer so that it can index a list. The empty check
    // matters because all_of holds for no characters: without it the middle part of a..b would
    // turn into index 0 instead of an empty name.
    const bool digits = !part.empty() && std::all_of(part.begin(), part.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
    cur = r.getItem(cur, digits ? Value::fromInt(std::strtoll(part.c_str(), nullptr, 10))
                                : Value::fromString(part));
    if (dot == std::string::npos) {
      return cur;
    }
    pos = dot + 1;
  }
}

// make_attrgetter with a default: an undefined result becomes the default unless that is none.
Value attributeOr(Renderer& r, const Value& item, const Value& attribute, const Value* fallback) {
  Value got = attributePath(r, item, attribute);
  // A null fallback means none was passed, and a none fallback counts the same; both leave the
  // undefined value in place. Only the final result is examined, so an error raised at an earlier
  // part of the path is not replaced by the default.
  if (got.isUndefined() && fallback != nullptr && !fallback->isNone()) {
    return *fallback;
  }
  return got;
}

// Makes a key for comparing: strings are lowered unless caseSensitive is set, other values pass
// through. Callers return the original item and not this key, so its spelling survives.
Value ignoreCase(const Value& v, bool caseSensitive) {
  return !caseSensitive && v.isString() ? Value::fromString(pyLower(v.str())) : v;
}

// Sort keys for sort, unique, min and max: the item or its attributes.
std::vector<Value> sortKey(Renderer& r, const Value& item, const Value* attribute,
                           bool caseSensitive) {
  // Charged once per item, which is how sort, unique, min and max pay for building their keys.
  Budget::charge(Budget::kIterationUnits);
  std::vector<Value> keys;
  if (attribute == nullptr || attribute->isNone()) {
    keys.push_back(ignoreCase(item, caseSensitive));
    return keys;
  }
  // A comma asks for several keys in order of weight: kind,name gives two, and the second matters
  // only where the first are equal. The text is cut exactly at the comma, so a space after it
  // stays part of the name looked up.
  if (attribute->isString() && attribute->str().find(',') != std::string::npos) {
    std::size_t pos = 0;
    const std::string& s = attribute->str();
    while (true) {
      const auto comma = s.find(',', pos);
      keys.push_back(ignoreCase(
          attributePath(r, item,
                        Value::fromString(s.substr(
                            pos, comma == std::string::npos ? std::string::npos : comma - pos))),
          caseSensitive));
      if (comma == std::string::npos) {
        return keys;
      }
      pos = comma + 1;
    }
  }
  keys.push_back(ignoreCase(attributePath(r, item, *attribute), caseSensitive));
  return keys;
}

// Keys compare as Python lists do: equal elements are skipped before any
// ordering is asked for (so all-undefined keys sort without error).
int compareKeys(const std::vector<Value>& a, const std::vector<Value>& b) {
  // Within one sort the number of keys depends on the attribute text alone, so both lists have the
  // same length and running out of the loop means equal. Keys (1, b) and (1, a) are decided by
  // comparing b with a.
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (!equals(a[i], b[i])) {
      return compare(a[i], b[i]);
    }
  }
  return 0;
}

Value fLength(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "length", {});
  return Value::fromInt(length(v));
}

Value fFirst(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "first", {});
  // A lazy operand is asked for a single item, where iterate would collect all of them.
  if (v.lazy) {
    auto item = nextItem(v);
    return item ? *item : Value::undefined("No first item, sequence was empty.");
  }
  ValueList items = iterate(v);
  return items.empty() ? Value::undefined("No first item, sequence was empty.") : items.front();
}

Value fLast(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "last", {});
  // Lazy values are refused first, whatever the kind tests would say of them. An undefined operand
  // is let through to iterate instead of being refused here.
  if (v.lazy ||
      !(v.isString() || v.isSequence() || v.kind == Value::Kind::Dict || v.isUndefined())) {
    fail("'" + typeName(v) + "' object is not reversible");
  }
  ValueList items = iterate(v);
  return items.empty() ? Value::undefined("No last item, sequence was empty.") : items.back();
}

Value fJoin(Renderer& r, const Value& v, CallArgs& args) {
  Params p(args, "join", {"d", "attribute"});
  const std::string sep = softStr(p.getOr(0, Value::fromString("")));
  const Value* attribute = p.get(1);
  std::string out;
  // A flag tells the first item apart, not an empty out, because the first item may have empty
  // text: joining an empty string and b with a comma must still give a comma before b.
  bool first = true;
  for (const auto& item : iterate(v)) {
    const std::string text = softStr(
        attribute != nullptr && !attribute->isNone() ? attributePath(r, item, *attribute) : item);
    Budget::reserveText(out.size() + (first ? 0 : sep.size()) + text.size());
    if (!first) {
      out += sep;
    }
    first = false;
    out += text;
  }
  return Value::fromString(std::move(out));
}

Value fDefault(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "default", {"default_value", "boolean"});
  const bool boolean = truthy(p.getOr(1, Value::fromBool(false)));
  // Undefined is replaced in both modes, other falsy values only with boolean set: 0 stays 0 under
  // default(5) and becomes 5 under default(5, true).
  if (v.isUndefined() || (boolean && !truthy(v))) {
    return p.getOr(0, Value::fromString(""));
  }
  return v;
}

Value fUpper(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "upper", {});
  return Value::fromString(pyUpper(softStr(v)));
}

Value fLower(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "lower", {});
  return Value::fromString(pyLower(softStr(v)));
}

Value fCapitalize(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "capitalize", {});
  return Value::fromString(pyCapitalize(softStr(v)));
}

// jinja2's title: words start after runs of whitespace and -({[<.
Value fTitle(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "title", {});
  // Works on scalars so that taking the first character of a word cannot cut a multi-byte UTF-8
  // sequence. The text is split into alternating runs of boundary and other characters:
  // hello-wORLD gives three runs and returns Hello-World. An apostrophe is no boundary, so it's
  // becomes It's.
  const std::u32string t = unicode::scalars(softStr(v));
  auto isBoundary = [](char32_t c) {
    return isPySpace(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
  };
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t j = i;
    const bool boundary = isBoundary(t[i]);
    // The first test is true by construction, since boundary was computed from the same character.
    // Each run therefore has at least one character and the outer loop always advances.
    while (j < t.size() && isBoundary(t[j]) == boundary) {
      ++j;
    }
    const std::string piece = unicode::encode(std::u32string_view(t).substr(i, j - i));
    if (boundary) {
      out += piece;
    } else {
      const std::u32string w = unicode::scalars(piece);
      out += pyUpper(unicode::encode(std::u32string_view(w).substr(0, 1))) +
             pyLower(unicode::encode(std::u32string_view(w).substr(1)));
    }
    i = j;
  }
  return Value::fromString(std::move(out));
}

Value fTrim(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "trim", {"chars"});
  const Value* chars = p.get(0);
  // Stays without a value when chars is missing or none, which asks pyStrip for whitespace. A
  // given string is a set of characters, as in Python's str.strip, and not a prefix or suffix to
  // match.
  std::optional<std::string> set;
  if (chars != nullptr && !chars->isNone()) {
    if (!chars->isString()) {
      fail("strip arg must be None or str");
    }
    set = chars->str();
  }
  return Value::fromString(pyStrip(softStr(v), set, true, true));
}

Value fReplace(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "replace", {"old", "new", "count"});
  // get gives null for an argument that was not passed, so both are checked before they are
  // dereferenced below.
  if (p.get(0) == nullptr || p.get(1) == nullptr) {
    fail("replace() missing required argument");
  }
  // A missing or none count becomes -1, which in Python's str.replace means no limit on the
  // replacements.
  const Value count = p.getOr(2, Value::none());
  return Value::fromString(pyReplace(softStr(v), softStr(*p.get(0)), softStr(*p.get(1)),
                                     count.isNone() ? -1 : count.asInt()));
}

Value fString(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "string", {});
  return Value::fromString(softStr(v));
}

// What Python's int() and float() read of a text: its whitespace stripped and decimal digits of
// any script as ASCII; other characters past ASCII are kept (and refused by the parsers).
std::string asciiNumber(const std::string& text) {
  std::string out;
  for (char32_t c : unicode::scalars(pyStrip(text, std::nullopt, true, true))) {
    // ASCII characters skip the lookup and are copied as they are, signs, points and underscores
    // included. The Arabic-Indic digit three, U+0663, comes out as an ASCII 3.
    const int digit = c < 0x80 ? -1 : pyDecimalValue(c);
    if (digit >= 0) {
      out.push_back(static_cast<char>('0' + digit));
    } else {
      unicode::appendScalar(out, c);
    }
  }
  return out;
}

// int(text, base) with Python's rules: a sign, a 0x / 0o / 0b prefix (required to pick the base
// when it is 0), single underscores between digits or after the prefix.
std::optional<Value> parsePyInt(const std::string& text, std::int64_t base) {
  // Base 0 asks for detection from the prefix, and fInt sends -1 for a big integer base so that it
  // is refused here. Refusal is an empty result and not an error, so fInt goes on to read the text
  // as a float: 12 with base 99 still gives 12.
  if (base != 0 && (base < 2 || base > 36)) {
    return std::nullopt;
  }
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char x = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    const int prefixBase = x == 'x' ? 16 : x == 'o' ? 8 : x == 'b' ? 2 : 0;
    // A prefix counts only if it agrees with the base. With base 16 the text 0b1 keeps its b,
    // which is then a hexadecimal digit, and reads as 177; with base 0 or 2 it reads as 1.
    if (prefixBase != 0 && (base == 0 || base == prefixBase)) {
      base = prefixBase;
      prefixed = true;
      s.remove_prefix(2);
    }
  }
  // Must come after the prefix step, which has replaced a base of 0 if it found a prefix. The flag
  // remembers that 10 was chosen here and not asked for, because the rule on leading zeros applies
  // just then.
  const bool decimalAuto = base == 0;
  if (decimalAuto) {
    base = 10;
  }
  std::string digits;
  // Drops underscores while checking their places: 1_000 passes, and so does 0x_ff with base 0 or
  // 16, while _1, 1__0 and 1_ are refused.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // One underscore between digits, or right after a prefix.
      if (i + 1 >= s.size() || s[i + 1] == '_' || (i == 0 && !prefixed)) {
        return std::nullopt;
      }
      continue;
    }
    digits.push_back(s[i]);
  }
  // Python refuses decimal text past 4300 digits, and base 0 refuses leading zeros.
  if (digits.empty() || (base == 10 && digits.size() > 4300) ||
      (decimalAuto && digits.size() > 1 && digits[0] == '0' &&
       digits.find_first_not_of('0') != std::string::npos)) {
    // With base 0 the text 007 ends here but 000 passes, as all its digits are zero. The length
    // limit covers base 10 whether it was given or chosen above.
    return std::nullopt;
  }
  auto value = BigInt::parse(digits, static_cast<int>(base));
  if (!value) {
    return std::nullopt;
  }
  // The sign was set aside before the prefix was looked for, so -0x10 in base 0 parses as 16 and
  // is negated here.
  return Value::fromBig(negative ? -*value : *value);
}

// Checks Python's float() syntax by hand before strtod, which alone would accept more. When this
// returns false, out may already have been written, so callers must test the result before using
// it.
bool parsePyFloat(const std::string& s, double& out) {
  if (s.empty()) {
    return false;
  }
  std::string lower = pyLower(s);
  std::string body = lower;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    body = body.substr(1);
  }
  // The words are matched without sign or case, and the sign is then read from the full text, so
  // -Infinity gives negative infinity.
  if (body == "inf" || body == "infinity" || body == "nan") {
    const double x = body == "nan" ? std::nan("") : HUGE_VAL;
    out = lower[0] == '-' ? -x : x;
    return true;
  }
  // Letters other than e are refused, which keeps strtod from reading hexadecimal floats such as
  // 0x1p3. The test runs on lowered text, so an upper-case E passes too.
  for (char c : body) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' ||
          c == '-' || c == '_')) {
      return false;
    }
  }
  // Underscores only between digits.
  std::string clean;
  // An underscore needs a digit on both sides: 1_0.5 becomes 10.5, while 1_.5 and 1e_5 are
  // refused. clean is built from s and so keeps the sign for strtod.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '_') {
      clean.push_back(s[i]);
    } else if (i == 0 || i + 1 >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i - 1])) ||
               !std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      return false;
    }
  }
  char* end = nullptr;
  out = std::strtod(clean.c_str(), &end);
  // strtod must have used up the whole text: 1.2.3 stops at the second point and a lone sign
  // converts nothing, so both fail.
  return end == clean.c_str() + clean.size();
}

// int() of a float; a NaN gives no value (the filter's default).
std::optional<Value> truncateFloat(double d) {
  if (std::isnan(d)) {
    return std::nullopt;
  }
  // Unlike NaN, infinity is an error even when the filter was given a default.
  if (std::isinf(d)) {
    fail("cannot convert float infinity to integer");
  }
  // Going through BigInt keeps values past 64 bits: 1e20 becomes 100000000000000000000, where a
  // cast to a 64-bit integer would be undefined behaviour.
  return Value::fromBig(BigInt::fromDouble(d));
}

// The operand's kind picks the route: integers are kept, floats truncated, strings parsed, and
// anything else gives the default. The base is used for strings alone. requireDefined runs first,
// so the default is not a substitute for an undefined operand.
Value fInt(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "int", {"default", "base"});
  requireDefined(v);
  const Value fallback = p.getOr(0, Value::fromInt(0));
  const Value base = p.getOr(1, Value::fromInt(10));
  if (v.isIntegral()) {
    // A bool counts as an integer here but must not stay a bool, so true becomes 1.
    return v.kind == Value::Kind::Bool ? Value::fromInt(v.asInt()) : v;
  }
  if (v.kind == Value::Kind::Float) {
    return truncateFloat(v.number).value_or(fallback);
  }
  if (v.isString()) {
    const std::string text = asciiNumber(v.str());
    if (!base.isIntegral()) {
      fail("'" + typeName(base) + "' object cannot be interpreted as an integer");
    }
    if (auto i = parsePyInt(text, base.isBig() ? -1 : base.asInt())) {
      return *i;
    }
    // As jinja2 does, text that int() refuses is read as a float and truncated.
    double d = 0;
    if (parsePyFloat(text, d)) {
      return truncateFloat(d).value_or(fallback);
    }
  }
  return fallback;
}

Value fFloat(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "float", {"default"});
  requireDefined(v);
  if (v.isNumber()) {
    return Value::fromFloat(v.asDouble());
  }
  double d = 0;
  // d is read only if parsePyFloat succeeded. Otherwise the default is returned exactly as passed,
  // so it need not be a float.
  if (v.isString() && parsePyFloat(asciiNumber(v.str()), d)) {
    return Value::fromFloat(d);
  }
  return p.getOr(0, Value::fromFloat(0.0));
}

Value fList(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "list", {});
  return Value::fromList(iterate(v));
}

Value fAbs(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "abs", {});
  if (v.isIntegral()) {
    // Taking the magnitude as a BigInt covers the lowest 64-bit integer, whose absolute value has
    // no signed 64-bit form. A bool comes out as an integer.
    return Value::fromBig(v.asBig().abs());
  }
  if (v.kind == Value::Kind::Float) {
    return Value::fromFloat(std::fabs(v.number));
  }

  fail("bad operand type for abs(): '" + typeName(v) + "'");
}

Value fRound(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "round", {"precision", "method"});
  const std::int64_t precision = p.getOr(0, Value::fromInt(0)).asInt();
  const std::string method = softStr(p.getOr(1, Value::fromString("common")));
  if (method != "common" && method != "ceil" && method != "floor") {
    fail("method must be 'common', 'ceil' or 'floor'");
  }
  if (!v.isNumber()) {
    requireDefined(v);
    fail("type " + typeName(v) + " doesn't define __round__ method");
  }
  if (method == "common") {
    if (v.isIntegral()) {
      return v.kind == Value::Kind::Bool ? Value::fromInt(v.asInt()) : v;
    }
    // Python rounds the exact binary value to the nearest decimal, ties to even.
    char buf[512];
    // Printing does the rounding: 2.675 with precision 2 prints 2.67, since the stored binary
    // value lies just below the tie, and 2.5 with precision 0 prints 2. The clamp turns a negative
    // precision into 0 here, and that result is replaced below.
    std::snprintf(buf, sizeof buf, "%.*f",
                  static_cast<int>(std::clamp<std::int64_t>(precision, 0, 300)), v.number);
    double r = std::strtod(buf, nullptr);
    if (precision < 0) {
      // For a negative precision the value is scaled down, rounded and scaled back. 1250.0 with
      // precision -2 becomes 12.5, which the default rounding mode takes to the even 12, giving
      // 1200.0.
      const double scale = std::pow(10.0, static_cast<double>(-precision));
      r = std::nearbyint(v.number / scale) * scale;
    }
    return Value::fromFloat(r);
  }
  // ceil and floor give a float for integers too. With ceil and precision 2, 2.341 is scaled to
  // about 234.1, raised to 235 and divided back to 2.35.
  const double scale = std::pow(10.0, static_cast<double>(precision));
  const double x = v.asDouble() * scale;
  return Value::fromFloat((method == "ceil" ? std::ceil(x) : std::floor(x)) / scale);
}

Value fReverse(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "reverse", {});
  if (v.isString()) {
    // Reversed by scalar, since reversing bytes would break multi-byte characters. A combining
    // mark is a scalar of its own and ends up before its base letter.
    std::u32string t = unicode::scalars(v.str());
    std::reverse(t.begin(), t.end());
    return Value::fromString(unicode::encode(t));
  }
  if (v.kind != Value::Kind::Undefined && !v.isSequence() && v.kind != Value::Kind::Dict) {
    fail("argument must be iterable");
  }
  ValueList items = iterate(v);
  std::reverse(items.begin(), items.end());
  // reversed() of a sequence is an iterator; of anything else, a list.
  const bool iterator = v.isSequence() && !v.lazy;
  return iterator ? Value::generator(std::move(items)) : Value::fromList(std::move(items));
}

Value fSort(Renderer& r, const Value& v, CallArgs& args) {
  Params p(args, "sort", {"reverse", "case_sensitive", "attribute"});
  const bool reverse = truthy(p.getOr(0, Value::fromBool(false)));
  const bool caseSensitive = truthy(p.getOr(1, Value::fromBool(false)));
  ValueList items = iterate(v);
  // Pairs of keys and index are sorted instead of the items, so that the keys are computed once
  // per item and not at each comparison. The index then leads back to the item.
  std::vector<std::pair<std::vector<Value>, std::size_t>> keyed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    keyed.emplace_back(sortKey(r, items[i], p.get(2), caseSensitive), i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    // Reverse swaps the operands instead of turning the result around, so items with equal keys
    // keep their input order in both directions, as with Python's sorted. A strict less-than is
    // also what stable_sort requires.
    return reverse ? compareKeys(b.first, a.first) < 0 : compareKeys(a.first, b.first) < 0;
  });
  ValueList out;
  for (const auto& k : keyed) {
    out.push_back(items[k.second]);
  }
  return Value::fromList(std::move(out));
}

Value fUnique(Renderer& r, const Value& v, CallArgs& args) {
  Params p(args, "unique", {"case_sensitive", "attribute"});
  const bool caseSensitive = truthy(p.getOr(0, Value::fromBool(false)));
  ValueList out;
  std::vector<std::vector<Value>> seen;
  for (const auto& item : iterate(v)) {
    auto key = sortKey(r, item, p.get(1), caseSensitive);
    // The item may be compared with all the keys kept so far, so that worst case is charged before
    // the scan. A list of 1000 distinct items costs 499500 units here, on top of the charge in
    // sortKey.
    Budget::charge(seen.size());
    bool dup = false;
    for (const auto& s : seen) {
      // sortKey returns at least one key on all its paths, so index 0 is valid. Only equality is
      // asked for, so the values need no ordering among themselves.
      if (equals(s[0], key[0])) {
        dup = true;
        break;
      }
    }
    if (!dup) {
      // The first of several equal items is the one kept, in its own spelling: Foo, foo, FOO gives
      // Foo unless case-sensitive.
      seen.push_back(std::move(key));
      out.push_back(item);
    }
  }
  return Value::generator(std::move(out));
}

// Items sorted by an attribute, then grouped by runs of equal values: a list of (grouper, list)
// tuples, whose two items are also attributes of those names. Unless case-sensitive, strings
// group by their lower case and the grouper is the first item's own value.
Value fGroupby(Renderer& r, const Value& v, CallArgs& args) {
  Params p(args, "groupby", {"attribute", "default", "case_sensitive"});
  if (p.get(0) == nullptr) {
    fail("sync_do_groupby() missing 1 required positional argument: 'attribute'");
  }
  const Value& attribute = *p.get(0);
  const Value* fallback = p.get(1);
  const bool caseSensitive = truthy(p.getOr(2, Value::fromBool(false)));
  const ValueList items = iterate(v);
  std::vector<std::pair<std::vector<Value>, std::size_t>> keyed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Budget::charge(Budget::kIterationUnits);
    // The default is applied before sorting, so items without the attribute join the group of
    // items that really hold that value. A one-element key list lets compareKeys be reused.
    keyed.push_back(
        {{ignoreCase(attributeOr(r, items[i], attribute, fallback), caseSensitive)}, i});
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return compareKeys(a.first, b.first) < 0; });
  ValueList groups;
  for (std::size_t i = 0; i < keyed.size();) {
    std::size_t end = i + 1;
    // Equal keys are neighbours after the sort, so a group is the run from i up to end. For keys
    // a, a, b the first run is 0 to 2 and the next starts at 2, which is why the outer loop has no
    // step of its own.
    while (end < keyed.size() && equals(keyed[end].first[0], keyed[i].first[0])) {
      ++end;
    }
    ValueList members;
    for (std::size_t j = i; j < end; ++j) {
      members.push_back(items[keyed[j].second]);
    }
    const Value first = items[keyed[i].second];
    // The key may have been lowered, so the value is looked up again on the first item. The stable
    // sort makes that the earliest in the input: Red, then red, form one group named Red.
    Value grouper = caseSensitive ? keyed[i].first[0] : attributeOr(r, first, attribute, fallback);
    Value list = Value::fromList(std::move(members));
    // The tuple takes copies, so it must be built before grouper and list are moved into the dict.
    Value group = Value::fromTuple({grouper, list});
    group.dict = std::make_shared<Dict>();
    group.dict->set(Value::fromString("grouper"), std::move(grouper));
    group.dict->set(Value::fromString("list"), std::move(list));
    groups.push_back(std::move(group));
    i = end;
  }
  return Value::fromList(std::move(groups));
}

Value minMax(Renderer& r, const Value& v, CallArgs& args, bool isMax) {
  Params p(args, isMax ? "max" : "min", {"case_sensitive", "attribute"});
  const bool caseSensitive = truthy(p.getOr(0, Value::fromBool(false)));
  ValueList items = iterate(v);
  // An empty operand gives undefined instead of an error, and the code below relies on items[0]
  // being there.
  if (items.empty()) {
    return Value::undefined("No aggregated item, sequence was empty.");
  }
  std::size_t best = 0;
  auto bestKey = sortKey(r, items[0], p.get(1), caseSensitive);
  for (std::size_t i = 1; i < items.size(); ++i) {
    auto key = sortKey(r, items[i], p.get(1), caseSensitive);
    const int c = compareKeys(key, bestKey);
    // Strict comparisons keep the earliest of equal items for both min and max. Ignoring case, the
    // minimum of b, A, a is A, returned as the item and not as its lowered key.
    if (isMax ? c > 0 : c < 0) {
      best = i;
      bestKey = std::move(key);
    }
  }
  return items[best];
}

Value fMin(Renderer& r, const Value& v, CallArgs& args) {
  return minMax(r, v, args, false);
}

Value fMax(Renderer& r, const Value& v, CallArgs& args) {
  return minMax(r, v, args, true);
}

Value fSum(Renderer& r, const Value& v, CallArgs& args) {
  Params p(args, "sum", {"attribute", "start"});
  // start is the first left operand, so an empty operand returns it unchanged, and 1 and 2 with a
  // start of 10 give 13.
  Value total = p.getOr(1, Value::fromInt(0));
  const Value* attribute = p.get(0);
  for (const auto& item : iterate(v)) {
    total = binaryOp(
        "+", total,
        attribute != nullptr && !attribute->isNone() ? attributePath(r, item, *attribute) : item);
  }
  return total;
}

Value fItems(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "items", {});
  if (v.isUndefined()) {
    return Value::generator({});
  }
  if (v.kind != Value::Kind::Dict) {
    fail("Can only get item pairs from a mapping.");
  }
  ValueList out;
  // The pairs are collected right here in the order of the entries, so a key added to the dict
  // later does not show up in the result.
  for (const auto& [k, val] : v.dict->entries) {
    out.push_back(Value::fromTuple({k, val}));
  }
  return Value::generator(std::move(out));
}

Value fDictsort(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "dictsort", {"case_sensitive", "by", "reverse"});
  const bool caseSensitive = truthy(p.getOr(0, Value::fromBool(false)));
  const std::string by = softStr(p.getOr(1, Value::fromString("key")));
  const bool reverse = truthy(p.getOr(2, Value::fromBool(false)));
  if (by != "key" && by != "value") {
    fail("You can only sort by either \"key\" or \"value\"");
  }
  if (v.kind != Value::Kind::Dict) {
    requireDefined(v);
    fail("'" + typeName(v) + "' object has no attribute 'items'");
  }
  Budget::charge(v.dict->entries.size());
  // A copy is sorted so that the operand's dict keeps its own order.
  auto entries = v.dict->entries;
  const bool byKey = by == "key";
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
    const Value x = ignoreCase(byKey ? a.first : a.second, caseSensitive);
    const Value y = ignoreCase(byKey ? b.first : b.second, caseSensitive);
    // As in fSort, swapping the operands for reverse leaves entries that compare equal in dict
    // order. Just the key or just the value is compared; the other half never breaks a tie.
    return reverse ? compare(y, x) < 0 : compare(x, y) < 0;
  });
  ValueList out;
  for (const auto& [k, val] : entries) {
    out.push_back(Value::fromTuple({k, val}));
  }
  return Value::fromList(std::move(out));
}

Value fMap(Renderer& r, const Value& v, CallArgs& args) {
  ValueList out;
  // A falsy operand returns before the arguments are looked at, so map on an empty list does not
  // report a wrong argument.
  if (!truthy(v)) {
    return Value::generator({});
  }
  // Without a positional argument map looks up an attribute on each item. Otherwise the first one
  // names a filter that gets all the remaining arguments, keywords included, so in map('join',
  // attribute='name') the attribute belongs to join.
  if (args.positional.empty()) {
    const Value* attribute = nullptr;
    const Value* fallback = nullptr;
    for (const auto& [k, val] : args.keyword) {
      if (k == "attribute") {
        attribute = &val;
      } else if (k == "default") {
        fallback = &val;
      } else {
        fail("Unexpected keyword argument '" + k + "'");
      }
    }
    if (attribute == nullptr) {
      fail("map requires a filter argument");
    }
    for (const auto& item : iterate(v)) {
      out.push_back(attributeOr(r, item, *attribute, fallback));
    }
    return Value::generator(std::move(out));
  }
  if (!args.positional[0].isString()) {
    fail("map filter name must be a string");
  }
  const std::string name = args.positional[0].str();
  CallArgs rest;
  rest.positional.assign(args.positional.begin() + 1, args.positional.end());
  rest.keyword = args.keyword;
  for (const auto& item : iterate(v)) {
    // Each call gets a fresh copy, so whatever a filter does to its arguments cannot reach the
    // next item.
    CallArgs copy = rest;
    out.push_back(r.filter(name, item, copy));
  }
  return Value::generator(std::move(out));
}

// Shared by four filters. byAttribute makes the first positional argument an attribute path and
// shifts the test name by one; keep is the test outcome that lets an item through. In
// selectattr('role', 'equalto', 'user') the path is role, the test equalto and its argument user.
Value selectOrReject(Renderer& r, const Value& v, CallArgs& args, bool byAttribute, bool keep) {
  std::size_t first = 0;
  Value attribute;
  if (byAttribute) {
    if (args.positional.empty()) {
      fail("Missing parameter for attribute name");
    }
    attribute = args.positional[0];
    first = 1;
  }
  const bool hasTest = args.positional.size() > first;
  std::string testName;
  CallArgs testArgs;
  if (hasTest) {
    if (!args.positional[first].isString()) {
      fail("test name must be a string");
    }
    testName = args.positional[first].str();
    testArgs.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                               args.positional.end());
    testArgs.keyword = args.keyword;
  }
  ValueList out;
  // Unlike in map, this comes after the argument checks, so a missing attribute name is an error
  // even for an empty operand.
  if (!truthy(v)) {
    return Value::generator({});
  }
  for (const auto& item : iterate(v)) {
    // The test sees the subject, but the item itself goes into the result, so selectattr gives
    // whole objects and not attribute values.
    const Value subject = byAttribute ? attributePath(r, item, attribute) : item;
    bool ok = false;
    if (hasTest) {
      CallArgs copy = testArgs;
      ok = r.test(testName, subject, copy);
    } else {
      ok = truthy(subject);
    }
    if (ok == keep) {
      out.push_back(item);
    }
  }
  return Value::generator(std::move(out));
}

Value fSelect(Renderer& r, const Value& v, CallArgs& args) {
  return selectOrReject(r, v, args, false, true);
}
Value fReject(Renderer& r, const Value& v, CallArgs& args) {
  return selectOrReject(r, v, args, false, false);
}
Value fSelectattr(Renderer& r, const Value& v, CallArgs& args) {
  return selectOrReject(r, v, args, true, true);
}
Value fRejectattr(Renderer& r, const Value& v, CallArgs& args) {
  return selectOrReject(r, v, args, true, false);
}

Value fBatch(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "batch", {"linecount", "fill_with"});
  const std::int64_t n = p.getOr(0, Value::fromInt(1)).asInt();
  if (n <= 0) {
    fail("batch size must be positive");
  }
  const Value* fill = p.get(1);
  ValueList out;
  ValueList tmp;
  for (const auto& item : iterate(v)) {
    // A full row is moved out only when another item arrives, so the last row, full or not, is
    // left for the code after the loop. The clear puts the moved-from list into a known empty
    // state.
    if (static_cast<std::int64_t>(tmp.size()) == n) {
      out.push_back(Value::fromList(std::move(tmp)));
      tmp.clear();
    }
    tmp.push_back(item);
  }
  if (!tmp.empty()) {
    if (fill != nullptr && !fill->isNone()) {
      // The row size can be far larger than the operand, so it is checked before the padding loop
      // starts. Five items in rows of 2 with a fill of 0 end with the row 5, 0.
      Budget::checkItems(static_cast<std::size_t>(n));
      while (static_cast<std::int64_t>(tmp.size()) < n) {
        tmp.push_back(*fill);
      }
    }
    out.push_back(Value::fromList(std::move(tmp)));
  }
  return Value::generator(std::move(out));
}

Value fSlice(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "slice", {"slices", "fill_with"});
  const std::int64_t slices = p.getOr(0, Value::fromInt(1)).asInt();
  if (slices <= 0) {
    fail("slice count must be positive");
  }
  // The loop builds this many lists even for an empty operand, so the count is checked first.
  Budget::checkItems(static_cast<std::size_t>(slices));
  const Value* fill = p.get(1);
  const ValueList seq = iterate(v);
  const auto length = static_cast<std::int64_t>(seq.size());
  // The first withExtra slices take one item more, and offset counts those handed out so far. For
  // 7 items in 3 slices, perSlice is 2 and withExtra is 1, and the ranges are 0 to 3, 3 to 5 and 5
  // to 7.
  const std::int64_t perSlice = length / slices;
  const std::int64_t withExtra = length % slices;
  std::int64_t offset = 0;
  ValueList out;
  for (std::int64_t i = 0; i < slices; ++i) {
    const std::int64_t start = offset + i * perSlice;
    if (i < withExtra) {
      ++offset;
    }
    const std::int64_t end = offset + (i + 1) * perSlice;
    ValueList tmp(seq.begin() + start, seq.begin() + end);
    // Slices without an extra item get one fill value. With an even split withExtra is 0, so that
    // is every slice: 4 items in 2 slices become two lists of 3.
    if (fill != nullptr && !fill->isNone() && i >= withExtra) {
      tmp.push_back(*fill);
    }
    out.push_back(Value::fromList(std::move(tmp)));
  }
  return Value::generator(std::move(out));
}

Value fIndent(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "indent", {"width", "first", "blank"});
  const Value width = p.getOr(0, Value::fromInt(4));
  std::string indention;
  if (width.isString()) {
    indention = width.str();
  } else {
    // A negative width counts as 0, which also keeps the cast from producing a huge size. The text
    // is reserved before the spaces are allocated.
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, width.asInt()));
    Budget::reserveText(n);
    indention = std::string(n, ' ');
  }
  const bool first = truthy(p.getOr(1, Value::fromBool(false)));
  const bool blank = truthy(p.getOr(2, Value::fromBool(false)));
  // jinja2 appends the newline to the operand itself, so only text indents.
  if (!v.isString()) {
    requireDefined(v);
    if (v.isSequence()) {
      fail("'" + typeName(v) + "' object has no attribute 'splitlines'");
    }
    fail("unsupported operand type(s) for +=: '" + typeName(v) + "' and 'str'");
  }
  // The added newline preserves a trailing one: a line that ends in a newline splits into that
  // line and an empty one, and joining them restores it.
  const auto lines = pySplitlines(v.str() + "\n", false);
  // The size of the result is known before it is built: lines joined by newlines, and the
  // indention before every line but the first (only non-empty ones unless `blank`).
  std::size_t indented = first ? 1 : 0;
  std::size_t size = lines.empty() ? 0 : lines.size() - 1;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    size += lines[i].size();
    // For a, an empty line and b, indented by 4, size starts at 2 for the newlines and reaches 4
    // with the text; one line is indented, which makes 8.
    indented += i > 0 && (blank || !lines[i].empty()) ? 1 : 0;
  }
  std::size_t extra = 0;
  const bool overflow = __builtin_mul_overflow(indention.size(), indented, &extra) ||
                        __builtin_add_overflow(size, extra, &size);
  // An overflowing size is reported as the largest size_t, so it cannot wrap round to a small
  // number that passes the limit.
  Budget::reserveText(overflow ? std::numeric_limits<std::size_t>::max() : size);
  std::string rv;
  rv.reserve(size);
  if (first) {
    rv += indention;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      rv += "\n";
      // Must stay the same condition as in the counting loop above, or the text would no longer
      // match the size that was reserved.
      if (blank || !lines[i].empty()) {
        rv += indention;
      }
    }
    rv += lines[i];
  }
  return Value::fromString(std::move(rv));
}

Value fCenter(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "center", {"width"});
  const std::int64_t width = p.getOr(0, Value::fromInt(80)).asInt();
  const std::string s = softStr(v);
  // Reserved before padding, so an excessive width fails before the text is built.
  Budget::reserveText(pyPaddedSize(s, width, 1));
  return Value::fromString(pyCenter(s, width, " "));
}

Value fWordcount(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "wordcount", {});
  std::int64_t count = 0;
  bool inWord = false;
  for (char32_t c : unicode::scalars(softStr(v))) {
    const bool word =
        c == '_' || (c < 0x80 ? std::isalnum(static_cast<int>(c)) != 0
                              : pyIsClass(unicode::encode(std::u32string(1, c)), CharClass::Alnum));
    // Only the step from a non-word to a word character counts. For snake_case don't the result is
    // 3, since the underscore belongs to a word and the apostrophe ends one.
    if (word && !inWord) {
      ++count;
    }
    inWord = word;
  }
  return Value::fromInt(count);
}

Value fTojson(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "tojson", {"ensure_ascii", "indent", "separators", "sort_keys"});
  const Value indent = p.getOr(1, Value::none());
  // The defaults of Python's json.dumps: with an indent a newline follows each comma, so the space
  // is left out. An explicit separators pair replaces both strings.
  std::string itemSep = indent.isNone() ? ", " : ",";
  std::string keySep = ": ";
  const Value separators = p.getOr(2, Value::none());
  if (!separators.isNone()) {
    const ValueList parts = iterate(separators);
    if (parts.size() != 2 || !parts[0].isString() || !parts[1].isString()) {
      fail("separators must be a pair of strings");
    }
    itemSep = parts[0].str();
    keySep = parts[1].str();
  }
  std::string out = toJson(v, indent, itemSep, keySep, truthy(p.getOr(3, Value::fromBool(false))));
  // toJson leaves characters past ASCII as they are, so ensure_ascii is a second pass over the
  // finished text.
  if (truthy(p.getOr(0, Value::fromBool(false)))) {
    std::string ascii;
    for (char32_t c : unicode::scalars(out)) {
      if (c < 0x80) {
        ascii.push_back(static_cast<char>(c));
        continue;
      }
      char buf[16];
      // JSON escapes hold 16 bits, so a character past U+FFFF is written as a surrogate pair.
      // U+1F600 leaves 0xF600 after the subtraction, whose upper bits give d83d and lower ten bits
      // de00.
      if (c >= 0x10000) {
        const char32_t u = c - 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (u >> 10)),
                      static_cast<unsigned>(0xDC00 + (u & 0x3FF)));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      }
      ascii += buf;
      // Escaping can triple the size, from two bytes to six for U+00E9, so the limit is checked
      // again as the text grows.
      Budget::checkText(ascii.size());
    }
    out = std::move(ascii);
  }
  return Value::fromString(std::move(out));
}

Value fSafe(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "safe", {});
  // No mark is left on the string, so a later escape filter still escapes it.
  return v.isString() ? v : Value::fromString(softStr(v));
}

Value fEscape(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "escape", {});
  const std::string text = softStr(v);
  std::size_t size = text.size();
  for (char c : text) {
    size += c == '&' || c == '<' || c == '>' ? 3 : c == '"' || c == '\'' ? 4 : 0;
  }
  Budget::reserveText(size);
  std::string out;
  out.reserve(size);
  // Reads the source and writes elsewhere, so the ampersand of an entity just written is not
  // escaped again. Entities already in the operand do have their ampersands escaped.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return Value::fromString(std::move(out));
}

Value fFormat(Renderer&, const Value& v, CallArgs& args) {
  if (!args.positional.empty() && !args.keyword.empty()) {
    fail("can't handle positional and keyword arguments at the same time");
  }
  // Keyword arguments become a dict for named conversions such as %(name)s. Otherwise the
  // positional ones become a tuple, which is empty when there are no arguments.
  Value operand;
  if (!args.keyword.empty()) {
    auto d = std::make_shared<Dict>();
    for (const auto& [k, val] : args.keyword) {
      d->set(Value::fromString(k), val);
    }
    operand = Value::fromDict(d);
  } else {
    operand = Value::fromTuple(args.positional);
  }
  return Value::fromString(percentFormat(softStr(v), operand));
}

Value fAttr(Renderer& r, const Value& v, CallArgs& args) {
  Params p(args, "attr", {"name"});
  const Value* name = p.get(0);
  if (name == nullptr || !name->isString()) {
    fail("attribute name must be a string");
  }
  // For a dict only its Python attributes are considered and not its keys, so attr('name') is
  // undefined even if the dict has a name entry.
  if (v.kind == Value::Kind::Dict) {
    if (auto a = pythonAttribute(v, name->str())) {
      return *a;
    }
    return Value::undefined("'dict object' has no attribute '" + name->str() + "'");
  }
  return r.getAttr(v, name->str());
}

Value fTruncate(Renderer&, const Value& v, CallArgs& args) {
  Params p(args, "truncate", {"length", "killwords", "end", "leeway"});
  const std::int64_t len = p.getOr(0, Value::fromInt(255)).asInt();
  const bool killwords = truthy(p.getOr(1, Value::fromBool(false)));
  const std::string end = softStr(p.getOr(2, Value::fromString("...")));
  const std::int64_t leeway = p.getOr(3, Value::fromInt(5)).asInt();
  if (!v.isString()) {
    // The result is dropped, so for a non-string the call matters only if it fails.
    length(v);
  }
  const std::string s = softStr(v);
  const auto endLen = static_cast<std::int64_t>(unicode::scalarCount(end));
  // Lengths count characters, not bytes, and the end marker is part of len. This check keeps len -
  // endLen from going negative before it is cast to an unsigned size below.
  if (len < endLen) {
    fail("expected length >= " + std::to_string(endLen) + ", got " + std::to_string(len));
  }
  if (leeway < 0) {
    fail("expected leeway >= 0, got " + std::to_string(leeway));
  }
  const std::u32string t = unicode::scalars(s);
  // Text that is only slightly too long is returned whole: with the defaults of 255 and 5, up to
  // 260 characters pass unchanged.
  if (static_cast<std::int64_t>(t.size()) <= len + leeway) {
    return Value::fromString(s);
  }
  // For foo bar baz qux with length 9 and leeway 0, head is the first 6 characters, foo ba. With
  // killwords the result is foo ba..., without it foo...
  std::string head =
      unicode::encode(std::u32string_view(t).substr(0, static_cast<std::size_t>(len - endLen)));
  if (killwords) {
    return Value::fromString(head + end);
  }
  // jinja2 drops the last partial word: head.rsplit(" ", 1)[0], the whole head without a space.
  const auto space = head.rfind(' ');
  return Value::fromString((space == std::string::npos ? head : head.substr(0, space)) + end);
}

// Maps template names to functions, some under several names. A new filter whose errors should
// wait until its result is iterated must also be added to the set in applyFilter. The table is
// built on first use.
const std::vector<std::pair<std::string, Filter>>& filterTable() {
  static const std::vector<std::pair<std::string, Filter>> table = {
      {"abs", fAbs},
      {"attr", fAttr},
      {"batch", fBatch},
      {"capitalize", fCapitalize},
      {"center", fCenter},
      {"count", fLength},
      {"d", fDefault},
      {"default", fDefault},
      {"dictsort", fDictsort},
      {"e", fEscape},
      {"escape", fEscape},
      {"first", fFirst},
      {"float", fFloat},
      {"forceescape", fEscape},
      {"format", fFormat},
      {"groupby", fGroupby},
      {"indent", fIndent},
      {"int", fInt},
      {"items", fItems},
      {"join", fJoin},
      {"last", fLast},
      {"length", fLength},
      {"list", fList},
      {"lower", fLower},
      {"map", fMap},
      {"max", fMax},
      {"min", fMin},
      {"reject", fReject},
      {"rejectattr", fRejectattr},
      {"replace", fReplace},
      {"reverse", fReverse},
      {"round", fRound},
      {"safe", fSafe},
      {"select", fSelect},
      {"selectattr", fSelectattr},
      {"slice", fSlice},
      {"sort", fSort},
      {"string", fString},
      {"sum", fSum},
      {"title", fTitle},
      {"tojson", fTojson},
      {"trim", fTrim},
      {"truncate", fTruncate},
      {"unique", fUnique},
      {"upper", fUpper},
      {"wordcount", fWordcount},
  };
  return table;
}

}  // namespace

bool isFilterName(const std::string& name) {
  for (const auto& [n, f] : filterTable()) {
    if (n == name) {
      return true;
    }
  }
  return false;
}

Value applyFilter(Renderer& r, const std::string& name, const Value& operand, CallArgs& args) {
  // These are generator functions in jinja2: their errors surface only when
  // the result is iterated.
  static const std::set<std::string> lazy = {
      "batch", "items", "map", "reject", "rejectattr", "select", "selectattr", "slice", "unique"};
  for (const auto& [n, f] : filterTable()) {
    if (n != name) {
      continue;
    }
    if (lazy.count(name) == 0) {
      return f(r, operand, args);
    }
    try {
      return f(r, operand, args);
    } catch (const ValueError& e) {
      // The filter has already run; only its error is held back, as the message in text of an
      // empty generator. Items collected before the failure are lost.
      Value deferred = Value::generator({});
      deferred.text = std::make_shared<const std::string>(e.message);
      return deferred;
    }
  }
  fail("No filter named '" + name + "'.");
}

}  // namespace jinja::detail
