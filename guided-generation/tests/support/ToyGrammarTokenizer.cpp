/*
 * Turns a scripted tokenizer's extracted vocabulary into a grammar tokenizer.
 */
#include "support/ToyGrammarTokenizer.h"

#include <cstdint>

#include "guided-generation/TokenizerVocabExtractor.h"

namespace GuidedGeneration::testing {

std::shared_ptr<const GrammarTokenizer> toyGrammarTokenizer(const FakeTokenizer& host) {
  // Matches toyTokenizer, which puts "<eos>" at id 0.
  const std::int64_t stops[] = {0};
  return std::make_shared<GrammarTokenizer>(TokenizerVocabExtractor::extractForGrammar(host),
                                            stops);
}

}  // namespace GuidedGeneration::testing
