#include "jinja/Value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "unicode/Unicode.h"

namespace jinja::detail {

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

namespace {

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
  v.depth = nestedDepth(items);
  v.list = std::make_shared<const ValueList>(std::move(items));
  return v;
}

Value Value::generator(ValueList items) {
  Value v = fromList(std::move(items));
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
    case Kind::Int:
      return static_cast<double>(integer);
    default:
      return number;
  }
}

std::int64_t Value::asInt() const {
  return kind == Kind::Bool ? (boolean ? 1 : 0) : integer;
}

const Value* Dict::find(const Value& key) const {
  for (const auto& [k, v] : entries) {
    if (equals(k, key)) {
      return &v;
    }
  }
  return nullptr;
}

const Value* Dict::find(const std::string& key) const {
  for (const auto& [k, v] : entries) {
    if (k.kind == Value::Kind::String && *k.text == key) {
      return &v;
    }
  }
  return nullptr;
}

void Dict::set(const Value& key, Value value) {
  for (auto& [k, v] : entries) {
    if (equals(k, key)) {
      v = std::move(value);
      return;
    }
  }
  entries.emplace_back(key, std::move(value));
}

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
      return v.integer != 0;
    case Value::Kind::Float:
      return v.number != 0.0;
    case Value::Kind::String:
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

bool equals(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    if (a.kind != Value::Kind::Float && b.kind != Value::Kind::Float) {
      return a.asInt() == b.asInt();
    }
    return a.asDouble() == b.asDouble();
  }
  if (a.lazy || b.lazy) {
    return a.lazy && b.lazy && a.list == b.list;
  }
  if (a.isSequence() && b.isSequence()) {
    if (a.kind != b.kind || a.list->size() != b.list->size()) {
      return false;
    }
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
      return *a.text == *b.text;
    case Value::Kind::Dict: {
      if (a.dict->entries.size() != b.dict->entries.size()) {
        return false;
      }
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
      return a.dict == b.dict;
    case Value::Kind::Callable:
      return a.callable == b.callable;
    default:
      return false;
  }
}

int compare(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    if (a.kind != Value::Kind::Float && b.kind != Value::Kind::Float) {
      return a.asInt() < b.asInt() ? -1 : (a.asInt() > b.asInt() ? 1 : 0);
    }
    const double x = a.asDouble();
    const double y = b.asDouble();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.isString() && b.isString()) {
    // Byte order of UTF-8 is code point order.
    const int c = a.text->compare(*b.text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.isSequence() && b.isSequence() && a.kind == b.kind && !a.lazy && !b.lazy) {
    const auto& x = *a.list;
    const auto& y = *b.list;
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (!equals(x[i], y[i])) {
        return compare(x[i], y[i]);
      }
    }
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
  }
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
      return "function";
  }
  return "object";
}

std::string reprFloat(double d) {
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
  const int decpt = exponent + 1;
  std::string out = negative ? "-" : "";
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
    out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(decpt) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
           digits.substr(static_cast<std::size_t>(decpt));
  }
  return out;
}

std::string reprString(const std::string& s) {
  const bool hasSingle = s.find('\'') != std::string::npos;
  const bool hasDouble = s.find('"') != std::string::npos;
  const char quote = hasSingle && !hasDouble ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t c : unicode::scalars(s)) {
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0xAD) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if ((c >= 0x2028 && c <= 0x202E) || (c >= 0x200B && c <= 0x200F) ||
               (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || (c >= 0xD800 && c <= 0xDFFF)) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      unicode::appendScalar(out, c);
    }
  }
  out.push_back(quote);
  return out;
}

namespace {

void reprInto(std::string& out, const Value& v, int depth);

void itemsInto(std::string& out, const ValueList& items, int depth) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    reprInto(out, items[i], depth + 1);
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
  }
  out.push_back('}');
}

void reprInto(std::string& out, const Value& v, int depth) {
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
      out += toStr(v);
  }
}

}  // namespace

std::string toStr(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Undefined:
      return "";
    case Value::Kind::None:
      return "None";
    case Value::Kind::Bool:
      return v.boolean ? "True" : "False";
    case Value::Kind::Int:
      return std::to_string(v.integer);
    case Value::Kind::Float:
      return reprFloat(v.number);
    case Value::Kind::String:
      return *v.text;
    case Value::Kind::Loop:
      return "<jinja2.runtime.LoopContext object>";
    case Value::Kind::Callable:
      return "<function " + v.callable->name + ">";
    default: {
      std::string out;
      reprInto(out, v, 0);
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
  return out;
}

ValueList iterate(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Undefined:
      if (v.unsafe) {
        fail(*v.text);
      }
      return {};
    case Value::Kind::List:
    case Value::Kind::Tuple:
      if (v.lazy && v.text) {
        fail(*v.text);
      }
      if (v.lazy) {
        const std::size_t from = std::exchange(*v.cursor, v.list->size());
        return ValueList(v.list->begin() + static_cast<std::ptrdiff_t>(from), v.list->end());
      }
      return *v.list;
    case Value::Kind::Dict: {
      ValueList keys;
      keys.reserve(v.dict->entries.size());
      for (const auto& [k, val] : v.dict->entries) {
        keys.push_back(k);
      }
      return keys;
    }
    case Value::Kind::String: {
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

std::optional<Value> nextItem(const Value& lazy) {
  if (lazy.text) {
    fail(*lazy.text);
  }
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
      return static_cast<std::int64_t>(unicode::scalarCount(*v.text));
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
