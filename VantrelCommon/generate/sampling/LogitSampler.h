#pragma once

// Turning the logits of the last position into the next token. The samplers only build array
// expressions: the token they return is computed when the token iterator evaluates it.

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "VantrelCommon/generate/sampling/RandomState.h"
#include "VantrelCommon/generate/sampling/TokenDraw.h"

namespace VantrelCommon {

// sample() takes logits [B, V] and returns token ids [B] (uint32), one per row along the last
// axis. A sampler is immutable apart from its random state, which locks itself: one sampler may
// serve several callers.
class LogitSampler {
 public:
  virtual ~LogitSampler() = default;
  virtual mlx::core::array sample(const mlx::core::array& logits) const = 0;
};

// Greedy: the arg-max of every row, on the logits as they are.
struct ArgMaxSampler final : LogitSampler {
  mlx::core::array sample(const mlx::core::array& logits) const override;
};

// Top-p, then min-p, then top-k on the log-probabilities (float32), then a draw at the
// temperature from what is left. Each filter is present only where its value filters.
struct TopPSampler final : LogitSampler {
  TopPSampler(float temperature, float topP, int topK, float minP,
              std::optional<std::uint64_t> seed);

  mlx::core::array sample(const mlx::core::array& logits) const override;

  float temp;
  std::optional<float> topP;  // 0 < topP < 1
  std::optional<int> topK;    // > 0
  std::optional<float> minP;  // > 0
  std::shared_ptr<RandomState> randomState;
};

// One draw from softmax(logits / temperature).
struct CategoricalSampler final : LogitSampler {
  CategoricalSampler(float temperature, std::optional<std::uint64_t> seed);

  mlx::core::array sample(const mlx::core::array& logits) const override;

  float temp;
  std::shared_ptr<RandomState> randomState;
};

}  // namespace VantrelCommon
