#include "VantrelCommon/generate/GenerationConfigFile.h"

#include <gtest/gtest.h>

#include "json/Decoder.h"
#include "json/Encoder.h"

using namespace VantrelCommon;

namespace {

GenerationConfigFile decode(const std::string& text) {
  return json::decode<GenerationConfigFile>(text, {.allowJSON5 = true});
}

TEST(GenerationConfigFileTest, EndTokenIdsAndStopStrings) {
  EXPECT_EQ(decode(R"({"eos_token_id": 2})").eosTokenIds, IntOrIntArray(2));
  EXPECT_EQ(decode(R"({"eos_token_id": [1, 106]})").eosTokenIds,
            IntOrIntArray(std::vector<std::int64_t>{1, 106}));
  EXPECT_FALSE(decode(R"({"eos_token_id": null})").eosTokenIds);
  EXPECT_EQ(decode(R"({"stop": "###"})").stopStrings, (std::set<std::string>{"###"}));
  EXPECT_EQ(decode(R"({"stop_strings": ["a", "b"], "stop": "a"})").stopStrings,
            (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(decode(R"({"stop_strings": 3, "stop": [1]})").stopStrings.empty());
  EXPECT_THROW(decode(R"({"eos_token_id": "two", "stop": "x"})"), json::DecodingError);
  EXPECT_THROW(decode("[1]"), json::DecodingError);
}

TEST(GenerationConfigFileTest, EncodesTheIdsAndTheSortedStopStrings) {
  GenerationConfigFile file{IntOrIntArray(7), {"b", "a"}};
  EXPECT_EQ(json::encode(file), R"({"eos_token_id":7,"stop_strings":["a","b"]})");
  EXPECT_EQ(json::encode(GenerationConfigFile{}), "{}");
}

}  // namespace
