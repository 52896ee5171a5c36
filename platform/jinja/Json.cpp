// json.dumps as Python writes it: ensure_ascii off, insertion order, repr floats.

#include <algorithm>
#include <cmath>

#include "jinja/Budget.h"
#include "jinja/Builtins.h"
#include "json/Writer.h"

namespace jinja::detail {
namespace {

// Holds the settings and the growing text of one dump. toJson() fills in the settings, value()
// recurses through the data and appends to out, and the text is then moved away, so a writer
// serves a single call.
struct JsonWriter {
  std::string indent;
  bool pretty = false;
  std::string itemSep;
  std::string keySep;
  bool sortKeys = false;
  std::string out;

  // Python escapes the same characters as the platform writer, but not "/".
  void string(const std::string& s) { out += json::quoted(s, {.escapeSlashes = false}); }

  // JSON has no literal for these three values; the words are the ones Python's json module writes
  // by default. Dict keys pass through here too.
  static std::string number(double d) {
    if (std::isnan(d)) {
      return "NaN";
    }
    if (std::isinf(d)) {
      return d > 0 ? "Infinity" : "-Infinity";
    }
    return reprFloat(d);
  }

  // Does nothing in compact mode, so value() can call it without asking which mode is on.
  void newline(int level) {
    if (!pretty) {
      return;
    }
    // The size is checked before the text grows, since a wide indent multiplies with depth: 4
    // spaces at level 3 add 13 bytes, newline included.
    Budget::reserveText(out.size() + 1 + indent.size() * static_cast<std::size_t>(level));
    out.push_back('\n');
    for (int i = 0; i < level; ++i) {
      out += indent;
    }
  }

  // The text grows item by item; it stops as soon as it passes the render's limit.
  void grown() {
    // One unit per element makes long runs of tiny items count as work, not only as text.
    Budget::charge(1);
    Budget::checkText(out.size());
  }

  // Gives the key's bare text; the caller quotes it. Key 1 and key "1" end up with the same text,
  // and both entries are written.
  std::string key(const Value& k) {
    switch (k.kind) {
      case Value::Kind::String:
        return k.str();
      case Value::Kind::Bool:
        return k.boolean ? "true" : "false";
      case Value::Kind::Int:
        return intText(k);
      case Value::Kind::Float:
        return number(k.number);
      case Value::Kind::None:
        return "null";
      default:
        fail("keys must be str, int, float, bool or None, not " + typeName(k));
    }
  }

  void value(const Value& v, int level) {
    // Bounds the recursion and so the native stack: values at level 500 are still written, while
    // one more level fails.
    if (level > 500) {
      fail("maximum recursion depth exceeded while encoding a JSON object");
    }
    switch (v.kind) {
      case Value::Kind::None:
        out += "null";
        return;
      case Value::Kind::Bool:
        out += v.boolean ? "true" : "false";
        return;
      case Value::Kind::Int:
        out += intText(v);
        return;
      case Value::Kind::Float:
        out += number(v.number);
        return;
      case Value::Kind::String:
        string(v.str());
        return;
      case Value::Kind::List:
      case Value::Kind::Tuple: {
        if (v.lazy) {
          fail("Object of type generator is not JSON serializable");
        }
        // Empty containers stay on one line even when indenting.
        if (v.items().empty()) {
          out += "[]";
          return;
        }
        out.push_back('[');
        newline(level + 1);
        bool first = true;
        for (const auto& item : v.items()) {
          if (!first) {
            out += itemSep;
            newline(level + 1);
          }
          first = false;
          value(item, level + 1);
          grown();
        }
        // Back at the container's own level, so the closing bracket lines up with the line that
        // opened it.
        newline(level);
        out.push_back(']');
        return;
      }
      case Value::Kind::Dict: {
        if (v.dict->entries.empty()) {
          out += "{}";
          return;
        }
        // The values are pointers into the dict, which must not change while this runs. Rendering
        // the keys first also gives the sort its text to compare.
        std::vector<std::pair<std::string, const Value*>> entries;
        for (const auto& [k, val] : v.dict->entries) {
          entries.emplace_back(key(k), &val);
        }
        if (sortKeys) {
          // Compares rendered text byte by byte, so key 10 comes before key 9. Being stable, it
          // leaves keys with equal text in insertion order.
          std::stable_sort(entries.begin(), entries.end(),
                           [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        out.push_back('{');
        newline(level + 1);
        bool first = true;
        for (const auto& [k, val] : entries) {
          if (!first) {
            out += itemSep;
            newline(level + 1);
          }
          first = false;
          string(k);
          out += keySep;
          value(*val, level + 1);
          grown();
        }
        newline(level);
        out.push_back('}');
        return;
      }
      default: {
        const std::string type = v.kind == Value::Kind::Undefined  ? "Undefined"
                                 : v.kind == Value::Kind::Callable ? "Macro"
                                                                   : typeName(v);
        fail("Object of type " + type + " is not JSON serializable");
      }
    }
  }
};

}  // namespace

// An indent of none writes a single line, while 0 still breaks lines but adds no spaces.
std::string toJson(const Value& v, const Value& indent, const std::string& itemSep,
                   const std::string& keySep, bool sortKeys) {
  JsonWriter w;
  w.itemSep = itemSep;
  w.keySep = keySep;
  w.sortKeys = sortKeys;
  if (!indent.isNone()) {
    w.pretty = true;
    if (indent.isString()) {
      w.indent = indent.str();
    } else if (indent.isIntegral()) {
      // Negative widths are raised to 0 before the cast, which would otherwise turn -1 into an
      // enormous size. The width is then checked before the string is allocated.
      const auto width = static_cast<std::size_t>(std::max<std::int64_t>(indent.asInt(), 0));
      Budget::reserveText(width);
      w.indent = std::string(width, ' ');
    } else {
      fail("indent must be an integer or a string");
    }
  }
  w.value(v, 0);
  return std::move(w.out);
}

}  // namespace jinja::detail
