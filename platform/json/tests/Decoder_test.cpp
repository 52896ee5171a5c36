/*
 * Decodes JSON text into C++ structs and checks both the values and the exact wording of each
 * refusal. Every config struct has a static decode that opens a keyed container and reads its
 * members by name, so decoding a Config runs down through TextConfig::decode to
 * RopeScaling::decode, and the key path in an error grows on the way. The failure tables go
 * through decodeFailure, which reads JSON5 so that inputs can use bare keys and single quotes, and
 * which returns the caught error for comparison. The later tests build a Decoder over an already
 * parsed value and drive its keyed and unkeyed containers directly.
 */
#include "json/Decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;

// Innermost of the three nested records, and the one whose decode also checks a value, so its
// errors carry the longest paths.
struct RopeScaling {
  static constexpr std::string_view kTypeName = "RopeScaling";
  double factor;
  std::optional<std::string> type;

  static RopeScaling decode(const json::Decoder& decoder) {
    auto c = decoder.container();
    // Braced initialisation runs left to right, so a missing or mistyped factor is reported before
    // a bad type.
    RopeScaling out{c.required<double>("factor"), c.optional<std::string>("type")};
    // The container builds the error, which puts the key at the end of the path: a factor of -1 is
    // reported at 'text_config.rope_scaling.factor'. Zero is refused too.
    if (out.factor <= 0) throw c.dataCorruptedError("factor", "factor must be positive");
    return out;
  }
};

struct TextConfig {
  int hiddenSize;
  // Empty when the member is absent or null.
  std::optional<RopeScaling> ropeScaling;

  static TextConfig decode(const json::Decoder& decoder) {
    auto c = decoder.container();
    // hidden_size is read first and is required, so an empty text_config object fails on it even
    // though text_config itself may be left out.
    return {c.required<int>("hidden_size"), c.optional<RopeScaling>("rope_scaling")};
  }
};

struct Config {
  std::string modelType;
  std::optional<TextConfig> textConfig;
  // A missing member gives an empty list, but a bare number such as 2 is refused, not wrapped into
  // a list. The 64-bit element type is why its errors say Int where hidden_size says Int32.
  std::vector<std::int64_t> eosTokenIds;
  bool tie = false;

  static Config decode(const json::Decoder& decoder) {
    auto c = decoder.container();
    // The members are read in this order, so an input meant to fail further down must first supply
    // a valid model_type. The fallbacks stand in for an absent member only: a tie_word_embeddings
    // of 1 is still a type mismatch.
    return {c.required<std::string>("model_type"), c.optional<TextConfig>("text_config"),
            c.optionalOr<std::vector<std::int64_t>>("eos_token_id", {}),
            c.optionalOr("tie_word_embeddings", false)};
  }
};

// One table row: the input and the three things its error must report.
struct Failure {
  std::string text;
  json::DecodingError::Kind kind;
  // The kind in words plus the dotted path. It is a std::string so that comparing it with what()
  // compares characters, not pointers.
  std::string summary;
  std::string debugDescription;
};

// Returns the error that decoding the text as a Config must raise. If decoding succeeds, the test
// is marked failed and a placeholder error comes back, so the caller's checks can still run.
json::DecodingError decodeFailure(std::string_view text) {
  try {
    (void)json::decode<Config>(text, {.allowJSON5 = true});
  } catch (const json::DecodingError& error) {
    // Returned by value, because the caught object ends with the handler.
    return error;
  }
  // A non-fatal failure: the fatal FAIL() returns without a value and so cannot be used in a
  // function that returns one.
  ADD_FAILURE() << "decoded: " << text;
  return json::DecodingError::dataCorrupted({}, "none");
}

TEST(Decoder, ConfigRecordWithNestedOptionalsAndUnknownMembers) {
  // 1.0e3 and 2.0 are floating-point literals with no fractional part, so they may fill integer
  // members as 1000 and 2. The unknown member has nested content and must be passed over whole.
  const auto config = json::decode<Config>(R"({
    model_type: 'qwen2', unknown: {deep: [1, 2]},
    text_config: {hidden_size: 1.0e3, rope_scaling: {factor: 4, type: null}},
    eos_token_id: [1, 2.0], tie_word_embeddings: true,
  })",
                                           {.allowJSON5 = true});
  EXPECT_EQ(config.modelType, "qwen2");
  // ASSERT stops the test here if the optional is empty; the next line dereferences it.
  ASSERT_TRUE(config.textConfig);
  EXPECT_EQ(config.textConfig->hiddenSize, 1000);
  ASSERT_TRUE(config.textConfig->ropeScaling);
  EXPECT_EQ(config.textConfig->ropeScaling->factor, 4.0);
  EXPECT_FALSE(config.textConfig->ropeScaling->type);
  EXPECT_EQ(config.eosTokenIds, (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(config.tie);

  // Read without options, so this is strict JSON. The null text_config has the same effect as
  // leaving the member out.
  const auto minimal = json::decode<Config>(R"({"model_type":"llama","text_config":null})");
  EXPECT_FALSE(minimal.textConfig);
  EXPECT_TRUE(minimal.eosTokenIds.empty());
}

TEST(Decoder, ErrorsCarryKindPathAndOneWording) {
  using Kind = json::DecodingError::Kind;
  // Paths join keys with dots and show array positions as "Index n", counted from zero; at the
  // root the path is empty. An absent key is keyNotFound, a null where a value is required is
  // valueNotFound, and a value of another kind is typeMismatch. A number of the right kind that
  // does not fit, such as 1.5 or 3000000000 for an int, is dataCorrupted. Text that does not parse
  // also arrives as a DecodingError, not as a ParseError.
  const Failure failures[] = {
      {"{}", Kind::keyNotFound, "Missing field 'model_type'",
       "No value associated with key \"model_type\"."},
      {"{model_type: 'x', text_config: {}}", Kind::keyNotFound,
       "Missing field 'text_config.hidden_size'", "No value associated with key \"hidden_size\"."},
      {"{model_type: null}", Kind::valueNotFound, "Missing value at 'model_type'",
       "Expected String value but found null instead."},
      {"{model_type: 3}", Kind::typeMismatch, "Type mismatch at 'model_type'",
       "Expected to decode String but found a number instead."},
      {"{model_type: 'x', text_config: {hidden_size: 8, rope_scaling: {factor: 'big'}}}",
       Kind::typeMismatch, "Type mismatch at 'text_config.rope_scaling.factor'",
       "Expected to decode Double but found a string instead."},
      {"{model_type: 'x', text_config: {hidden_size: 8, rope_scaling: {}}}", Kind::keyNotFound,
       "Missing field 'text_config.rope_scaling.factor'",
       "No value associated with key \"factor\"."},
      {"{model_type: 'x', text_config: {hidden_size: 8, rope_scaling: {factor: -1}}}",
       Kind::dataCorrupted, "Invalid data at 'text_config.rope_scaling.factor'",
       "factor must be positive"},
      {"{model_type: 'x', text_config: {hidden_size: 1.5}}", Kind::dataCorrupted,
       "Invalid data at 'text_config.hidden_size'",
       "Parsed JSON number <1.5> does not fit in Int32."},
      {"{model_type: 'x', text_config: {hidden_size: 3000000000}}", Kind::dataCorrupted,
       "Invalid data at 'text_config.hidden_size'",
       "Parsed JSON number <3000000000> does not fit in Int32."},
      {"{model_type: 'x', text_config: {hidden_size: NaN}}", Kind::dataCorrupted,
       "Invalid data at 'text_config.hidden_size'",
       "Parsed JSON number <nan> does not fit in Int32."},
      {"{model_type: 'x', text_config: 'small'}", Kind::typeMismatch,
       "Type mismatch at 'text_config'",
       "Expected to decode Dictionary<String, Any> but found a string instead."},
      {"{model_type: 'x', eos_token_id: [1, 'two']}", Kind::typeMismatch,
       "Type mismatch at 'eos_token_id.Index 1'",
       "Expected to decode Int but found a string instead."},
      {"{model_type: 'x', eos_token_id: [1, null]}", Kind::valueNotFound,
       "Missing value at 'eos_token_id.Index 1'", "Expected Int value but found null instead."},
      {"{model_type: 'x', eos_token_id: 2}", Kind::typeMismatch, "Type mismatch at 'eos_token_id'",
       "Expected to decode Array<Any> but found a number instead."},
      {"{model_type: 'x', tie_word_embeddings: 1}", Kind::typeMismatch,
       "Type mismatch at 'tie_word_embeddings'",
       "Expected to decode Bool but found a number instead."},
      {"[]", Kind::typeMismatch, "Type mismatch at ''",
       "Expected to decode Dictionary<String, Any> but found an array instead."},
      {"null", Kind::valueNotFound, "Missing value at ''",
       "Cannot get keyed decoding container -- found null value instead"},
      {"{model_type: ", Kind::dataCorrupted, "Invalid JSON", "The given data was not valid JSON."},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.text);
    const auto error = decodeFailure(f.text);
    EXPECT_EQ(error.kind(), f.kind) << json::kindName(error.kind());
    EXPECT_EQ(error.what(), f.summary);
    EXPECT_EQ(error.summary(), f.summary);
    EXPECT_EQ(error.debugDescription(), f.debugDescription);
  }
}

TEST(Decoder, KeyNotFoundKeepsTheContainerPathAndKeySeparately) {
  const auto error = decodeFailure("{model_type: 'x', text_config: {}}");
  EXPECT_EQ(error.key(), "hidden_size");
  // The missing key is kept out of the path, which holds just its container; the summary joins the
  // two as 'text_config.hidden_size'. The size is asserted first because the next line indexes the
  // path.
  ASSERT_EQ(error.codingPath().size(), 1u);
  EXPECT_EQ(error.codingPath()[0].stringValue, "text_config");
  // The second comma is the fault: it is the 18th character, after the brace, the ten-letter key,
  // the colon, the space, the quoted x and the first comma.
  const auto parse = decodeFailure("{model_type: 'x',, }");
  ASSERT_TRUE(parse.underlyingError());
  EXPECT_EQ(*parse.underlyingError(),
            "expected a string or identifier as object key at line 1, column 18");
}

TEST(Decoder, StrictByDefault) {
  EXPECT_THROW((void)json::decode<Config>("{model_type: 'x'}"), json::DecodingError);
  EXPECT_NO_THROW((void)json::decode<Config>(R"({"model_type":"x"})"));
}

// Integer, floating-point and boolean reading as the platform decoder does it.
TEST(Decoder, NumberRules) {
  const Json doc = json::parseJson5(
      "{i: 7, neg: -3, f: 1.0, e: 1e2, frac: 2.5, big: 1e30, u: 18446744073709551615, b: true,"
      " s: '7', inf: Infinity, tiny: 1e-50, huge: 1e39}");
  const json::Decoder root(doc);
  const auto c = root.container();
  EXPECT_EQ(c.required<int>("i"), 7);
  // 1.0 and 1e2 are stored as doubles but are whole numbers, so integer reads accept them; 2.5 is
  // refused below.
  EXPECT_EQ(c.required<int>("f"), 1);
  EXPECT_EQ(c.required<std::int64_t>("e"), 100);
  // The largest unsigned 64-bit value. The same member read as a signed integer is refused below.
  EXPECT_EQ(c.required<std::uint64_t>("u"), UINT64_MAX);
  EXPECT_EQ(c.required<double>("i"), 7.0);
  EXPECT_EQ(c.required<float>("frac"), 2.5f);
  // 1e-50 is smaller than the smallest float and rounds to zero without an error, while 1e39,
  // above the float maximum of about 3.4e38, is refused below.
  EXPECT_EQ(c.required<float>("tiny"), 0.0f);
  EXPECT_EQ(c.required<double>("inf"), INFINITY);
  EXPECT_TRUE(c.required<bool>("b"));

  struct Refusal {
    const char* key;
    // A plain function pointer, so the lambdas in the table cannot capture. Each turns its result
    // into a string, which lets rows of different number types share one signature.
    std::string (*decode)(const json::KeyedContainer&);
    std::string description;
  };
  const Refusal refusals[] = {
      {"frac",
       [](const json::KeyedContainer& k) { return std::to_string(k.required<int>("frac")); },
       "Parsed JSON number <2.5> does not fit in Int32."},
      {"neg",
       [](const json::KeyedContainer& k) {
         return std::to_string(k.required<std::uint32_t>("neg"));
       },
       "Parsed JSON number <-3> does not fit in UInt32."},
      {"big",
       [](const json::KeyedContainer& k) {
         return std::to_string(k.required<std::int64_t>("big"));
       },
       "Parsed JSON number <1e+30> does not fit in Int."},
      {"u",
       [](const json::KeyedContainer& k) { return std::to_string(k.required<std::int64_t>("u")); },
       "Parsed JSON number <18446744073709551615> does not fit in Int."},
      {"huge",
       [](const json::KeyedContainer& k) { return std::to_string(k.required<float>("huge")); },
       "Parsed JSON number <1e+39> does not fit in Float."},
      {"i",
       [](const json::KeyedContainer& k) {
         // Reading e as an 8-bit integer succeeds, since 100 is below 127, so the error can come
         // only from reading the number i as a bool. That matches the row's key.
         return std::to_string(k.required<std::int8_t>("e") + k.required<bool>("i"));
       },
       "Expected to decode Bool but found a number instead."},
      {"s", [](const json::KeyedContainer& k) { return std::to_string(k.required<int>("s")); },
       "Expected to decode Int32 but found a string instead."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.description);
    try {
      // The failure is recorded only after the whole message has been built, so when decode throws
      // as expected nothing is reported.
      ADD_FAILURE() << "decoded " << r.decode(c);
    } catch (const json::DecodingError& error) {
      EXPECT_EQ(error.debugDescription(), r.description);
      EXPECT_EQ(error.codingPath().back().stringValue, r.key);
    }
  }
}

// An enumeration written as an object with exactly one case key.
TEST(Decoder, SingleCaseKey) {
  // Static, so the lambda below can use it without a capture.
  static constexpr std::array<std::string_view, 3> kCases = {"cancelled", "engine",
                                                             "promptTooLong"};
  // Gives the case name, or an empty string when the text is not an object. The Document is a
  // temporary that lives to the end of the full expression, long enough for the decoder and
  // container made from it.
  const auto caseOf = [](std::string_view text) {
    return json::decode<Json>(text).is_object()
               ? json::Document::parse(text).decoder().container().singleCaseKey(kCases,
                                                                                 "OrletLLMFailure")
               : std::string();
  };
  EXPECT_EQ(caseOf(R"({"cancelled":{}})"), "cancelled");
  // A key outside kCases is not counted, so one case key beside a comment is still a single case.
  EXPECT_EQ(caseOf(R"({"cancelled":{},"comment":"x"})"), "cancelled");
  // No case key and two case keys are refused alike. The error names the type passed to
  // singleCaseKey and has an empty path, because the object is the root.
  for (const auto* text : {"{}", R"({"cancelled":{},"engine":{"detail":"x"}})"}) {
    SCOPED_TRACE(text);
    try {
      (void)caseOf(text);
      ADD_FAILURE() << "decoded";
    } catch (const json::DecodingError& error) {
      EXPECT_EQ(error.kind(), json::DecodingError::Kind::typeMismatch);
      EXPECT_EQ(error.type(), "OrletLLMFailure");
      EXPECT_EQ(error.debugDescription(), "Invalid number of keys found, expected one.");
      EXPECT_TRUE(error.codingPath().empty());
      EXPECT_FALSE(error.underlyingError());
    }
  }
}

TEST(Decoder, UnkeyedContainerAndMaps) {
  const Json doc = json::parse(R"({"pairs":[[1,"a"],[2]],"vocab":{"a":1,"b":2}})");
  const auto root = json::Decoder(doc).container();
  // An unkeyed container is a cursor, so it cannot be const here: every read takes the next
  // element and moves on. The two nested calls below therefore yield [1,"a"] and then [2].
  auto pairs = root.nestedUnkeyedContainer("pairs");
  EXPECT_EQ(pairs.count(), 2u);
  auto first = pairs.nestedUnkeyedContainer();
  EXPECT_EQ(first.decode<int>(), 1);
  EXPECT_EQ(first.decode<std::string>(), "a");
  EXPECT_TRUE(first.isAtEnd());
  auto second = pairs.nestedUnkeyedContainer();
  EXPECT_EQ(second.decode<int>(), 2);
  // The second pair has one element, already taken, so this read is at position 1, past the end.
  // The path names the slot that was asked for: the first "Index 1" is the pair, the second the
  // missing element.
  try {
    (void)second.decode<std::string>();
    ADD_FAILURE() << "decoded past the end";
  } catch (const json::DecodingError& error) {
    EXPECT_EQ(error.kind(), json::DecodingError::Kind::valueNotFound);
    EXPECT_EQ(error.what(), std::string("Missing value at 'pairs.Index 1.Index 1'"));
    EXPECT_EQ(error.debugDescription(), "Unkeyed container is at end.");
    EXPECT_EQ(error.codingPath().back().intValue, 1);
  }
  const auto vocab = root.required<std::map<std::string, int>>("vocab");
  EXPECT_EQ(vocab.at("b"), 2);
  EXPECT_EQ(root.allKeys(), (std::vector<std::string>{"pairs", "vocab"}));
  // Asking whether an absent key is null is an error, not a yes.
  EXPECT_THROW((void)root.decodeNil("missing"), json::DecodingError);
}

TEST(Decoder, ParsedDocumentsAndOptionalElements) {
  const Json doc = json::parse(R"({"model_type":"x","ids":[1,null,3]})");
  EXPECT_EQ(json::decode<Config>(doc).modelType, "x");
  // Optional elements turn a null into nullopt and keep its position; the eos_token_id list, whose
  // elements are not optional, refuses a null.
  const auto ids = json::Decoder(doc).container().required<std::vector<std::optional<int>>>("ids");
  EXPECT_EQ(ids, (std::vector<std::optional<int>>{1, std::nullopt, 3}));
  // Decoding to Json hands back the tree as it is, with the null still counted as an element.
  EXPECT_EQ(json::decode<Json>(doc)["ids"].size(), 3u);
}

}  // namespace
