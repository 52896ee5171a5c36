#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "VantrelCommon/generate/Tokenizer.h"
#include "guided-generation/VocabularyProbe.h"

namespace GuidedGeneration {

// The bias against whitespace that a guided run adds once the model has started to pad its
// document with it.
struct WhitespaceTokenBias {
  struct Result {
    mlx::core::array bias;  // [V] float32, V the probed vocabulary (VocabularyProbe.h)
    std::unordered_set<std::int64_t> tokenIDs;
  };

  // −200 on every token whose bytes are all tab, line feed, carriage return or space.
  static Result compute(const VantrelCommon::Tokenizer& tokenizer);
  // The same from the vocabulary as probeVocabulary read it.
  static Result compute(const ProbedVocabulary& tokens);

  // The bytes a vocabulary entry stands for: a byte-fallback token its byte; otherwise, with the
  // word-start mark U+2581 read as a space, each scalar the byte-level table maps its byte and
  // every other scalar its UTF-8.
  static std::string tokenBytes(std::string_view token);
};

}  // namespace GuidedGeneration
