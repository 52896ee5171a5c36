// Tool results as snake-case JSON text, encoding failures reported, and the JSON5 reader.
#include "VantrelCommon/generate/EncodingConveniences.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace VantrelCommon {
namespace {

struct Forecast {
  int dayCount = 2;
  double chanceOfRain = 0.5;
  void encode(json::Encoder& e) const {
    e.encode("dayCount", dayCount);
    e.encode("chanceOfRain", chanceOfRain);
  }
};

// Combines a list of nested objects with a string-keyed map, so key conversion is exercised below
// the top level and on map keys as well as field names.
struct Report {
  std::vector<Forecast> upcomingDays;
  std::map<std::string, int> sourceURLCounts;
  void encode(json::Encoder& e) const {
    e.encode("upcomingDays", upcomingDays);
    e.encode("sourceURLCounts", sourceURLCounts);
  }
};

struct Pending {
  int ticketCount = 2;
  void encode(json::Encoder& e) const { e.encode("ticketCount", ticketCount); }
};

// NaN has no JSON representation, so encoding this value has to fail.
struct Broken {
  void encode(json::Encoder& e) const { e.encode("reading", std::nan("")); }
};

// A run of capitals counts as one word, and its last capital starts the next word when a lowercase
// letter follows: "myURLProperty" splits into my, url, property. A digit after such a run also
// starts a word, as in "source_url_2x". Leading underscores, existing snake case, the empty string
// and accented letters come through intact.
TEST(EncodingConveniencesTest, CamelCaseWordsBecomeSnakeCase) {
  const struct {
    const char* key;
    const char* snake;
  } cases[] = {{"ticketCount", "ticket_count"},
               {"sourceURL", "source_url"},
               {"myURLProperty", "my_url_property"},
               {"value", "value"},
               {"sourceURL2x", "source_url_2x"},
               {"aB", "a_b"},
               {"_privateKey", "_private_key"},
               {"already_snake", "already_snake"},
               {"", ""},
               {"crèmeBrûlée", "crème_brûlée"}};
  for (const auto& c : cases) EXPECT_EQ(convertToSnakeCase(c.key), c.snake) << c.key;
}

TEST(EncodingConveniencesTest, ToolResultIsCompactJsonWithSnakeCaseKeysAtEveryDepth) {
  EXPECT_EQ(toolResult(Pending{}), R"({"ticket_count":2})");
  // The key "primaryHost" is map data rather than a field name, yet it becomes "primary_host" too.
  // Fields appear in the order encode() writes them.
  const Report report{.upcomingDays = {Forecast{}}, .sourceURLCounts = {{"primaryHost", 1}}};
  EXPECT_EQ(toolResult(report), R"({"upcoming_days":[{"day_count":2,"chance_of_rain":0.5}],)"
                                R"("source_url_counts":{"primary_host":1}})");
}

TEST(EncodingConveniencesTest, AFailedEncodingIsReportedNotAnEmptyObject) {
  EXPECT_THROW(toolResult(Broken{}), json::EncodingError);
  // A bare value fails in the same way as a field inside an object.
  EXPECT_THROW(toolResult(std::numeric_limits<double>::infinity()), json::EncodingError);
}

TEST(EncodingConveniencesTest, Json5ReaderAcceptsTheRelaxedSyntax) {
  const auto decoder = JSONDecoder::json5();
  EXPECT_TRUE(decoder.options.allowJSON5);
  // One input covers a comment, an unquoted key, a single-quoted key, a hexadecimal number (0x10
  // is 16) and a trailing comma.
  const auto values = decoder.decode<std::map<std::string, int>>(
      "{ // a comment\n  unquoted: 1, 'single': 0x10, trailing: 3, }");
  EXPECT_EQ(values, (std::map<std::string, int>{{"unquoted", 1}, {"single", 16}, {"trailing", 3}}));
  // A default decoder remains strict and rejects the unquoted key.
  EXPECT_THROW((JSONDecoder{}.decode<std::map<std::string, int>>("{a: 1}")), json::DecodingError);
}

}  // namespace
}  // namespace VantrelCommon
