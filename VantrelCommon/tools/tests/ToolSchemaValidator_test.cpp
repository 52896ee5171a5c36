/*
 * Checks a schema validator with three outcomes: valid, invalid with a list of violations, and
 * unknown when a part of the schema is not understood. Most tests are tables of JSON texts that
 * pass through parsing and validation and come out as requirement texts, compared in order as well
 * as in wording. A violation that was found takes precedence over parts that could not be checked.
 * Later tests cover the lookup of a tool's schema, the depth bound, the shortening of messages,
 * and a second, wider vocabulary for documents in which numbers can be compared from their
 * literals.
 */
#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/Parse.h"
#include "support/Printers.h"

namespace VantrelCommon {
namespace {

using Result = ToolSchemaValidator::Result;
using Violation = ToolSchemaValidator::Violation;

// Gives schemas in their loosely typed form, which is what the validator takes for its schema
// argument.
LooseValue parse(std::string_view text) {
  return LooseValue::parse(text);
}

// Goes through the same parser as the schemas and then converts, so 3 and 3.0 in a table reach the
// validator as the parser read them.
JSONValue value(std::string_view json) {
  return JSONValue::from(parse(json));
}

// The path given here is the prefix of the expected texts in the tables. The vocabulary is left at
// its default, the one for tool calls.
Result check(std::string_view json, std::string_view schema) {
  return ToolSchemaValidator::validateValue(value(json), parse(schema), "arguments.x");
}

// The requirement texts of an invalid result, or "valid" / "unknown".
std::vector<std::string> verdict(const Result& result) {
  // The two outcomes without violations become single words, so a table can state all three
  // outcomes in the same form.
  if (result.kind() == Result::Kind::valid) return {"valid"};
  if (result.kind() == Result::Kind::unknown) return {"unknown"};
  std::vector<std::string> texts;
  for (const auto& violation : result.violations()) texts.push_back(violation.description());
  return texts;
}

// One table row. Value and schema are kept as JSON text so that the trace can print them exactly
// as written.
struct Case {
  const char* name;
  const char* value;
  const char* schema;
  std::vector<std::string> expected;
};

// Compares whole vectors, so a missing, extra or reordered violation fails the row. Expectations
// do not abort, and the remaining rows still run.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.value + " against " + c.schema);
    EXPECT_EQ(verdict(check(c.value, c.schema)), c.expected);
  }
}

// These cannot be confused with a violation in the tables, because violation texts there begin
// with the path.
const std::vector<std::string> kValid = {"valid"};
const std::vector<std::string> kUnknown = {"unknown"};

// Expects exactly one violation, placed at the root value. Rows with several violations, or with
// one inside a member or element, write the full texts instead.
std::vector<std::string> at(std::string requirement) {
  return {"arguments.x " + std::move(requirement)};
}

// Numbers are compared by value and not by notation, so 3.0 is an integer and 2.0 is found in [1,
// 2]. Booleans stay apart from numbers: 1 does not equal true.
TEST(ToolSchemaValidator, TypesConstAndEnum) {
  // A wrong type ends the check of that node: "abc" also misses the enum and is shorter than 9,
  // yet one violation is reported. Malformed keywords, such as an empty type list or an enum
  // holding both 1 and 1.0, give unknown and not invalid. The same holds for a keyword outside the
  // vocabulary, even beside a type that passes.
  run({
      {"integer accepts an int", "3", R"({"type": "integer"})", kValid},
      {"integer accepts an integral double", "3.0", R"({"type": "integer"})", kValid},
      {"integer refuses a fraction", "3.5", R"({"type": "integer"})", at("must be an integer")},
      {"number", "true", R"({"type": "number"})", at("must be a number")},
      {"object", "[]", R"({"type": "object"})", at("must be an object")},
      {"array", "{}", R"({"type": "array"})", at("must be an array")},
      {"null", "0", R"({"type": "null"})", at("must be null")},
      {"boolean is no number", "1", R"({"type": "boolean"})", at("must be a boolean")},
      {"several types", "1", R"({"type": ["string", "null"]})",
       at("must be one of these types: string, null")},
      {"the type check stops the node", "\"abc\"",
       R"({"type": "integer", "enum": [1], "minLength": 9})", at("must be an integer")},
      {"unknown type name", "1", R"({"type": "int"})", kUnknown},
      {"repeated type name", "1", R"({"type": ["integer", "integer"]})", kUnknown},
      {"empty type list", "1", R"({"type": []})", kUnknown},
      {"enum compares numbers exactly", "2.0", R"({"enum": [1, 2]})", kValid},
      {"enum miss", "3", R"({"enum": [1, 2]})", at("must be one of the allowed values")},
      {"enum with duplicates is not checked", "3", R"({"enum": [1, 1.0]})", kUnknown},
      {"empty enum", "3", R"({"enum": []})", kUnknown},
      {"enum of structures", R"({"a": [1]})", R"({"enum": [{"a": [1.0]}]})", kValid},
      {"true is no number in enum", "1", R"({"enum": [true]})",
       at("must be one of the allowed values")},
      {"const true refuses 1", "1", R"({"const": true})", at("must equal the declared constant")},
      {"const null", "null", R"({"const": null})", kValid},
      {"const 0.1", "0.1", R"({"const": 0.1})", kValid},
      {"annotations and extensions are ignored", "1",
       R"({"description": "d", "title": "t", "default": 2, "examples": [3], "x-note": 1,
           "$comment": "c", "deprecated": true})",
       kValid},
      {"an unknown keyword makes the node unknown", "\"a\"", R"({"type": "string", "format": "x"})",
       kUnknown},
      {"references are not followed", "1", R"({"$ref": "#/$defs/a", "type": "string"})", kUnknown},
      {"false schema", "1", "false", at("is not permitted")},
      {"true schema", "1", "true", kValid},
      {"a schema of another kind", "1", "3", kUnknown},
  });
}

// Bounds can be exclusive in two forms: a boolean beside minimum or maximum, or a number of its
// own. A boolean flag without its bound has nothing to modify and gives unknown.
TEST(ToolSchemaValidator, Numbers) {
  // Comparison must not go through doubles for large integers. 9007199254740993 is 2^53 + 1 and
  // would round to 9007199254740992 as a double, which would then wrongly satisfy that maximum.
  // Messages print a bound in plain decimal form, so 1.0 becomes 1 and 0.0001 gets no exponent.
  // With 5 against a minimum of 6 and an exclusive maximum of 4, both failures are listed.
  run({
      {"exclusive minimum, older form", "1", R"({"minimum": 1, "exclusiveMinimum": true})",
       at("must be greater than 1")},
      {"exclusive flag without a bound", "5", R"({"exclusiveMinimum": true})", kUnknown},
      {"exclusive maximum number", "10", R"({"exclusiveMaximum": 10})", at("must be less than 10")},
      {"maximum 2.5", "3", R"({"maximum": 2.5})", at("must be at most 2.5")},
      {"minimum 0 accepts 0", "0", R"({"minimum": 0})", kValid},
      {"minimum 0 accepts 0.0", "0.0", R"({"minimum": 0})", kValid},
      {"integral bound written as an integer", "0", R"({"minimum": 1.0})",
       at("must be at least 1")},
      {"impossible bounds report both, minimum first",
       "5",
       R"({"minimum": 6, "exclusiveMaximum": 4})",
       {"arguments.x must be at least 6", "arguments.x must be less than 4"}},
      {"maximum older exclusive form", "10", R"({"maximum": 10, "exclusiveMaximum": true})",
       at("must be less than 10")},
      {"minimum as a boolean", "5", R"({"minimum": true})", kUnknown},
      {"minimum as a string", "5", R"({"minimum": "1"})", kUnknown},
      {"a violation outweighs a malformed bound", "0", R"({"minimum": 1, "maximum": "x"})",
       at("must be at least 1")},
      {"0.1 is not below 0.1", "0.1", R"({"minimum": 0.1})", kValid},
      {"0.30000000000000004 is above 0.3", "0.30000000000000004", R"({"maximum": 0.3})",
       at("must be at most 0.3")},
      {"large integers compare exactly", "9007199254740993", R"({"maximum": 9007199254740992})",
       at("must be at most 9007199254740992")},
      {"small fractions print plainly", "0", R"({"minimum": 0.0001})",
       at("must be at least 0.0001")},
  });
  // A double that has no decimal (an infinity) leaves the number check incomplete.
  EXPECT_EQ(
      ToolSchemaValidator::validateValue(
          JSONValue::floating(std::numeric_limits<double>::infinity()), parse(R"({"minimum": 0})")),
      Result::unknown());
}

TEST(ToolSchemaValidator, Strings) {
  // The heart row holds two scalars, U+2764 and the variation selector U+FE0F. It is seen as one
  // symbol and takes six bytes in UTF-8, but it counts as 2 and exceeds a maximum of 1. The noun
  // in the message follows the limit, so 1 gives "character" and 3 gives "characters".
  run({
      {"minLength 1 refuses empty", "\"\"", R"({"minLength": 1})",
       at("must have at least 1 character")},
      {"maxLength 3 accepts three letters", "\"abc\"", R"({"maxLength": 3})", kValid},
      {"maxLength plural", "\"abcd\"", R"({"maxLength": 3})", at("must have at most 3 characters")},
      {"length counts scalars", "\"\u2764\ufe0f\"", R"({"maxLength": 1})",
       at("must have at most 1 character")},
      {"minLength -1", "\"a\"", R"({"minLength": -1})", kUnknown},
      {"minLength 1.5", "\"a\"", R"({"minLength": 1.5})", kUnknown},
      {"minLength 2.0 counts as 2", "\"a\"", R"({"minLength": 2.0})",
       at("must have at least 2 characters")},
      {"minLength true", "\"a\"", R"({"minLength": true})", kUnknown},
  });
}

// Covers the keywords about a whole array and those about its elements. Element violations carry
// the index in their path, starting at 0.
TEST(ToolSchemaValidator, Arrays) {
  // Duplicates are found by value, so 1 and 1.0 clash while 1 and true do not, and three equal
  // items still give one violation. A false items schema refuses each element separately and
  // therefore accepts an empty array. In the row with items set to 3, the malformed keyword alone
  // would give unknown, but the failed minItems is certain and decides the result.
  run({
      {"minItems", "[1]", R"({"minItems": 2})", at("must have at least 2 items")},
      {"maxItems singular", "[1, 2]", R"({"maxItems": 1})", at("must have at most 1 item")},
      {"uniqueItems", "[1, 1.0, 1]", R"({"uniqueItems": true})",
       at("must not contain duplicate items")},
      {"1 and true differ", "[1, true]", R"({"uniqueItems": true})", kValid},
      {"uniqueItems of objects", R"([{"a": 1}, {"a": 1.0}])", R"({"uniqueItems": true})",
       at("must not contain duplicate items")},
      {"uniqueItems false", "[1, 1]", R"({"uniqueItems": false})", kValid},
      {"uniqueItems malformed", "[1]", R"({"uniqueItems": 1})", kUnknown},
      {"items false",
       "[1, 2]",
       R"({"items": false})",
       {"arguments.x[0] is not permitted", "arguments.x[1] is not permitted"}},
      {"items false passes empty", "[]", R"({"items": false})", kValid},
      {"items as a list", "[1]", R"({"items": [{"type": "integer"}]})", kUnknown},
      {"prefixItems", "[1]", R"({"prefixItems": [true], "items": true})", kUnknown},
      {"items of another kind", "[1]", R"({"items": 3, "minItems": 2})",
       at("must have at least 2 items")},
      {"items",
       "[1, \"a\"]",
       R"({"items": {"type": "integer"}})",
       {"arguments.x[1] must be an integer"}},
  });
}

// The order of violations is part of the contract: missing required names come first, then
// declared members, then undeclared ones, each group sorted by name and independent of the order
// in the texts.
TEST(ToolSchemaValidator, Objects) {
  // A path uses a dot for a key that looks like an identifier and a quoted bracket otherwise. A
  // leading digit, a space, a hyphen, a slash or an empty key needs the bracket, while é_1 does
  // not, since letters outside ASCII are accepted. The quoted key is written as a JSON string with
  // the slash escaped. If properties or patternProperties cannot be handled, additionalProperties
  // must not report keys as undeclared, so those rows expect unknown.
  run({
      {"required in name order",
       "{}",
       R"({"required": ["b", "a"]})",
       {"arguments.x.a is required", "arguments.x.b is required"}},
      {"required must be strings", "{}", R"({"required": [1]})", kUnknown},
      {"required without repeats", "{}", R"({"required": ["a", "a"]})", kUnknown},
      {"additionalProperties false",
       R"({"a": 1, "z": 2, "b": 3})",
       R"({"properties": {"a": {}}, "additionalProperties": false})",
       {"arguments.x.b is not a declared property", "arguments.x.z is not a declared property"}},
      {"additionalProperties true", R"({"a": 1})", R"({"additionalProperties": true})", kValid},
      {"additionalProperties schema",
       R"({"n": "s"})",
       R"({"additionalProperties": {"type": "integer"}})",
       {"arguments.x.n must be an integer"}},
      {"additionalProperties of another kind", R"({"n": 1})", R"({"additionalProperties": 3})",
       kUnknown},
      {"patternProperties", R"({"n": 1})",
       R"({"patternProperties": {}, "additionalProperties": false})", kUnknown},
      {"properties of another kind", R"({"n": 1})",
       R"({"properties": 3, "additionalProperties": false})", kUnknown},
      {"a property schema of another kind", R"({"n": 1})", R"({"properties": {"n": 3}})", kUnknown},
      {"violation order: required, members by name, undeclared by key",
       R"({"b": "x", "a": "y", "q": 1})",
       R"({"required": ["c"], "properties": {"b": {"type": "integer"}, "a": {"type": "integer"}},
           "additionalProperties": false})",
       {"arguments.x.c is required", "arguments.x.a must be an integer",
        "arguments.x.b must be an integer", "arguments.x.q is not a declared property"}},
      {"bracket paths",
       R"({"a b": 1, "a-b": 1, "1a": 1, "": 1, "x/y": 1, "é_1": 1})",
       R"({"additionalProperties": false})",
       {"arguments.x[\"\"] is not a declared property",
        "arguments.x[\"1a\"] is not a declared property",
        "arguments.x[\"a b\"] is not a declared property",
        "arguments.x[\"a-b\"] is not a declared property",
        "arguments.x[\"x\\/y\"] is not a declared property",
        "arguments.x.é_1 is not a declared property"}},
  });
}

// Combinators work with three outcomes: an unknown branch makes the result unknown when it could
// still change the answer, and is ignored when the answer is already settled.
TEST(ToolSchemaValidator, Combinators) {
  // For oneOf, one valid and one unknown branch is open, because the unknown one might match too;
  // two valid branches already break the rule whatever the third gives. For anyOf, a failing and
  // an unknown branch stay unknown. A failed anyOf or oneOf is reported as one summary, whereas
  // allOf passes on the violations of its subschemas, here the maximum before the type.
  run({
      {"anyOf of two failing", "\"s\"", R"({"anyOf": [{"type": "integer"}, {"type": "null"}]})",
       at("must satisfy at least one of the allowed schemas")},
      {"anyOf with an unknown", "\"s\"", R"({"anyOf": [{"type": "integer"}, {"format": "x"}]})",
       kUnknown},
      {"anyOf passes", "1", R"({"anyOf": [{"type": "string"}, {"type": "integer"}]})", kValid},
      {"oneOf matching two", "1", R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})",
       at("must satisfy exactly one of the allowed schemas")},
      {"oneOf matching one", "1", R"({"oneOf": [{"type": "integer"}, {"type": "string"}]})",
       kValid},
      {"oneOf matching none", "1.5", R"({"oneOf": [{"type": "integer"}, {"type": "string"}]})",
       at("must satisfy exactly one of the allowed schemas")},
      {"oneOf, one valid and one unknown", "1",
       R"({"oneOf": [{"type": "integer"}, {"format": 1}]})", kUnknown},
      {"oneOf, two valid and one unknown", "1",
       R"({"oneOf": [{"type": "integer"}, {}, {"format": 1}]})",
       at("must satisfy exactly one of the allowed schemas")},
      {"allOf reports the subschemas' violations",
       "5",
       R"({"allOf": [{"maximum": 1}, {"type": "string"}]})",
       {"arguments.x must be at most 1", "arguments.x must be a string"}},
      {"allOf with an unknown", "5", R"({"allOf": [{"format": 1}]})", kUnknown},
      {"empty anyOf", "5", R"({"anyOf": []})", kUnknown},
      {"anyOf of another kind", "5", R"({"anyOf": {}})", kUnknown},
  });
}

// Definitions are accepted nested under "function" or flat, and are searched in list order by
// name. Where no schema is found, arguments count as valid.
TEST(ToolSchemaValidator, ToolLookupAndArguments) {
  // Order matters in this list. "bare" appears twice, first without parameters and then with a
  // required argument, so it shows which entry the search settles on.
  const ToolDefinitions tools = {
      parse(
          R"({"type": "function", "function": {"name": "other", "parameters": {"type": "string"}}})"),
      parse(R"({"name": "weather", "parameters": {"type": "object",
                "properties": {"name": {"type": "string"}}, "required": ["name"]}})"),
      parse(R"({"type": "function", "function": {"name": "bare"}})"),
      parse(R"({"name": "bare", "parameters": {"type": "object", "required": ["a"]}})"),
  };
  EXPECT_EQ(ToolSchemaValidator::validate({}, "weather", std::nullopt), Result::valid());
  // A name that no definition carries is not an error of the arguments.
  EXPECT_EQ(ToolSchemaValidator::validate({}, "nobody", tools), Result::valid());
  // A nested definition with the name but no "parameters" ends the search.
  EXPECT_EQ(ToolSchemaValidator::parametersEntry("bare", tools), nullptr);
  // Had the search gone on to the later flat "bare", the missing argument "a" would have made this
  // invalid.
  EXPECT_EQ(ToolSchemaValidator::validate({}, "bare", tools), Result::valid());
  // The flat definition after a nested one with another name is found.
  const auto result = ToolSchemaValidator::validate({}, "weather", tools);
  // Here "name" is an argument declared by the weather schema, not the name of the tool. The path
  // starts with "arguments", which validate supplies itself.
  EXPECT_EQ(result, Result::invalid({{"arguments.name", "is required"}}));
  EXPECT_EQ(ToolSchemaValidator::describe(result.violations()), "arguments.name is required");
  EXPECT_EQ(ToolSchemaValidator::validate({{"name", JSONValue::string("x")}}, "weather", tools),
            Result::valid());
  // Lookup returns the schema as declared, even when its type is not an object.
  EXPECT_EQ(ToolSchemaValidator::parametersSchema("other", tools)->at("type"), "string");

  // One understood failure outweighs any number of unchecked keywords.
  const auto mixed = parse(R"({"type": "object", "required": ["city"],
      "properties": {"unit": {"type": "string", "pattern": "^[cf]$"}}})");
  EXPECT_EQ(ToolSchemaValidator::validateArguments({{"unit", JSONValue::string("c")}}, &mixed)
                .violations(),
            (std::vector<Violation>{{"arguments.city", "is required"}}));
  // With city present no violation remains, and the unchecked pattern now decides: the result is
  // unknown, not valid.
  EXPECT_EQ(ToolSchemaValidator::validateArguments(
                {{"unit", JSONValue::string("c")}, {"city", JSONValue::string("Oslo")}}, &mixed),
            Result::unknown());
  // A null schema pointer is allowed and means there is nothing to check.
  EXPECT_EQ(ToolSchemaValidator::validateArguments({}, nullptr), Result::valid());
  // When no path is passed, the root is called "$".
  EXPECT_EQ(ToolSchemaValidator::validateValue(JSONValue::integer(1), parse("false")).violations(),
            (std::vector<Violation>{{"$", "is not permitted"}}));
}

TEST(ToolSchemaValidator, DepthBound) {
  // The root is depth 0; each element, member and subschema is one deeper.
  LooseValue schema = LooseValue::object();
  JSONValue nested = JSONValue::integer(1);
  // Value and schema grow together, so after 65 rounds the innermost integer lies at depth 65, one
  // past the deepest level that is still checked.
  for (int level = 0; level < 65; ++level) {
    schema = LooseValue{{"items", schema}};
    nested = JSONValue::array({nested});
  }
  EXPECT_EQ(ToolSchemaValidator::validateValue(nested, schema), Result::unknown());
  // Taking off one layer from both leaves 64 levels, which is within the bound. The pair of checks
  // pins the limit from both sides.
  EXPECT_EQ(ToolSchemaValidator::validateValue(nested.arrayValue()[0], schema["items"]),
            Result::valid());
  LooseValue combinators = LooseValue::object();
  // Subschemas count as well: the value stays a single integer here, and 70 nested allOf levels
  // alone pass the bound. This is also what ends a schema that refers to itself.
  for (int level = 0; level < 70; ++level) combinators = LooseValue{{"allOf", {combinators}}};
  EXPECT_EQ(ToolSchemaValidator::validateValue(JSONValue::integer(1), combinators),
            Result::unknown());
}

// A description lists violations up to a limit, then tells how many were left out, and is finally
// cut to a maximum length.
TEST(ToolSchemaValidator, Describe) {
  const std::vector<Violation> five = {{"p0", "is required"},
                                       {"p1", "is required"},
                                       {"p2", "is required"},
                                       {"p3", "is required"},
                                       {"p4", "is required"}};
  EXPECT_EQ(ToolSchemaValidator::describe({}), "");
  // A limit of zero lists nothing and leaves the total count.
  EXPECT_EQ(ToolSchemaValidator::describe(five, 0), "5 schema violations");
  // A negative limit acts like zero. The wording of the count is fixed and has no singular form.
  EXPECT_EQ(ToolSchemaValidator::describe({five[0]}, -1), "1 schema violations");
  // Without an explicit limit three are listed, so four violations leave one for the closing
  // remark.
  EXPECT_EQ(ToolSchemaValidator::describe({five.begin(), five.begin() + 4}),
            "p0 is required; p1 is required; p2 is required; and 1 more");
  // A limit above the number of violations adds no remark.
  EXPECT_EQ(ToolSchemaValidator::describe(five, 10),
            "p0 is required; p1 is required; p2 is required; p3 is required; p4 is required");

  const std::string x510(510, 'x');
  // 510 letters, the joining space and the "y" make 512, exactly the maximum.
  EXPECT_EQ(ToolSchemaValidator::describe({{x510, "y"}}), x510 + " y");  // 512 scalars stay
  // One letter more gives 513. The text is cut to 511 scalars and the ellipsis fills the last
  // place, so the result is again 512 long.
  EXPECT_EQ(ToolSchemaValidator::describe({{x510 + "x", "y"}}), x510 + "x\u2026");  // 513 are cut
  // Each é takes two bytes in UTF-8. Counting bytes would cut far earlier and could split a
  // letter, so this shows that the bound is in scalars.
  std::string accents;
  for (int n = 0; n < 600; ++n) accents += "é";
  const auto cut = ToolSchemaValidator::describe({{accents, "is required"}});
  std::string expected;
  // 600 letters plus the 12 scalars of " is required" make 612, of which the first 511 remain
  // before the ellipsis.
  for (int n = 0; n < 511; ++n) expected += "é";
  EXPECT_EQ(cut, expected + "\u2026");
}

// The documents vocabulary: what guided answers are checked with.
TEST(ToolSchemaValidator, DocumentsVocabulary) {
  // Differs from the check helper in its path, "$", and in naming the documents vocabulary, which
  // adds patterns, local references, prefixItems and property counts.
  const auto documents = [](std::string_view json, std::string_view schema) {
    return verdict(ToolSchemaValidator::validateValue(value(json), parse(schema), "$",
                                                      ToolSchemaValidator::Vocabulary::documents));
  };
  // Unknown words are annotations in this vocabulary, but multipleOf still gives unknown. Patterns
  // are unanchored searches, and a message quotes the pattern as a JSON string, which doubles its
  // backslashes. A pointer is percent-decoded once before its tilde escapes are resolved:
  // "a~1b~0c%2525" becomes "a~1b~0c%25" and then names the key "a/b~c%25". In the prefixItems row,
  // items applies from index 2 on, so "b" passes and the 2 at index 3 fails. In the root reference
  // row the inner failure is folded into the outer anyOf, so only $[0] is named.
  const struct {
    const char* name;
    const char* value;
    const char* schema;
    std::vector<std::string> expected;
  } cases[] = {
      {"a pattern matches anywhere", R"("xab1")", R"({"pattern": "[a-z]\\d"})", kValid},
      {"a pattern that does not match",
       R"("ab")",
       R"({"pattern": "^a$"})",
       {"$ must match the pattern \"^a$\""}},
      {"ECMAScript classes are ASCII",
       R"("\u0663")",
       R"({"pattern": "^\\d$"})",
       {"$ must match the pattern \"^\\\\d$\""}},
      {"$ ends the text, not a final line feed",
       R"("a\n")",
       R"({"pattern": "^a$"})",
       {"$ must match the pattern \"^a$\""}},
      {"\\u escapes", R"("é")", R"({"pattern": "^\\u00e9$"})", kValid},
      {"a pattern that does not compile", R"("a")", R"({"pattern": "("})", kUnknown},
      {"a reference inside the schema",
       R"({"a": "x"})",
       R"({"$defs": {"n": {"type": "integer"}}, "properties": {"a": {"$ref": "#/$defs/n"}}})",
       {"$.a must be an integer"}},
      {"beside the reference",
       "7",
       R"({"$defs": {"n": {"type": "integer"}}, "$ref": "#/$defs/n", "maximum": 3})",
       {"$ must be at most 3"}},
      {"escaped pointer parts",
       "1",
       R"({"$defs": {"a/b~c%25": {"type": "string"}}, "$ref": "#/$defs/a~1b~0c%2525"})",
       {"$ must be a string"}},
      {"a reference to the root",
       "[[1, [\"x\"]]]",
       R"({"type": "array", "items": {"anyOf":
           [{"type": "integer"}, {"$ref": "#"}]}})",
       {"$[0] must satisfy at least one of the allowed schemas"}},
      {"a reference that leads nowhere", "1", R"({"$ref": "#/$defs/none"})", kUnknown},
      // References under a "$id" below the root resolve against it, which the check does not do.
      {"a schema with a $id of its own", R"({"v": {"w": -1}})",
       R"({"$defs": {"b": {"type": "integer"}}, "properties": {"v": {"$id": "urn:example:sub",
           "$defs": {"b": {"enum": ["yes", "no"]}}, "properties": {"w": {"$ref": "#/$defs/b"}}}}})",
       kUnknown},
      {"a reference into a schema with a $id of its own", "1",
       R"({"$defs": {"b": {"type": "integer"}, "x": {"$id": "urn:x",
           "$defs": {"b": {"type": "string"}}, "properties": {"w": {"$ref": "#/$defs/b"}}}},
           "$ref": "#/$defs/x/properties/w"})",
       kUnknown},
      {"a $id at the root",
       R"("x")",
       R"({"$id": "urn:root", "$defs": {"n": {"type": "integer"}}, "$ref": "#/$defs/n"})",
       {"$ must be an integer"}},
      {"a remote reference", "1", R"({"$ref": "other.json#/a"})", kUnknown},
      {"a reference loop ends at the depth bound", "1", R"({"$ref": "#"})", kUnknown},
      {"prefixItems, then items",
       R"([1, "a", "b", 2])",
       R"({"prefixItems": [{"type": "integer"}, {"type": "string"}], "items": {"type": "string"}})",
       {"$[3] must be a string"}},
      {"minProperties and maxProperties",
       R"({"a": 1})",
       R"({"minProperties": 2, "maxProperties": 0})",
       {"$ must have at least 2 properties", "$ must have at most 0 properties"}},
      {"format and unknown words are annotations", R"("not a date")",
       R"({"type": "string", "format": "date", "discriminator": 1})", kValid},
      {"keywords outside the vocabulary", "5", R"({"multipleOf": 2})", kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.value + " against " + c.schema);
    EXPECT_EQ(documents(c.value, c.schema), c.expected);
  }
  // The tool-call vocabulary keeps its subset.
  EXPECT_EQ(verdict(check(R"("ab")", R"({"pattern": "^a$"})")), kUnknown);
  // The same self-reference is unknown here too, but for another reason: this vocabulary does not
  // follow references at all.
  EXPECT_EQ(verdict(check("1", R"({"$ref": "#"})")), kUnknown);
}

// Documents are checked with the numbers as their texts and their schemas' texts write them: an
// integer literal is an integer at any magnitude and compares exactly, though the reader holds
// one beyond 64 bits as a double (or an infinity).
TEST(ToolSchemaValidator, DocumentNumbersCompareAsWritten) {
  // Unlike the other helpers this one needs the source texts, because the digits of a long literal
  // are lost once it has been read as a double.
  const auto documents = [](const std::string& json, const std::string& schemaText) {
    // The option lets the parser accept a literal beyond the range of a double. Without it the
    // 401-digit case could not reach the validator. The schema is parsed without the option, so
    // its own numbers must stay in range.
    const auto tree = json::parseOrdered(json, {.keepOverflowingNumbers = true});
    const auto schema = json::parseOrdered(schemaText);
    const JSONValue document = JSONValue::from(tree);
    // The literals are gathered against the parsed tree and then carried over to the converted
    // document, so text, tree and document must come from the same input. The schema is validated
    // in its parsed form and needs no such second step.
    const auto values = exactValueNumbers(tree, document, exactIntegerLiterals(json, tree));
    const auto schemaNumbers = exactIntegerLiterals(schemaText, schema);
    // The exact numbers are handed over as pointers to locals, which stay alive until the verdict
    // has been turned into strings.
    return verdict(ToolSchemaValidator::validateValue(
        document, schema, "$", ToolSchemaValidator::Vocabulary::documents,
        {.value = &values, .schema = &schemaNumbers}));
  };
  // Has 30 digits. The value 1.2345678901234568e+29 in the cases is its rounded double form, and
  // must not be taken as equal to it.
  const std::string big = "123456789012345678901234567890";
  // A one followed by 400 zeros, past the largest double of about 1.8e308.
  const std::string huge = "1" + std::string(400, '0');
  // Has 53 digits. The case that uses it appends another digit to the negative value, which makes
  // it about ten times lower than the bound and therefore a violation.
  const std::string wide = "12345678910111213141516171819202122232425262728293031";
  // The fields are strings and not character pointers because several rows are joined from parts,
  // and pointers into those temporaries would dangle. The uniqueItems row uses 2^64 and 2^64 + 1,
  // which round to the same double and differ only as literals.
  const struct {
    std::string name, value, schema;
    std::vector<std::string> expected;
  } cases[] = {
      {"a long integer is an integer", "[12345678901234567890123]",
       R"({"items": {"type": "integer"}})", kValid},
      {"one too long for a double", huge, R"({"type": "integer", "minimum": 1})", kValid},
      {"an integral double is one too", "1e300", R"({"type": "integer"})", kValid},
      {"a fraction is none", "2.5", R"({"type": "integer"})", {"$ must be an integer"}},
      {"a long constant", big, R"({"const": )" + big + "}", kValid},
      {"its double is another number",
       "1.2345678901234568e+29",
       R"({"const": )" + big + "}",
       {"$ must equal the declared constant"}},
      {"so is its neighbour",
       "123456789012345678901234567891",
       R"({"const": )" + big + "}",
       {"$ must equal the declared constant"}},
      {"inside a constant", R"({"a": [)" + big + "]}", R"({"const": {"a": [)" + big + "]}}",
       kValid},
      {"neighbours in an enum", "123456789012345678901234567891",
       R"({"enum": [)" + big + ", 123456789012345678901234567891]}", kValid},
      {"neighbours are no duplicates", "[18446744073709551616, 18446744073709551617]",
       R"({"uniqueItems": true})", kValid},
      {"a long bound",
       "18446744073709551617",
       R"({"maximum": 18446744073709551616})",
       {"$ must be at most 18446744073709551616"}},
      {"beyond the decimal's digits",
       "-" + wide + "1",
       R"({"type": "integer", "exclusiveMinimum": -)" + wide + "}",
       {"$ must be greater than -" + wide}},
      {"an unsigned integer of the document", "[18446744073709551615]",
       R"({"items": {"type": "integer", "maximum": 18446744073709551615}})", kValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.value + " against " + c.schema);
    EXPECT_EQ(documents(c.value, c.schema), c.expected);
  }
  // Tool arguments keep integers an Int64 parameter can take.
  EXPECT_EQ(verdict(check("1e300", R"({"type": "integer"})")), at("must be an integer"));
}

// Callers can read from a violation which keyword failed, apart from its path and text.
TEST(ToolSchemaValidator, ViolationsNameTheirKeyword) {
  const auto keywords = [](std::string_view json, std::string_view schema) {
    std::vector<std::string> names;
    const auto result = check(json, schema);
    // Results without violations yield an empty list, so a valid and an unknown outcome look the
    // same through this helper.
    for (const auto& violation : result.violations()) names.push_back(violation.keyword);
    return names;
  };
  // The missing "d" comes first, then the members a, b and c by name: 1 is not above 1, "xy" is
  // longer than 1, and the items repeat. All three members are declared, so additionalProperties
  // contributes nothing.
  EXPECT_EQ(keywords(R"({"a": 1, "b": "xy", "c": [1, 1]})",
                     R"({"properties": {"a": {"exclusiveMinimum": 1}, "b": {"maxLength": 1},
                         "c": {"uniqueItems": true}}, "required": ["d"],
                         "additionalProperties": false})"),
            (std::vector<std::string>{"required", "exclusiveMinimum", "maxLength", "uniqueItems"}));
  EXPECT_EQ(keywords("1", R"({"type": "string"})"), std::vector<std::string>{"type"});
  // A false schema has no keyword of its own, so the word "false" stands in its place.
  EXPECT_EQ(keywords("1", "false"), std::vector<std::string>{"false"});
  // The keyword is no part of a violation's equality.
  EXPECT_EQ((Violation{"$", "is not permitted", "false"}), (Violation{"$", "is not permitted"}));
}

}  // namespace
}  // namespace VantrelCommon
