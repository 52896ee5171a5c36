// The global functions a chat template can call.

#include <ctime>

#include "jinja/Builtins.h"
#include "jinja/Renderer.h"
#include "jinja/TemplateError.h"

namespace jinja::detail {
namespace {

// Ceiling for one range() call, which builds its whole list in memory instead of yielding lazily.
constexpr std::int64_t kMaxRange = 100000;

Value callable(const std::string& name, std::function<Value(Renderer&, CallArgs&)> fn) {
  return Value::fromCallable(std::make_shared<Callable>(Callable{name, std::move(fn)}));
}

// A single argument is the stop and two or three are start, stop and step, so range(2, 10, 3)
// gives 2, 5 and 8. The types are checked in a first pass because asInt() is applied to the values
// without a further test.
Value range(Renderer&, CallArgs& args) {
  if (!args.keyword.empty()) {
    fail("range() takes no keyword arguments");
  }
  const auto& a = args.positional;
  if (a.empty() || a.size() > 3) {
    fail("range expected at most 3 arguments, got " + std::to_string(a.size()));
  }
  for (const auto& v : a) {
    if (!v.isIntegral()) {
      requireDefined(v);
      fail(std::string("'").append(typeName(v)) + "' object cannot be interpreted as an integer");
    }
  }
  const std::int64_t start = a.size() == 1 ? 0 : a[0].asInt();
  const std::int64_t stop = a.size() == 1 ? a[0].asInt() : a[1].asInt();
  const std::int64_t step = a.size() == 3 ? a[2].asInt() : 1;
  // A zero step has to be refused here: the span below divides by it, and the loop would not
  // advance.
  if (step == 0) {
    fail("range() arg 3 must not be zero");
  }
  // Worked out in double because stop - start can overflow 64 bits when the ends have opposite
  // signs. For range(0, 10, 3) the span is 3.33 and the list has 4 items. A step that points away
  // from stop gives a negative span, passes the check and yields an empty list.
  const double span =
      (static_cast<double>(stop) - static_cast<double>(start)) / static_cast<double>(step);
  if (span > static_cast<double>(kMaxRange)) {
    fail("Range too big. The sandbox blocks ranges larger than MAX_RANGE (100000).");
  }
  ValueList out;
  for (std::int64_t i = start; step > 0 ? i < stop : i > stop;) {
    out.push_back(Value::fromInt(i));
    // Near the 64-bit limit the next value may not fit. It would lie beyond stop anyway, so the
    // list is complete; without the break the wrapped value would pass the loop test again.
    if (__builtin_add_overflow(i, step, &i)) {
      break;
    }
  }
  Budget::checkItems(out.size());
  return Value::fromList(std::move(out));
}

// dict(*args, **kwargs) as Python builds it.
std::shared_ptr<Dict> buildDict(const char* fn, CallArgs& args) {
  auto d = std::make_shared<Dict>();
  if (args.positional.size() > 1) {
    fail(std::string(fn) + " expected at most 1 argument, got " +
         std::to_string(args.positional.size()));
  }
  if (!args.positional.empty()) {
    const Value& src = args.positional[0];
    // Dicts and namespaces both keep their entries in dict, so these are copied wholesale, with
    // the work charged before the copy is made.
    if (src.kind == Value::Kind::Dict || src.kind == Value::Kind::Namespace) {
      Budget::charge(src.dict->entries.size());
      d->entries = src.dict->entries;
    } else {
      for (const auto& pair : iterate(src)) {
        const ValueList kv = iterate(pair);
        if (kv.size() != 2) {
          fail("dictionary update sequence element has length " + std::to_string(kv.size()) +
               "; 2 is required");
        }
        d->set(kv[0], kv[1]);
      }
    }
  }
  // Keywords go in last, so they override an entry of the same name from the positional argument.
  for (const auto& [k, v] : args.keyword) {
    d->set(Value::fromString(k), v);
  }
  return d;
}

std::string formatTime(const std::string& format, const std::tm& tm) {
  if (format.empty()) {
    return "";
  }
  // strftime returns 0 when the buffer is too small, but also when the result is truly empty. The
  // two can't be told apart, so the size grows from 256 to 65536 in steps of four and then the
  // answer is empty text.
  for (std::size_t size = 256; size <= (1u << 16); size *= 4) {
    std::string buf(size, '\0');
    const std::size_t n = std::strftime(buf.data(), buf.size(), format.c_str(), &tm);
    if (n > 0) {
      buf.resize(n);
      return buf;
    }
  }
  return "";
}

}  // namespace

void addGlobals(std::unordered_map<std::string, Value>& vars) {
  vars["range"] = callable("range", range);
  vars["dict"] = callable(
      "dict", [](Renderer&, CallArgs& args) { return Value::fromDict(buildDict("dict", args)); });
  vars["namespace"] = callable("namespace", [](Renderer& r, CallArgs& args) {
    Value ns = Value::makeNamespace(buildDict("namespace", args));
    r.trackNamespace(ns.dict);
    return ns;
  });
  vars["joiner"] = callable("joiner", [](Renderer&, CallArgs& args) {
    Params p(args, "joiner", {"sep"});
    const std::string sep = toStr(p.getOr(0, Value::fromString(", ")));
    // The flag sits on the heap so that copies of the returned callable share it: the first call
    // gives empty text and the later ones give sep.
    auto used = std::make_shared<bool>(false);
    return callable("joiner", [sep, used](Renderer&, CallArgs&) {
      if (!*used) {
        *used = true;
        return Value::fromString("");
      }
      return Value::fromString(sep);
    });
  });
  vars["cycler"] = callable("cycler", [](Renderer&, CallArgs& args) {
    if (args.positional.empty()) {
      fail("at least one item has to be provided");
    }
    auto items = std::make_shared<ValueList>(args.positional);
    auto pos = std::make_shared<std::size_t>(0);
    Value obj;
    // The cycler is a namespace value, so current, next and reset are ordinary entries of its
    // dict.
    obj.kind = Value::Kind::Namespace;
    obj.dict = std::make_shared<Dict>();
    // The dict owns next and reset, and both hold refresh. A shared_ptr here would close a cycle
    // and the dict would not be freed.
    std::weak_ptr<Dict> self = obj.dict;
    obj.dict->set(Value::fromString("current"), (*items)[0]);
    auto refresh = [items, pos, self]() {
      // A template can keep next after dropping the cycler. The position still moves then, but
      // there is no current left to update.
      if (auto d = self.lock()) {
        d->set(Value::fromString("current"), (*items)[*pos]);
      }
    };
    obj.dict->set(Value::fromString("next"),
                  callable("next", [items, pos, refresh](Renderer&, CallArgs&) {
                    // The item is read before the position moves: with a, b and c the first next()
                    // returns a and leaves current at b.
                    const Value v = (*items)[*pos];
                    *pos = (*pos + 1) % items->size();
                    refresh();
                    return v;
                  }));
    obj.dict->set(Value::fromString("reset"),
                  callable("reset", [pos, refresh](Renderer&, CallArgs&) {
                    *pos = 0;
                    refresh();
                    return Value::none();
                  }));
    return obj;
  });
  vars["raise_exception"] = callable("raise_exception", [](Renderer&, CallArgs& args) -> Value {
    Params p(args, "raise_exception", {"message"});
    throw RaisedException(toStr(p.getOr(0, Value::fromString(""))),
                          static_cast<std::size_t>(args.line));
  });
  vars["strftime_now"] = callable("strftime_now", [](Renderer& r, CallArgs& args) {
    Params p(args, "strftime_now", {"format"});
    // A missing format turns into an undefined value that carries the message, so one check below
    // covers both a missing and a mistyped argument.
    const Value format =
        p.getOr(0, Value::undefined("strftime_now() missing 1 required positional argument"));
    if (!format.isString()) {
      requireDefined(format);
      fail("strftime() argument 1 must be str, not " + typeName(format));
    }
    std::tm tm{};
    // A clock supplied in the options takes precedence over the system time, which lets the caller
    // fix the date a template sees.
    if (r.options().now) {
      tm = r.options().now();
    } else {
      const std::time_t t = std::time(nullptr);
      localtime_r(&t, &tm);
    }
    return Value::fromString(formatTime(format.str(), tm));
  });
}

}  // namespace jinja::detail
