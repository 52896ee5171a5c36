/*
 * Builds the engine's tokenizer info and grammar compiler from a model's vocabulary. The
 * constructor first settles the end tokens, then derives the other control tokens from them, lays
 * the strings out for the C interface and creates the two handles, the compiler from the tokenizer
 * info. A failure at any step throws, so a constructed object holds both handles.
 */
#include "guided-generation/GrammarTokenizer.h"

#include <algorithm>
#include <string>

#include "guided-generation/GrammarError.h"
#include "guided-generation/VocabularyProbe.h"

namespace GuidedGeneration {

GrammarTokenizer::GrammarTokenizer(const TokenizerVocabExtractor::GrammarVocab& vocab,
                                   std::span<const std::int64_t> stopTokenIDs,
                                   std::int64_t compiledGrammarBytes)
    : vocabSize_(static_cast<std::int32_t>(vocab.vocab.size())) {
  // The probe bounds the vocabulary, so its size fits the engine's 32-bit ids.
  static_assert(kMaxProbedTokenId < INT32_MAX);
  for (std::int64_t id : stopTokenIDs) {
    // The range is checked on the 64-bit id, before the cast: 4294967301 would otherwise narrow to
    // 5 and make an ordinary token an end token.
    if (id >= 0 && id < vocabSize_) stopTokenIDs_.push_back(static_cast<std::int32_t>(id));
  }
  std::sort(stopTokenIDs_.begin(), stopTokenIDs_.end());
  // std::unique drops only adjacent repeats, hence the sort before it: 7, 2, 7 becomes 2, 7.
  stopTokenIDs_.erase(std::unique(stopTokenIDs_.begin(), stopTokenIDs_.end()), stopTokenIDs_.end());
  if (stopTokenIDs_.empty()) {
    throw GrammarError(GrammarError::Kind::tokenizerCreationFailed,
                       "the model has no end-of-sequence token inside its vocabulary of " +
                           std::to_string(vocabSize_) +
                           " tokens, so a grammar over it could never end");
  }
  // Needs both ranges ascending, so the vocabulary's control ids must arrive sorted.
  std::set_difference(vocab.controlTokenIDs.begin(), vocab.controlTokenIDs.end(),
                      stopTokenIDs_.begin(), stopTokenIDs_.end(),
                      std::back_inserter(controlTokenIDs_));

  // One contiguous buffer of NUL-terminated strings, with a pointer to each start.
  std::string buffer;
  std::size_t total = 0;
  for (const auto& token : vocab.vocab) total += token.size() + 1;
  buffer.reserve(total);
  std::vector<std::size_t> starts;
  starts.reserve(vocab.vocab.size());
  for (const auto& token : vocab.vocab) {
    starts.push_back(buffer.size());
    buffer.append(token);
    buffer.push_back('\0');
  }
  std::vector<const char*> pointers;
  pointers.reserve(starts.size());
  // Pointers are taken only once the buffer is full, since growth could move it. For "a" and "bc"
  // the starts are 0 and 2.
  for (std::size_t start : starts) pointers.push_back(buffer.data() + start);

  const std::int32_t status = xg_tokenizer_info_new(
      pointers.data(), vocabSize_, static_cast<std::int32_t>(vocab.vocabType), stopTokenIDs_.data(),
      static_cast<std::int32_t>(stopTokenIDs_.size()), &pointer_);
  if (status != XG_OK || pointer_ == nullptr) {
    xg_tokenizer_info_free(pointer_);
    pointer_ = nullptr;
    throw GrammarError(GrammarError::Kind::tokenizerCreationFailed,
                       grammarErrorText("xg_tokenizer_info_new", status));
  }
  const std::int32_t created = xg_grammar_compiler_new(pointer_, compiledGrammarBytes, &compiler_);
  if (created != XG_OK || compiler_ == nullptr) {
    // The destructor does not run when a constructor throws, so both handles are released here.
    xg_grammar_compiler_free(compiler_);
    xg_tokenizer_info_free(pointer_);
    throw GrammarError(GrammarError::Kind::tokenizerCreationFailed,
                       grammarErrorText("xg_grammar_compiler_new", created));
  }
}

GrammarTokenizer::~GrammarTokenizer() {
  // Released in reverse order of creation, as the compiler was made from the tokenizer info.
  xg_grammar_compiler_free(compiler_);
  xg_tokenizer_info_free(pointer_);
}

}  // namespace GuidedGeneration
