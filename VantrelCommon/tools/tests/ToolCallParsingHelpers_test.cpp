/*
 * Pins down the helpers that the dialect parsers share: finding a leading JSON object, reading a
 * JSON call, and using the declared schemas to give argument text a type. Most checks feed small
 * JSON texts through parse() and compare the resulting values. The schema tests show that the
 * helpers do not accept the same shapes of definition, so changing one lookup to match another
 * would alter how arguments are typed.
 */
#include "VantrelCommon/tools/parsers/ToolCallParsingHelpers.h"

#include <gtest/gtest.h>

#include "VantrelCommon/tools/validation/DeclaredParameterTypes.h"
#include "VantrelCommon/tools/validation/ToolSchemaValidator.h"
#include "support/Printers.h"

namespace VantrelCommon {
namespace {

LooseValue parse(std::string_view text) {
  return LooseValue::parse(text);
}

TEST(JSONLeadingObjectScanner, FindsTheLeadingObject) {
  const JSONLeadingObjectScanner scanner;
  // Expected holds the object and the text after it. White space before the object belongs to
  // neither, while the rest keeps its own, as in " tail". Braces inside strings do not count, and
  // an escaped quote does not end a string. An object that is not closed, or that is not the first
  // thing in the text, gives nothing.
  const struct {
    const char* text;
    std::optional<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"  {\"a\": 1} tail", std::make_pair("{\"a\": 1}", " tail")},
      {"{\"a\": \"}\"}", std::make_pair("{\"a\": \"}\"}", "")},
      {R"({"a": "\"}"} x)", std::make_pair(R"({"a": "\"}"})", " x")},
      {R"({"a": {"b": [1, "{"]}}{"c": 2})",
       std::make_pair(R"({"a": {"b": [1, "{"]}})", R"({"c": 2})")},
      {"{\"a\": 1", std::nullopt},
      {"x{}", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\n\t{}", std::make_pair("{}", "")},
      {"{\u0301}", std::nullopt},  // "{" with a combining mark is another character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = scanner.leadingObject(c.text);
    // Fatal, because the lines below read both optionals once found has a value.
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->object, c.expected->first);
      EXPECT_EQ(found->rest, c.expected->second);
    }
  }
}

TEST(DecodeJSONToolCall, Forms) {
  const auto call = [](std::string name, JSONValue::Object arguments,
                       std::optional<std::string> id) {
    return std::optional<ToolCall>(
        ToolCall{{std::move(name), std::move(arguments)}, std::move(id)});
  };
  // Arguments may be an object or a string that holds one, but a string holding an array is
  // refused. An outer id wins over the one inside "function", and an outer id of 7 is no string,
  // so "b" is used. If "function" is not an object, the top level is read and gives "g". The value
  // 1e400 lies beyond the range of a double, which refuses the whole call.
  const struct {
    const char* text;
    std::optional<ToolCall> expected;
  } cases[] = {
      {R"({"name": "f", "arguments": {"a": 1}})", call("f", {{"a", JSONValue::integer(1)}}, {})},
      {R"({"name": "f", "arguments": "{\"a\": 1.5}"})",
       call("f", {{"a", JSONValue::floating(1.5)}}, {})},
      {R"({"name": "f", "arguments": "[1]"})", std::nullopt},
      {R"({"name": "f", "arguments": "not json"})", std::nullopt},
      {R"({"name": "f"})", std::nullopt},
      {R"({"name": 3, "arguments": {}})", std::nullopt},
      {R"({"name": "f", "arguments": [1]})", std::nullopt},
      {R"({"id": "a", "function": {"id": "b", "name": "f", "arguments": {}}})", call("f", {}, "a")},
      {R"({"function": {"id": "b", "name": "f", "arguments": {}}})", call("f", {}, "b")},
      {R"({"id": 7, "function": {"id": "b", "name": "f", "arguments": {}}})", call("f", {}, "b")},
      {R"({"function": "f", "name": "g", "arguments": {}})", call("g", {}, {})},
      {R"([{"name": "f", "arguments": {}}])", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"name": "f", "arguments": {}} trailing)", std::nullopt},
      {R"({"name": "f", "arguments": {"big": 1e400}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeJSONToolCall(c.text), c.expected);
  }
}

TEST(JSONCompatibleValue, KeepsJSONKindsAndDescribesOthers) {
  const auto value = parse(R"({"a": [1, 2.5, true, null, "s"], "b": {"c": {}}})");
  EXPECT_EQ(jsonCompatibleValue(value), value);
  auto withBinary = LooseValue::array({LooseValue::binary({1, 2})});
  // The two bytes become a text that states their number, and the conversion reaches into the
  // array around them.
  EXPECT_EQ(jsonCompatibleValue(withBinary), parse(R"(["2 bytes"])"));
}

// Flat definitions ({"name", "parameters"} without "function") count for the schema lookup
// but not as declared tools.
TEST(DeclaredTools, NestedAndFlatDefinitions) {
  const ToolDefinitions flatOnly = {parse(R"({"name": "f", "parameters": {"type": "object",
      "properties": {"n": {"type": "integer"}}}})")};
  const ToolDefinitions nested = {parse(R"({"type": "function", "function": {"name": "f",
      "parameters": {"type": "object", "properties": {"n": {"type": "integer"}}}}})")};
  // Without definitions, whether the list is missing or empty, every name counts as declared.
  EXPECT_TRUE(isDeclaredTool("anything", std::nullopt));
  EXPECT_TRUE(isDeclaredTool("anything", ToolDefinitions{}));
  EXPECT_TRUE(isDeclaredTool("f", nested));
  EXPECT_FALSE(isDeclaredTool("g", nested));
  EXPECT_FALSE(isDeclaredTool("f", flatOnly));

  EXPECT_NE(ToolSchemaValidator::parametersEntry("f", flatOnly), nullptr);
  EXPECT_EQ(declaredParameterType("f", "n", flatOnly), std::nullopt);
  EXPECT_EQ(declaredParameterProperties("f", flatOnly), LooseValue::object());
  // The text becomes a number although declaredParameterType finds no type in the flat form:
  // coercion goes by the schema lookup, which accepts both forms.
  EXPECT_EQ(coerceArgumentText("5", "n", "f", flatOnly), LooseValue(5));
  EXPECT_EQ(declaredParameterType("f", "n", nested), "integer");
  EXPECT_EQ(coerceArgumentText("5", "n", "f", nested), LooseValue(5));
}

TEST(DeclaredParameterTypes, TypesOfSchemas) {
  // Sorts the names so that the checks do not depend on the order in which the types are found.
  const auto types = [](std::string_view schema) {
    const auto node = parse(schema);
    auto names = declaredTypes(&node);
    std::sort(names.begin(), names.end());
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(types(R"({"type": ["string", "null"]})"), (Names{"null", "string"}));
  // Without a "type", the types come from the kinds of the enum values. These seven values are of
  // seven kinds, and 1 counts as an integer while 2.5 is a number.
  EXPECT_EQ(types(R"({"enum": ["a", 1, 2.5, true, null, [1], {}]})"),
            (Names{"array", "boolean", "integer", "null", "number", "object", "string"}));
  // An alternative that names no type adds "string".
  EXPECT_EQ(types(R"({"anyOf": [{"type": "integer"}, {}]})"), (Names{"integer", "string"}));
  // An alternative that is not an object spoils the whole list, so the integer beside it is
  // dropped and only the default remains.
  EXPECT_EQ(types(R"({"oneOf": [{"type": "integer"}, 3]})"), (Names{"string"}));
  EXPECT_EQ(types("{}"), (Names{"string"}));
  EXPECT_EQ(declaredTypes(nullptr), (Names{"string"}));
}

TEST(DeclaredParameterTypes, Lookups) {
  // The tool is defined twice on purpose, first without a "type" for "a" and then with one, to
  // show which definition each lookup settles on.
  const ToolDefinitions tools = {
      parse(R"({"function": {"name": "f", "parameters": {"properties": {"a": {"enum": [1]}}}}})"),
      parse(R"({"function": {"name": "f", "parameters": {"type": "object",
                "properties": {"a": {"type": "integer"}, "b": {"type": "object"}}}}})"),
  };
  EXPECT_EQ(declaredParameterType("f", "a", tools), "integer");  // the first with a "type"
  EXPECT_EQ(declaredParameterType("f", "c", tools), std::nullopt);
  // Unlike the type lookup above, this one stays with the first definition of that name, so "b"
  // from the second is absent.
  EXPECT_EQ(declaredParameterProperties("f", tools), parse(R"({"a": {"enum": [1]}})"));
  EXPECT_EQ(declaredParameterProperties("g", tools), LooseValue::object());
  EXPECT_EQ(declaredParameterProperties("f", std::nullopt), LooseValue::object());

  EXPECT_EQ(coerceArgumentText("42", "a", "f", std::nullopt), LooseValue("42"));
  // Keeps only the second definition, where "a" has a type.
  const ToolDefinitions typed = {tools[1]};
  // The white space around the number is ignored because the declared type is integer.
  EXPECT_EQ(coerceArgumentText(" 42 ", "a", "f", typed), LooseValue(42));
  // For an object parameter, Python-style single quotes are read as well as JSON.
  EXPECT_EQ(coerceArgumentText("{'k': 1}", "b", "f", typed), parse(R"({"k": 1})"));
  // A parameter without a schema keeps its text, even when that text looks like a number.
  EXPECT_EQ(coerceArgumentText("42", "undeclared", "f", typed), LooseValue("42"));
}

}  // namespace
}  // namespace VantrelCommon
