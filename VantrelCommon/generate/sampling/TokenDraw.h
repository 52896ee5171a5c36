#pragma once

// The CPU operation behind the filtering and categorical samplers: for each row of logits it
// normalizes to log-probabilities, applies top-p, then min-p, then top-k, and draws one token
// from what is left at a temperature, in one array operation. The three filters each keep a
// prefix of the tokens ordered by probability, so only the tokens that can survive are gathered
// and sorted, never the whole vocabulary.

#include <mlx/array.h>

#include <optional>

#include "VantrelCommon/generate/sampling/RandomState.h"

namespace VantrelCommon {

struct TokenFilter {
  std::optional<float> topP;  // nucleus mass, 0 < topP < 1
  std::optional<float> minP;  // ratio to the top probability, > 0
  std::optional<int> topK;    // tokens kept, > 0

  bool filters() const { return topP || minP || topK; }
};

// Token ids uint32 of shape logits.shape without its last axis: one draw per row of logits
// [..., V] (float32, float16 or bfloat16; other types are converted to float32) from
// softmax(filtered log-probabilities × inverseTemperature). Without a filter the row is not
// normalized first (softmax does it). Takes one uniform value per row from the random state now;
// the draw itself runs when the result is evaluated. Throws std::invalid_argument for a scalar
// or an empty last axis.
mlx::core::array drawTokens(const mlx::core::array& logits, const TokenFilter& filter,
                            float inverseTemperature, RandomState& randomState);

// The arg-max token ids uint32 of shape logits.shape without its last axis, as mlx::core::argmax
// along the last axis gives them (the first largest entry; NaN passed over unless a row starts
// with it), for the same logits types as drawTokens.
mlx::core::array greedyTokens(const mlx::core::array& logits);

// The filtered log-probabilities [..., V] float32: logits − logsumexp(logits) along the last
// axis, minus infinity where a filter removed the token.
mlx::core::array filteredLogProbabilities(const mlx::core::array& logits,
                                          const TokenFilter& filter);

}  // namespace VantrelCommon
