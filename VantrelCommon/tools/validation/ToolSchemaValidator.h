#pragma once

// Checks tool-call arguments against the JSON schema a tool declares under "parameters". It
// understands a fixed subset of JSON Schema and answers valid, invalid with violations, or
// unknown when the schema uses something outside the subset and nothing outright failed
// (callers let unknown through). Malformed schemas never raise; nodes deeper than 64 answer
// unknown. Numbers compare exactly as 38-digit decimals. Pure functions, safe on any thread.
// The documents vocabulary checks more of JSON Schema, for answers written under a schema.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/tools/validation/ExactNumbers.h"
#include "VantrelCommon/tools/values/JSONValue.h"
#include "VantrelCommon/tools/values/LooseValue.h"

namespace VantrelCommon {

class ToolSchemaValidator {
 public:
  static constexpr int maximumDepth = 64;

  enum class Vocabulary {
    // The tool-call subset; anything outside it makes its node unknown.
    toolArguments,
    // The subset, and "pattern" (ECMAScript syntax), "prefixItems", "minProperties",
    // "maxProperties" and "$ref" to a place inside the same schema (beside the node's other
    // keywords, as in the 2019 and 2020 drafts); "format" and words that are no keyword of JSON
    // Schema are annotations. The keywords of JSON Schema outside it make their node unknown.
    documents,
  };

  struct Violation {
    std::string path;         // where in the value: arguments.city, arguments.items[2]
    std::string requirement;  // what was required: "is required"
    // The keyword that made the requirement ("required"; "false" for the false schema); no part
    // of the violation's equality or hash.
    std::string keyword;

    // The path, a blank and the requirement.
    std::string description() const { return path + " " + requirement; }
    bool operator==(const Violation& other) const {
      return path == other.path && requirement == other.requirement;
    }
    std::size_t hash() const;
  };

  class Result {
   public:
    enum class Kind { invalid, valid, unknown };

    static Result valid() { return Result(Kind::valid, {}); }
    static Result unknown() { return Result(Kind::unknown, {}); }
    // At least one violation.
    static Result invalid(std::vector<Violation> violations);

    Kind kind() const { return kind_; }
    bool isInvalid() const { return kind_ == Kind::invalid; }
    const std::vector<Violation>& violations() const { return violations_; }

    bool operator==(const Result&) const = default;

   private:
    Result(Kind kind, std::vector<Violation> violations)
        : kind_(kind), violations_(std::move(violations)) {}
    Kind kind_;
    std::vector<Violation> violations_;
  };

  // The numbers of the checked value and of the schema that they hold as doubles while their
  // exact value is known: these count as integers and compare by that value.
  using ExactNumbers = VantrelCommon::ExactNumbers;

  ToolSchemaValidator() = delete;

  // The arguments, as an object, against the named tool's "parameters" from the path
  // "arguments". Valid without a tool list or when no definition declares the tool.
  static Result validate(const JSONValue::Object& arguments, std::string_view toolName,
                         const std::optional<ToolDefinitions>& tools);
  // The arguments against a schema (null: none, which is valid) from the path "arguments".
  static Result validateArguments(const JSONValue::Object& arguments, const LooseValue* schema);
  // One value against a schema (any loose value) from a path.
  static Result validateValue(const JSONValue& value, const LooseValue& schema,
                              std::string_view path = "$",
                              Vocabulary vocabulary = Vocabulary::toolArguments,
                              ExactNumbers exact = {});

  // The definition of the named tool: the "function" dictionary of the first definition whose
  // "function" dictionary has the name, or a definition without a "function" dictionary whose
  // own "name" is it. Null when none has it.
  static const LooseValue* declaredFunction(std::string_view toolName,
                                            const std::optional<ToolDefinitions>& tools);
  // The "parameters" of that definition; null when there is none or it has no "parameters".
  static const LooseValue* parametersEntry(std::string_view toolName,
                                           const std::optional<ToolDefinitions>& tools);
  // The same entry when it is a loose dictionary.
  static const LooseValue* parametersSchema(std::string_view toolName,
                                            const std::optional<ToolDefinitions>& tools);

  // The node a "$ref" names as the documents vocabulary follows it: "#" or "#/" and a JSON
  // pointer into `root`, its parts percent-decoded. Null for any other reference and for a pointer
  // that leads nowhere (a node with such a reference answers unknown).
  static const LooseValue* referencedSchema(const LooseValue& root, const LooseValue& reference);
  // Why the documents vocabulary cannot compile a "pattern" (ECMAScript syntax), in the regular
  // expression engine's words; nothing when it compiles (a string under such a pattern answers
  // unknown).
  static std::optional<std::string> patternError(std::string_view pattern);

  // The first `limit` descriptions joined with "; ", then "; and N more"; "N schema
  // violations" for a limit below 1; cut to 511 scalars and "…" from 513 scalars on.
  static std::string describe(const std::vector<Violation>& violations, int limit = 3);
};

}  // namespace VantrelCommon
