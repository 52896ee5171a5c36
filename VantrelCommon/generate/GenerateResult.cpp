/*
 * Reads the prompt ids out of an MLX array and formats the prompt and generation timings as text.
 */
#include "VantrelCommon/generate/GenerateResult.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "VantrelCommon/generate/GenerateCompletionInfo.h"

namespace VantrelCommon {

std::vector<std::int64_t> GenerateResult::promptTokenIds() const {
  auto flat = mx::flatten(mx::astype(inputText.tokens, mx::int64));
  // MLX arrays are lazy, so the data can be read only after eval. The int64 cast matches the
  // pointer type, and the ids are copied before flat goes away.
  mx::eval(flat);
  const auto* data = flat.data<std::int64_t>();
  return {data, data + flat.size()};
}

std::string GenerateResult::summary() const {
  return "Prompt:     " + std::to_string(promptTokenCount()) + " tokens, " +
         summaryNumber(promptTokensPerSecond()) + " tokens/s, " + summaryNumber(promptTime) +
         "s\nGeneration: " + std::to_string(generationTokenCount()) + " tokens, " +
         summaryNumber(tokensPerSecond()) + " tokens/s, " + summaryNumber(generateTime) + "s";
}

}  // namespace VantrelCommon
