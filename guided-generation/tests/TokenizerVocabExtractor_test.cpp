// Reading a vocabulary for the grammar engine: its size, gaps, byte encoding and control tokens.
#include "guided-generation/TokenizerVocabExtractor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "guided-generation/VocabularyProbe.h"
#include "support/FakeTokenizer.h"
#include "support/LibraryTokenizer.h"

using namespace GuidedGeneration;
using GuidedGeneration::testing::FakeTokenizer;
using Tokens = std::vector<std::optional<std::string>>;

TEST(TokenizerVocabExtractor, GapsKeepTheIdsAfterThemAndReadAsEmpty) {
  // A gap in the middle and a missing id 0 used to end the vocabulary there.
  FakeTokenizer tokenizer(Tokens{std::nullopt, "a", std::nullopt, std::nullopt, "b", "c"});
  // Position in the result is the token id, so a gap has to hold its place: ids 0, 2 and 3 become
  // empty strings and "b" stays at index 4.
  auto vocab = TokenizerVocabExtractor::extractForGrammar(tokenizer);
  EXPECT_EQ(vocab.vocab, (std::vector<std::string>{"", "a", "", "", "b", "c"}));
  EXPECT_EQ(vocab.vocabType, VocabType::raw);

  // With no ids at all the result is an empty vocabulary that still has a type, raw, since no
  // token points to an encoding.
  auto empty = TokenizerVocabExtractor::extractForGrammar(FakeTokenizer(Tokens{}));
  EXPECT_TRUE(empty.vocab.empty());
  EXPECT_EQ(empty.vocabType, VocabType::raw);
}

TEST(TokenizerVocabExtractor, ProbeStopsAfterItsLastId) {
  // Ids run from 0 to 600000, well past the last one the probe asks for, so the cut at 500000 is
  // the probe's and not the tokenizer's.
  Tokens many(600'001);
  for (std::size_t id = 0; id < many.size(); ++id) many[id] = std::to_string(id);
  FakeTokenizer tokenizer(std::move(many));
  auto tokens = probeVocabulary(tokenizer);
  // The count is one more than the last id because id 0 is read too. It must hold before back() is
  // called, which needs a non-empty vector.
  ASSERT_EQ(tokens.size(), 500'001u);
  EXPECT_EQ(tokens.back(), "500000");
}

TEST(TokenizerVocabExtractor, VocabularyTypeFromItsTokens) {
  const std::string spaceMark = "\xC4\xA0";  // U+0120
  struct Case {
    Tokens tokens;
    VocabType type;
  };
  // One "<0x..>" token with two hex digits is enough for byteFallback, and it wins over a
  // byte-level mark in the same vocabulary, as in the second case. The last case holds near
  // misses: digits that are not hex, text after the bracket, a sign, and no closing bracket.
  const Case cases[] = {
      {{"a", "<0x0A>"}, VocabType::byteFallback},
      {{"a", "<0xFF>", spaceMark + "b"}, VocabType::byteFallback},
      {{"a", spaceMark + "b"}, VocabType::byteLevel},
      {{"a", "\xC5\x83"}, VocabType::byteLevel},  // U+0143, the last byte-level scalar
      {{"a", "\xC5\x84"}, VocabType::raw},        // U+0144
      {{"a", "<0xZZ>", "<0x0A>x", "<0x+A>", "<0x0A"}, VocabType::raw},
  };
  for (const Case& c : cases) {
    auto vocab = TokenizerVocabExtractor::extractForGrammar(FakeTokenizer(c.tokens));
    // The last token names the failing case, so each case must end in a token that has text.
    EXPECT_EQ(vocab.vocabType, c.type) << *c.tokens.back();
  }
}

TEST(TokenizerVocabExtractor, ControlTokensAreEmptyForTheEngine) {
  // "<s>" is a control token; "_" stands for a token that decodes to nothing either way.
  FakeTokenizer tokenizer(Tokens{"<s>", "a", "</s>", "_"}, {0, 2}, "</s>");
  auto vocab = TokenizerVocabExtractor::extractForGrammar(tokenizer);
  // Control tokens lose their text but keep their ids, so "a" is still at 1; "_" is not a control
  // token and stays as it is.
  EXPECT_EQ(vocab.vocab, (std::vector<std::string>{"", "a", "", "_"}));
  EXPECT_EQ(vocab.controlTokenIDs, (std::vector<std::int32_t>{0, 2}));

  // A vocabulary large enough to be checked by several threads: every control token is found,
  // wherever the work was cut.
  Tokens many(50'000);
  // Filled in ascending id order, so the comparison by index below also requires the extractor to
  // report its ids in ascending order.
  std::vector<std::int64_t> controls;
  for (std::size_t id = 0; id < many.size(); ++id) {
    // Control ids are the multiples of 997, the last id of each full block of 4096 (4095, 8191,
    // ...) and the final id 49999, 64 in all. They fall both inside and at the ends of likely
    // pieces of work.
    const bool control = id % 997 == 0 || id % 4096 == 4095 || id + 1 == many.size();
    std::string text(control ? "<c" : "t");
    text.append(std::to_string(id));
    if (control) text.push_back('>');
    many[id] = std::move(text);
    if (control) controls.push_back(static_cast<std::int64_t>(id));
  }
  FakeTokenizer large(many, std::set<std::int64_t>(controls.begin(), controls.end()), "<c0>");
  auto largeVocab = TokenizerVocabExtractor::extractForGrammar(large);
  ASSERT_EQ(largeVocab.controlTokenIDs.size(), controls.size());
  for (std::size_t i = 0; i < controls.size(); ++i) {
    EXPECT_EQ(largeVocab.controlTokenIDs[i], controls[i]);
    EXPECT_EQ(largeVocab.vocab[controls[i]], "");
  }
  EXPECT_EQ(largeVocab.vocab[1], "t1");
}

TEST(TokenizerVocabExtractor, RealVocabularies) {
  struct Case {
    const char* name;
    VocabType type;
    std::size_t size;
    const char* control;
  };
  for (const Case& c : {Case{"llama3", VocabType::byteLevel, 128256, "<|eot_id|>"},
                        Case{"llama2", VocabType::byteFallback, 32000, "</s>"},
                        Case{"qwen3", VocabType::byteLevel, 151669, "<|im_start|>"}}) {
    auto tokenizer = GuidedGeneration::testing::realTokenizer(c.name);
    // The skip ends the whole test, so vocabularies later in the list are not read either.
    if (!tokenizer) GTEST_SKIP() << "tokenizer fixtures not installed";
    // The time is only printed; no limit is checked, as it depends on the machine.
    const auto started = std::chrono::steady_clock::now();
    auto vocab = TokenizerVocabExtractor::extractForGrammar(*tokenizer);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(vocab.vocabType, c.type) << c.name;
    EXPECT_EQ(vocab.vocab.size(), c.size) << c.name;
    const auto control = tokenizer->convertTokenToId(c.control);
    // The id is dereferenced below, so a token without one has to end the test here.
    ASSERT_TRUE(control) << c.name;
    // The binary search relies on the control ids being sorted.
    EXPECT_TRUE(std::binary_search(vocab.controlTokenIDs.begin(), vocab.controlTokenIDs.end(),
                                   static_cast<std::int32_t>(*control)))
        << c.name;
    EXPECT_EQ(vocab.vocab[*control], "") << c.name;
    std::cout << c.name << ": " << vocab.controlTokenIDs.size() << " control tokens, read in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  }
}
