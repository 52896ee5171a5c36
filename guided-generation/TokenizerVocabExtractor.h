#pragma once

// Guided generation: decoding under a JSON schema through the grammar engine. This folder holds
// the engine's view of a model's vocabulary (this file, GrammarTokenizer), the per-request grammar
// constraint over it (GrammarConstraint), the biases and reserves that steer a model towards a
// closed document, and the flat interface to the engine (grammar-bridge/), the only code that
// sees the engine itself. Not for: free generation or sampling.

#include <cstdint>
#include <string>
#include <vector>

#include "VantrelCommon/generate/Tokenizer.h"
#include "guided-generation/VocabularyProbe.h"

namespace GuidedGeneration {

// How a vocabulary encodes bytes; the grammar bridge's codes 0, 1 and 2.
enum class VocabType { raw = 0, byteFallback = 1, byteLevel = 2 };

struct TokenizerVocabExtractor {
  struct GrammarVocab {
    // The token text of every id, index = token id. Ids without a token and control tokens are
    // empty, which the grammar engine never allows.
    std::vector<std::string> vocab;
    VocabType vocabType = VocabType::raw;
    // Ascending ids of the tokens that only stand for control (they decode to nothing once
    // special tokens are skipped).
    std::vector<std::int32_t> controlTokenIDs;
  };

  // Never fails; a tokenizer without any token gives an empty raw vocabulary.
  static GrammarVocab extractForGrammar(const VantrelCommon::Tokenizer& tokenizer);
  // The same from the tokenizer's vocabulary as probeVocabulary read it.
  static GrammarVocab extractForGrammar(const VantrelCommon::Tokenizer& tokenizer,
                                        const ProbedVocabulary& tokens);
};

}  // namespace GuidedGeneration
