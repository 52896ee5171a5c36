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

namespace VantrelCommon::schema {

using Violation = ToolSchemaValidator::Violation;
using Result = ToolSchemaValidator::Result;

// What one keyword check answers: violations, incomplete (the node becomes unknown unless it
// has violations), or nothing.
struct Check {
  std::vector<Violation> violations;
  bool incomplete = false;

  void add(std::string path, std::string requirement) {
    violations.push_back({std::move(path), std::move(requirement)});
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

// Nothing for a non-finite double (or one whose decimal conversion fails), and for a loose
// value of a kind JSON does not have.
std::optional<ComparableJSON> comparable(const JSONValue& value);
std::optional<ComparableJSON> comparable(const LooseValue& value);

// The exact decimal of a value or of a schema's number object (never a boolean).
std::optional<Decimal> decimalOf(const JSONValue& value);
std::optional<Decimal> decimalOfNumber(const LooseValue& value);

// A boolean schema or keyword: a JSON boolean.
inline bool isBooleanSchema(const LooseValue& value) {
  return value.is_boolean();
}

Result validateNode(const JSONValue& value, const LooseValue& schema, const std::string& path,
                    int depth);

void validateNumber(const JSONValue& value, const LooseValue& schema, const std::string& path,
                    Check& check);
void validateString(const std::string& value, const LooseValue& schema, const std::string& path,
                    Check& check);
void validateArray(const JSONValue::Array& value, const LooseValue& schema, const std::string& path,
                   int depth, Check& check);
void validateObject(const JSONValue::Object& value, const LooseValue& schema,
                    const std::string& path, int depth, Check& check);

// The member's path: parent.key for identifier-like keys, otherwise parent["key"].
std::string childPath(std::string_view parent, std::string_view key);

}  // namespace VantrelCommon::schema
