// The engine's token masks against its own matcher: at every step of a document, a token is in
// the mask exactly when the matcher takes it there. The masks come from the compiler's cache of
// each grammar state, which takes many tokens without the matcher (for the long repetitions of
// string patterns above all); what they allow must stay what the grammar allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestPaths.h"
#include "guided-generation/GrammarConstraint.h"
#include "guided-generation/GrammarError.h"
#include "support/FakeTokenizer.h"
#include "support/ToyGrammarTokenizer.h"

using namespace GuidedGeneration;
using GuidedGeneration::testing::FakeTokenizer;
using GuidedGeneration::testing::toyGrammarTokenizer;
using GuidedGeneration::testing::toyTokenizer;

namespace {

// Single characters, words with and without their space, runs of one character, JSON escapes and
// pieces that join a sentence's end to the next one.
std::vector<std::string> pieceTexts() {
  std::vector<std::string> texts;
  for (char c = ' '; c <= '~'; ++c) texts.emplace_back(1, c);
  for (const char* piece : {"\t",
                            "\n",
                            "the",
                            " the",
                            " sky",
                            " is",
                            " blue",
                            " and",
                            " grass",
                            " green",
                            "sky",
                            "is",
                            ". It",
                            ".\"",
                            ". ",
                            "!",
                            "?\"",
                            ", ",
                            "\\t",
                            "\\n",
                            "\\\"",
                            "\\\\",
                            "\\u00",
                            "\xC3\xA9",
                            "\xE2\x82\xAC",
                            "\xF0\x9F\x98\x80",
                            " caf\xC3\xA9",
                            "aaaaaaaaaaaaaaaa",
                            "                ",
                            " the sky is blue",
                            "{\"",
                            "\":",
                            "\",",
                            "\"}",
                            "@example.com",
                            "/a~0"}) {
    texts.emplace_back(piece);
  }
  return texts;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The text as a JSON string, for texts without a character JSON escapes.
std::string quoted(const std::string& text) {
  std::string out(1, '"');
  out += text;
  out += '"';
  return out;
}

bool allows(const MaskResult& mask, std::int64_t id) {
  return (mask.mask[id / 32] >> (id % 32)) & 1;
}

}  // namespace

TEST(TokenMasks, EveryStepsMaskHoldsExactlyTheTokensTheMatcherTakes) {
  const auto host = toyTokenizer(pieceTexts());
  const auto grammar = toyGrammarTokenizer(*host);
  const std::string oneSentence =
      readFile(std::filesystem::path(kSourceDir) / "scripts/one-sentence.schema.json");
  std::string sentence;
  while (sentence.size() < 250) sentence += " the sky is blue and the grass is green";
  const struct {
    std::string schema;
    std::string document;
  } cases[] = {
      {oneSentence, quoted(sentence + ".")},
      {R"({"type": "string", "pattern": "^.{1,40}$"})",
       "\"the sky\\tis \\\"blue\\\" caf\xC3\xA9\""},
      {R"({"type": "string", "pattern": "^[^,]{1,200}$"})", quoted(sentence.substr(0, 190))},
      {R"({"type": "object", "properties": {"e": {"type": "string", "format": "email"},
          "p": {"type": "string", "format": "json-pointer"},
          "n": {"type": "string", "minLength": 1, "maxLength": 30}},
          "required": ["e", "p", "n"], "additionalProperties": false})",
       R"({"e":"sky@example.com","p":"/a~0/b","n":"the sky is blue"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto constraint = GrammarConstraint::fromJSONSchema(grammar, c.schema, false, host);
    for (std::int64_t next : host->encode(c.document, false)) {
      const MaskResult mask = constraint->computeMask();
      for (std::int64_t id = 1; id < constraint->vocabSize(); ++id) {
        bool taken = true;
        try {
          constraint->commitToken(static_cast<std::int32_t>(id));
        } catch (const GrammarError& error) {
          ASSERT_EQ(error.kind(), GrammarError::Kind::commitFailed) << error.what();
          taken = false;
        }
        if (taken) constraint->rollback(1);
        ASSERT_EQ(!mask.needsApply || allows(mask, id), taken)
            << "token " << *host->convertIdToToken(id) << " after the text before "
            << *host->convertIdToToken(next);
      }
      ASSERT_TRUE(allows(mask, next)) << "the document's token " << *host->convertIdToToken(next);
      constraint->commitToken(static_cast<std::int32_t>(next));
    }
    EXPECT_TRUE(allows(constraint->computeMask(), 0));
  }
}
