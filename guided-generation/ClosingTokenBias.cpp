/*
 * Turns the vocabulary and the end tokens into one bias per token id, from which a sampler can
 * favour tokens that close the document. Everything else stays at 0.
 */
#include "guided-generation/ClosingTokenBias.h"

#include <mlx/ops.h>

#include <vector>

#include "guided-generation/VocabularyProbe.h"

namespace GuidedGeneration {

const std::unordered_set<std::string>& ClosingTokenBias::closingStrings() {
  static const std::unordered_set<std::string> strings = {"\"", "}", "]", "0", "1", "2", "3",
                                                          "4",  "5", "6", "7", "8", "9"};
  return strings;
}

mlx::core::array ClosingTokenBias::compute(const VantrelCommon::Tokenizer& tokenizer,
                                           std::span<const std::int64_t> stopTokenIDs) {
  return compute(probeVocabulary(tokenizer), stopTokenIDs);
}

// The index in `tokens` is the token id. Ids without text are passed over, and a token that merely
// contains a closing character, such as `"}`, gets nothing.
mlx::core::array ClosingTokenBias::compute(const ProbedVocabulary& tokens,
                                           std::span<const std::int64_t> stopTokenIDs) {
  std::vector<float> bias(tokens.size(), 0.0f);
  const auto& closing = closingStrings();
  for (std::size_t id = 0; id < tokens.size(); ++id) {
    if (tokens[id] && closing.contains(*tokens[id])) bias[id] = 100.0f;
  }
  // Runs second so that 200 replaces a 100 on the same id; negative ids and ids past the
  // vocabulary are skipped.
  for (std::int64_t id : stopTokenIDs) {
    if (id >= 0 && static_cast<std::size_t>(id) < bias.size()) bias[id] = 200.0f;
  }
  return mlx::core::array(bias.begin(), {static_cast<int>(bias.size())}, mlx::core::float32);
}

}  // namespace GuidedGeneration
