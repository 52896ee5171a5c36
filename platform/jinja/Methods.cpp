// Python methods of str, list, tuple and dict as templates call them.

#include <algorithm>
#include <cmath>
#include <set>

#include "jinja/BigInt.h"
#include "jinja/Builtins.h"
#include "jinja/PyCharacters.h"
#include "jinja/PyString.h"
#include "jinja/Renderer.h"
#include "unicode/Unicode.h"

namespace jinja::detail {
namespace {

using Method = std::function<Value(Renderer&, const Value& self, CallArgs& args)>;

// A method of a string walks its text: that is charged as work.
Value bindMethod(const Value& self, const std::string& name, Method method) {
  // The callable holds its own copy of self, so a template can store a method and call it later.
  // The arguments are looked at only when it is called.
  return Value::fromCallable(std::make_shared<Callable>(
      Callable{name, [self, method = std::move(method)](Renderer& r, CallArgs& args) {
                 // Charged on each call instead of at lookup, so calling one stored method in a
                 // loop keeps costing.
                 Budget::chargeText(self.isString() ? self.str().size() : 0);
                 return method(r, self, args);
               }}));
}

// Absent and None are treated alike, which lets callers add a default with value_or().
std::optional<std::string> optString(const Value* v, const char* what) {
  if (v == nullptr || v->isNone()) {
    return std::nullopt;
  }
  if (!v->isString()) {
    fail(std::string(what) + " arg must be None or str");
  }
  return v->str();
}

// No value means an open end of the slice. Absent and None both give it.
std::optional<std::int64_t> optIndex(const Value* v) {
  if (v == nullptr || v->isNone()) {
    return std::nullopt;
  }
  if (!v->isIntegral()) {
    fail("slice indices must be integers or None or have an __index__ method");
  }
  return v->asInt();
}

// The fallback applies only to an absent argument. An explicit None is an error here, unlike in
// optIndex().
std::int64_t intArg(const Value* v, std::int64_t fallback) {
  if (v == nullptr) {
    return fallback;
  }
  if (!v->isIntegral()) {
    fail("'" + typeName(*v) + "' object cannot be interpreted as an integer");
  }
  return v->asInt();
}

// Returns a reference into the argument without copying, so the argument list has to outlive its
// use.
const std::string& strArg(const Value* v, const char* fn) {
  if (v == nullptr) {
    fail(std::string(fn) + "() missing required argument");
  }
  if (!v->isString()) {
    fail(std::string(fn) + "() argument must be str, not " + typeName(*v));
  }
  return v->str();
}

Value stringList(const std::vector<std::string>& parts) {
  ValueList out;
  out.reserve(parts.size());
  for (const auto& p : parts) {
    out.push_back(Value::fromString(p));
  }
  return Value::fromList(std::move(out));
}

// startswith / endswith with a str or a tuple of str.
Value affix(const Value& self, CallArgs& args, bool suffix) {
  const char* fn = suffix ? "endswith" : "startswith";
  Params p(args, fn, {"prefix", "start", "end"});
  const Value* what = p.get(0);
  if (what == nullptr) {
    fail(std::string(fn) + "() takes at least 1 argument (0 given)");
  }
  // The window is cut out first and the test runs on the cut text, so a prefix must match at start
  // and a suffix must finish at end.
  const std::string text = pySubstr(self.str(), optIndex(p.get(1)), optIndex(p.get(2)));
  // The type is checked as each candidate is reached. In a tuple, an earlier match therefore
  // returns before a later element of the wrong type is noticed.
  auto one = [&](const Value& v) {
    if (!v.isString()) {
      fail(std::string(fn) + " first arg must be str or a tuple of str, not " + typeName(v));
    }
    return suffix ? std::string_view(text).ends_with(v.str())
                  : std::string_view(text).starts_with(v.str());
  };
  // One match is enough, and an empty tuple matches nothing.
  if (what->kind == Value::Kind::Tuple) {
    for (const auto& v : what->items()) {
      if (one(v)) {
        return Value::fromBool(true);
      }
    }
    return Value::fromBool(false);
  }
  return Value::fromBool(one(*what));
}

// Declared here because stringMethod() uses it for maketrans, while the definition sits with the
// other table code below.
std::shared_ptr<Dict> makeTranslation(const Value* x, const Value* y, const Value* z);

// Compares the name with one group of methods after another and returns a bound callable, or
// nothing if no group has it. Where one lambda serves several names it captures the name and
// branches on it when called.
std::optional<Value> stringMethod(const Value& obj, const std::string& name) {
  // These names must match the table in the handler below; a name listed only here would answer
  // false for every string.
  static const std::set<std::string> classes = {"isspace",   "isalpha",   "isdigit",
                                                "isdecimal", "isnumeric", "isalnum",
                                                "isupper",   "islower",   "istitle"};
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    return bindMethod(obj, name, [name](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, name, {"chars"});
      // The two flags choose the left and the right side. For strip both comparisons are true, and
      // the other two names each switch one side off.
      return Value::fromString(pyStrip(self.str(), optString(p.get(0), name.c_str()),
                                       name != "rstrip", name != "lstrip"));
    });
  }
  if (name == "split" || name == "rsplit") {
    return bindMethod(obj, name, [name](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, name, {"sep", "maxsplit"});
      const auto sep = optString(p.get(0), "must be str or None, not");
      // A missing separator and an empty one are different cases: the first is passed on as no
      // value, the second is an error as in Python.
      if (sep && sep->empty()) {
        fail("empty separator");
      }
      // A maxsplit of -1 means no limit, as in Python.
      auto parts = pySplit(self.str(), sep, intArg(p.get(1), -1), name == "rsplit");
      Budget::checkItems(parts.size());
      return stringList(parts);
    });
  }
  if (name == "splitlines") {
    return bindMethod(obj, name, [](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, "splitlines", {"keepends"});
      return stringList(pySplitlines(self.str(), truthy(p.getOr(0, Value::fromBool(false)))));
    });
  }
  if (name == "startswith" || name == "endswith") {
    return bindMethod(obj, name, [name](Renderer&, const Value& self, CallArgs& args) {
      return affix(self, args, name == "endswith");
    });
  }
  if (name == "replace") {
    return bindMethod(obj, name, [](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, "replace", {"old", "new", "count"});
      // The default count of -1 replaces every occurrence.
      return Value::fromString(pyReplace(self.str(), strArg(p.get(0), "replace"),
                                         strArg(p.get(1), "replace"), intArg(p.get(2), -1)));
    });
  }
  if (name == "upper" || name == "lower" || name == "title" || name == "capitalize" ||
      name == "swapcase" || name == "casefold") {
    return bindMethod(obj, name, [name](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, name, {});
      if (name == "upper") {
        return Value::fromString(pyUpper(self.str()));
      }
      if (name == "lower") {
        return Value::fromString(pyLower(self.str()));
      }
      if (name == "casefold") {
        return Value::fromString(pyCasefold(self.str()));
      }
      if (name == "title") {
        return Value::fromString(pyTitle(self.str()));
      }
      if (name == "swapcase") {
        return Value::fromString(pySwapcase(self.str()));
      }
      return Value::fromString(pyCapitalize(self.str()));
    });
  }
  if (name == "find" || name == "rfind" || name == "index" || name == "rindex" || name == "count") {
    return bindMethod(obj, name, [name](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, name, {"sub", "start", "end"});
      const std::string& sub = strArg(p.get(0), name.c_str());
      if (name == "count") {
        return Value::fromInt(pyCount(self.str(), sub, optIndex(p.get(1)), optIndex(p.get(2))));
      }
      const std::int64_t at = pyFind(self.str(), sub, optIndex(p.get(1)), optIndex(p.get(2)),
                                     name == "rfind" || name == "rindex");
      // The index methods run the same search as the find methods and differ only in failing where
      // those return -1.
      if (at < 0 && (name == "index" || name == "rindex")) {
        fail("substring not found");
      }
      return Value::fromInt(at);
    });
  }
  if (name == "join") {
    return bindMethod(obj, name, [](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, "join", {"iterable"});
      const Value* it = p.get(0);
      if (it == nullptr) {
        fail("join() takes exactly one argument (0 given)");
      }
      std::string out;
      bool first = true;
      for (const auto& v : iterate(*it)) {
        if (!v.isString()) {
          fail("sequence item: expected str instance, " + typeName(v) + " found");
        }
        // Checks the length that this step will reach before appending. Joining "ab" and "c" with
        // "-" asks for 2 and then for 4, as the separator is counted from the second item on.
        Budget::reserveText(out.size() + (first ? 0 : self.str().size()) + v.str().size());
        if (!first) {
          out += self.str();
        }
        first = false;
        out += v.str();
      }
      return Value::fromString(std::move(out));
    });
  }
  if (name == "format") {
    return bindMethod(obj, name, [](Renderer& r, const Value& self, CallArgs& args) {
      return Value::fromString(strFormat(r, self.str(), args));
    });
  }
  if (classes.count(name) != 0 || name == "isascii") {
    return bindMethod(obj, name, [name](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, name, {});
      if (name == "isascii") {
        // A test per byte is enough, since in UTF-8 every byte of a non-ASCII character is 0x80 or
        // higher. Empty text gives true.
        for (char c : self.str()) {
          if (static_cast<unsigned char>(c) >= 0x80) {
            return Value::fromBool(false);
          }
        }
        return Value::fromBool(true);
      }
      static const std::pair<const char*, CharClass> table[] = {
          {"isspace", CharClass::Space},     {"isalpha", CharClass::Alpha},
          {"isdigit", CharClass::Digit},     {"isdecimal", CharClass::Decimal},
          {"isnumeric", CharClass::Numeric}, {"isalnum", CharClass::Alnum},
          {"isupper", CharClass::Upper},     {"islower", CharClass::Lower},
          {"istitle", CharClass::Title}};
      for (const auto& [n, c] : table) {
        if (name == n) {
          return Value::fromBool(pyIsClass(self.str(), c));
        }
      }
      return Value::fromBool(false);
    });
  }
  if (name == "center" || name == "ljust" || name == "rjust") {
    return bindMethod(obj, name, [name](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, name, {"width", "fillchar"});
      const std::int64_t width = intArg(p.get(0), 0);
      const Value fill = p.getOr(1, Value::fromString(" "));
      // Counted in code points, so a fill character of several bytes is accepted.
      if (!fill.isString() || unicode::scalarCount(fill.str()) != 1) {
        fail("The fill character must be exactly one character long");
      }
      // The width comes from the template and may be huge, so the padded size is checked before
      // any padding is built.
      Budget::reserveText(pyPaddedSize(self.str(), width, fill.str().size()));
      if (name == "center") {
        return Value::fromString(pyCenter(self.str(), width, fill.str()));
      }
      // ljust and rjust share one function, whose last flag selects rjust.
      return Value::fromString(pyLjust(self.str(), width, fill.str(), name == "rjust"));
    });
  }
  if (name == "zfill") {
    return bindMethod(obj, name, [](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, "zfill", {"width"});
      const std::int64_t width = intArg(p.get(0), 0);
      Budget::reserveText(pyPaddedSize(self.str(), width, 1));
      std::string s = self.str();
      // Width is measured in code points, not bytes, so accented text is padded to the right
      // length.
      const auto n = static_cast<std::int64_t>(unicode::scalarCount(s));
      if (width <= n) {
        return Value::fromString(s);
      }
      const std::string zeros(static_cast<std::size_t>(width - n), '0');
      // A leading sign stays in front of the zeros: "-5" with width 4 has two characters, needs
      // two zeros and becomes "-005".
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        return Value::fromString(s.substr(0, 1) + zeros + s.substr(1));
      }
      return Value::fromString(zeros + s);
    });
  }
  if (name == "partition" || name == "rpartition") {
    return bindMethod(obj, name, [name](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, name, {"sep"});
      const std::string& sep = strArg(p.get(0), name.c_str());
      // An empty separator would be found at offset 0 or at the very end, so it is refused as
      // Python does.
      if (sep.empty()) {
        fail("empty separator");
      }
      const std::string& s = self.str();
      // The two names differ in which occurrence they cut at: "a.b.c" gives "a" and "b.c" with
      // partition, but "a.b" and "c" with rpartition.
      const auto at = name == "partition" ? s.find(sep) : s.rfind(sep);
      if (at == std::string::npos) {
        // Without a match the whole text goes to the side the search ended on: first for
        // partition, last for rpartition. The result has three parts in either case.
        return name == "partition" ? Value::fromTuple({Value::fromString(s), Value::fromString(""),
                                                       Value::fromString("")})
                                   : Value::fromTuple({Value::fromString(""), Value::fromString(""),
                                                       Value::fromString(s)});
      }
      return Value::fromTuple({Value::fromString(s.substr(0, at)), Value::fromString(sep),
                               Value::fromString(s.substr(at + sep.size()))});
    });
  }
  if (name == "encode") {
    return bindMethod(obj, name, [](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, "encode", {"encoding", "errors"});
      // An argument given as None gets the same default as a missing one.
      return Value::fromBytes(pyEncode(
          self.str(), optString(p.get(0), "encode() argument 'encoding'").value_or("utf-8"),
          optString(p.get(1), "encode() argument 'errors'").value_or("strict")));
    });
  }
  if (name == "expandtabs") {
    return bindMethod(obj, name, [](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, "expandtabs", {"tabsize"});
      return Value::fromString(pyExpandtabs(self.str(), intArg(p.get(0), 8)));
    });
  }
  if (name == "format_map") {
    return bindMethod(obj, name, [](Renderer& r, const Value& self, CallArgs& args) {
      // Counted by hand because the single argument must be positional, so a keyword is refused as
      // well.
      if (args.positional.size() != 1 || !args.keyword.empty()) {
        fail("format_map() takes exactly one argument (" +
             std::to_string(args.positional.size() + args.keyword.size()) + " given)");
      }
      const Value mapping = args.positional[0];
      // The argument list is left empty on purpose: the mapping is the only source of values for
      // the fields.
      CallArgs none;
      return Value::fromString(strFormat(r, self.str(), none, &mapping));
    });
  }
  if (name == "isidentifier" || name == "isprintable") {
    return bindMethod(obj, name, [name](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, name, {});
      const std::u32string t = unicode::scalars(self.str());
      if (name == "isprintable") {
        // Empty text is printable, because all_of over nothing is true.
        return Value::fromBool(std::all_of(t.begin(), t.end(), isPyPrintable));
      }
      // The emptiness test has to come first, since t[0] and begin() + 1 need at least one
      // character.
      return Value::fromBool(!t.empty() && isPyIdentifierStart(t[0]) &&
                             std::all_of(t.begin() + 1, t.end(), isPyIdentifierPart));
    });
  }
  if (name == "translate") {
    return bindMethod(obj, name, [](Renderer& r, const Value& self, CallArgs& args) {
      Params p(args, "translate", {"table"});
      if (p.get(0) == nullptr) {
        fail("translate() takes exactly one argument (0 given)");
      }
      const Value& table = *p.get(0);
      std::string out;
      // Works on code points and looks each one up as an integer, which is the key form that
      // makeTranslation() produces.
      for (char32_t c : unicode::scalars(self.str())) {
        // Characters the table has no entry for stay; None deletes; an int or a str replaces.
        const Value to = r.getItem(table, Value::fromInt(static_cast<std::int64_t>(c)));
        if (to.isUndefined()) {
          unicode::appendScalar(out, c);
        } else if (to.isString()) {
          Budget::reserveText(out.size() + to.str().size());
          out += to.str();
        } else if (to.isIntegral()) {
          // Going through the big integer makes a number past 64 bits fail the conversion and get
          // the range error, instead of being cut to some other character.
          const auto code = to.asBig().toInt64();
          if (!code || *code < 0 || *code > 0x10FFFF) {
            fail("character mapping must be in range(0x110000)");
          }
          unicode::appendScalar(out, static_cast<char32_t>(*code));
        } else if (!to.isNone()) {
          fail("character mapping must return integer, None or str");
        }
      }
      return Value::fromString(std::move(out));
    });
  }
  if (name == "maketrans") {
    // self is ignored: in Python this is a static method, and the string it is called on plays no
    // part.
    return bindMethod(obj, name, [](Renderer&, const Value&, CallArgs& args) {
      Params p(args, "maketrans", {"x", "y", "z"});
      return Value::fromDict(makeTranslation(p.get(0), p.get(1), p.get(2)));
    });
  }
  if (name == "removeprefix" || name == "removesuffix") {
    return bindMethod(obj, name, [name](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, name, {"affix"});
      const std::string& a = strArg(p.get(0), name.c_str());
      const std::string& s = self.str();
      if (name == "removeprefix") {
        // Removes the affix at most once and returns the text as it is when there is no match.
        return Value::fromString(s.starts_with(a) ? s.substr(a.size()) : s);
      }
      return Value::fromString(s.ends_with(a) ? s.substr(0, s.size() - a.size()) : s);
    });
  }
  return std::nullopt;
}

std::optional<Value> bytesMethod(const Value& obj, const std::string& name) {
  // decode is the one method that bytes have here; other names give nothing.
  if (name != "decode") {
    return std::nullopt;
  }
  return bindMethod(obj, name, [](Renderer&, const Value& self, CallArgs& args) {
    Params p(args, "decode", {"encoding", "errors"});
    return Value::fromString(
        pyDecode(self.str(), optString(p.get(0), "decode() argument 'encoding'").value_or("utf-8"),
                 optString(p.get(1), "decode() argument 'errors'").value_or("strict")));
  });
}

// str.maketrans(x[, y[, z]]): a mapping, or two strings of equal length, and characters to delete.
std::shared_ptr<Dict> makeTranslation(const Value* x, const Value* y, const Value* z) {
  auto table = std::make_shared<Dict>();
  // Tables are keyed by code point number, because translate() looks characters up that way.
  auto code = [](char32_t c) { return Value::fromInt(static_cast<std::int64_t>(c)); };
  if (x == nullptr) {
    fail("maketrans() takes at least 1 argument (0 given)");
  }
  if (y == nullptr) {
    if (x->kind != Value::Kind::Dict) {
      fail("if you give only one argument to maketrans it must be a dict");
    }
    for (const auto& [k, v] : x->dict->entries) {
      // A one-character string key becomes its code point and an integer key is kept. Longer and
      // empty strings are refused, as they could not match a single character.
      if (k.isString() && unicode::scalarCount(k.str()) == 1) {
        table->set(code(unicode::scalars(k.str())[0]), v);
      } else if (k.isIntegral()) {
        table->set(k, v);
      } else {
        fail("keys in translate table must be strings or integers");
      }
    }
    return table;
  }
  if (!x->isString() || !y->isString()) {
    fail("maketrans() arguments must be strings");
  }
  const std::u32string from = unicode::scalars(x->str());
  const std::u32string to = unicode::scalars(y->str());
  // Compared in code points, because the two strings are paired position by position.
  if (from.size() != to.size()) {
    fail("the first two maketrans arguments must have equal length");
  }
  for (std::size_t i = 0; i < from.size(); ++i) {
    // maketrans("ab", "xy", "c") maps 97 to 120 and 98 to 121, and the deletion step below maps 99
    // to none.
    table->set(code(from[i]), code(to[i]));
  }
  if (z != nullptr) {
    if (!z->isString()) {
      fail("maketrans() argument 3 must be str");
    }
    // Deletions are entered last, so a character that also appears in the first string is deleted,
    // not replaced.
    for (char32_t c : unicode::scalars(z->str())) {
      table->set(code(c), Value::none());
    }
  }
  return table;
}

// Expects a sequence that is not lazy, which pythonAttribute() sees to before calling.
std::optional<Value> sequenceMethod(const Value& obj, const std::string& name) {
  static const std::set<std::string> mutating = {"append", "clear", "pop",    "reverse",
                                                 "insert", "sort",  "extend", "remove"};
  // Methods that would change a list in place give an undefined value with an explanation, not a
  // callable. Tuples lack these methods, so for them the name falls through to nothing.
  if (obj.kind == Value::Kind::List && mutating.count(name) != 0) {
    return Value::undefined("access to attribute '" + name + "' of 'list' object is unsafe.", true);
  }
  if (name == "index" || name == "count") {
    return bindMethod(obj, name, [name](Renderer&, const Value& self, CallArgs& args) {
      const std::string owner = typeName(self);
      if (!args.keyword.empty()) {
        fail(owner + "." + name + "() takes no keyword arguments");
      }
      const std::size_t given = args.positional.size();
      // count takes exactly one argument and index one to three. Because of this check the bounds
      // below are only ever given for index, and count covers the whole sequence.
      if (name == "count" && given != 1) {
        fail(owner + ".count() takes exactly one argument (" + std::to_string(given) + " given)");
      }
      if (given == 0 || given > 3) {
        fail("index expected at " +
             std::string(given == 0 ? "least 1 argument" : "most 3 arguments") + ", got " +
             std::to_string(given));
      }
      // index(x, start, stop) looks in [start, stop), both clamped as slice bounds are.
      const auto n = static_cast<std::int64_t>(self.items().size());
      auto bound = [&](std::size_t i, std::int64_t fallback) {
        if (i >= given) {
          return fallback;
        }
        const Value& v = args.positional[i];
        if (!v.isIntegral()) {
          fail("slice indices must be integers or have an __index__ method");
        }
        const std::int64_t at = v.asInt();
        // Negative positions count from the end, then the result is forced into 0 to n. With 5
        // items, -2 becomes 3, -9 becomes 0 and 8 becomes 5, so the loop stays within the items.
        return std::clamp<std::int64_t>(at < 0 ? at + n : at, 0, n);
      };
      const std::int64_t start = bound(1, 0);
      const std::int64_t stop = bound(2, n);
      const Value& needle = args.positional[0];
      // Charged for the full length up front, even if the bounds narrow the search or a match
      // comes early.
      Budget::charge(self.items().size());
      std::int64_t count = 0;
      for (std::int64_t i = start; i < stop; ++i) {
        // Both methods share this loop: index leaves at the first match, count goes on to the end.
        if (equals(self.items()[static_cast<std::size_t>(i)], needle)) {
          if (name == "index") {
            return Value::fromInt(i);
          }
          ++count;
        }
      }
      if (name == "index") {
        // Reached by index only after the loop found nothing. The list message shows the value
        // searched for, the tuple message does not.
        fail(self.kind == Value::Kind::Tuple ? "tuple.index(x): x not in tuple"
                                             : toRepr(needle) + " is not in list");
      }
      return Value::fromInt(count);
    });
  }
  // A shallow copy: the new list holds the same items. Tuples have no such method in Python
  // either.
  if (name == "copy" && obj.kind == Value::Kind::List) {
    return bindMethod(obj, name, [](Renderer&, const Value& self, CallArgs&) {
      Budget::charge(self.items().size());
      return Value::fromList(self.items());
    });
  }
  return std::nullopt;
}

std::optional<Value> dictMethod(const Value& obj, const std::string& name) {
  static const std::set<std::string> mutating = {"clear", "pop", "popitem", "setdefault", "update"};
  // Handled as for lists: methods that change the dict give an undefined value with an explanation
  // instead of a callable.
  if (mutating.count(name) != 0) {
    return Value::undefined("access to attribute '" + name + "' of 'dict' object is unsafe.", true);
  }
  if (name == "items" || name == "keys" || name == "values") {
    return bindMethod(obj, name, [name](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, name, {});
      // Builds a new list in entry order, where Python returns a live view. Later changes to the
      // dict do not show in it.
      ValueList out;
      for (const auto& [k, v] : self.dict->entries) {
        out.push_back(name == "items" ? Value::fromTuple({k, v}) : name == "keys" ? k : v);
      }
      return Value::fromList(std::move(out));
    });
  }
  if (name == "get") {
    return bindMethod(obj, name, [](Renderer&, const Value& self, CallArgs& args) {
      Params p(args, "get", {"key", "default"});
      if (p.get(0) == nullptr) {
        fail("get expected at least 1 argument, got 0");
      }
      const Value* v = self.dict->find(*p.get(0));
      // A key that is present with the value none returns that none. The default is used only when
      // the key is missing.
      return v != nullptr ? *v : p.getOr(1, Value::none());
    });
  }
  if (name == "copy") {
    return bindMethod(obj, name, [](Renderer&, const Value& self, CallArgs&) {
      Budget::charge(self.dict->entries.size());
      // Copies the entry table into a new dict, so a key added to one later is not seen in the
      // other.
      return Value::fromDict(std::make_shared<Dict>(*self.dict));
    });
  }
  return std::nullopt;
}

// int.bit_length() (bool is an int) and float.is_integer().
std::optional<Value> numberMethod(const Value& obj, const std::string& name) {
  const bool integral = obj.isIntegral();
  // Integers and bools offer only bit_length and floats only is_integer, so the kind of number
  // decides which name is accepted.
  if (integral ? name != "bit_length" : name != "is_integer") {
    return std::nullopt;
  }
  return bindMethod(obj, name, [name, integral](Renderer&, const Value& self, CallArgs& args) {
    if (!args.positional.empty() || !args.keyword.empty()) {
      fail(std::string(integral ? "int." : "float.") + name + "() takes no arguments (" +
           std::to_string(args.positional.size() + args.keyword.size()) + " given)");
    }
    if (!integral) {
      // Infinity equals its own truncation, so it has to be ruled out separately. 3.0 gives true,
      // while 3.5 gives false.
      return Value::fromBool(std::isfinite(self.number) && std::trunc(self.number) == self.number);
    }
    // Converting to a big integer first lets one path serve small and large values alike. The
    // value 10 is 1010 in binary and gives 4.
    return Value::fromInt(static_cast<std::int64_t>(self.asBig().bitLength()));
  });
}

}  // namespace

// Entry point for attribute lookup on built-in values: picks the method table by kind. No result
// means that the kind has no such method, which leaves the next step to the caller.
std::optional<Value> pythonAttribute(const Value& obj, const std::string& name) {
  switch (obj.kind) {
    case Value::Kind::String:
      return stringMethod(obj, name);
    case Value::Kind::List:
    case Value::Kind::Tuple:
      // A lazy sequence stands for a generator, which has no list or tuple methods in Python.
      return obj.lazy ? std::nullopt : sequenceMethod(obj, name);
    case Value::Kind::Dict:
      return dictMethod(obj, name);
    case Value::Kind::Bytes:
      return bytesMethod(obj, name);
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float:
      return numberMethod(obj, name);
    default:
      return std::nullopt;
  }
}

}  // namespace jinja::detail
