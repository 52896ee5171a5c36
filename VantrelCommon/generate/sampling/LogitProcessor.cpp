/*
 * Forwards each call to the chained processors in list order; only process threads a value through
 * them, so an empty chain returns the logits unchanged.
 */
#include "VantrelCommon/generate/sampling/LogitProcessor.h"

namespace VantrelCommon {

void ChainedLogitProcessor::prompt(const mlx::core::array& prompt) {
  for (auto& p : processors) p->prompt(prompt);
}

mlx::core::array ChainedLogitProcessor::process(const mlx::core::array& logits) {
  mlx::core::array out = logits;
  for (auto& p : processors) out = p->process(out);
  return out;
}

void ChainedLogitProcessor::didSample(const mlx::core::array& token) {
  for (auto& p : processors) p->didSample(token);
}

// Copies each element through its own copy(), because the unique_ptr elements cannot be shared or
// copied directly.
std::unique_ptr<LogitProcessor> ChainedLogitProcessor::copy() const {
  std::vector<std::unique_ptr<LogitProcessor>> copies;
  copies.reserve(processors.size());
  for (const auto& p : processors) copies.push_back(p->copy());
  return std::make_unique<ChainedLogitProcessor>(std::move(copies));
}

}  // namespace VantrelCommon
