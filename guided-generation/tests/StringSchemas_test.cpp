// String schemas on the grammar engine: a pattern or a format describes the string's value, and
// the grammar writes that value's JSON encoding. Texts are fed one character per token; every text
// the grammar takes is JSON whose value the answer check accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "guided-generation/AnswerCheck.h"
#include "guided-generation/GrammarConstraint.h"
#include "guided-generation/GrammarError.h"
#include "support/FakeTokenizer.h"
#include "support/ToyGrammarTokenizer.h"

using namespace GuidedGeneration;
using GuidedGeneration::testing::FakeTokenizer;
using GuidedGeneration::testing::toyGrammarTokenizer;
using GuidedGeneration::testing::toyTokenizer;

namespace {

// Every ASCII character but NUL as a token of its own, and one two-byte character.
std::vector<std::string> characterTexts() {
  std::vector<std::string> texts;
  for (int c = 1; c < 0x80; ++c) texts.emplace_back(1, static_cast<char>(c));
  texts.emplace_back("\xC3\xA9");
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
    EXPECT_EQ(answerViolation(text, *constraint->jsonSchema()), std::nullopt);
    return true;
  }
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

TEST(StringSchemas, CharactersJSONEscapesAreWrittenEscapedAndNeverRaw) {
  const Characters characters;
  const char* anyEight = R"({"type": "string", "pattern": "^.{1,8}$"})";
  const char* noComma = R"({"type": "string", "pattern": "^[^,]+$"})";
  const char* newlineBetween = R"({"type": "string", "pattern": "^a\\nb$"})";
  const char* noSpace = R"({"type": "string", "pattern": "^\\S+$"})";
  const char* either = R"({"type": "string", "pattern": "^a|b$"})";
  const char* pointer = R"({"type": "string", "format": "json-pointer"})";
  const char* email = R"({"type": "string", "format": "email"})";
  const char* member =
      R"({"type": "object", "properties": {"s": {"type": "string", "pattern": "^[^,]+$"}},)"
      R"("required": ["s"], "additionalProperties": false})";
  const struct {
    const char* schema;
    std::string text;
    bool admitted;
  } cases[] = {
      {anyEight, R"("ab")", true},
      {anyEight, "\"a\tb\"", false},
      {anyEight, R"("a\tb")", true},
      {anyEight, "\"a\nb\"", false},
      // "." is every character but the newline, as the answer check reads it.
      {anyEight, R"("a\nb")", false},
      {anyEight, R"("a"b")", false},
      {anyEight, R"("a\"b")", true},
      {anyEight, R"("a\\b")", true},
      {anyEight, "\"a\x01\"", false},
      {anyEight, R"("a\u0001")", true},
      {anyEight, "\"\xC3\xA9\"", true},
      // Eight characters, sixteen bytes.
      {anyEight, R"("\t\t\t\t\t\t\t\t")", true},
      {anyEight, R"("123456789")", false},
      {noComma, R"("a b")", true},
      {noComma, R"("a,b")", false},
      {noComma, "\"a\t\"", false},
      {noComma, R"("a\t")", true},
      {noComma, "\"a\n\"", false},
      {noComma, R"("a\n")", true},
      {noComma, R"(""")", false},
      {noComma, R"("\"\\")", true},
      {newlineBetween, R"("a\nb")", true},
      {newlineBetween, "\"a\nb\"", false},
      {noSpace, R"("a\u001f")", true},
      {noSpace, R"("a\tb")", false},
      // The alternatives of a pattern stay between the quotes.
      {either, R"("a")", true},
      {either, R"("b")", true},
      {pointer, R"("/a\tb~0")", true},
      {pointer, "\"/a\tb\"", false},
      {pointer, R"("/a\"b")", true},
      // A quoted local part: its quotes and quoted pairs are JSON escapes of the value's.
      {email, R"("\"a b\"@example.com")", true},
      {email, R"("\"a\\\"b\"@example.com")", true},
      {email, R"("\"a\q\"@example.com")", false},
      {member, R"({"s":"a\tb"})", true},
      {member, "{\"s\":\"a\tb\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.text);
    EXPECT_EQ(characters.admits(c.schema, c.text), c.admitted);
  }
}

// A length alone admits no character that JSON escapes, raw or escaped.
TEST(StringSchemas, LengthsAloneAdmitNoCharacterJSONEscapes) {
  const Characters characters;
  const char* upToFour = R"({"type": "string", "minLength": 1, "maxLength": 4})";
  const struct {
    std::string text;
    bool admitted;
  } cases[] = {
      {R"("ab")", true},   {"\"a\tb\"", false},    {"\"\x01\"", false},   {"\"a\x1f\"", false},
      {R"("a"b")", false}, {"\"\xC3\xA9\"", true}, {R"("abcde")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(characters.admits(upToFour, c.text), c.admitted);
  }
}

TEST(StringSchemas, TheOneSentenceSchemaTakesAPlainSentence) {
  const Characters characters;
  const std::string schema =
      readFile(std::filesystem::path(kSourceDir) / "scripts/one-sentence.schema.json");
  EXPECT_TRUE(characters.admits(schema, R"("The sky is blue, and the grass is green.")"));
  EXPECT_FALSE(characters.admits(schema, R"("The sky is blue")"));
  EXPECT_FALSE(characters.admits(schema, "\"The sky\tis blue.\""));
  // Past 128 characters the repetition is counted by the engine, not written out.
  const std::string words = "the sky is blue and the grass is green ";
  std::string longSentence;
  while (longSentence.size() + words.size() < 300) longSentence += words;
  EXPECT_TRUE(characters.admits(schema, "\"" + longSentence + ".\""));
  for (std::size_t at : {std::size_t{60}, std::size_t{140}, std::size_t{250}}) {
    std::string twoSentences = longSentence;
    twoSentences[at] = '.';
    SCOPED_TRACE(at);
    EXPECT_FALSE(characters.admits(schema, "\"" + twoSentences + ".\""));
  }
}
