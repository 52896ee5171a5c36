#pragma once

// The inner pieces of ToolSchemaValidator, shared by its node checks and its checks by value
// kind. Not for use outside the validator.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "VantrelCommon/tools/values/Decimal.h"
#include "VantrelCommon/tools/values/JSONValue.h"
#include "tokenizers/Regex.h"

namespace VantrelCommon::schema {

using Violation = ToolSchemaValidator::Violation;
using Result = ToolSchemaValidator::Result;

// What one keyword check answers: violations, incomplete (the node becomes unknown unless it
// has violations), or nothing.
struct Check {
  std::vector<Violation> violations;
  bool incomplete = false;

  void add(std::string path, std::string requirement, std::string keyword) {
    violations.push_back({std::move(path), std::move(requirement), std::move(keyword)});
  }
  // Appends a nested node's result: its violations, or incomplete for unknown.
  void absorb(const Result& result);
};

// A value as "const", "enum" and "uniqueItems" compare it: numbers as exact decimals (so 1,
// 1.0 and a schema's 1 are equal, and true is no number).
struct ComparableJSON {
  enum class Kind { boolean, number, string, array, object, null };
  using Array = std::vector<ComparableJSON>;
  using Object = std::map<std::string, ComparableJSON, std::less<>>;

  Kind kind = Kind::null;
  bool boolean = false;
  Decimal number;
  std::string string;
  std::shared_ptr<const Array> array;
  std::shared_ptr<const Object> object;

  friend bool operator==(const ComparableJSON& a, const ComparableJSON& b);
  std::size_t hash() const;
};

struct ComparableJSONHash {
  std::size_t operator()(const ComparableJSON& value) const { return value.hash(); }
};

class Context;

// Nothing for a non-finite double (or one whose decimal conversion fails), and for a loose
// value of a kind JSON does not have.
std::optional<ComparableJSON> comparable(const JSONValue& value, const Context& context);
std::optional<ComparableJSON> comparable(const LooseValue& value, const Context& context);

// The exact decimal of a value or of a schema's number object (never a boolean).
std::optional<Decimal> decimalOf(const JSONValue& value, const Context& context);
std::optional<Decimal> decimalOfNumber(const LooseValue& value, const Context& context);

// What every node of one validation shares: the vocabulary, the whole schema that "$ref" points
// into, the exact values of numbers held as doubles, and the patterns compiled so far.
class Context {
 public:
  Context(ToolSchemaValidator::Vocabulary vocabulary, const LooseValue& root,
          ToolSchemaValidator::ExactNumbers exact = {})
      : vocabulary(vocabulary), root(root), exact(exact) {}
  bool documents() const { return vocabulary == ToolSchemaValidator::Vocabulary::documents; }
  // Whether the text matches the pattern somewhere; nothing when the pattern does not compile
  // or the engine gives up.
  std::optional<bool> matches(const std::string& pattern, std::string_view text) const;
  // The exact value of a number of the checked value, or of the schema, when one is known.
  const Decimal* exactNumber(const JSONValue& value) const;
  const Decimal* exactNumber(const LooseValue& node) const;

  const ToolSchemaValidator::Vocabulary vocabulary;
  const LooseValue& root;
  const ToolSchemaValidator::ExactNumbers exact;

 private:
  mutable std::map<std::string, std::shared_ptr<const tokenizers::Regex>, std::less<>> patterns_;
};

// A boolean schema or keyword: a JSON boolean.
inline bool isBooleanSchema(const LooseValue& value) {
  return value.is_boolean();
}

Result validateNode(const JSONValue& value, const LooseValue& schema, const std::string& path,
                    int depth, const Context& context);

void validateNumber(const JSONValue& value, const LooseValue& schema, const std::string& path,
                    const Context& context, Check& check);
void validateString(const std::string& value, const LooseValue& schema, const std::string& path,
                    const Context& context, Check& check);
void validateArray(const JSONValue::Array& value, const LooseValue& schema, const std::string& path,
                   int depth, const Context& context, Check& check);
void validateObject(const JSONValue::Object& value, const LooseValue& schema,
                    const std::string& path, int depth, const Context& context, Check& check);

// The member's path: parent.key for identifier-like keys, otherwise parent["key"].
std::string childPath(std::string_view parent, std::string_view key);

}  // namespace VantrelCommon::schema
