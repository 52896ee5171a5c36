// The engine's view of a vocabulary: its end tokens and control tokens.
#include "guided-generation/GrammarTokenizer.h"

#include <gtest/gtest.h>

#include "guided-generation/GrammarError.h"

using namespace GuidedGeneration;

namespace {

TokenizerVocabExtractor::GrammarVocab vocabOf(std::vector<std::string> strings,
                                              std::vector<std::int32_t> control = {}) {
  return {std::move(strings), VocabType::raw, std::move(control)};
}

}  // namespace

TEST(GrammarTokenizer, EndTokensOutsideTheVocabularyAreLeftOutAndRepeatsCountOnce) {
  const std::int64_t stops[] = {7, 2, -1, 2, 99};
  GrammarTokenizer tokenizer(vocabOf({"", "a", "", "b", "c", "d", "e", ""}, {0, 2, 7}), stops);
  EXPECT_EQ(tokenizer.vocabSize(), 8);
  EXPECT_EQ(tokenizer.stopTokenIDs(), (std::vector<std::int32_t>{2, 7}));
  EXPECT_EQ(tokenizer.controlTokenIDs(), (std::vector<std::int32_t>{0}));
  EXPECT_NE(tokenizer.pointer(), nullptr);
}

TEST(GrammarTokenizer, NoEndTokenIsAClearFailure) {
  // Id 0 used to stand in for a missing end token, so the grammar ended on whatever it was.
  for (std::vector<std::int64_t> stops : {std::vector<std::int64_t>{}, {5, -3}}) {
    try {
      GrammarTokenizer tokenizer(vocabOf({"a", "b"}), stops);
      FAIL() << "built without an end token";
    } catch (const GrammarError& error) {
      EXPECT_EQ(error.kind(), GrammarError::Kind::tokenizerCreationFailed);
      EXPECT_STREQ(error.what(),
                   "the model has no end-of-sequence token inside its vocabulary of 2 tokens, so "
                   "a grammar over it could never end");
    }
  }
}
