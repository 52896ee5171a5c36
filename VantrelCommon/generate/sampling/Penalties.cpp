/*
 * Lowers the logits of recently seen tokens and builds the processor that does so from the
 * generation parameters. Each penalty reads its own ring's window, gathers the logits at those
 * token ids, adjusts them and scatters them back, leaving other tokens alone. The rings are filled
 * by prompt and didSample, so both must reach every active penalty; while a ring has no window,
 * process returns its input.
 */
#include "VantrelCommon/generate/sampling/Penalties.h"

#include <mlx/ops.h>

#include "VantrelCommon/generate/GenerateParameters.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

// The window as indices [1, n] uint32, applying to every row of the logits.
mx::array rowIndices(const mx::array& window) {
  return mx::reshape(mx::astype(window, mx::uint32), {1, -1});
}

}  // namespace

// With a penalty of 2, a logit of 3 becomes 1.5 and one of -3 becomes -6: dividing a negative
// logit would raise it instead. A repeated token writes the same value twice, since each copy is
// computed from the original logits.
mx::array RepetitionContext::process(const mx::array& logits) {
  const auto window = ring.window();
  if (!window) return logits;
  const mx::array indices = rowIndices(*window);
  const mx::array selected = mx::take_along_axis(logits, indices, -1);
  // Built in the logits' own type, so half-precision logits are not promoted.
  const mx::array p(repetitionPenalty, selected.dtype());
  const mx::array penalised = mx::where(mx::less(selected, mx::array(0, selected.dtype())),
                                        mx::multiply(selected, p), mx::divide(selected, p));
  return mx::put_along_axis(logits, indices, penalised, -1);
}

mx::array PresencePenaltyContext::process(const mx::array& logits) {
  const auto window = ring.window();
  if (!window) return logits;
  const mx::array indices = rowIndices(*window);
  const mx::array selected = mx::take_along_axis(logits, indices, -1);
  return mx::put_along_axis(
      logits, indices, mx::subtract(selected, mx::array(presencePenalty, selected.dtype())), -1);
}

mx::array FrequencyPenaltyContext::process(const mx::array& logits) {
  const auto window = ring.window();
  if (!window) return logits;
  // logits - counts × p over the vocabulary, where counts holds each token's occurrences in the
  // window, changes only the window's tokens: each gets its own count, from a comparison of the
  // window with itself, so no vocabulary-sized count vector is built. The result is float32, as
  // the float32 counts make it.
  const int n = window->shape(0);
  // Row i of the n × n comparison marks where token i recurs. The window [5, 7, 5] gives [2, 1,
  // 2]; at a penalty of 0.5 token 5 loses 1.0, and both its entries write that same result.
  const mx::array occurrences =
      mx::astype(mx::sum(mx::equal(mx::reshape(*window, {n, 1}), mx::reshape(*window, {1, n})), 1),
                 mx::float32);
  const mx::array x = logits.dtype() == mx::float32 ? logits : mx::astype(logits, mx::float32);
  const mx::array indices = rowIndices(*window);
  const mx::array selected = mx::take_along_axis(x, indices, -1);
  const mx::array penalty =
      mx::reshape(mx::multiply(occurrences, mx::array(frequencyPenalty)), {1, n});
  return mx::put_along_axis(x, indices, mx::subtract(selected, penalty), -1);
}

void PenaltyProcessor::prompt(const mx::array& prompt) {
  if (repetitionContext) repetitionContext->prompt(prompt);
  if (presenceContext) presenceContext->prompt(prompt);
  if (frequencyContext) frequencyContext->prompt(prompt);
}

mx::array PenaltyProcessor::process(const mx::array& logits) {
  mx::array out = logits;
  if (repetitionContext) out = repetitionContext->process(out);
  if (presenceContext) out = presenceContext->process(out);
  if (frequencyContext) out = frequencyContext->process(out);
  return out;
}

void PenaltyProcessor::didSample(const mx::array& token) {
  if (repetitionContext) repetitionContext->didSample(token);
  if (presenceContext) presenceContext->didSample(token);
  if (frequencyContext) frequencyContext->didSample(token);
}

std::optional<PenaltyProcessor> GenerateParameters::processor() const {
  // A zero penalty counts as off, which also keeps the repetition penalty's division from seeing a
  // zero here.
  auto active = [](const std::optional<float>& penalty, int contextSize) {
    return penalty && *penalty != 0.0f && contextSize > 0;
  };
  PenaltyProcessor out;
  if (active(repetitionPenalty, repetitionContextSize)) {
    out.repetitionContext.emplace(*repetitionPenalty, repetitionContextSize);
  }
  if (active(presencePenalty, presenceContextSize)) {
    out.presenceContext.emplace(*presencePenalty, presenceContextSize);
  }
  if (active(frequencyPenalty, frequencyContextSize)) {
    out.frequencyContext.emplace(*frequencyPenalty, frequencyContextSize);
  }
  // With nothing active the caller gets no processor rather than one that does nothing.
  if (!out.repetitionContext && !out.presenceContext && !out.frequencyContext) return std::nullopt;
  return out;
}

}  // namespace VantrelCommon
