/*
 * Gets a prompt into the model's caches and keeps the storage's position count in step with what
 * has been processed. The model's own preparation either finishes the prompt and yields logits, or
 * hands back a remainder, which goes through the caller's first pass or, without one, back to the
 * caller. Both logits paths end in the same check for an empty sequence axis.
 */
#include "VantrelCommon/generate/iterators/PromptPrefill.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "VantrelCommon/generate/LayerByLayerEvaluation.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

namespace {

PrepareResult sampleable(LMOutput output, std::string_view caller) {
  if (output.logits.shape(1) == 0) {
    throw std::invalid_argument(std::string(caller) +
                                ": the model gave no position to sample from (an empty prompt?)");
  }
  return PrepareResult::logits(std::move(output));
}

}  // namespace

PrepareResult prefillForFirstToken(LanguageModel& model, const LMInput& input,
                                   KVCacheStorage& storage,
                                   const std::optional<LMOutput::State>& state,
                                   const PrefillParameters& prefill, std::string_view caller,
                                   const FirstPass& firstPass) {
  const int promptLength = input.text.cacheSequenceLength();
  PrepareResult prepared = model.prepare(input, storage.cache(), state, prefill);
  if (prepared.isLogits()) {
    storage.commitProcessedTokens(promptLength);
    return sampleable(prepared.logits(), caller);
  }
  const LMInput::Text& remainder = prepared.tokens();
  const int r = remainder.cacheSequenceLength();
  if (r > promptLength) {
    runtime::fatal(std::string(caller) + ": the model left " + std::to_string(r) +
                   " prompt tokens of " + std::to_string(promptLength));
  }
  // Counted before the first pass, which adds its own share: with 10 prompt tokens and 1 left
  // over, 9 are counted here and 1 by the pass. The check above keeps this number from going
  // negative.
  storage.commitProcessedTokens(promptLength - r);
  std::optional<LMOutput> output;
  if (firstPass) {
    output = firstPass(remainder);
    // A prompt no longer than the step is all left to this pass: as long a pass as a chunk.
    if (r > 1) evaluateLayerByLayer(storage.cache(), prefill.cancellation);
  }
  if (prefill.progress) {
    const int n = static_cast<int>(input.text.tokens.size());
    prefill.progress(n, n);
  }
  if (output) return sampleable(std::move(*output), caller);
  return prepared;
}

}  // namespace VantrelCommon
