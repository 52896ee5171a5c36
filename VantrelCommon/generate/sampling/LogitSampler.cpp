/*
 * Chooses a sampler from the generation parameters and maps each one onto the shared token-drawing
 * functions. Both random samplers pass the inverse temperature and their random state, from which
 * one uniform per row is taken when sample is called, not when the array is evaluated.
 */
#include "VantrelCommon/generate/sampling/LogitSampler.h"

#include <mlx/ops.h>

#include "VantrelCommon/generate/GenerateParameters.h"

namespace VantrelCommon {

namespace mx = mlx::core;

mx::array ArgMaxSampler::sample(const mx::array& logits) const {
  return greedyTokens(logits);
}

// Values that would not filter become nullopt: topP = 1, topK = 0 and minP = 0 all leave their
// filter out.
TopPSampler::TopPSampler(float temperature, float topP, int topK, float minP,
                         std::optional<std::uint64_t> seed)
    : temp(temperature),
      topP(topP > 0 && topP < 1 ? std::optional(topP) : std::nullopt),
      topK(topK > 0 ? std::optional(topK) : std::nullopt),
      minP(minP > 0 ? std::optional(minP) : std::nullopt),
      randomState(RandomState::make(seed)) {}

mx::array TopPSampler::sample(const mx::array& logits) const {
  // The temperature scales the filtered log-probabilities: 1 / temp in float32, as a scalar
  // array of that type would give.
  return drawTokens(logits, TokenFilter{.topP = topP, .minP = minP, .topK = topK}, 1.0f / temp,
                    *randomState);
}

CategoricalSampler::CategoricalSampler(float temperature, std::optional<std::uint64_t> seed)
    : temp(temperature), randomState(RandomState::make(seed)) {}

mx::array CategoricalSampler::sample(const mx::array& logits) const {
  return drawTokens(logits, TokenFilter{}, 1.0f / temp, *randomState);
}

std::shared_ptr<LogitSampler> GenerateParameters::sampler() const {
  // Zero must be caught first, as the other samplers divide by the temperature.
  if (temperature == 0) return std::make_shared<ArgMaxSampler>();
  // The same ranges as in TopPSampler's constructor, so that sampler is built only with at least
  // one filter present.
  if ((topP > 0 && topP < 1) || topK > 0 || minP > 0) {
    return std::make_shared<TopPSampler>(temperature, topP, topK, minP, seed);
  }
  return std::make_shared<CategoricalSampler>(temperature, seed);
}

}  // namespace VantrelCommon
