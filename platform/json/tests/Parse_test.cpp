/*
 * Reads JSON text in strict and JSON5 mode and checks the values, the number kinds, the limits and
 * the position given for each fault. Most tests loop over a table and name the current row with
 * SCOPED_TRACE. Plain parse is strict unless its options allow JSON5, while parseJson5 accepts the
 * extensions directly. kConfig is used twice: as a well-formed sample whose members are checked
 * one by one, and as the text that the last test damages at random.
 */
#include "json/Parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace {

using Json = nlohmann::json;

// A config.json as real model folders ship it: comments, trailing commas, NaN and Infinity,
// a 31-digit integer, nested rope_scaling.
constexpr std::string_view kConfig = R"({
  // written by a conversion script
  "architectures": ["LlamaForCausalLM",],
  "model_type": "llama",
  "hidden_size": 4096,
  "rms_norm_eps": 1e-05,
  "rope_theta": 500000.0,
  "tie_word_embeddings": false,
  "max_position_embeddings": 1000000000000000019884624838656,
  "vocab_size": 18446744073709551615,
  "bos_token_id": -1,
  "logit_scale": NaN,
  "clip": Infinity,
  "floor": -Infinity,
  /* nested block */
  "rope_scaling": {
    "factor": 8.0,
    "low_freq_factor": 1,
    rope_type: 'llama3',
  },
})";

TEST(Json5Parse, RealConfigKeepsIntegerFloatAndBoolApart) {
  const Json config = json::parseJson5(kConfig);
  EXPECT_EQ(config["model_type"], "llama");
  // The kind is checked apart from the value because nlohmann compares numbers across kinds: an
  // integer 4096 equals a float 4096.0.
  EXPECT_TRUE(config["hidden_size"].is_number_integer());
  EXPECT_EQ(config["hidden_size"].get<int>(), 4096);
  EXPECT_TRUE(config["rope_theta"].is_number_float());
  EXPECT_TRUE(config["rms_norm_eps"].is_number_float());
  EXPECT_DOUBLE_EQ(config["rms_norm_eps"].get<double>(), 1e-5);
  EXPECT_TRUE(config["tie_word_embeddings"].is_boolean());
  // Too large for 64 bits: kept as a double rather than failing the file.
  EXPECT_TRUE(config["max_position_embeddings"].is_number_float());
  EXPECT_DOUBLE_EQ(config["max_position_embeddings"].get<double>(), 1e30);
  // This is 2^64 - 1, too large for a signed 64-bit integer, so it must be held as unsigned and
  // not fall back to a double.
  EXPECT_TRUE(config["vocab_size"].is_number_unsigned());
  EXPECT_EQ(config["vocab_size"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(config["bos_token_id"].get<std::int64_t>(), -1);
  // NaN is unequal to itself, so it needs isnan where the infinities below can be compared
  // directly.
  EXPECT_TRUE(std::isnan(config["logit_scale"].get<double>()));
  EXPECT_EQ(config["clip"].get<double>(), INFINITY);
  EXPECT_EQ(config["floor"].get<double>(), -INFINITY);
  // The trailing comma after the one entry adds no element.
  EXPECT_EQ(config["architectures"].size(), 1u);
  const auto& scaling = config["rope_scaling"];
  EXPECT_TRUE(scaling["factor"].is_number_float());
  EXPECT_TRUE(scaling["low_freq_factor"].is_number_integer());
  EXPECT_EQ(scaling["rope_type"], "llama3");
}

struct Case {
  const char* name;
  std::string_view text;
  // Holds the number kind as well as the value: 5.0 expects a float, 3 an integer.
  Json expected;
};

TEST(Json5Parse, Json5Forms) {
  // A braced list of plain values, such as {1, 2}, builds a Json array, and a list of pairs that
  // each start with a string builds an object. A hex number stays an integer (0x1F is 16 + 15 =
  // 31), while a point or an exponent makes a float, even for a whole number such as 1e2. An
  // escape with no meaning of its own, such as \q, gives the bare letter.
  const Case cases[] = {
      {"hex", "0x1F", 31},
      {"negative hex", "-0xff", -255},
      {"upper hex", "0XAbC", 0xABC},
      {"leading point", ".5", 0.5},
      {"trailing point", "5.", 5.0},
      {"plus sign", "+3", 3},
      {"plus float", "+1.5e2", 150.0},
      {"positive infinity", "+Infinity", INFINITY},
      {"single quotes", R"('it\'s "quoted"')", "it's \"quoted\""},
      {"unquoted keys", "{a: 1, $b_2: 2, _c: 3}", {{"a", 1}, {"$b_2", 2}, {"_c", 3}}},
      {"escaped identifier", R"({\u0061b: 1})", {{"ab", 1}}},
      {"line continuation", "'one \\\ntwo'", "one two"},
      {"crlf continuation", "'one \\\r\ntwo'", "one two"},
      {"json5 escapes", R"('\x41\v\0\q')", std::string("A\v") + '\0' + "q"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"trailing comma array", "[1, 2, ]", {1, 2}},
      {"comment everywhere", "/*a*/[/*b*/1 // c\n,2]//d", {1, 2}},
      {"unicode space", "\xC2\xA0[1]\xE2\x80\xA8", {1}},
      {"float with exponent", "1e2", 100.0},
      {"integral float stays float", "2.0", 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json value = json::parseJson5(c.text);
    EXPECT_EQ(value, c.expected);
    // Equality alone would accept the integer 2 for 2.0, so the kinds are compared as well.
    EXPECT_EQ(value.is_number_integer(), c.expected.is_number_integer());
    EXPECT_EQ(value.is_number_float(), c.expected.is_number_float());
  }
}

TEST(Json5Parse, NegativeZeroAndIntegerBounds) {
  EXPECT_EQ(json::parse("-9223372036854775808").get<std::int64_t>(), INT64_MIN);
  // One below the smallest signed 64-bit integer, and on the next line one above the largest
  // unsigned one: both become doubles instead of wrapping.
  EXPECT_TRUE(json::parse("-9223372036854775809").is_number_float());
  EXPECT_TRUE(json::parse("18446744073709551616").is_number_float());
  EXPECT_TRUE(json::parseJson5("0x10000000000000000").is_number_float());
  // Without a point or an exponent this is an integer, and integers have no negative zero.
  EXPECT_TRUE(json::parse("-0").is_number_integer());
  // A number too small for a double reads as zero, whereas one too large is an error by default.
  EXPECT_DOUBLE_EQ(json::parse("1e-400").get<double>(), 0.0);
  // 0.001 is 1e-3, so the true exponent is three below the smallest 64-bit value; adding the two
  // in 64 bits would wrap to a huge positive exponent.
  EXPECT_DOUBLE_EQ(json::parse("0.001e-9223372036854775808").get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(json::parse("1e-99999999999999999999").get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(json::parse("5e-324").get<double>(), 5e-324);
}

TEST(Parse, OverflowingNumbersKeptAsInfinityWhenAsked) {
  // The option changes overflow only: such a number becomes an infinity with its own sign.
  // Underflow still gives zero.
  const json::ParseOptions keep{.keepOverflowingNumbers = true};
  EXPECT_EQ(json::parse("1e400", keep).get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(json::parse("[-1e400]", keep)[0].get<double>(),
            -std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(json::parse("1e-400", keep).get<double>(), 0.0);
  EXPECT_THROW((void)json::parse("1e400"), json::ParseError);
  // Exponents at the edge of a long tell overflow from underflow without overflowing.
  EXPECT_EQ(json::parse("1e9223372036854775807", keep).get<double>(),
            std::numeric_limits<double>::infinity());
  // 12 is 1.2e1, so the true exponent is one above the largest 64-bit value and must still count
  // as overflow.
  EXPECT_THROW((void)json::parse("12e9223372036854775807"), json::ParseError);
  EXPECT_DOUBLE_EQ(json::parse("0.001e-9223372036854775808").get<double>(), 0.0);
  EXPECT_THROW((void)json::parse("1e99999999999999999999999"), json::ParseError);
}

struct ErrorCase {
  const char* name;
  std::string_view text;
  // Picks the mode for this row.
  bool json5;
  // The full what() text with its position. As a std::string it is compared by content.
  std::string message;
};

TEST(Json5Parse, ErrorsNameLineAndColumn) {
  const ErrorCase cases[] = {
      {"missing value", "{\n  \"a\": ,\n}", true,
       "unexpected character, expected a value at line 2, column 8"},
      {"unterminated string", "[\"abc", false, "unterminated string at line 1, column 2"},
      {"unterminated comment", "[1]\n/* open", true, "unterminated comment at line 2, column 1"},
      {"leading zero", "[01]", true, "leading zeros are not allowed at line 1, column 2"},
      {"lone surrogate", R"("\ud800x")", false,
       "lone high surrogate in \\u escape at line 1, column 2"},
      {"invalid utf8", "\"\xC3\x28\"", false, "invalid UTF-8 in a string at line 1, column 2"},
      {"garbage after", "{} x", false,
       "unexpected character after the document at line 1, column 4"},
      {"empty", "  ", false, "unexpected end of input, expected a value at line 1, column 3"},
      {"out of range", "1e400", false, "number out of range at line 1, column 1"},
      // Exponents at the ends of 64 bits: the magnitude must not wrap to an underflow (0).
      {"largest exponent", "1e9223372036854775807", false,
       "number out of range at line 1, column 1"},
      {"exponent past 64 bits", "[1e99999999999999999999]", false,
       "number out of range at line 1, column 2"},
      {"largest exponent, JSON5", "-12.5E+9223372036854775807", true,
       "number out of range at line 1, column 1"},
      {"raw newline in string", "'a\nb'", true,
       "unescaped control character in a string at line 1, column 3"},
      {"number then letters", "[12abc]", true, "invalid number at line 1, column 2"},
      {"crlf lines count once", "[\r\n\r\n  x]", true,
       "unexpected character, expected a value at line 3, column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)json::parse(c.text, {.allowJSON5 = c.json5});
      ADD_FAILURE() << "parsed";
    } catch (const json::ParseError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

TEST(StrictParse, RefusesEveryJson5Extension) {
  // Each input must fail in strict mode and pass as JSON5, which shows that the extension is what
  // strict mode refuses and not some other mistake. The last entry is a no-break space before a 1;
  // its literal is split because the hex escape would otherwise take in the digit.
  const std::string_view inputs[] = {
      "[1,]",
      "{a:1}",
      "'x'",
      "// c\n1",
      "/* c */1",
      "NaN",
      "Infinity",
      "-Infinity",
      "0x10",
      ".5",
      "5.",
      "+1",
      "\"\\x41\"",
      "\"\\'\"",
      "\"a\\\nb\"",
      "{\"a\":1,}",
      "\"tab\there\"",
      "\xC2\xA0"
      "1",
  };
  for (const auto input : inputs) {
    SCOPED_TRACE(std::string(input));
    EXPECT_THROW((void)json::parse(input), json::ParseError);
    EXPECT_NO_THROW((void)json::parseJson5(input));
  }
}

TEST(Parse, LimitsOnDepthAndSize) {
  const std::string deep = std::string(10, '[') + std::string(10, ']');
  // The bound is inclusive: ten open brackets pass with a depth of 10 and fail with 9.
  EXPECT_NO_THROW((void)json::parse(deep, {.limits = {.maxDepth = 10}}));
  try {
    (void)json::parse(deep, {.limits = {.maxDepth = 9}});
    ADD_FAILURE() << "parsed";
  } catch (const json::ParseError& error) {
    // reason() is the message without the line and column that what() appends.
    EXPECT_EQ(error.reason(), "too deeply nested (more than 9 levels)");
    // The tenth bracket is the first one over the limit, so the error points at it.
    EXPECT_EQ(error.column(), 10u);
  }
  // The default depth bound holds against a hostile document far deeper than the stack allows.
  const std::string hostile = std::string(1'000'000, '[');
  EXPECT_THROW((void)json::parse(hostile), json::ParseError);
  EXPECT_THROW((void)json::parseJson5("{a:" + std::string(600, '[')), json::ParseError);

  try {
    (void)json::parse("[1, 2, 3]", {.limits = {.maxBytes = 8}});
    ADD_FAILURE() << "parsed";
  } catch (const json::ParseError& error) {
    EXPECT_EQ(error.reason(), "document too large (9 bytes, limit 8)");
  }
}

TEST(Parse, OrderedKeepsDocumentOrderAndLastDuplicateWins) {
  // A repeated key keeps its first place and takes its last value: a stays between z and m, but
  // ends up as 4.
  const auto ordered = json::parseJson5Ordered("{z: 1, a: 2, m: 3, a: 4}");
  std::string keys;
  for (const auto& [key, value] : ordered.items()) keys += key;
  EXPECT_EQ(keys, "zam");
  EXPECT_EQ(ordered["a"], 4);
  EXPECT_EQ(json::parse(R"({"a":1,"a":2})")["a"], 2);
}

TEST(Parse, ByteOrderMarkAndEscapedSolidus) {
  // The three leading bytes are the UTF-8 byte order mark, which is skipped even in strict mode.
  EXPECT_EQ(json::parse("\xEF\xBB\xBF{\"p\":\"\\/x\"}")["p"], "/x");
}

// Mutated config files either parse or fail with ParseError, in both modes; nothing else escapes.
TEST(Parse, MutatedInputsFailCleanly) {
  // With a fixed seed the standard defines every output of mt19937, so a failing round can be
  // repeated. Plain remainders are used below because the results of the library's distributions
  // may differ between implementations.
  std::mt19937 random(20261215);
  // Structural characters, parts of numbers and literals, and bytes that break UTF-8: a stray
  // continuation byte, lead bytes without their followers, and 0xFF, which is never valid.
  const std::string alphabet = "{}[]:,'\"\\/*+-.0123456789eExXaINn \n\r\t\x80\xC3\xED\xF0\xFF";
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text(kConfig);
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // The text cannot become empty, which would make this a division by zero: four edits remove
      // at most 32 bytes, far fewer than kConfig has.
      const auto pos = random() % text.size();
      switch (random() % 3) {
        case 0:
          text[pos] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          // erase stops at the end of the string, so a count that runs past it does no harm.
          text.erase(pos, 1 + random() % 8);
          break;
        default:
          text.insert(pos, 1, alphabet[random() % alphabet.size()]);
      }
    }
    for (const bool json5 : {false, true}) {
      try {
        (void)json::parse(text, {.allowJSON5 = json5});
        ++parsed;
      } catch (const json::ParseError& error) {
        EXPECT_GE(error.line(), 1u);
        // The offset may equal the size, when the input ends too early.
        EXPECT_LE(error.offset(), text.size());
      }
    }
  }
  // Without this the test would also pass if the reader refused every input.
  EXPECT_GT(parsed, 0);
}

}  // namespace
