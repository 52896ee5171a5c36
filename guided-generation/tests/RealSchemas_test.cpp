// Real schemas over real vocabularies: the engine accepts a valid document token by token as the
// model's own tokenizer writes it, allows each token in its mask, and ends on the end token.
#include <gtest/gtest.h>

#include "guided-generation/GrammarConstraint.h"
#include "guided-generation/GrammarError.h"
#include "support/LibraryTokenizer.h"
#include "support/SchemaFixtures.h"

using namespace GuidedGeneration;
using GuidedGeneration::testing::instanceNamed;
using GuidedGeneration::testing::schemaNamed;
using GuidedGeneration::testing::schemaNames;

namespace {

// The formats of some schemas take the engine seconds on a busy machine; these tests are about
// what it accepts, not how fast.
const GrammarCompileLimits kPatient{.compileBudget = std::chrono::minutes(10)};

// The tokens of `text` as a model writes them inside its answer. Tokenizers that mark the start of
// a text with a word-start space get a letter in front, whose token is dropped again.
std::vector<std::int64_t> answerTokens(const VantrelCommon::Tokenizer& host,
                                       const std::string& text) {
  auto tokens = host.encode(text, false);
  if (tokens.empty() || !host.convertIdToToken(tokens[0])->starts_with("\xE2\x96\x81"))
    return tokens;
  tokens = host.encode("x" + text, false);
  tokens.erase(tokens.begin());
  EXPECT_EQ(host.decode(tokens), text);
  return tokens;
}

bool allows(const MaskResult& mask, std::int64_t id) {
  return (mask.mask[id / 32] >> (id % 32)) & 1;
}

void checkAcceptsInstances(const std::string& tokenizerName,
                           const std::vector<std::string>& names) {
  auto host = GuidedGeneration::testing::realTokenizer(tokenizerName);
  if (!host) GTEST_SKIP() << "tokenizer fixtures not installed";
  const std::int64_t eos = host->eosTokenId().value();
  const std::int64_t stops[] = {eos};
  auto grammar =
      std::make_shared<GrammarTokenizer>(TokenizerVocabExtractor::extractForGrammar(*host), stops);
  for (const auto& name : names) {
    SCOPED_TRACE(tokenizerName + " " + name);
    const std::string schema = schemaNamed(name);
    const std::string instance = instanceNamed(name);
    auto constraint = GrammarConstraint::fromJSONSchema(grammar, schema, false, host, kPatient);
    for (std::int64_t id : answerTokens(*host, instance)) {
      auto mask = constraint->computeMask();
      ASSERT_TRUE(allows(mask, id))
          << "token " << id << " «" << host->decode(std::span(&id, 1)) << "»";
      ASSERT_FALSE(constraint->commitToken(static_cast<std::int32_t>(id)).isTerminated);
    }
    auto last = constraint->computeMask();
    EXPECT_TRUE(allows(last, eos));
    EXPECT_TRUE(constraint->commitToken(static_cast<std::int32_t>(eos)).isTerminated);
  }
}

}  // namespace

TEST(RealSchemas, ByteFallbackVocabularyAcceptsEveryInstance) {
  const auto names = schemaNames();
  ASSERT_GE(names.size(), 10u);
  checkAcceptsInstances("llama2", names);
}

// The large vocabulary compiles slowly: the instances with text outside ASCII and escapes.
TEST(RealSchemas, ByteLevelVocabularyAcceptsInstancesWithUnicodeAndEscapes) {
  checkAcceptsInstances("llama3", {"address", "calendar-event", "device-event", "tool-arguments"});
}

TEST(RealSchemas, DocumentsOutsideTheSchemaAreRefused) {
  auto host = GuidedGeneration::testing::realTokenizer("llama3");
  if (!host) GTEST_SKIP() << "tokenizer fixtures not installed";
  const std::int64_t stops[] = {host->eosTokenId().value()};
  auto grammar =
      std::make_shared<GrammarTokenizer>(TokenizerVocabExtractor::extractForGrammar(*host), stops);
  const std::string schema = schemaNamed("recipe");
  auto constraint = GrammarConstraint::fromJSONSchema(grammar, schema, false, host, kPatient);
  // The unit is not one of the enumeration's.
  const std::string wrong =
      R"({"name": "Tea", "servings": 1, "ingredients": [{"item": "leaves", "amount": 2, "unit": "pinch")";
  bool refused = false;
  for (std::int64_t id : host->encode(wrong, false)) {
    if (!allows(constraint->computeMask(), id)) {
      refused = true;
      break;
    }
    constraint->commitToken(static_cast<std::int32_t>(id));
  }
  EXPECT_TRUE(refused);
}
