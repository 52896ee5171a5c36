#pragma once

// The engine's dynamic value: the Python objects a template sees.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jinja::detail {

class Renderer;
class BigInt;
struct Value;
struct Dict;
struct Callable;

using ValueList = std::vector<Value>;

struct Value {
  enum class Kind : std::uint8_t {
    Undefined,
    None,
    Bool,
    Int,
    Float,
    String,
    List,
    Tuple,
    Dict,
    Namespace,
    Loop,
    Callable,
    Bytes,
  };

  Kind kind = Kind::Undefined;
  bool boolean = false;
  // Int: the value, unless it needs more than 64 bits and `big` holds it.
  std::int64_t integer = 0;
  std::shared_ptr<const BigInt> big;
  double number = 0;
  // String: the text; Bytes: the bytes; Undefined: the message raised when the value is used;
  // lazy List: the error its iteration raises.
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const ValueList> list;
  // Dict, Namespace and Loop attributes.
  std::shared_ptr<Dict> dict;
  // Callable, and Loop when the loop is recursive.
  std::shared_ptr<const Callable> callable;
  // Undefined: whether using it is a sandbox violation rather than a lookup failure.
  bool unsafe = false;
  // Containers: how deeply they nest (bounded, so that destroying, comparing
  // and printing values cannot exhaust the stack).
  std::uint32_t depth = 0;
  // List: a one-pass iterator in Python (what select, map, unique, ... return):
  // always true, no len(), no subscripts.
  bool lazy = false;
  // Lazy List: how many items iteration has consumed (shared by copies, as
  // every reference to a Python iterator advances the same iterator).
  std::shared_ptr<std::size_t> cursor;

  static Value undefined(std::string message, bool unsafe = false);
  static Value none();
  static Value fromBool(bool b);
  static Value fromInt(std::int64_t i);
  // An Int; one that fits 64 bits is held as such.
  static Value fromBig(const BigInt& i);
  static Value fromFloat(double d);
  static Value fromString(std::string s);
  static Value fromBytes(std::string bytes);
  static Value fromList(ValueList items);
  static Value fromTuple(ValueList items);
  static Value generator(ValueList items);
  static Value fromDict(std::shared_ptr<Dict> d);
  static Value makeNamespace(std::shared_ptr<Dict> d);
  static Value fromCallable(std::shared_ptr<const Callable> c);

  bool isUndefined() const { return kind == Kind::Undefined; }
  bool isNone() const { return kind == Kind::None; }
  bool isString() const { return kind == Kind::String; }
  // A list or tuple (lazy iterators included).
  bool isSequence() const { return kind == Kind::List || kind == Kind::Tuple; }
  bool isNumber() const { return kind == Kind::Bool || kind == Kind::Int || kind == Kind::Float; }
  bool isIntegral() const { return kind == Kind::Bool || kind == Kind::Int; }
  const std::string& str() const { return *text; }
  const ValueList& items() const { return *list; }
  // Numeric value of Bool, Int or Float; fails for integers past the double range.
  double asDouble() const;
  // Bool or Int as 64 bits; fails for larger integers, as Python's C-sized arguments do.
  std::int64_t asInt() const;
  // Bool or Int at any size.
  BigInt asBig() const;
  bool isBig() const { return big != nullptr; }
};

// Insertion-ordered mapping (Python dict semantics for keys: 1 == 1.0 == True).
struct Dict {
  std::vector<std::pair<Value, Value>> entries;

  const Value* find(const Value& key) const;
  const Value* find(const std::string& key) const;
  void set(const Value& key, Value value);
};

// Call arguments as a template passes them.
struct CallArgs {
  ValueList positional;
  std::vector<std::pair<std::string, Value>> keyword;
  int line = 0;
};

struct Callable {
  // What a macro shows of itself, as jinja2's Macro object does.
  struct Macro {
    std::vector<std::string> arguments;
    bool catchKwargs = false;
    bool catchVarargs = false;
    bool caller = false;
  };
  std::string name;
  std::function<Value(Renderer&, CallArgs&)> invoke;
  std::optional<Macro> macro;
};

// A Python-level failure (TypeError, UndefinedError, ...) without a line; the
// renderer attaches the line of the expression it was evaluating.
struct ValueError {
  std::string message;
};

// Deepest nesting of containers a template may build.
inline constexpr std::uint32_t kMaxValueDepth = 600;

[[noreturn]] void fail(std::string message);

// Python semantics.
bool truthy(const Value& v);
bool equals(const Value& a, const Value& b);
// Ordering for <, <=, >, >=; throws ValueError for unorderable operands.
int compare(const Value& a, const Value& b);
std::string typeName(const Value& v);
// Decimal digits of an Int or Bool; fails past Python's 4300-digit conversion limit.
std::string intText(const Value& v);
// str(v) and repr(v); str of undefined is the empty string.
std::string toStr(const Value& v);
std::string toRepr(const Value& v);
std::string reprString(const std::string& s);
std::string reprBytes(const std::string& bytes);
std::string reprFloat(double d);
// Raises the undefined value's error when it is used in an operation.
void requireDefined(const Value& v);

// Elements a for loop visits: items of a sequence, keys of a mapping,
// characters of a string; nothing for undefined.
ValueList iterate(const Value& v);
// Consumes and returns the next item of a lazy list; nothing when exhausted.
std::optional<Value> nextItem(const Value& lazy);
// len(v).
std::int64_t length(const Value& v);

}  // namespace jinja::detail
