/*
 * Estimates how many tokens a guided answer needs to be completed, and splits the token budget
 * accordingly. `estimate` parses the schema, has `MinimalJSONWriter` write a small document for it
 * and counts that text's tokens. The writer descends recursively, appending to one shared string
 * and undoing its part when a node cannot be written. `reserves` then turns such an estimate into
 * two limits that fit the budget.
 */
#include "guided-generation/CompletionReserve.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "json/Parse.h"

namespace GuidedGeneration {
namespace {

using Value = nlohmann::ordered_json;

// The walk writes at most this much text: a longer shortest document already outgrows any budget,
// and its count so far stands for it. It follows at most so many schemas into each other.
constexpr std::size_t kMaxMinimalTextBytes = 64 * 1024;
// References, choices, members and items each add one level.
constexpr int kMaxWalkDepth = 256;

// Thrown to leave the whole recursion at once; `estimate` catches it and keeps the text written so
// far.
struct TextBudgetSpent {};

// Writes the shortest text that a schema node accepts after `out`, or returns false (and leaves
// `out` as it was) when there is none.
class MinimalJSONWriter {
 public:
  explicit MinimalJSONWriter(const Value& defs) : defs_(defs) {}

  // Cutting back to `start` here lets the node writers return false halfway through their text.
  // The size is tested only after a node is written, so the text can pass the bound before the
  // throw.
  bool write(const Value& schema, std::string& out, int depth) {
    if (depth > kMaxWalkDepth || !schema.is_object()) return false;
    const std::size_t start = out.size();
    if (!writeNode(schema, out, depth)) {
      out.resize(start);
      return false;
    }
    if (out.size() > kMaxMinimalTextBytes) throw TextBudgetSpent();
    return true;
  }

 private:
  // The order decides: a `$ref` hides everything beside it, then comes `enum`, then `anyOf` or
  // `oneOf`, and `type` last.
  bool writeNode(const Value& schema, std::string& out, int depth) {
    if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
      const std::string& target = ref->get_ref<const std::string&>();
      static constexpr std::string_view prefix = "#/$defs/";
      if (!target.starts_with(prefix)) return false;
      const std::string name = target.substr(prefix.size());
      // `visited_` holds the definitions being written right now, so a definition that needs
      // itself fails instead of recursing. The name is erased afterwards, so two sibling members
      // may use the same definition.
      if (visited_.contains(name)) return false;
      auto definition = defs_.find(name);
      if (definition == defs_.end() || !definition->is_object()) return false;
      visited_.insert(name);
      const bool written = write(*definition, out, depth + 1);
      visited_.erase(name);
      return written;
    }
    if (auto values = schema.find("enum");
        values != schema.end() && values->is_array() && !values->empty()) {
      // Takes the first value, not the shortest. `dump` throws on text that is not valid UTF-8,
      // before anything is appended.
      try {
        out += values->front().dump();
      } catch (const nlohmann::json::exception&) {
        return false;
      }
      return true;
    }
    // `oneOf` is looked at only without an `anyOf`. The first choice stands for all: if it cannot
    // be written, the others are not tried.
    auto choices = schema.find("anyOf");
    if (choices == schema.end()) choices = schema.find("oneOf");
    if (choices != schema.end() && choices->is_array() && !choices->empty() &&
        std::all_of(choices->begin(), choices->end(),
                    [](const Value& v) { return v.is_object(); })) {
      return write(choices->front(), out, depth + 1);
    }
    auto type = schema.find("type");
    if (type == schema.end() || !type->is_string()) return false;
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "string") {
      out += "\"\"";
    } else if (name == "integer" || name == "number") {
      out += "0";
    } else if (name == "boolean") {
      out += "false";
    } else if (name == "null") {
      out += "null";
    } else if (name == "object") {
      return writeObject(schema, out, depth);
    } else if (name == "array") {
      writeArray(schema, out, depth);
    } else {
      return false;
    }
    return true;
  }

  // Writes the required members only, in their listed order: "a" an integer and "b" a string give
  // {"a":0,"b":""}. Without a usable list the object is just {}.
  bool writeObject(const Value& schema, std::string& out, int depth) {
    auto required = schema.find("required");
    auto properties = schema.find("properties");
    const bool listed = required != schema.end() && required->is_array() && !required->empty() &&
                        std::all_of(required->begin(), required->end(),
                                    [](const Value& v) { return v.is_string(); }) &&
                        properties != schema.end() && properties->is_object();
    if (!listed) {
      out += "{}";
      return true;
    }
    out += "{";
    bool first = true;
    for (const Value& key : *required) {
      const std::string& name = key.get_ref<const std::string&>();
      auto property = properties->find(name);
      // A required member without a schema object makes the whole object unwritable; `write`
      // removes the half-written text.
      if (property == properties->end() || !property->is_object()) return false;
      if (!first) out += ",";
      first = false;
      // The name as it stands, unescaped: only its length matters here.
      out += "\"" + name + "\":";
      if (!write(*property, out, depth + 1)) return false;
    }
    out += "}";
    return true;
  }

  // An integer item with `minItems` 3 gives [0,0,0]. A zero, negative or absent count gives [].
  void writeArray(const Value& schema, std::string& out, int depth) {
    auto minItems = schema.find("minItems");
    auto items = schema.find("items");
    std::int64_t count = 0;
    if (minItems != schema.end() && minItems->is_number_integer()) {
      // An unsigned count above the signed range is capped, as a plain cast would make it
      // negative.
      count = minItems->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                   minItems->get<std::uint64_t>(), INT64_MAX))
                                             : minItems->get<std::int64_t>();
    }
    const std::size_t start = out.size();
    out += "[";
    if (count > 0 && items != schema.end()) {
      // A huge count still ends early: each item adds at least one character, so `write` throws
      // once the text passes its bound.
      for (std::int64_t i = 0; i < count; ++i) {
        if (i > 0) out += ",";
        // Unlike an object, an array whose item cannot be written falls back to [] and still
        // counts as written.
        if (!write(*items, out, depth + 1)) {
          out.resize(start);
          out += "[]";
          return;
        }
      }
    }
    out += "]";
  }

  const Value& defs_;
  std::set<std::string> visited_;
};

}  // namespace

// Returns `defaultReserve` when the schema does not parse, is no object or has no document the
// writer can make. Only the `$defs` at the top of the schema are consulted.
std::int64_t CompletionReserve::estimate(std::string_view schemaJSON,
                                         const VantrelCommon::Tokenizer& tokenizer,
                                         std::int64_t defaultReserve) {
  Value schema;
  try {
    schema = json::parseOrdered(schemaJSON);
  } catch (const std::exception&) {
    return defaultReserve;
  }
  if (!schema.is_object()) return defaultReserve;
  // Static because the writer keeps a reference to the definitions, not a copy.
  static const Value noDefinitions = Value::object();
  const Value* defs = &noDefinitions;
  if (!schema.empty()) {
    if (auto found = schema.find("$defs"); found != schema.end() && found->is_object()) {
      defs = &*found;
    }
  }
  std::string text;
  try {
    if (!MinimalJSONWriter(*defs).write(schema, text, 0)) return defaultReserve;
  } catch (const TextBudgetSpent&) {
    // What was written up to the bound stands for the whole.
    text.resize(std::min(text.size(), kMaxMinimalTextBytes));
  }
  return static_cast<std::int64_t>(tokenizer.encode(text).size());
}

// The first limit is the larger of a quarter of the budget and three times the estimate, the
// second the estimate itself, both capped by the budget. With 1000 tokens and an estimate of 50
// they are 250 and 50; with an estimate of 400 they are 1000 and 400. Negative inputs count as 0.
ClosingReserves CompletionReserve::reserves(std::int64_t maxTokens, std::int64_t estimate) {
  const std::int64_t budget = std::max<std::int64_t>(maxTokens, 0);
  const std::int64_t reserve = std::max<std::int64_t>(estimate, 0);
  // Tested by division first, since tripling a huge estimate would overflow.
  const std::int64_t tripled = reserve > INT64_MAX / 3 ? INT64_MAX : 3 * reserve;
  const std::int64_t completion = std::min(budget, std::max(budget / 4, tripled));
  return {completion, std::min(completion, reserve)};
}

}  // namespace GuidedGeneration
