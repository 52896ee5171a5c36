/*
 * Builds the dynamic values a template works on and gives them Python's behaviour for truth,
 * equality, order, printing, iteration and length. The factories set a kind and fill the fields
 * that go with it; the free functions switch on the kind and read those fields back. Copies of a
 * value share text, lists, dicts and generator position through shared pointers, so advancing one
 * copy of a generator advances the others. Scans and comparisons charge Budget in proportion to
 * the elements or text they touch, mostly before the work starts. Failures leave through fail as a
 * ValueError.
 */
#include "jinja/Value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "jinja/BigInt.h"
#include "jinja/Budget.h"
#include "jinja/PyCharacters.h"
#include "unicode/Unicode.h"

namespace jinja::detail {

// Kind stays at its default, Undefined. The text pointer is set even for an empty message, because
// requireDefined and iterate dereference it without a null check.
Value Value::undefined(std::string message, bool unsafe) {
  Value v;
  v.text = std::make_shared<const std::string>(std::move(message));
  v.unsafe = unsafe;
  return v;
}

Value Value::none() {
  Value v;
  v.kind = Kind::None;
  return v;
}

Value Value::fromBool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::fromInt(std::int64_t i) {
  Value v;
  v.kind = Kind::Int;
  v.integer = i;
  return v;
}

Value Value::fromBig(const BigInt& i) {
  // Keeps one form per integer: big is set only for values outside 64 bits. truthy depends on this
  // when it takes a non-null big as non-zero, since integer stays 0 in that case.
  if (auto small = i.toInt64()) {
    return fromInt(*small);
  }
  Value v;
  v.kind = Kind::Int;
  v.big = std::make_shared<const BigInt>(i);
  return v;
}

Value Value::fromFloat(double d) {
  Value v;
  v.kind = Kind::Float;
  v.number = d;
  return v;
}

Value Value::fromString(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::fromBytes(std::string bytes) {
  Value v = fromString(std::move(bytes));
  v.kind = Kind::Bytes;
  return v;
}

namespace {

// One more than the deepest element. Scalars have depth 0, so an empty or flat list gets 1. Each
// element already carries its own depth, so looking one level down is enough and no recursion is
// needed. An element at 599 gives 600 and passes; one at 600 fails before the container is built.
std::uint32_t nestedDepth(const ValueList& items) {
  std::uint32_t depth = 0;
  for (const auto& item : items) {
    depth = std::max(depth, item.depth);
  }
  if (depth + 1 > kMaxValueDepth) {
    fail("values nest deeper than " + std::to_string(kMaxValueDepth) + " levels");
  }
  return depth + 1;
}

std::uint32_t nestedDepth(const Dict& d) {
  std::uint32_t depth = 0;
  for (const auto& [k, item] : d.entries) {
    depth = std::max(depth, item.depth);
  }
  if (depth + 1 > kMaxValueDepth) {
    fail("values nest deeper than " + std::to_string(kMaxValueDepth) + " levels");
  }
  return depth + 1;
}

}  // namespace

Value Value::fromList(ValueList items) {
  Value v;
  v.kind = Kind::List;
  // Has to come before the move below, which empties items.
  v.depth = nestedDepth(items);
  v.list = std::make_shared<const ValueList>(std::move(items));
  return v;
}

Value Value::generator(ValueList items) {
  Value v = fromList(std::move(items));
  // The kind remains List, so code that wants a real list must test lazy first, as equals, compare
  // and length do.
  v.lazy = true;
  v.cursor = std::make_shared<std::size_t>(0);
  return v;
}

Value Value::fromTuple(ValueList items) {
  Value v = fromList(std::move(items));
  v.kind = Kind::Tuple;
  return v;
}

Value Value::fromDict(std::shared_ptr<Dict> d) {
  Value v;
  v.kind = Kind::Dict;
  // Reads the dict while d still owns it; the next line leaves d null.
  v.depth = nestedDepth(*d);
  v.dict = std::move(d);
  return v;
}

Value Value::makeNamespace(std::shared_ptr<Dict> d) {
  Value v = fromDict(std::move(d));
  v.kind = Kind::Namespace;
  return v;
}

Value Value::fromCallable(std::shared_ptr<const Callable> c) {
  Value v;
  v.kind = Kind::Callable;
  v.callable = std::move(c);
  return v;
}

double Value::asDouble() const {
  switch (kind) {
    case Kind::Bool:
      return boolean ? 1.0 : 0.0;
    case Kind::Int: {
      if (!big) {
        return static_cast<double>(integer);
      }
      const double d = big->toDouble();
      // An infinite result means the integer is past the double range, which Python reports as an
      // error instead of returning infinity.
      if (std::isinf(d)) {
        fail("int too large to convert to float");
      }
      return d;
    }
    default:
      return number;
  }
}

std::int64_t Value::asInt() const {
  if (big) {
    fail("Python int too large to convert to C ssize_t");
  }
  // A Bool stores its value in boolean and leaves integer at 0, so it has to be translated here.
  return kind == Kind::Bool ? (boolean ? 1 : 0) : integer;
}

BigInt Value::asBig() const {
  return big ? *big : BigInt(kind == Kind::Bool ? (boolean ? 1 : 0) : integer);
}

// Linear search that pays for the full size up front, even when the match comes early. The result
// points into entries, so a later set that appends can invalidate it; nullptr means the key is
// absent.
const Value* Dict::find(const Value& key) const {
  Budget::charge(entries.size());
  for (const auto& [k, v] : entries) {
    if (equals(k, key)) {
      return &v;
    }
  }
  return nullptr;
}

const Value* Dict::find(const std::string& key) const {
  Budget::charge(entries.size());
  for (const auto& [k, v] : entries) {
    // The kind test comes first because text is null for most kinds. It also keeps a Bytes key
    // with the same content from matching.
    if (k.kind == Value::Kind::String && *k.text == key) {
      return &v;
    }
  }
  return nullptr;
}

void Dict::set(const Value& key, Value value) {
  Budget::charge(entries.size());
  for (auto& [k, v] : entries) {
    if (equals(k, key)) {
      // An equal key keeps its place and its original form: setting True where the key 1 exists
      // replaces the value and leaves the key as 1.
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(key, std::move(value));
}

// Declared noreturn, which lets functions such as compare and iterate end in a call to it without
// returning a value.
void fail(std::string message) {
  throw ValueError{std::move(message)};
}

void requireDefined(const Value& v) {
  if (v.isUndefined()) {
    fail(*v.text);
  }
}

bool truthy(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Undefined:
    case Value::Kind::None:
      return false;
    case Value::Kind::Bool:
      return v.boolean;
    case Value::Kind::Int:
      return v.integer != 0 || v.big;
    case Value::Kind::Float:
      return v.number != 0.0;
    case Value::Kind::String:
    case Value::Kind::Bytes:
      return !v.text->empty();
    case Value::Kind::List:
    case Value::Kind::Tuple:
      return v.lazy || !v.list->empty();
    case Value::Kind::Dict:
      return !v.dict->entries.empty();
    default:
      return true;
  }
}

namespace {

// Order of two numbers, exact for integers of any size; NaN is unordered (2).
int compareNumbers(const Value& a, const Value& b) {
  const bool aFloat = a.kind == Value::Kind::Float;
  const bool bFloat = b.kind == Value::Kind::Float;
  if (!a.isBig() && !b.isBig()) {
    if (!aFloat && !bFloat) {
      return a.asInt() < b.asInt() ? -1 : (a.asInt() > b.asInt() ? 1 : 0);
    }
    const double x = a.asDouble();
    const double y = b.asDouble();
    return x < y ? -1 : x > y ? 1 : x == y ? 0 : 2;
  }
  // At least one operand is a big Int from here on, so at most one can be a Float.
  if (!aFloat && !bFloat) {
    return compare(a.asBig(), b.asBig());
  }
  if (aFloat) {
    // The operands are swapped for the call, so the sign is flipped back. With a = 1.5 and b =
    // 2^70, comparing b to a gives 1 and the result is -1.
    return std::isnan(a.number) ? 2 : -compare(b.asBig(), a.number);
  }
  return std::isnan(b.number) ? 2 : compare(a.asBig(), b.number);
}

}  // namespace

bool equals(const Value& a, const Value& b) {
  // Numbers go first, before any kind check, so that 1, 1.0 and True are equal. NaN yields 2 from
  // compareNumbers and is therefore unequal even to itself.
  if (a.isNumber() && b.isNumber()) {
    return compareNumbers(a, b) == 0;
  }
  // Generators are equal only when they share one list, as copies do. This must precede the
  // sequence branch, which would compare their items.
  if (a.lazy || b.lazy) {
    return a.lazy && b.lazy && a.list == b.list;
  }
  if (a.isSequence() && b.isSequence()) {
    // A list never equals a tuple. Matching sizes also keep the index loop below in range for both
    // sides.
    if (a.kind != b.kind || a.list->size() != b.list->size()) {
      return false;
    }
    Budget::charge(a.list->size());
    for (std::size_t i = 0; i < a.list->size(); ++i) {
      if (!equals((*a.list)[i], (*b.list)[i])) {
        return false;
      }
    }
    return true;
  }
  if (a.kind != b.kind) {
    return false;
  }
  switch (a.kind) {
    case Value::Kind::Undefined:
    case Value::Kind::None:
      return true;
    case Value::Kind::String:
    case Value::Kind::Bytes:
      Budget::chargeText(std::min(a.text->size(), b.text->size()));
      return *a.text == *b.text;
    case Value::Kind::Dict: {
      if (a.dict->entries.size() != b.dict->entries.size()) {
        return false;
      }
      // Sizes already match, so with unique keys it is enough to find each entry of a in b.
      // Insertion order does not matter. Every lookup is a scan of its own, charged by find.
      for (const auto& [k, v] : a.dict->entries) {
        const Value* other = b.dict->find(k);
        if (other == nullptr || !equals(v, *other)) {
          return false;
        }
      }
      return true;
    }
    case Value::Kind::Namespace:
    case Value::Kind::Loop:
      // Identity, not content: two namespaces with the same attributes are different values.
      return a.dict == b.dict;
    case Value::Kind::Callable:
      return a.callable == b.callable;
    default:
      return false;
  }
}

int compare(const Value& a, const Value& b) {
  // Sorting compares n log n times: every comparison counts.
  Budget::charge(1);
  if (a.isNumber() && b.isNumber()) {
    const int c = compareNumbers(a, b);
    return c == 2 ? 0 : c;
  }
  if (a.isString() && b.isString()) {
    Budget::chargeText(std::min(a.text->size(), b.text->size()));
    // Byte order of UTF-8 is code point order.
    const int c = a.text->compare(*b.text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.isSequence() && b.isSequence() && a.kind == b.kind && !a.lazy && !b.lazy) {
    const auto& x = *a.list;
    const auto& y = *b.list;
    Budget::charge(std::min(x.size(), y.size()));
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      // The first unequal pair decides. Testing with equals first steps over equal elements that
      // have no order: [None, 1] against [None, 2] gives -1, whereas calling compare on the None
      // pair would fail.
      if (!equals(x[i], y[i])) {
        return compare(x[i], y[i]);
      }
    }
    // With a common prefix the shorter one sorts first, so [1, 2] comes before [1, 2, 3].
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
  }
  // An undefined operand reports its own message in preference to the generic type error, the left
  // one first.
  requireDefined(a);
  requireDefined(b);
  fail("'<' not supported between instances of '" + typeName(a) + "' and '" + typeName(b) + "'");
}

std::string typeName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Undefined:
      return "Undefined";
    case Value::Kind::None:
      return "NoneType";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::String:
      return "str";
    case Value::Kind::List:
      return v.lazy ? "generator" : "list";
    case Value::Kind::Tuple:
      return "tuple";
    case Value::Kind::Dict:
      return "dict";
    case Value::Kind::Namespace:
      return "Namespace";
    case Value::Kind::Loop:
      return "LoopContext";
    case Value::Kind::Callable:
      return v.callable->macro ? "Macro" : "function";
    case Value::Kind::Bytes:
      return "bytes";
  }
  return "object";
}

std::string reprFloat(double d) {
  // NaN and infinity must leave early: their text has no exponent for the parsing below to read.
  if (std::isnan(d)) {
    return "nan";
  }
  if (std::isinf(d)) {
    return d > 0 ? "inf" : "-inf";
  }
  // Shortest round-trip digits, laid out as Python's float repr does.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto ePos = sci.find('e');
  std::string mantissa = sci.substr(0, ePos);
  const int exponent = std::stoi(sci.substr(ePos + 1));
  bool negative = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    negative = true;
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  // The number of digits before the decimal point. 1234.5 is written as 1.2345e+03, giving digits
  // 12345, exponent 3 and decpt 4, hence 1234.5.
  const int decpt = exponent + 1;
  std::string out = negative ? "-" : "";
  // Exponent form starts at 1e16 (decpt 17) and at 0.00001 (decpt -4, printed 1e-05). 1e15 and
  // 0.0001 (decpt -3) are still written out in full.
  if (decpt <= -4 || decpt > 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += "." + digits.substr(1);
    }
    const int e = decpt - 1;
    out += e < 0 ? "e-" : "e+";
    const std::string es = std::to_string(e < 0 ? -e : e);
    out += (es.size() < 2 ? "0" : "") + es;
  } else if (decpt <= 0) {
    // For 0.05 the digits are 5 and decpt is -1, so one zero goes between the point and the digit.
    out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    // Whole numbers get padded and end in .0: 100 has the digit 1 and decpt 3, so two zeros are
    // added to make 100.0.
    out += digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
           digits.substr(static_cast<std::size_t>(decpt));
  }
  return out;
}

namespace {

// Python's repr of text: str over code points, bytes over bytes. The quote is chosen as Python
// does; the quote, the backslash, \n, \r and \t are escaped, and so is what is not printable.
std::string quotedRepr(const std::string& text, bool bytes) {
  const bool hasSingle = text.find('\'') != std::string::npos;
  const bool hasDouble = text.find('"') != std::string::npos;
  // Double quotes are used only when the text holds a single quote and no double one. With both
  // present it stays in single quotes and the inner single quotes are escaped.
  const char quote = hasSingle && !hasDouble ? '"' : '\'';
  std::u32string units;
  if (bytes) {
    for (const char b : text) {
      // Going through unsigned char keeps byte 0xFF at 255 where char is signed; sign extension
      // would turn it into a huge code.
      units.push_back(static_cast<unsigned char>(b));
    }
  } else {
    units = unicode::scalars(text);
  }
  std::string out = bytes ? "b" : "";
  out.push_back(quote);
  for (const char32_t c : units) {
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (bytes ? c < 0x20 || c >= 0x7F : !isPyPrintable(c)) {
      out += pyEscapedCode(c);
    } else if (bytes) {
      out.push_back(static_cast<char>(c));
    } else {
      unicode::appendScalar(out, c);
    }
  }
  out.push_back(quote);
  return out;
}

}  // namespace

std::string reprString(const std::string& s) {
  return quotedRepr(s, false);
}

std::string reprBytes(const std::string& bytes) {
  return quotedRepr(bytes, true);
}

namespace {

void reprInto(std::string& out, const Value& v, int depth);

// Printing stops as soon as the text passes the render's limit.
void grown(const std::string& out) {
  Budget::charge(1);
  Budget::checkText(out.size());
}

void itemsInto(std::string& out, const ValueList& items, int depth) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    reprInto(out, items[i], depth + 1);
    grown(out);
  }
}

void dictInto(std::string& out, const Dict& d, int depth) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : d.entries) {
    if (!first) {
      out += ", ";
    }
    first = false;
    reprInto(out, k, depth + 1);
    out += ": ";
    reprInto(out, v, depth + 1);
    grown(out);
  }
  out.push_back('}');
}

void reprInto(std::string& out, const Value& v, int depth) {
  // Lower than kMaxValueDepth, so a value that was legal to build can still be too deep to print.
  // The outermost value counts as depth 0.
  if (depth > 200) {
    fail("maximum recursion depth exceeded while getting the repr of an object");
  }
  switch (v.kind) {
    case Value::Kind::String:
      out += reprString(*v.text);
      return;
    case Value::Kind::List:
      if (v.lazy) {
        out += "<generator object>";
        return;
      }
      out.push_back('[');
      itemsInto(out, *v.list, depth);
      out.push_back(']');
      return;
    case Value::Kind::Tuple:
      out.push_back('(');
      itemsInto(out, *v.list, depth);
      // A one-item tuple needs the trailing comma, as in (1,), to differ from a parenthesised
      // value.
      if (v.list->size() == 1) {
        out.push_back(',');
      }
      out.push_back(')');
      return;
    case Value::Kind::Dict:
      dictInto(out, *v.dict, depth);
      return;
    case Value::Kind::Namespace:
      out += "<Namespace ";
      dictInto(out, *v.dict, depth);
      out += ">";
      return;
    case Value::Kind::Undefined:
      out += "Undefined";
      return;
    default:
      // toStr sends List, Tuple, Dict and Namespace back to this function. Each of them needs its
      // own case above, or the two would call each other without end.
      out += toStr(v);
  }
}

}  // namespace

std::string intText(const Value& v) {
  if (!v.big) {
    return std::to_string(v.asInt());
  }
  // Python's limit on converting integers to decimal text.
  constexpr std::size_t kMaxDigits = 4300;
  // A cheap test that avoids converting huge numbers. 4300 decimal digits take at most 14285 bits,
  // so nothing within the limit is turned away; the few values in between are caught by the exact
  // digit count below.
  if (v.big->bitLength() > 14300) {
    fail("Exceeds the limit (" + std::to_string(kMaxDigits) +
         " digits) for integer string conversion; use sys.set_int_max_str_digits() to increase "
         "the limit");
  }
  std::string digits = v.big->digits(10);
  if (digits.size() > kMaxDigits) {
    fail("Exceeds the limit (" + std::to_string(kMaxDigits) +
         " digits) for integer string conversion; use sys.set_int_max_str_digits() to increase "
         "the limit");
  }
  return v.big->negative() ? "-" + digits : digits;
}

std::string toStr(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Undefined:
      return "";
    case Value::Kind::None:
      return "None";
    case Value::Kind::Bool:
      return v.boolean ? "True" : "False";
    case Value::Kind::Int:
      return intText(v);
    case Value::Kind::Float:
      return reprFloat(v.number);
    case Value::Kind::String:
      return *v.text;
    case Value::Kind::Loop:
      return "<jinja2.runtime.LoopContext object>";
    case Value::Kind::Callable:
      if (v.callable->macro) {
        return "<Macro " + reprString(v.callable->name) + ">";
      }
      return "<function " + v.callable->name + ">";
    case Value::Kind::Bytes:
      return reprBytes(*v.text);
    default: {
      std::string out;
      reprInto(out, v, 0);
      Budget::chargeText(out.size());
      return out;
    }
  }
}

std::string toRepr(const Value& v) {
  if (v.kind == Value::Kind::Undefined) {
    return "Undefined";
  }
  std::string out;
  reprInto(out, v, 0);
  Budget::chargeText(out.size());
  return out;
}

// Returns a copy of the items, so a loop over the result is not disturbed when a dict changes
// meanwhile.
ValueList iterate(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Undefined:
      if (v.unsafe) {
        fail(*v.text);
      }
      return {};
    case Value::Kind::List:
    case Value::Kind::Tuple:
      // On a lazy list, text holds a pending error, which is raised before the cursor moves.
      if (v.lazy && v.text) {
        fail(*v.text);
      }
      if (v.lazy) {
        // Takes the old position and marks everything consumed in one step. With five items and
        // two already taken, it returns and charges for the last three; a second call returns
        // nothing.
        const std::size_t from = std::exchange(*v.cursor, v.list->size());
        Budget::charge(v.list->size() - from);
        return ValueList(v.list->begin() + static_cast<std::ptrdiff_t>(from), v.list->end());
      }
      Budget::charge(v.list->size());
      return *v.list;
    case Value::Kind::Dict: {
      Budget::charge(v.dict->entries.size());
      ValueList keys;
      keys.reserve(v.dict->entries.size());
      for (const auto& [k, val] : v.dict->entries) {
        keys.push_back(k);
      }
      return keys;
    }
    case Value::Kind::Bytes: {
      Budget::charge(v.text->size());
      ValueList bytes;
      for (const char c : *v.text) {
        bytes.push_back(Value::fromInt(static_cast<unsigned char>(c)));
      }
      return bytes;
    }
    case Value::Kind::String: {
      Budget::charge(v.text->size());
      ValueList chars;
      std::string one;
      for (char32_t c : unicode::scalars(*v.text)) {
        one.clear();
        unicode::appendScalar(one, c);
        chars.push_back(Value::fromString(one));
      }
      return chars;
    }
    default:
      fail("'" + typeName(v) + "' object is not iterable");
  }
}

// Expects a lazy list, since cursor is dereferenced unchecked. It advances the shared cursor, so a
// later iterate on any copy starts after the item returned here.
std::optional<Value> nextItem(const Value& lazy) {
  if (lazy.text) {
    fail(*lazy.text);
  }
  Budget::charge(1);
  if (*lazy.cursor >= lazy.list->size()) {
    return std::nullopt;
  }
  return (*lazy.list)[(*lazy.cursor)++];
}

std::int64_t length(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Undefined:
      return 0;
    case Value::Kind::String:
      Budget::chargeText(v.text->size());
      // Counts code points, not bytes: "é" has length 1 although it takes two bytes in UTF-8.
      return static_cast<std::int64_t>(unicode::scalarCount(*v.text));
    case Value::Kind::Bytes:
      return static_cast<std::int64_t>(v.text->size());
    case Value::Kind::List:
    case Value::Kind::Tuple:
      if (v.lazy) {
        fail("object of type 'generator' has no len()");
      }
      return static_cast<std::int64_t>(v.list->size());
    case Value::Kind::Dict:
      return static_cast<std::int64_t>(v.dict->entries.size());
    default:
      fail("object of type '" + typeName(v) + "' has no len()");
  }
}

}  // namespace jinja::detail
