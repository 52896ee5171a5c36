#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "guided-generation/TokenizerVocabExtractor.h"
#include "guided-generation/grammar-bridge/GrammarBridge.h"

namespace GuidedGeneration {

// The grammar engine's view of one model's vocabulary, built once per loaded model and shared by
// the constraints made over it, with the one grammar compiler they all compile with: what a
// compilation works out over the whole vocabulary is paid once per text and model. Immutable
// apart from the compiler's cache; may be used from any thread.
class GrammarTokenizer {
 public:
  // `stopTokenIDs`: the model's end tokens (VantrelCommon::endTokenIDs); ids outside the
  // vocabulary are left out, repeats count once. `compiledGrammarBytes` bounds the compiler's
  // cache of compiled grammars (-1: no bound). Throws GrammarError::tokenizerCreationFailed, also
  // when no end token remains: a grammar without one could never end.
  GrammarTokenizer(const TokenizerVocabExtractor::GrammarVocab& vocab,
                   std::span<const std::int64_t> stopTokenIDs,
                   std::int64_t compiledGrammarBytes = kCompiledGrammarBytes);
  ~GrammarTokenizer();
  GrammarTokenizer(const GrammarTokenizer&) = delete;
  GrammarTokenizer& operator=(const GrammarTokenizer&) = delete;

  static constexpr std::int64_t kCompiledGrammarBytes = 64 << 20;

  const xg_tokenizer_info* pointer() const { return pointer_; }
  // Compiles on any thread, several at once.
  xg_grammar_compiler* compiler() const { return compiler_; }
  // The number of vocabulary strings it was built from.
  std::int32_t vocabSize() const { return vocabSize_; }
  // Ascending, inside the vocabulary.
  const std::vector<std::int32_t>& stopTokenIDs() const { return stopTokenIDs_; }
  // Ascending ids of the control tokens that are not end tokens; the engine never allows them.
  const std::vector<std::int32_t>& controlTokenIDs() const { return controlTokenIDs_; }

 private:
  xg_tokenizer_info* pointer_ = nullptr;
  xg_grammar_compiler* compiler_ = nullptr;
  std::int32_t vocabSize_ = 0;
  std::vector<std::int32_t> stopTokenIDs_;
  std::vector<std::int32_t> controlTokenIDs_;
};

}  // namespace GuidedGeneration
