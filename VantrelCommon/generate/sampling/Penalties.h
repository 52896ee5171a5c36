#pragma once

// The penalties that push recently seen tokens down, each over its own ring of recent tokens,
// and the processor that applies them in the order repetition, presence, frequency.

#include <optional>

#include "VantrelCommon/generate/sampling/LogitProcessor.h"
#include "VantrelCommon/generate/sampling/TokenRing.h"

namespace VantrelCommon {

// A penalty over its own ring of the recent prompt and output tokens; Derived rewrites the
// logits.
template <class Derived>
struct RecentTokenPenalty : ValueLogitProcessor<Derived> {
  explicit RecentTokenPenalty(int contextSize) : ring(contextSize) {}

  void prompt(const mlx::core::array& prompt) override { ring.loadPrompt(prompt); }
  void didSample(const mlx::core::array& token) override { ring.append(token); }

  TokenRing ring;
};

// Divides the positive (and zero) logits of seen tokens by the penalty and multiplies the
// negative ones; a token seen several times is penalised once.
struct RepetitionContext final : RecentTokenPenalty<RepetitionContext> {
  RepetitionContext(float repetitionPenalty, int repetitionContextSize)
      : RecentTokenPenalty(repetitionContextSize), repetitionPenalty(repetitionPenalty) {}
  mlx::core::array process(const mlx::core::array& logits) override;
  float repetitionPenalty;
};

// Subtracts the penalty once from every distinct seen token.
struct PresencePenaltyContext final : RecentTokenPenalty<PresencePenaltyContext> {
  PresencePenaltyContext(float presencePenalty, int presenceContextSize)
      : RecentTokenPenalty(presenceContextSize), presencePenalty(presencePenalty) {}
  mlx::core::array process(const mlx::core::array& logits) override;
  float presencePenalty;
};

// Subtracts the penalty once per occurrence of a seen token; the result is float32.
struct FrequencyPenaltyContext final : RecentTokenPenalty<FrequencyPenaltyContext> {
  FrequencyPenaltyContext(float frequencyPenalty, int frequencyContextSize)
      : RecentTokenPenalty(frequencyContextSize), frequencyPenalty(frequencyPenalty) {}
  mlx::core::array process(const mlx::core::array& logits) override;
  float frequencyPenalty;
};

struct PenaltyProcessor final : ValueLogitProcessor<PenaltyProcessor> {
  PenaltyProcessor(std::optional<RepetitionContext> repetitionContext = std::nullopt,
                   std::optional<PresencePenaltyContext> presenceContext = std::nullopt,
                   std::optional<FrequencyPenaltyContext> frequencyContext = std::nullopt)
      : repetitionContext(std::move(repetitionContext)),
        presenceContext(std::move(presenceContext)),
        frequencyContext(std::move(frequencyContext)) {}

  void prompt(const mlx::core::array& prompt) override;
  mlx::core::array process(const mlx::core::array& logits) override;
  void didSample(const mlx::core::array& token) override;

  std::optional<RepetitionContext> repetitionContext;
  std::optional<PresencePenaltyContext> presenceContext;
  std::optional<FrequencyPenaltyContext> frequencyContext;
};

}  // namespace VantrelCommon
