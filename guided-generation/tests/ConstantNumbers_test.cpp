// The numbers of "const" and "enum" values as the schema writes them: the grammar takes the
// schema's literal, and not the text of the double the engine reads it as; the answer check
// compares them as written.
#include "guided-generation/ConstantNumbers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guided-generation/AnswerCheck.h"
#include "guided-generation/GrammarConstraint.h"
#include "guided-generation/GrammarError.h"
#include "json/Parse.h"
#include "support/FakeTokenizer.h"
#include "support/ToyGrammarTokenizer.h"

using namespace GuidedGeneration;
using GuidedGeneration::testing::FakeTokenizer;
using GuidedGeneration::testing::toyGrammarTokenizer;
using GuidedGeneration::testing::toyTokenizer;

namespace {

// Every printable ASCII character as a token of its own.
std::vector<std::string> characterTexts() {
  std::vector<std::string> texts;
  for (char c = ' '; c <= '~'; ++c) texts.emplace_back(1, c);
  return texts;
}

struct Characters {
  std::shared_ptr<FakeTokenizer> host = toyTokenizer(characterTexts());
  std::shared_ptr<const GrammarTokenizer> grammar = toyGrammarTokenizer(*host);

  // Whether the schema's grammar takes the whole text and then its end; the answer check's
  // verdict on every text it takes.
  bool admits(const std::string& schema, const std::string& text) const {
    auto constraint = GrammarConstraint::fromJSONSchema(grammar, schema, false, host);
    try {
      for (std::int64_t id : host->encode(text, false)) {
        constraint->commitToken(static_cast<std::int32_t>(id));
      }
      if (!constraint->commitToken(0).isTerminated) return false;
    } catch (const GrammarError& error) {
      EXPECT_EQ(error.kind(), GrammarError::Kind::commitFailed) << error.what();
      return false;
    }
    EXPECT_EQ(answerViolation(text, *constraint->jsonSchema(), constraint->jsonSchemaNumbers()),
              std::nullopt)
        << text;
    return true;
  }
};

}  // namespace

TEST(ConstantNumbers, TheGrammarWritesTheSchemasLiteral) {
  const Characters characters;
  const std::string big = "123456789012345678901234567890";
  struct Case {
    std::string schema;
    std::vector<std::string> admitted, refused;
  };
  const Case cases[] = {
      {R"({"const": )" + big + "}", {big}, {"1.2345678901234568e+29", big + "1"}},
      {R"({"const": 0.1})", {"0.1"}, {"0.10000000000000001"}},
      {R"({"enum": [)" + big + R"(, 2.50, "x", 18446744073709551615]})",
       {big, "2.50", "\"x\"", "18446744073709551615"},
       {"1.2345678901234568e+29", "2.5", "18446744073709552000"}},
      {R"({"type": "object", "properties": {"a": {"const": [1e300, {"b": -1.5E3}]}},
           "required": ["a"]})",
       {R"({"a": [1e300,{"b":-1.5E3}]})"},
       {}},
      // Integers within 64 bits the engine writes as they are; the schema goes to it unchanged.
      {R"({"const": -9223372036854775808})", {"-9223372036854775808"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    for (const auto& text : c.admitted) EXPECT_TRUE(characters.admits(c.schema, text)) << text;
    for (const auto& text : c.refused) EXPECT_FALSE(characters.admits(c.schema, text)) << text;
  }
}

TEST(ConstantNumbers, OnlyConstantsOfSchemaNodesArePlaceheld) {
  const std::string text =
      R"({"properties": {"const": {"minimum": 0.5, "enum": [0.5, 7]}, "enum": {"const": 2e3}},
          "$defs": {"n": {"items": {"const": [1.5]}}}, "default": 0.25, "examples": [{"const": 9.5}]})";
  const auto schema = json::parseOrdered(text);
  const auto out = constantNumbersAsWritten(text, schema);
  std::vector<std::string> literals;
  for (const auto& [placeholder, literal] : out.literals) literals.push_back(literal);
  EXPECT_EQ(literals, (std::vector<std::string>{"0.5", "2e3", "1.5"}));
  // The rest of the text is as it was; each number became its placeholder string.
  const auto placeheld = json::parseOrdered(out.schema);
  EXPECT_EQ(placeheld["properties"]["const"]["minimum"], 0.5);
  EXPECT_EQ(placeheld["properties"]["const"]["enum"][0], out.literals[0].first);
  EXPECT_EQ(placeheld["properties"]["const"]["enum"][1], 7);
  EXPECT_EQ(placeheld["examples"][0]["const"], 9.5);

  // A placeholder is a string no schema string holds.
  const std::string clash = R"({"enum": [0.5, "orlet_number_0"]})";
  const auto other = constantNumbersAsWritten(clash, json::parseOrdered(clash));
  ASSERT_EQ(other.literals.size(), 1u);
  EXPECT_EQ(other.literals[0].first, "orlet_number__0");

  const std::string plain = R"({"const": 3, "enum": [1, -2]})";
  EXPECT_EQ(constantNumbersAsWritten(plain, json::parseOrdered(plain)).schema, plain);
}
