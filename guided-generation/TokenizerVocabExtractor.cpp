#include "guided-generation/TokenizerVocabExtractor.h"

#include "guided-generation/VocabularyProbe.h"
#include "runtime/ThreadPool.h"
#include "unicode/Unicode.h"

namespace GuidedGeneration {
namespace {

// Tokens a thread checks at least: fewer are not worth the hand-over.
constexpr std::size_t kControlCheckChunk = 4096;

// Byte-level vocabularies write the bytes without a printable form as U+0100 through U+0143.
bool hasByteLevelScalar(const std::string& token) {
  for (char32_t scalar : unicode::scalars(token)) {
    if (scalar >= 0x100 && scalar <= 0x143) return true;
  }
  return false;
}

bool isControlToken(const VantrelCommon::Tokenizer& tokenizer, std::int64_t id) {
  const std::int64_t ids[] = {id};
  return tokenizer.decode(ids, true).empty() && !tokenizer.decode(ids, false).empty();
}

}  // namespace

TokenizerVocabExtractor::GrammarVocab TokenizerVocabExtractor::extractForGrammar(
    const VantrelCommon::Tokenizer& tokenizer) {
  return extractForGrammar(tokenizer, probeVocabulary(tokenizer));
}

TokenizerVocabExtractor::GrammarVocab TokenizerVocabExtractor::extractForGrammar(
    const VantrelCommon::Tokenizer& tokenizer, const ProbedVocabulary& tokens) {
  // Two decodes a token, the bulk of the work: spread over the shared pool (the tokenizer may be
  // called from any thread).
  std::vector<char> control(tokens.size(), 0);
  runtime::ThreadPool::shared().parallelForChunks(
      0, tokens.size(),
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t id = begin; id < end; ++id) {
          control[id] = tokens[id] && isControlToken(tokenizer, static_cast<std::int64_t>(id));
        }
      },
      kControlCheckChunk);
  GrammarVocab result;
  result.vocab.reserve(tokens.size());
  bool byteFallback = false;
  bool byteLevel = false;
  for (std::size_t id = 0; id < tokens.size(); ++id) {
    if (!tokens[id]) {
      result.vocab.emplace_back();
      continue;
    }
    const std::string& token = *tokens[id];
    byteFallback = byteFallback || byteFallbackByte(token).has_value();
    byteLevel = byteLevel || hasByteLevelScalar(token);
    if (control[id]) {
      result.controlTokenIDs.push_back(static_cast<std::int32_t>(id));
      result.vocab.emplace_back();
    } else {
      result.vocab.push_back(token);
    }
  }
  result.vocabType = byteFallback ? VocabType::byteFallback
                     : byteLevel  ? VocabType::byteLevel
                                  : VocabType::raw;
  return result;
}

}  // namespace GuidedGeneration
