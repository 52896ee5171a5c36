// The builtin tests of jinja2.

#include <cmath>

#include "jinja/BigInt.h"
#include "jinja/Builtins.h"
#include "jinja/PyString.h"
#include "jinja/Renderer.h"

namespace jinja::detail {
namespace {

using Test = bool (*)(Renderer&, const Value&, CallArgs&);

// The sole argument may come positionally or under any keyword, since the keyword's name is not
// looked at. The result refers into args, so it must not outlive the caller's CallArgs.
const Value& onlyArg(CallArgs& args, const char* name) {
  if (args.positional.size() + args.keyword.size() != 1) {
    fail(std::string(name) + "() takes exactly one argument");
  }
  return args.positional.empty() ? args.keyword[0].second : args.positional[0];
}

// Tests without parameters call this before looking at the operand, so a stray argument fails the
// test whatever the value is.
void noArgs(CallArgs& args, const char* name) {
  if (!args.positional.empty() || !args.keyword.empty()) {
    fail(std::string(name) + "() takes no arguments");
  }
}

bool tDefined(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "defined");
  return !v.isUndefined();
}
bool tUndefined(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "undefined");
  return v.isUndefined();
}
bool tNone(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "none");
  return v.isNone();
}
bool tBoolean(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "boolean");
  return v.kind == Value::Kind::Bool;
}
bool tTrue(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "true");
  // The kind is checked first, so an integer 1 is not true, however truthy it is.
  return v.kind == Value::Kind::Bool && v.boolean;
}
bool tFalse(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "false");
  return v.kind == Value::Kind::Bool && !v.boolean;
}
bool tInteger(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "integer");
  return v.kind == Value::Kind::Int;
}
bool tFloat(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "float");
  return v.kind == Value::Kind::Float;
}
bool tNumber(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "number");
  return v.isNumber();
}
bool tString(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "string");
  return v.isString();
}
bool tMapping(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "mapping");
  return v.kind == Value::Kind::Dict;
}
bool tSequence(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "sequence");
  // Undefined has __len__ and __getitem__, so Python takes it for a sequence.
  return v.isString() || (v.isSequence() && !v.lazy) || v.kind == Value::Kind::Dict ||
         v.isUndefined();
}
bool tIterable(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "iterable");
  // Lazy sequences are accepted here, while the sequence test turns them away.
  return v.isString() || v.isSequence() || v.kind == Value::Kind::Dict || v.isUndefined();
}
bool tCallable(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "callable");
  // jinja2's Undefined defines __call__ (to raise), so Python calls it callable.
  return v.kind == Value::Kind::Callable || (v.kind == Value::Kind::Loop && v.callable) ||
         v.isUndefined();
}
bool tEscaped(Renderer&, const Value&, CallArgs& a) {
  noArgs(a, "escaped");
  return false;
}

// value % 2 with Python semantics; strings and other types fail as in Python.
double moduloTwo(const Value& v) {
  // Big integers are answered from their parity before the 64-bit path below can read them.
  if (v.isBig()) {
    return v.big->isOdd() ? 1.0 : 0.0;
  }
  if (v.isIntegral()) {
    // The C++ remainder takes the sign of the dividend: -3 % 2 is -1, and adding 2 gives Python's
    // 1. Without this step negative odd numbers would not be odd.
    const std::int64_t m = v.asInt() % 2;
    return static_cast<double>(m < 0 ? m + 2 : m);
  }
  if (v.kind == Value::Kind::Float) {
    // The same sign correction for floats: -0.5 gives 1.5. A fraction such as 2.5 leaves 0.5, and
    // an infinity or NaN leaves NaN, so these are neither odd nor even.
    double m = std::fmod(v.number, 2.0);
    return m < 0 ? m + 2.0 : m;
  }
  requireDefined(v);
  if (v.isString()) {
    fail("not all arguments converted during string formatting");
  }
  fail("unsupported operand type(s) for %: '" + typeName(v) + "' and 'int'");
}

bool tOdd(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "odd");
  return moduloTwo(v) == 1.0;
}
bool tEven(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "even");
  return moduloTwo(v) == 0.0;
}
bool tDivisibleby(Renderer&, const Value& v, CallArgs& a) {
  const Value& n = onlyArg(a, "divisibleby");
  if (v.isIntegral() && n.isIntegral()) {
    // A zero divisor must be caught before the modulo, and in this branch it has the integer
    // wording of Python's error.
    if (!truthy(n)) {
      fail("integer division or modulo by zero");
    }
    return !truthy(binaryOp("%", v, n));
  }
  // Reached when at least one side is not integral. 7.5 by 2.5 leaves 0.0 and passes.
  if (v.isNumber() && n.isNumber()) {
    if (n.asDouble() == 0.0) {
      fail("float modulo");
    }
    // No sign correction as in moduloTwo, because only a zero remainder matters and zero is zero
    // under either convention.
    return std::fmod(v.asDouble(), n.asDouble()) == 0.0;
  }
  requireDefined(v);
  fail("unsupported operand type(s) for %: '" + typeName(v) + "' and '" + typeName(n) + "'");
}
bool tLower(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "lower");
  // The operand is turned into text first, so values that are not strings are judged by their
  // printed form.
  return pyIsClass(toStr(v), CharClass::Lower);
}
bool tUpper(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "upper");
  return pyIsClass(toStr(v), CharClass::Upper);
}
bool tEq(Renderer&, const Value& v, CallArgs& a) {
  return equals(v, onlyArg(a, "eq"));
}
bool tNe(Renderer&, const Value& v, CallArgs& a) {
  return !equals(v, onlyArg(a, "ne"));
}
// compare() with the operator named in its error as Python would name it.
int compareAs(const char* op, const Value& a, const Value& b) {
  try {
    return compare(a, b);
  } catch (const ValueError& e) {
    // compare() words its type error for '<', so the three leading characters are swapped for the
    // real operator: with op ">=", "'<' not supported" becomes "'>=' not supported". Messages with
    // another start are rethrown unchanged.
    if (e.message.starts_with("'<'")) {
      fail(std::string("'") + op + "'" + e.message.substr(3));
    }
    throw;
  }
}

bool tLt(Renderer&, const Value& v, CallArgs& a) {
  return compareAs("<", v, onlyArg(a, "lt")) < 0;
}
bool tLe(Renderer&, const Value& v, CallArgs& a) {
  return compareAs("<=", v, onlyArg(a, "le")) <= 0;
}
bool tGt(Renderer&, const Value& v, CallArgs& a) {
  return compareAs(">", v, onlyArg(a, "gt")) > 0;
}
bool tGe(Renderer&, const Value& v, CallArgs& a) {
  return compareAs(">=", v, onlyArg(a, "ge")) >= 0;
}
// The operand is the item sought and the argument is the container, as in "v is in(seq)".
bool tIn(Renderer&, const Value& v, CallArgs& a) {
  const Value& seq = onlyArg(a, "in");
  if (seq.isString()) {
    if (!v.isString()) {
      fail("'in <string>' requires string as left operand, not " + typeName(v));
    }
    // A substring search, not one by character: "ell" is in "hello", and the empty string is in
    // every string.
    return seq.str().find(v.str()) != std::string::npos;
  }
  if (seq.kind == Value::Kind::Dict) {
    return seq.dict->find(v) != nullptr;
  }
  if (seq.lazy) {
    // Draws items one at a time and stops at the first match, so the match and all before it are
    // consumed while later items stay undrawn.
    while (auto item = nextItem(seq)) {
      if (equals(*item, v)) {
        return true;
      }
    }
    return false;
  }
  for (const auto& item : iterate(seq)) {
    if (equals(item, v)) {
      return true;
    }
  }
  return false;
}
bool tSameas(Renderer&, const Value& v, CallArgs& a) {
  const Value& other = onlyArg(a, "sameas");
  // Values of different kinds are never the same, so 1 is not the same as 1.0 or true, even where
  // they compare equal.
  if (v.kind != other.kind) {
    return false;
  }
  switch (v.kind) {
    case Value::Kind::None:
      return true;
    case Value::Kind::Bool:
      return v.boolean == other.boolean;
    // 256 is the same as 256, but 257 is not the same as 257, and a big integer is not even the
    // same as itself.
    case Value::Kind::Int:
      // CPython caches small integers.
      return !v.big && !other.big && v.integer == other.integer && v.integer >= -5 &&
             v.integer <= 256;
    case Value::Kind::String:
      return v.text == other.text;
    case Value::Kind::List:
    case Value::Kind::Tuple:
      return v.list == other.list;
    case Value::Kind::Dict:
    case Value::Kind::Namespace:
    case Value::Kind::Loop:
      // Compares the pointers, not the entries: two dicts with equal contents are the same only
      // when they share one object.
      return v.dict == other.dict;
    case Value::Kind::Callable:
      return v.callable == other.callable;
    // Kinds without a case, floats among them, are not the same even as themselves.
    default:
      return false;
  }
}
bool tFilter(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "filter");
  // An operand that is not a string gives false rather than an error.
  return v.isString() && isFilterName(v.str());
}
bool tTest(Renderer&, const Value& v, CallArgs& a) {
  noArgs(a, "test");
  return v.isString() && isTestName(v.str());
}

// Both isTestName and applyTest read this table, so a name accepted at parse time is one that can
// run. It is built on first use, and aliases such as "eq", "equalto" and "==" share one function.
const std::vector<std::pair<std::string, Test>>& testTable() {
  static const std::vector<std::pair<std::string, Test>> table = {
      {"boolean", tBoolean},
      {"callable", tCallable},
      {"defined", tDefined},
      {"divisibleby", tDivisibleby},
      {"eq", tEq},
      {"equalto", tEq},
      {"==", tEq},
      {"escaped", tEscaped},
      {"even", tEven},
      {"false", tFalse},
      {"filter", tFilter},
      {"float", tFloat},
      {"ge", tGe},
      {">=", tGe},
      {"greaterthan", tGt},
      {"gt", tGt},
      {">", tGt},
      {"in", tIn},
      {"integer", tInteger},
      {"iterable", tIterable},
      {"le", tLe},
      {"<=", tLe},
      {"lessthan", tLt},
      {"lower", tLower},
      {"lt", tLt},
      {"<", tLt},
      {"mapping", tMapping},
      {"ne", tNe},
      {"!=", tNe},
      {"none", tNone},
      {"number", tNumber},
      {"odd", tOdd},
      {"sameas", tSameas},
      {"sequence", tSequence},
      {"string", tString},
      {"test", tTest},
      {"true", tTrue},
      {"undefined", tUndefined},
      {"upper", tUpper},
  };
  return table;
}

}  // namespace

bool isTestName(const std::string& name) {
  for (const auto& [n, t] : testTable()) {
    if (n == name) {
      return true;
    }
  }
  return false;
}

bool applyTest(Renderer& r, const std::string& name, const Value& operand, CallArgs& args) {
  for (const auto& [n, t] : testTable()) {
    if (n == name) {
      return t(r, operand, args);
    }
  }
  // An unknown name can still arrive here because checkNames lets it through in conditional parts,
  // where it fails only when run.
  fail("No test named '" + name + "'.");
}

}  // namespace jinja::detail
