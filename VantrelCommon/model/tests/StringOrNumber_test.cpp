/*
 * Pins down how JSON that may be a scalar or a list decodes, converts and encodes. Decoded values
 * are compared with ones built by the factory functions, so a test fails if the wrong alternative
 * is chosen even when the number is the same. Rejected input is checked through the decoding error
 * it raises.
 */
#include "VantrelCommon/model/StringOrNumber.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "json/Decoder.h"
#include "json/Encoder.h"

namespace {

using ::testing::ElementsAre;
using VantrelCommon::IntOrIntArray;
using VantrelCommon::StringOrNumber;

StringOrNumber read(std::string_view text) {
  return json::decode<StringOrNumber>(text);
}

TEST(IntOrIntArrayTest, DecodeSubscriptAndEncode) {
  auto single = json::decode<IntOrIntArray>("7");
  EXPECT_THAT(single.values, ElementsAre(7));
  // A value decoded from a lone integer answers an index past its single element, here 3, with
  // that same integer.
  EXPECT_EQ(single[3], 7);
  EXPECT_EQ(json::encode(single), "7");
  auto list = json::decode<IntOrIntArray>("[7, 8]");
  EXPECT_EQ(list[1], 8);
  EXPECT_EQ(json::encode(list), "[7,8]");
  auto empty = json::decode<IntOrIntArray>("[]");
  EXPECT_TRUE(empty.values.empty());
  EXPECT_EQ(json::encode(empty), "[]");
  // Equality does not depend on whether the value was built from a scalar or from a one-element
  // vector.
  EXPECT_EQ(IntOrIntArray(5), IntOrIntArray(std::vector<std::int64_t>{5}));
}

TEST(IntOrIntArrayTest, OtherShapesFailWithTheTypedMessage) {
  for (const char* text : {"[1, 2.5]", "2.5", "\"3\"", "true", "{}", "[null]"}) {
    try {
      json::decode<IntOrIntArray>(text);
      // ADD_FAILURE records the miss without throwing, so the loop still tries the remaining
      // texts.
      ADD_FAILURE() << text << ": no error";
    } catch (const json::DecodingError& e) {
      EXPECT_EQ(e.kind(), json::DecodingError::Kind::typeMismatch) << text;
      EXPECT_EQ(e.debugDescription(), "Expected Int or [Int]") << text;
      EXPECT_EQ(e.type(), "IntOrIntArray") << text;
    }
  }
}

TEST(StringOrNumberTest, ReadingOrder) {
  EXPECT_EQ(read("3"), StringOrNumber::int_(3));
  EXPECT_EQ(read("3.5"), StringOrNumber::float_(3.5f));
  EXPECT_EQ(read("[1, 2]"), StringOrNumber::ints({1, 2}));
  // With no element to decide the type, an empty list settles on ints rather than floats.
  EXPECT_EQ(read("[]"), StringOrNumber::ints({}));
  // One fractional element turns the whole list into floats, so 1 becomes 1.0f.
  EXPECT_EQ(read("[1, 2.5]"), StringOrNumber::floats({1.0f, 2.5f}));
  EXPECT_EQ(read("true"), StringOrNumber::bool_(true));
  EXPECT_EQ(read("\"3\""), StringOrNumber::string("3"));
  // More precision than 32 bits holds is rounded to the nearest float.
  EXPECT_EQ(std::get<float>(read("0.1000000000000000055511151231257827").value()), 0.1f);
  for (const char* text : {"{}", "null", "[\"a\"]"}) {
    EXPECT_THROW(read(text), json::DecodingError) << text;
  }
}

TEST(StringOrNumberTest, Accessors) {
  // A float gives no int even when it is whole, while a bool counts as 1 and a list converts only
  // if it has exactly one element.
  EXPECT_FALSE(StringOrNumber::float_(2.0f).asInt());
  EXPECT_EQ(StringOrNumber::bool_(true).asInt(), 1);
  EXPECT_EQ(StringOrNumber::ints({4}).asInt(), 4);
  EXPECT_FALSE(StringOrNumber::ints({4, 5}).asInt());
  EXPECT_FALSE(StringOrNumber::string("4").asInt());
  EXPECT_EQ(StringOrNumber::ints({4}).asFloat(), 4.0f);
  EXPECT_EQ(StringOrNumber::floats({2.5f}).asFloat(), 2.5f);
  EXPECT_FALSE(StringOrNumber::ints({4, 5}).asFloat());
  EXPECT_EQ(StringOrNumber::bool_(false).asFloat(), 0.0f);
  // Bools convert to a float list, as checked below, but not to an int list.
  EXPECT_FALSE(StringOrNumber::bool_(true).asInts());
  EXPECT_THAT(*StringOrNumber::int_(3).asInts(), ElementsAre(3));
  EXPECT_FALSE(StringOrNumber::string("x").asFloats());
  EXPECT_THAT(*StringOrNumber::ints({1, 2}).asFloats(), ElementsAre(1.0f, 2.0f));
  EXPECT_THAT(*StringOrNumber::bool_(true).asFloats(), ElementsAre(1.0f));
}

TEST(StringOrNumberTest, EqualityAndEncoding) {
  EXPECT_NE(StringOrNumber::int_(1), StringOrNumber::float_(1.0f));
  EXPECT_NE(StringOrNumber::float_(NAN), StringOrNumber::float_(NAN));
  // "é" precomposed and decomposed are canonically equivalent.
  EXPECT_EQ(StringOrNumber::string("\xC3\xA9"), StringOrNumber::string("e\xCC\x81"));
  EXPECT_NE(StringOrNumber::ints({1}), StringOrNumber::ints({1, 1}));
  EXPECT_EQ(json::encode(StringOrNumber::float_(0.1f)), "0.1");
  EXPECT_EQ(json::encode(StringOrNumber::ints({1, 2})), "[1,2]");
  EXPECT_EQ(json::encode(StringOrNumber::bool_(false)), "false");
  EXPECT_EQ(json::encode(StringOrNumber::string("a")), "\"a\"");
  for (const char* text : {"3", "3.5", "[1,2]", "[1.5,2]", "true", "\"x\""}) {
    // The texts must survive a round trip unchanged: in "[1.5,2]" the 2 is held as a float, yet is
    // written without a decimal point.
    EXPECT_EQ(json::encode(read(text)), text);
  }
}

}  // namespace
