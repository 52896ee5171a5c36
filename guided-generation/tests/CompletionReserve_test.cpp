// The estimate of the tokens that closing a document takes, and the reserves made of it.
#include "guided-generation/CompletionReserve.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/FakeTokenizer.h"
#include "support/LibraryTokenizer.h"

using namespace GuidedGeneration;

namespace {

// Every byte is one token, so the estimate is the length of the minimal text.
class ByteTokenizer : public GuidedGeneration::testing::FakeTokenizer {
 public:
  // The base class gets no vocabulary, because encode() below does not look texts up.
  ByteTokenizer() : FakeTokenizer({}) {}
  std::vector<std::int64_t> encode(std::string_view text, bool) const override {
    // The id 1 is arbitrary; the tests use the number of tokens alone.
    return std::vector<std::int64_t>(text.size(), 1);
  }
};

std::int64_t estimate(const std::string& schema) {
  // -7 is the default for schemas that yield no estimate. No text has that length, so a default
  // cannot pass for a real count.
  return CompletionReserve::estimate(schema, ByteTokenizer(), -7);
}

std::int64_t length(std::string_view text) {
  return static_cast<std::int64_t>(text.size());
}

}  // namespace

TEST(CompletionReserve, MinimalDocuments) {
  struct Case {
    const char* schema;
    const char* minimal;  // null: the default
  };
  // The first row's text has 19 bytes, so its estimate is 19. The first branch of anyOf is taken
  // even if a later one is shorter: null has 4 bytes, an empty string 2. A required name without a
  // property, a reference that loops or lies outside $defs, and unreadable JSON all give the
  // default, while an array whose items have no type counts as empty.
  const Case cases[] = {
      {R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"}},"required":["name","age"]})",
       R"({"name":"","age":0})"},
      {R"({"type":"object","properties":{"a":{"type":"string"}}})", "{}"},
      {R"({"type":"object","properties":{},"required":["a"]})", nullptr},
      {R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a","b"]})", nullptr},
      {R"({"type":"array","minItems":2,"items":{"type":"boolean"}})", "[false,false]"},
      {R"({"type":"array","minItems":0,"items":{"type":"boolean"}})", "[]"},
      {R"({"type":"array","minItems":3,"items":{"description":"no type"}})", "[]"},
      {R"({"enum":["red","green"]})", R"("red")"},
      {R"({"enum":[7,"x"]})", "7"},
      {R"({"anyOf":[{"type":"null"},{"type":"string"}]})", "null"},
      {R"({"oneOf":[{"type":"number"}]})", "0"},
      {R"({"$ref":"#/$defs/point","$defs":{"point":{"type":"object","properties":{"x":{"type":"number"}},"required":["x"]}}})",
       R"({"x":0})"},
      {R"({"$ref":"#/$defs/loop","$defs":{"loop":{"$ref":"#/$defs/loop"}}})", nullptr},
      {R"({"$ref":"#/definitions/point","definitions":{"point":{"type":"number"}}})", nullptr},
      {R"({"type":"unknown"})", nullptr},
      {R"({})", nullptr},
      {R"([1,2])", nullptr},
      {R"({"type":)", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(estimate(c.schema), c.minimal ? length(c.minimal) : -7) << c.schema;
  }
}

TEST(CompletionReserve, RealTokenizerCountsTokens) {
  auto tokenizer = GuidedGeneration::testing::realTokenizer("llama3");
  if (!tokenizer) GTEST_SKIP() << "tokenizer fixtures not installed";
  const char* schema =
      R"({"type":"object","properties":{"name":{"type":"string"},"age":{"type":"integer"}},"required":["name","age"]})";
  // The expected count comes from encoding the minimal text itself, so it does not depend on the
  // fixture's vocabulary.
  EXPECT_EQ(CompletionReserve::estimate(schema, *tokenizer, 64),
            static_cast<std::int64_t>(tokenizer->encode(R"({"name":"","age":0})").size()));
}

TEST(CompletionReserve, SharedDefinitionsDoNotExplodeTheWalk) {
  // Each level refers to the next twice: the shortest document doubles with every level.
  std::string defs;
  // Forty doublings would put 2^40 integers, about a trillion, into the full document, so a walk
  // without a bound would not end in useful time.
  for (int level = 0; level < 40; ++level) {
    const std::string next = "#/$defs/l" + std::to_string(level + 1);
    defs += "\"l" + std::to_string(level) + R"(":{"type":"object","properties":{"a":{"$ref":")" +
            next + R"("},"b":{"$ref":")" + next + R"("}},"required":["a","b"]},)";
  }
  // Each generated definition ends in a comma, which l40 follows as the last one, a plain integer
  // that stops the chain.
  const std::string schema =
      R"({"$ref":"#/$defs/l0","$defs":{)" + defs + R"("l40":{"type":"integer"}}})";
  const auto started = std::chrono::steady_clock::now();
  const auto reserve = estimate(schema);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The walk stops at its bound, 64 KiB of text, and counts that.
  EXPECT_EQ(reserve, 64 * 1024);

  // Here the size comes from one count instead of nesting; a trillion items must meet the same
  // bound.
  std::string huge = R"({"type":"array","minItems":1000000000000,"items":{"type":"integer"}})";
  EXPECT_EQ(estimate(huge), 64 * 1024);
}

TEST(CompletionReserve, ReservesKeepTheHardPhaseAShortTail) {
  struct Case {
    std::int64_t maxTokens, estimate, completion, hard;
  };
  // The rows agree with a completion reserve of the larger of a quarter of the budget and three
  // estimates, capped at the budget. For 512 and 64 that is max(128, 192) = 192; for 1000 and 20
  // it is max(250, 60) = 250; for 100 and 64, 192 is cut to 100. The hard reserve is the estimate,
  // cut to the completion reserve, and a budget of zero or less gives 0 for both.
  const Case cases[] = {
      {10, 64, 10, 10},  // the budget is smaller than a minimal document
      {100, 64, 100, 64},
      {256, 64, 192, 64},  // once the hard phase covered all of a budget up to
                           // 8 × 64
      {512, 64, 192, 64},
      {1000, 20, 250, 20},
      {4096, 64, 1024, 64},
      {4096, 0, 1024, 0},
      {0, 64, 0, 0},
      {-5, 64, 0, 0},
  };
  for (const Case& c : cases) {
    auto reserves = CompletionReserve::reserves(c.maxTokens, c.estimate);
    EXPECT_EQ(reserves.completionReserve, c.completion) << c.maxTokens << " " << c.estimate;
    EXPECT_EQ(reserves.hardReserve, c.hard) << c.maxTokens << " " << c.estimate;
    // The hard phase is the tail of the completion phase, so it must fit inside it.
    EXPECT_LE(reserves.hardReserve, reserves.completionReserve);
  }
}
