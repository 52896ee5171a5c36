/*
 * Writes structs and documents as JSON text and checks the exact characters. Limits and Request
 * have an encode that names their members in the order the output must show; Limits also has a
 * decode, so it can be read back. The writer tests then fix the rules for strings and numbers, in
 * part by parsing the result again, and the last one covers the numbers that JSON cannot express.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "json/Decoder.h"
#include "json/Encoder.h"

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct Limits {
  int maxOutputTokens = 0;
  std::optional<int> maxPromptTokens;
  std::optional<std::uint64_t> memoryLimitBytes;

  void encode(json::Encoder& e) const {
    e.encode("maxOutputTokens", maxOutputTokens);
    // An empty optional is left out here, not written as null, just as with encodeIfPresent on the
    // next line.
    e.encode("maxPromptTokens", maxPromptTokens);
    e.encodeIfPresent("memoryLimitBytes", memoryLimitBytes);
  }
  static Limits decode(const json::Decoder& d) {
    auto c = d.container();
    // An absent member reads as an empty optional, so what encode leaves out comes back unchanged.
    return {c.required<int>("maxOutputTokens"), c.optional<int>("maxPromptTokens"),
            c.optional<std::uint64_t>("memoryLimitBytes")};
  }
};

struct Request {
  std::string modelDirectory;
  std::optional<std::string> language;
  double seconds = 0;
  float temperature = 0;
  Limits limits;
  // Unlike an empty member, an empty element is written as null; dropping it would shift the
  // elements after it.
  std::vector<std::optional<int>> slots;

  void encode(json::Encoder& e) const {
    e.encode("modelDirectory", modelDirectory);
    e.encode("language", language);
    e.encode("seconds", seconds);
    // Written with the shortest digits that identify the float, so 0.4f gives 0.4 and not the
    // longer digits of its value as a double.
    e.encode("temperature", temperature);
    e.encode("limits", limits);
    e.encode("slots", slots);
  }
};

TEST(Encoder, DeclarationOrderAbsentOptionalsOmittedSlashEscaped) {
  const Request request{"/Library/Models/example",       std::nullopt,     1.5, 0.4f,
                        {256, std::nullopt, 1ull << 40}, {1, std::nullopt}};
  EXPECT_EQ(
      json::encode(request),
      R"({"modelDirectory":"\/Library\/Models\/example","seconds":1.5,"temperature":0.4,)"
      R"("limits":{"maxOutputTokens":256,"memoryLimitBytes":1099511627776},"slots":[1,null]})");
  // The first 44 characters run up to and including the comma after the path, so the end of the
  // value is checked too.
  EXPECT_EQ(json::encode(request, {.escapeSlashes = false}).substr(0, 44),
            R"({"modelDirectory":"/Library/Models/example",)");
}

TEST(Encoder, RoundTripThroughDecoder) {
  const Limits limits{16, 4096, std::nullopt};
  const auto back = json::decode<Limits>(json::encode(limits));
  EXPECT_EQ(back.maxOutputTokens, 16);
  EXPECT_EQ(back.maxPromptTokens, 4096);
  EXPECT_FALSE(back.memoryLimitBytes);
  const std::string detail = "a/b \"q\" \\ \x01 \xC3\xA9 \xF0\x9F\x98\x80";
  OrderedJson doc = {{"detail", detail}};
  EXPECT_EQ(json::parse(json::write(doc))["detail"], detail);
  // A parsed document can be encoded as a member.
  json::Encoder e;
  e.encode("schema", json::parse(R"({"type":"array","items":{"type":"string"}})"));
  // The schema was parsed into an unordered Json, which sorts its keys, so items comes before type
  // although the input has them the other way round.
  EXPECT_EQ(json::write(e.object()), R"({"schema":{"items":{"type":"string"},"type":"array"}})");
}

TEST(Writer, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/", R"("\/")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b\xE2\x82",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(json::quoted(c.in), c.out);
  }
}

TEST(Writer, Numbers) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {123456.789, "123456.789"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "1e+20"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::formatDouble(c.value), c.text);
    // Whole numbers are written without a point and read back as integers, which get<double>
    // converts. The text -0 comes back as integer 0, which compares equal to -0.0.
    EXPECT_EQ(json::parse(json::formatDouble(c.value)).get<double>(), c.value);
  }
  EXPECT_EQ(json::write(OrderedJson::array(
                {std::int64_t{-7}, std::uint64_t{18446744073709551615ull}, true, nullptr})),
            "[-7,18446744073709551615,true,null]");
  // A plain conversion would give about 0.10000000149; this gives the double nearest to the
  // float's short decimal form.
  EXPECT_EQ(json::floatAsDouble(0.1f), 0.1);
  EXPECT_EQ(json::write(json::toJson(std::vector<float>{0.1f, 3.0f})), "[0.1,3]");
}

TEST(Writer, NonFiniteRefusedWithPath) {
  struct Case {
    OrderedJson value;
    std::string message;
  };
  // The path is added only below the root, with the same dotted keys and zero-based "Index n" as
  // in decoding errors.
  const Case cases[] = {
      {OrderedJson(INFINITY), "Unable to encode Double.infinity directly in JSON."},
      {OrderedJson{{"id", 1}, {"loadSeconds", -INFINITY}},
       "Unable to encode -Double.infinity directly in JSON. at 'loadSeconds'"},
      {OrderedJson{{"stage", {{"values", {1.0, NAN}}}}},
       "Unable to encode Double.nan directly in JSON. at 'stage.values.Index 1'"},
  };
  for (const auto& c : cases) {
    try {
      (void)json::write(c.value);
      ADD_FAILURE() << "written";
    } catch (const json::EncodingError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  // Unordered documents are refused the same way.
  EXPECT_THROW((void)json::write(Json{{"x", NAN}}), json::EncodingError);
  // Formatting a lone number refuses NaN as well, with no document around it.
  EXPECT_THROW((void)json::formatDouble(NAN), json::EncodingError);
}

}  // namespace
