/*
 * Checks how tools are described as JSON schemas and how a ToolCall is run, encoded, decoded,
 * compared and hashed. Parameters give schema fragments, a Tool assembles these into its
 * definition, and ToolCall::execute turns the call's arguments into the tool's input type before
 * it runs the closure. Schemas are compared as parsed values, while encoded calls are compared as
 * exact text. The tests share no mutable state; the counter that proves whether a closure ran is
 * local to its test.
 */
#include "VantrelCommon/tools/Tool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

#include "VantrelCommon/tools/ToolCall.h"
#include "VantrelCommon/tools/ToolParameter.h"
#include "json/Decoder.h"
#include "json/Encoder.h"
#include "support/Printers.h"

namespace VantrelCommon {
namespace {

LooseValue parse(std::string_view text) {
  return LooseValue::parse(text);
}

// Required and optional parameters give the same fragment, because being required is recorded in
// the "required" list of the enclosing object and not in the parameter's own schema. The extra
// entries are merged after the generated ones, so an extra "type" of "text" replaces "string".
TEST(ToolParameter, SchemaFragments) {
  struct Case {
    const char* name;
    ToolParameter parameter;
    const char* schema;
  };
  const Case cases[] = {
      {"required int", ToolParameter::required("n", ToolParameterType::integer(), "count"),
       R"({"type": "integer", "description": "count"})"},
      {"optional has the same schema",
       ToolParameter::optional("n", ToolParameterType::integer(), "count"),
       R"({"type": "integer", "description": "count"})"},
      {"data", ToolParameter::required("blob", ToolParameterType::data(), "bytes"),
       R"({"type": "string", "contentEncoding": "base64", "description": "bytes"})"},
      {"nested arrays carry bare fragments",
       ToolParameter::required(
           "grid",
           ToolParameterType::array(ToolParameterType::array(ToolParameterType::floating())),
           "rows"),
       R"({"type": "array", "items": {"type": "array", "items": {"type": "number"}},
           "description": "rows"})"},
      {"empty object", ToolParameter::required("o", ToolParameterType::object({}), ""),
       R"({"type": "object", "properties": {}, "required": [], "description": ""})"},
      {"object members keep their own entries",
       ToolParameter::required(
           "place",
           ToolParameterType::object(
               {ToolParameter::required("city", ToolParameterType::string(), "City",
                                        parse(R"({"minLength": 1})")),
                ToolParameter::optional("zip", ToolParameterType::string(), "Zip")}),
           "Where"),
       R"({"type": "object",
           "properties": {"city": {"type": "string", "description": "City", "minLength": 1},
                          "zip": {"type": "string", "description": "Zip"}},
           "required": ["city"], "description": "Where"})"},
      {"extra entries merge last and win",
       ToolParameter::required("unit", ToolParameterType::string(), "Unit",
                               parse(R"({"enum": ["c", "f"], "minimum": 0, "type": "text",
                                         "description": "Replaced"})")),
       R"({"type": "text", "description": "Replaced", "enum": ["c", "f"], "minimum": 0})"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.parameter.schema(), parse(c.schema));
  }
}

TEST(Tool, SchemaFromParameters) {
  // A tool without parameters still carries an empty "properties" object and an empty "required"
  // list.
  const Tool<LooseValue, LooseValue> empty("noop", "", {}, [](LooseValue v) { return v; });
  EXPECT_EQ(empty.schema(), parse(R"({"type": "function", "function": {"name": "noop",
      "description": "", "parameters": {"type": "object", "properties": {}, "required": []}}})"));
  EXPECT_EQ(empty.name(), "noop");

  const Tool<LooseValue, LooseValue> weather(
      "get_weather", "Weather",
      {ToolParameter::required("city", ToolParameterType::string(), "City"),
       ToolParameter::optional("days", ToolParameterType::integer(), "Days"),
       ToolParameter::required("city", ToolParameterType::integer(), "Again")},
      [](LooseValue v) { return v; });
  const auto& parameters = weather.schema()["function"]["parameters"];
  // The list gets one entry for each required declaration, so the repeated "city" stands twice and
  // the optional "days" is left out. The properties are keyed by name, so three declarations leave
  // two members.
  EXPECT_EQ(parameters["required"], parse(R"(["city", "city"])"));
  EXPECT_EQ(parameters["properties"]["city"]["type"], "integer");  // the later one wins
  EXPECT_EQ(parameters["properties"].size(), 2u);

  // A definition whose name can't be read gives an empty name and no error, whether "function" is
  // absent or its "name" is not a string.
  EXPECT_EQ(toolName(parse(R"({"name": "flat"})")), "");
  EXPECT_EQ(toolName(parse(R"({"function": {"name": 3}})")), "");
}

// Input type for the execute test. The initializer of days does not make the key optional: decode
// asks for it with required, so a call without "days" fails.
struct WeatherInput {
  std::string city;
  std::int64_t days = 0;
  std::optional<std::string> unit;
  static WeatherInput decode(const json::Decoder& decoder) {
    // The braces fill the members in declaration order, so reordering the fields means reordering
    // these reads.
    const auto c = decoder.container();
    return {c.required<std::string>("city"), c.required<std::int64_t>("days"),
            c.optional<std::string>("unit")};
  }
};

struct WeatherOutput {
  std::string summary;
};

TEST(ToolCall, ExecuteDecodesArgumentsIntoTheInput) {
  // Counts closure runs, so that the failing calls below can be shown to stop before the closure.
  int calls = 0;
  const Tool<WeatherInput, WeatherOutput> tool(
      "get_weather", "Weather", {}, [&](WeatherInput input) {
        ++calls;
        return WeatherOutput{input.city + " " + std::to_string(input.days) + " " +
                             input.unit.value_or("-")};
      });
  // Builds a call without an id whose default name matches the tool, so a case passes a name only
  // to provoke a mismatch.
  const auto call = [](JSONValue::Object arguments, std::string name = "get_weather") {
    return ToolCall{{std::move(name), std::move(arguments)}, std::nullopt};
  };
  // An integral double reads as an integer; extra arguments are ignored; null is absent.
  EXPECT_EQ(call({{"city", JSONValue::string("Oslo")},
                  {"days", JSONValue::floating(2.0)},
                  {"unit", JSONValue::null()},
                  {"extra", JSONValue::boolean(true)}})
                .execute(tool)
                .summary,
            "Oslo 2 -");
  EXPECT_EQ(calls, 1);

  // Names are compared with case. These arguments also lack "days", yet the name error is the one
  // reported, so the name is checked before the arguments are decoded.
  try {
    (void)call({{"city", JSONValue::string("Oslo")}}, "Get_Weather").execute(tool);
    FAIL() << "executed";
  } catch (const ToolError& error) {
    EXPECT_EQ(error.kind(), ToolError::Kind::nameMismatch);
    EXPECT_STREQ(error.what(), "Tool name mismatch: expected 'get_weather' but got 'Get_Weather'");
  }
  EXPECT_THROW((void)call({{"city", JSONValue::string("Oslo")}}).execute(tool),
               json::DecodingError);  // "days" missing
  // NaN has no JSON form, so this fails with an EncodingError and not a DecodingError: the
  // arguments pass through encoding on their way to the input type.
  EXPECT_THROW(
      (void)call({{"city", JSONValue::string("Oslo")}, {"days", JSONValue::floating(std::nan(""))}})
          .execute(tool),
      json::EncodingError);
  // Still one run, from the successful call: the mismatch, the missing key and the NaN all ended
  // before the closure.
  EXPECT_EQ(calls, 1);

  // A definition without a "function" object gives the tool an empty name, which the message then
  // shows as expected ''.
  const Tool<WeatherInput, WeatherOutput> nameless(parse(R"({"type": "function"})"),
                                                   [](WeatherInput) { return WeatherOutput{}; });
  try {
    (void)call({}, "f").execute(nameless);
    FAIL() << "executed";
  } catch (const ToolError& error) {
    EXPECT_STREQ(error.what(), "Tool name mismatch: expected '' but got 'f'");
  }
}

TEST(ToolCall, JSONForm) {
  const ToolCall withID{{"f", {{"a", JSONValue::integer(1)}}}, "c1"};
  // The text comparison fixes the member order, with function before id. The call without an id
  // below must drop the key altogether and not write null.
  EXPECT_EQ(json::encode(withID), R"({"function":{"name":"f","arguments":{"a":1}},"id":"c1"})");
  const ToolCall withoutID{{"f", {}}, std::nullopt};
  EXPECT_EQ(json::encode(withoutID), R"({"function":{"name":"f","arguments":{}}})");

  // A null id reads as no id, unknown keys are ignored at both levels, and the order of the keys
  // does not matter.
  EXPECT_EQ(json::decode<ToolCall>(R"({"id": null, "x": 1,
                                       "function": {"arguments": {}, "name": "f", "y": 2}})"),
            withoutID);
  EXPECT_EQ(json::decode<ToolCall>(json::encode(withID)), withID);

  // An absent key and a value of the wrong type are told apart. Arguments given as a string of
  // JSON text are a type mismatch; they are not parsed a second time.
  const struct {
    const char* text;
    json::DecodingError::Kind kind;
  } failures[] = {
      {R"({"function": {"name": "f", "arguments": "{}"}})",
       json::DecodingError::Kind::typeMismatch},
      {R"({"function": {"name": "f"}})", json::DecodingError::Kind::keyNotFound},
      {R"({"function": {"arguments": {}}})", json::DecodingError::Kind::keyNotFound},
      {R"({"id": "x"})", json::DecodingError::Kind::keyNotFound},
      {R"({"function": {"name": 1, "arguments": {}}})", json::DecodingError::Kind::typeMismatch},
      {R"({"function": {"name": "f", "arguments": {}}, "id": 7})",
       json::DecodingError::Kind::typeMismatch},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.text);
    try {
      (void)json::decode<ToolCall>(failure.text);
      // ADD_FAILURE lets the loop go on to the remaining rows, where FAIL would leave the test.
      ADD_FAILURE() << "decoded";
    } catch (const json::DecodingError& error) {
      EXPECT_EQ(error.kind(), failure.kind);
    }
  }
}

TEST(ToolCall, EqualityAndHashing) {
  const ToolCall a{{"f", {{"x", JSONValue::integer(1)}, {"y", JSONValue::string("s")}}}, "id"};
  // The members are written in the opposite order to those of a, and must neither affect equality
  // nor the hash.
  const ToolCall b{ToolCall::Function::fromLooseArguments("f", parse(R"({"y": "s", "x": 1})")),
                   "id"};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  const ToolCall noID{a.function, std::nullopt};
  EXPECT_NE(a, noID);
  // Unequal calls may share a hash in general; this checks that the id takes part in it.
  EXPECT_NE(a.hash(), noID.hash());
  std::unordered_set<ToolCall> set{a, b, noID};
  // a and b collapse into one element, which needs both equal hashes and equality; noID is the
  // second.
  EXPECT_EQ(set.size(), 2u);
  // Loose arguments that are not an object, here an array, become an empty argument object.
  EXPECT_TRUE(ToolCall::Function::fromLooseArguments("f", parse("[1]")).arguments.empty());
}

}  // namespace
}  // namespace VantrelCommon
