/*
 * Pins down how JSONValue maps to and from loose JSON values and JSON text, and how it compares,
 * hashes and sketches a schema. The thread through the tests is the split between integers and
 * doubles: values coming in turn into integers when they are whole and fit 64 signed bits, while
 * values built by hand keep the kind they were given. Reading and writing failures are checked as
 * exceptions, with their message and path where these matter.
 */
#include "VantrelCommon/tools/values/JSONValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "VantrelCommon/tools/ToolCall.h"
#include "json/Decoder.h"
#include "json/Writer.h"
#include "support/Printers.h"

namespace VantrelCommon {
namespace {

// Goes through the same parse options as the ToolCall test below, so both see the same treatment
// of numbers that fit no type.
JSONValue read(std::string_view text) {
  return json::decode<JSONValue>(text, kJSONValueParseOptions);
}

TEST(JSONValue, FromLooseValuesTellsBooleansFromNumbersByKind) {
  EXPECT_EQ(JSONValue::from(LooseValue(1)), JSONValue::integer(1));
  EXPECT_EQ(JSONValue::from(LooseValue(true)), JSONValue::boolean(true));
  // A whole double such as 2.0 becomes an integer, and -0.0 loses its sign on the way. Values past
  // the signed 64-bit range stay doubles: 18446744073709551615 has no exact double and is rounded
  // to 2 to the power 64, and 9223372036854775808.0 is one above the largest integer.
  EXPECT_EQ(JSONValue::from(LooseValue(2.0)), JSONValue::integer(2));
  EXPECT_EQ(JSONValue::from(LooseValue(2.5)), JSONValue::floating(2.5));
  EXPECT_EQ(JSONValue::from(LooseValue(-0.0)), JSONValue::integer(0));
  EXPECT_EQ(JSONValue::from(LooseValue(std::uint64_t{18446744073709551615u})),
            JSONValue::floating(18446744073709551615.0));
  EXPECT_EQ(JSONValue::from(LooseValue(9223372036854775808.0)),
            JSONValue::floating(9223372036854775808.0));
  EXPECT_EQ(JSONValue::from(LooseValue(nullptr)), JSONValue::null());
  // Binary data has no JSON form, so only its length survives, as text.
  EXPECT_EQ(JSONValue::from(LooseValue::binary({1, 2, 3})), JSONValue::string("3 bytes"));

  const auto nested = JSONValue::from(LooseValue::parse(R"({"a": [1, "x", {"b": null}]})"));
  // The empty braces given for b make a default JSONValue, which must equal null.
  EXPECT_EQ(nested, JSONValue::object(
                        {{"a", JSONValue::array({JSONValue::integer(1), JSONValue::string("x"),
                                                 JSONValue::object({{"b", {}}})})}}));
}

TEST(JSONValue, RoundTripThroughLooseValues) {
  // Whole doubles do not survive the round trip: floating 2.0 returns as integer 2. The values
  // listed next avoid that case, so they must come back equal.
  EXPECT_EQ(JSONValue::from(JSONValue::floating(2.0).anyValue()), JSONValue::integer(2));
  const JSONValue values[] = {
      JSONValue::floating(2.5),
      JSONValue::string("é"),
      JSONValue::array({JSONValue::boolean(false), JSONValue::null()}),
      JSONValue::object({{"k", JSONValue::integer(-7)}}),
  };
  for (const auto& value : values) EXPECT_EQ(JSONValue::from(value.anyValue()), value);
  const auto dictionary =
      JSONValue::anyDictionary({{"n", JSONValue::null()}, {"d", JSONValue::floating(1.5)}});
  EXPECT_TRUE(dictionary.at("n").is_null());
  EXPECT_TRUE(dictionary.at("d").is_number_float());
}

// The value decides the kind, not the spelling: "3.0" and "1e2" read as integers 3 and 100.
// INT64_MAX is the last integer, and the next number up becomes a double.
TEST(JSONValue, ReadingPrefersIntegersAndRefusesWhatFitsNothing) {
  EXPECT_EQ(read("1"), JSONValue::integer(1));
  EXPECT_EQ(read("1.5"), JSONValue::floating(1.5));
  EXPECT_EQ(read("3.0"), JSONValue::integer(3));
  EXPECT_EQ(read("1e2"), JSONValue::integer(100));
  EXPECT_EQ(read("true"), JSONValue::boolean(true));
  EXPECT_EQ(read("null"), JSONValue::null());
  EXPECT_EQ(read("9223372036854775807"), JSONValue::integer(INT64_MAX));
  EXPECT_EQ(read("9223372036854775808"), JSONValue::floating(9223372036854775808.0));
  EXPECT_EQ(
      read(R"([{"a": [true]}, {}])"),
      JSONValue::array({JSONValue::object({{"a", JSONValue::array({JSONValue::boolean(true)})}}),
                        JSONValue::object({})}));

  try {
    (void)read("1e400");
    FAIL() << "read";
  } catch (const json::DecodingError& error) {
    // 1e400 is beyond the range of a double, so it fits neither number kind. The path is empty
    // because the failing value is the root itself.
    EXPECT_EQ(error.kind(), json::DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(error.debugDescription(), "Cannot decode JSON value");
    EXPECT_TRUE(error.codingPath().empty());
  }
  // An unreadable member fails the outermost JSONValue, at that value's path.
  try {
    (void)json::decode<ToolCall>(R"({"function": {"name": "f", "arguments": {"a": [1, -1e999]}}})",
                                 kJSONValueParseOptions);
    FAIL() << "read";
  } catch (const json::DecodingError& error) {
    EXPECT_EQ(error.debugDescription(), "Cannot decode JSON value");
    // The path stops at "a" and does not name index 1 of the array, where the bad number stands.
    EXPECT_EQ(json::pathString(error.codingPath()), "function.arguments.a");
  }
}

TEST(JSONValue, WritingKeepsCasesAndRefusesNonFiniteDoubles) {
  const auto value = JSONValue::object({{"b", JSONValue::boolean(false)},
                                        {"i", JSONValue::integer(-3)},
                                        {"d", JSONValue::floating(0.25)},
                                        {"s", JSONValue::string("x\"y")},
                                        {"n", JSONValue::null()}});
  const auto text = json::encode(value);
  // Comparing after reading back, instead of matching the text, leaves the order of the written
  // keys open.
  EXPECT_EQ(read(text), value);
  EXPECT_EQ(json::encode(JSONValue::integer(5)), "5");  // never wrapped
  EXPECT_THROW((void)json::encode(JSONValue::floating(std::nan(""))), json::EncodingError);
  // The check must reach inside containers, not only the outermost value.
  EXPECT_THROW((void)json::encode(JSONValue::array(
                   {JSONValue::floating(std::numeric_limits<double>::infinity())})),
               json::EncodingError);
}

// An array is described by its first element alone, so [1, "x"] gives integer items. An empty
// array has no items entry, but an empty object keeps an empty properties entry.
TEST(JSONValue, SchemaSketch) {
  const auto array = JSONValue::array({JSONValue::integer(1), JSONValue::string("x")});
  EXPECT_EQ(array.asSchema(),
            LooseValue::parse(R"({"type": "array", "items": {"type": "integer"}})"));
  EXPECT_EQ(JSONValue::array({}).asSchema(), LooseValue::parse(R"({"type": "array"})"));
  EXPECT_EQ(JSONValue::object({}).asSchema(),
            LooseValue::parse(R"({"type": "object", "properties": {}})"));
  EXPECT_EQ(
      JSONValue::object({{"a", JSONValue::floating(1.5)}, {"b", JSONValue::null()}}).asSchema(),
      LooseValue::parse(
          R"({"type": "object", "properties": {"a": {"type": "number"}, "b": {"type": "null"}}})"));
  EXPECT_EQ(JSONValue::boolean(true).asSchema(), LooseValue::parse(R"({"type": "boolean"})"));
}

TEST(JSONValue, EqualityAndHashing) {
  JSONValue::Object forward;
  forward.emplace("a", JSONValue::integer(1));
  forward.emplace("b", JSONValue::array({JSONValue::string("x")}));
  const auto reversed = JSONValue::from(LooseValue::parse(R"({"b": ["x"], "a": 1})"));
  EXPECT_EQ(JSONValue::object(forward), reversed);
  // Equal objects must hash alike whatever order their keys were given in, or unordered containers
  // would keep both.
  EXPECT_EQ(JSONValue::object(forward).hash(), reversed.hash());

  // Kinds are part of equality: integer 1, floating 1.0 and true all differ. Doubles follow the
  // usual floating-point rules, so NaN is unequal to itself, and the two zeros are equal and
  // therefore need the same hash.
  EXPECT_NE(JSONValue::integer(1), JSONValue::floating(1.0));
  EXPECT_NE(JSONValue::integer(1), JSONValue::boolean(true));
  const auto nan = JSONValue::floating(std::nan(""));
  EXPECT_NE(nan, nan);
  EXPECT_EQ(JSONValue::floating(0.0), JSONValue::floating(-0.0));
  EXPECT_EQ(JSONValue::floating(0.0).hash(), JSONValue::floating(-0.0).hash());
  EXPECT_NE(JSONValue::array({JSONValue::integer(1), JSONValue::integer(2)}),
            JSONValue::array({JSONValue::integer(2), JSONValue::integer(1)}));
  EXPECT_NE(JSONValue::object({{"a", {}}}), JSONValue::object({{"b", {}}}));

  std::unordered_set<JSONValue> set{JSONValue::integer(1), JSONValue::floating(1.0),
                                    JSONValue::string("1"), JSONValue::integer(1)};
  // Four values go in and the repeated integer 1 is dropped, leaving the integer, the double and
  // the string.
  EXPECT_EQ(set.size(), 3u);
}

TEST(JSONValue, DeepValuesFromTheReaderCompareAndHashWithoutRecursion) {
  // The reader's own bound (512 levels) limits what model text can build.
  const std::string deep = std::string(500, '[') + "1" + std::string(500, ']');
  const auto a = read(deep);
  // Converting out and back gives a second, separately built tree, so the comparison has to walk
  // all 500 levels.
  const auto b = JSONValue::from(a.anyValue());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // 600 levels exceed the reader's bound, so it throws instead of building the value.
  EXPECT_THROW((void)read(std::string(600, '[') + std::string(600, ']')), json::DecodingError);
}

}  // namespace
}  // namespace VantrelCommon
