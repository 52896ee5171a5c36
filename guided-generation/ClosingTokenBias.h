#pragma once

#include <mlx/array.h>

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>

#include "VantrelCommon/generate/Tokenizer.h"
#include "guided-generation/VocabularyProbe.h"

namespace GuidedGeneration {

// The bias that pushes a model towards closing its JSON document once the budget runs short.
struct ClosingTokenBias {
  // The double quote, "}", "]" and the ten digits: one character each, the characters that end a
  // value. Built once.
  static const std::unordered_set<std::string>& closingStrings();

  // [V] float32, V the probed vocabulary (VocabularyProbe.h): +100 on every token that is exactly
  // one closing string, +200 on the end tokens inside it.
  static mlx::core::array compute(const VantrelCommon::Tokenizer& tokenizer,
                                  std::span<const std::int64_t> stopTokenIDs);
  // The same from the vocabulary as probeVocabulary read it.
  static mlx::core::array compute(const ProbedVocabulary& tokens,
                                  std::span<const std::int64_t> stopTokenIDs);
};

}  // namespace GuidedGeneration
