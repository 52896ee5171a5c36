/*
 * Checks how text arguments become the JSON types that a tool's schema declares, at three levels:
 * number texts and type names on their own, whole values through coerceJSONValue, and complete
 * calls through normalizeToolCallArguments. Many cases are rows of text, schema and expected
 * value, which check hands to coerce one by one. A row that expects its own text back as a string
 * states that the text must stay unconverted, and such rows guard against guessing just as the
 * others guard the conversions. The tests share no state.
 */
#include "VantrelCommon/tools/validation/ArgumentNormalization.h"

#include <gtest/gtest.h>

#include "support/Printers.h"

namespace VantrelCommon {
namespace {

LooseValue parse(std::string_view text) {
  return LooseValue::parse(text);
}

// Wraps the text as a JSON string, the form in which an untyped argument arrives, and keeps the
// parsed schema in a local because coerceJSONValue takes a pointer to it. A depth above 0 makes
// the conversion start as if already that many levels down.
JSONValue coerce(std::string_view text, std::string_view schema, int depth = 0) {
  const auto node = parse(schema);
  return coerceJSONValue(JSONValue::string(std::string(text)), &node, depth);
}

JSONValue s(std::string text) {
  return JSONValue::string(std::move(text));
}
JSONValue i(std::int64_t value) {
  return JSONValue::integer(value);
}
JSONValue d(double value) {
  return JSONValue::floating(value);
}
JSONValue b(bool value) {
  return JSONValue::boolean(value);
}

struct Case {
  const char* text;
  const char* schema;
  JSONValue expected;
};

// All rows fail at the same EXPECT_EQ, so the trace is what tells which text and schema were at
// fault.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " against " + c.schema);
    EXPECT_EQ(coerce(c.text, c.schema), c.expected);
  }
}

// Under "integer" a text converts only if its value is whole and fits 64 bits: "1e2" gives 100,
// but "3.5" and "9223372036854775808", one above the maximum, stay strings. Under "number" a whole
// decimal is still expected as an integer, so "3.50e1" gives 35 and "100e-2" gives 1, while
// "10e-2" gives the double 0.1. Hexadecimal text gives a double, and "nan" and the infinities stay
// strings because JSON has no such numbers.
TEST(ArgumentNormalization, Numbers) {
  const char* integer = R"({"type": "integer"})";
  const char* number = R"({"type": "number"})";
  check({
      {"42", integer, i(42)},
      {" 42 \n", integer, i(42)},
      {"+7", integer, i(7)},
      {"-0", integer, i(0)},
      {"3.0", integer, i(3)},
      {"1e2", integer, i(100)},
      {"3.5", integer, s("3.5")},
      {"forty-two", integer, s("forty-two")},
      {"1e30", integer, s("1e30")},
      {"inf", integer, s("inf")},
      {"1_000", integer, s("1_000")},
      {"", integer, s("")},
      {"9223372036854775807", integer, i(INT64_MAX)},
      {"9223372036854775808", integer, s("9223372036854775808")},
      {"3.5", number, d(3.5)},
      {"3.50e1", number, i(35)},
      {"0x10", number, d(16.0)},
      {"0x1p4", number, d(16.0)},
      {"nan", number, s("nan")},
      {"-infinity", number, s("-infinity")},
      {"1e30", number, d(1e30)},
      {"9223372036854775808", number, d(9223372036854775808.0)},
      {"9223372036854775807", number, i(INT64_MAX)},
      {"100e-2", number, i(1)},
      {"10e-2", number, d(0.1)},
      {"0.000", number, i(0)},
      {"1e19", number, d(1e19)},
      {"12.5e-1", number, d(1.25)},
      {"1.5", R"({"type": ["number", "integer"]})", d(1.5)},
      {"7", R"({"type": "INT64"})", i(7)},
      {"7", R"({"type": "float32"})", i(7)},
  });
}

// The value must come from the digits and not through a double: 9223372036854775807.0 would round
// up to 2^63 there and no longer fit. The exponent shifts the decimal point, so "-2.50e1" is -25
// and "12e-1", being 1.2, gives nothing. The last rows hold extreme exponents: one is INT64_MIN,
// which cannot be negated in 64 bits, and a zero mantissa stays 0 however large the exponent.
TEST(ArgumentNormalization, ExactIntegerValueOfNumberText) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"3.0", 3},
      {"-2.50e1", -25},
      {"1e18", 1000000000000000000},
      {"1e19", std::nullopt},
      {"12e-1", std::nullopt},
      {"00012", 12},
      {".5e1", 5},
      {"5.", 5},
      {"1e", std::nullopt},
      {"1e2e3", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775807.0", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"1e-9223372036854775808", std::nullopt},
      {"0e99999", 0},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(exactIntegerValue(text), expected);
  }
}

// Boolean words match whatever their case and surrounding spaces, but only from a fixed set: "Yes"
// and " on " convert, "y" does not. A null word converts only where the schema declares null, so
// "null" against a plain integer stays a string, and a nullable integer still turns "12" into 12.
TEST(ArgumentNormalization, BooleansAndNull) {
  const char* boolean = R"({"type": "boolean"})";
  check({
      {"TRUE", boolean, b(true)},
      {"Yes", boolean, b(true)},
      {" on ", boolean, b(true)},
      {"1", boolean, b(true)},
      {"Off", boolean, b(false)},
      {"0", boolean, b(false)},
      {"no", boolean, b(false)},
      {"y", boolean, s("y")},
      {"None", R"({"type": ["integer", "null"]})", JSONValue::null()},
      {" null ", R"({"type": ["integer", "null"]})", JSONValue::null()},
      {"12", R"({"type": ["integer", "null"]})", i(12)},
      {"nil", R"({"type": "null"})", JSONValue::null()},
      {"x", R"({"type": "null"})", s("x")},
      {"null", R"({"type": "integer"})", s("null")},
  });
}

// Conversion needs a complete and unambiguous set of declared types, gathered from "type",
// "anyOf", "oneOf" and "allOf". The text stays as it is when a string type is among them, when a
// name is unknown ("double"), when a branch declares no type, or when "$ref", "not" or "if" stands
// beside the type. "1" against integer and boolean also stays, since it could be either.
TEST(ArgumentNormalization, DeclaredTypes) {
  check({
      {"1", R"({"type": ["integer", "boolean"]})", s("1")},
      {"7", R"({"type": "string"})", s("7")},
      {"7", R"({"type": "text"})", s("7")},
      {"7", R"({"type": ["integer", "varchar"]})", s("7")},
      {"7", R"({"type": "double"})", s("7")},
      {"7", R"({"type": []})", s("7")},
      {"7", R"({"type": ["integer", 3]})", s("7")},
      {"7", R"({"anyOf": [{"type": "integer"}, {"type": "null"}]})", i(7)},
      {"7", R"({"oneOf": [{"type": "long"}]})", i(7)},
      {"7", R"({"allOf": [{"type": "integer"}, {"type": "string"}]})", s("7")},
      {"7", R"({"type": "number", "allOf": [{"type": "integer"}]})", i(7)},
      {"7", R"({"anyOf": []})", s("7")},
      {"7", R"({"anyOf": [{"type": "integer"}, true]})", s("7")},
      {"7", R"({"anyOf": [{"type": "integer"}, {}]})", s("7")},
      {"7", R"({"$ref": "#/x", "type": "integer"})", s("7")},
      {"7", R"({"not": {}, "type": "integer"})", s("7")},
      {"7", R"({"if": {}, "type": "integer"})", s("7")},
      {"7", R"({"description": "no type"})", s("7")},
      {"7", "{}", s("7")},
  });
  // Type names are matched without regard to case, and an element type in brackets is dropped, so
  // "list[int]" is just an array.
  EXPECT_EQ(normalizedTypeName("Dictionary"), "object");
  EXPECT_EQ(normalizedTypeName("list[int]"), "array");
  EXPECT_EQ(normalizedTypeName("numeric"), "number");
  EXPECT_EQ(normalizedTypeName("unsigned long"), "integer");
  EXPECT_EQ(normalizedTypeName("ENUM"), "string");
  EXPECT_EQ(normalizedTypeName("double"), std::nullopt);
  // A declared number admits integers too, in keeping with the Numbers rows where "7" or "3.50e1"
  // under a number type gives an integer.
  EXPECT_EQ(declaredCoercionTypes(parse(R"({"type": "number"})"), 0),
            (std::set<std::string>{"integer", "number"}));
}

// Container texts may be JSON or use single quotes and tuple parentheses, and their elements are
// converted by the item or property schema in turn: "['1', '2']" gives [1, 2]. The text stays a
// string if it is cut off or if its kind is not the declared one, such as an object where an array
// is declared. A property without a schema, like "x", keeps its string.
TEST(ArgumentNormalization, ContainersFromText) {
  const char* integers = R"({"type": "array", "items": {"type": "integer"}})";
  check({
      {R"(["1", "2"])", integers, JSONValue::array({i(1), i(2)})},
      {"['1', '2']", integers, JSONValue::array({i(1), i(2)})},
      {"('1', 3.0)", integers, JSONValue::array({i(1), i(3)})},
      {R"({"a": 1})", integers, s(R"({"a": 1})")},
      {"[1, 2", integers, s("[1, 2")},
      {R"({"n": "5", "x": "5"})", R"({"type": "object", "properties": {"n": {"type": "integer"}}})",
       JSONValue::object({{"n", i(5)}, {"x", s("5")}})},
      {"{'on': 'yes'}", R"({"type": "dict", "additionalProperties": {"type": "bool"}})",
       JSONValue::object({{"on", b(true)}})},
      {"[1]", R"({"type": "object"})", s("[1]")},
  });
}

// Here the value is already structured. A property's own schema comes first and
// additionalProperties serves the rest, so "tags" keeps "1" as a declared string while the
// unlisted "other" turns "on" into true.
TEST(ArgumentNormalization, DescentIntoArraysAndObjects) {
  const auto schema = parse(R"({"type": "object",
      "properties": {"n": {"type": "integer"}, "tags": {"type": "string"}},
      "additionalProperties": {"type": "boolean"}})");
  const auto value = JSONValue::object({{"n", s("5")}, {"tags", s("1")}, {"other", s("on")}});
  EXPECT_EQ(coerceJSONValue(value, &schema, 0),
            JSONValue::object({{"n", i(5)}, {"tags", s("1")}, {"other", b(true)}}));

  // An additionalProperties of true permits extra members but names no type, so there is nothing
  // to convert them to.
  const auto noAdditional = parse(R"({"type": "object", "properties": {"n": {"type": "integer"}},
                                      "additionalProperties": true})");
  EXPECT_EQ(coerceJSONValue(JSONValue::object({{"x", s("5")}}), &noAdditional, 0),
            JSONValue::object({{"x", s("5")}}));

  // Descent depends on the value's kind, not the declared name.
  const auto declaredInteger = parse(R"({"type": "integer", "items": {"type": "integer"}})");
  EXPECT_EQ(coerceJSONValue(JSONValue::array({s("4")}), &declaredInteger, 0),
            JSONValue::array({i(4)}));
  // "string" anywhere in the declared names converts nothing, also inside containers.
  const auto strings = parse(R"({"type": ["array", "string"], "items": {"type": "integer"}})");
  EXPECT_EQ(coerceJSONValue(JSONValue::array({s("4")}), &strings, 0), JSONValue::array({s("4")}));
  // Values that are not strings, arrays or objects never change.
  const auto text = parse(R"({"type": "string"})");
  EXPECT_EQ(coerceJSONValue(i(3), &text, 0), i(3));
  // A null schema pointer is a valid argument and leaves the value as it is.
  EXPECT_EQ(coerceJSONValue(s("3"), nullptr, 0), s("3"));
}

// The bound is 32 levels: a value at depth 31 still converts, one at depth 32 does not.
TEST(ArgumentNormalization, DepthBound) {
  EXPECT_EQ(coerce("5", R"({"type": "integer"})", 31), i(5));
  EXPECT_EQ(coerce("5", R"({"type": "integer"})", 32), s("5"));
  // A value 32 levels down is never converted, whatever its schema says.
  LooseValue schema = parse(R"({"type": "integer"})");
  JSONValue value = s("5");
  JSONValue converted = i(5);
  // Schema, value and expected result are wrapped together, so that after the loop the innermost
  // "5" sits inside 32 arrays and the schema describes every level.
  for (int level = 0; level < 32; ++level) {
    schema = LooseValue{{"type", "array"}, {"items", schema}};
    value = JSONValue::array({value});
    converted = JSONValue::array({converted});
  }
  EXPECT_EQ(coerceJSONValue(value, &schema, 0), value);
  // Starting one array further in puts the same "5" at level 31, just inside the bound, so now it
  // converts.
  EXPECT_EQ(coerceJSONValue(value.arrayValue()[0], &schema["items"], 0), converted.arrayValue()[0]);
}

TEST(ArgumentNormalization, Calls) {
  // The first definition declares "n" as a string under another name. A lookup that took the wrong
  // tool would leave " 12" unconverted and fail the first expectation.
  const ToolDefinitions tools = {
      parse(R"({"type": "function", "function": {"name": "other",
                "parameters": {"type": "object", "properties": {"n": {"type": "string"}}}}})"),
      parse(R"({"type": "function", "function": {"name": "f", "parameters": {"type": "object",
                "properties": {"n": {"type": "integer"}, "flag": {"type": "boolean"}}}}})"),
      parse(R"({"name": "flat", "parameters": {"type": "object",
                "properties": {"n": {"type": "integer"}}}})"),
  };
  const ToolCall call{{"f", {{"n", s(" 12")}, {"flag", s("yes")}, {"extra", s("3")}}}, "id1"};
  // Each argument is converted by its own property schema; "extra" has none and stays "3", and the
  // call's id is carried over.
  const auto normalized = normalizeToolCallArguments(call, tools);
  EXPECT_EQ(normalized,
            (ToolCall{{"f", {{"n", i(12)}, {"flag", b(true)}, {"extra", s("3")}}}, "id1"}));
  // From here on, a call comes back equal to the original when there are no definitions, when its
  // tool is not declared or when it has no arguments.
  EXPECT_EQ(normalizeToolCallArguments(call, std::nullopt), call);
  const ToolCall undeclared{{"missing", {{"n", s("1")}}}, std::nullopt};
  EXPECT_EQ(normalizeToolCallArguments(undeclared, tools), undeclared);
  const ToolCall empty{{"f", {}}, std::nullopt};
  EXPECT_EQ(normalizeToolCallArguments(empty, tools), empty);
  // A flat definition's parameters are found by the schema lookup.
  EXPECT_EQ(normalizeToolCallArguments({{"flat", {{"n", s("2")}}}, std::nullopt}, tools),
            (ToolCall{{"flat", {{"n", i(2)}}}, std::nullopt}));
  // A tool that declares parameters without properties gives no argument a type, so the call is
  // unchanged.
  const ToolDefinitions noProperties = {
      parse(R"({"function": {"name": "f", "parameters": {"type": "object"}}})")};
  EXPECT_EQ(normalizeToolCallArguments(call, noProperties), call);
}

}  // namespace
}  // namespace VantrelCommon
