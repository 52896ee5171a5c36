/*
 * Sizes a generation's memory by running one real prefill and reading MLX's memory counters around
 * it. The tune overloads only differ in where the input comes from (synthetic tokens, a prepared
 * input, or user input) and all end in measure. There the order matters: the baseline is read
 * before the peak is reset, the prefill is evaluated, the caches are converted, and only then are
 * cache bytes and peak read. Workspace is what remains of the peak after weights and caches.
 */
#include "VantrelCommon/generate/memory/WiredMemoryUtils.h"

#include <mlx/memory.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <algorithm>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/cache/KVCacheApplication.h"
#include "VantrelCommon/cache/KVCachePlan.h"
#include "VantrelCommon/generate/memory/SpeculativeDecodingMemoryPolicy.h"
#include "VantrelCommon/load/ModelContext.h"
#include "VantrelCommon/load/UserInput.h"
#include "VantrelCommon/load/UserInputProcessor.h"

namespace VantrelCommon {

namespace mx = mlx::core;

WiredMemoryMeasurement WiredMemoryUtils::measure(LanguageModel& model, const LMInput& input,
                                                 const GenerateParameters& parameters,
                                                 bool resetPeakMemory) {
  WiredMemoryMeasurement m;
  m.weightBytes = SpeculativeDecodingMemoryPolicy::modelWeightBytes(model);
  m.tokenCount = static_cast<std::int64_t>(input.text.tokens.size());
  // Taken before the reset, since it later serves as the floor of the peak: memory already active
  // at the start counts even if the prefill allocates little. Without a reset, the peak may stem
  // from earlier work.
  const auto before = static_cast<std::int64_t>(mx::get_active_memory());
  if (resetPeakMemory) mx::reset_peak_memory();

  const KVCachePlan plan = parameters.kvCachePlan();
  KVCacheList caches = model.newCache(parameters);
  // Checked on the still empty caches, so a mismatch throws before the cost of a prefill.
  if (plan.configuration) validateKVCacheCompatibility(caches, *plan.configuration);
  const PrepareResult result = model.prepare(input, caches, std::nullopt, parameters.prefill);
  if (result.isLogits()) {
    // MLX is lazy: without this eval the prefill would not have run, and the peak would miss it.
    mx::eval(result.logits().logits);
  } else {
    const LMInput::Text& remaining = result.tokens();
    // The leftover tokens have no batch axis, so one is added in front: [n] becomes [1, n].
    LMOutput output = model(LMInput::Text(mx::expand_dims(remaining.tokens, 0), remaining.mask),
                            caches.empty() ? std::nullopt : std::optional(caches), std::nullopt);
    mx::eval(output.logits);
  }
  if (plan.configuration) (void)plan.applyAndValidate(caches);

  const std::vector<mx::array> state = cacheStateArrays(caches);
  // The conversion may have left unevaluated arrays; evaluating them before the peak is read
  // counts its memory too.
  if (!state.empty()) mx::eval(state);
  for (const auto& a : state) m.kvBytes += static_cast<std::int64_t>(a.nbytes());
  m.peakActiveBytes = std::max(static_cast<std::int64_t>(mx::get_peak_memory()), before);
  // With a peak of 10 GB, weights of 6 and caches of 3, the workspace is 1 GB; a peak of 8 would
  // give -1 and is clamped to 0.
  m.workspaceBytes = std::max<std::int64_t>(m.peakActiveBytes - m.weightBytes - m.kvBytes, 0);
  m.prefillStepSize = std::max(parameters.prefill.stepSize.value_or(512), 1);
  return m;
}

WiredMemoryMeasurement WiredMemoryUtils::tune(const ModelContext& context, int tokenCount,
                                              const GenerateParameters& parameters,
                                              const std::string& seedText, bool resetPeakMemory) {
  const std::vector<std::int64_t> ids = tuningTokens(*context.tokenizer, tokenCount, seedText);
  const std::vector<std::int32_t> narrow(ids.begin(), ids.end());
  const LMInput input(mx::array(narrow.data(), {static_cast<int>(narrow.size())}, mx::int32));
  WiredMemoryMeasurement m = measure(*context.model, input, parameters, resetPeakMemory);
  m.tokenCount = tokenCount;
  return m;
}

WiredMemoryMeasurement WiredMemoryUtils::tune(const LMInput& input, const ModelContext& context,
                                              const GenerateParameters& parameters,
                                              bool resetPeakMemory) {
  return measure(*context.model, input, parameters, resetPeakMemory);
}

WiredMemoryMeasurement WiredMemoryUtils::tune(const UserInput& userInput,
                                              const ModelContext& context,
                                              const GenerateParameters& parameters,
                                              bool resetPeakMemory) {
  return measure(*context.model, context.processor->prepare(userInput), parameters,
                 resetPeakMemory);
}

std::vector<std::int64_t> WiredMemoryUtils::tuningTokens(const Tokenizer& tokenizer, int n,
                                                         const std::string& seedText) {
  std::vector<std::int64_t> tokens;
  if (n < 1) return tokens;
  const std::int64_t filler =
      tokenizer.eosTokenId().value_or(tokenizer.unknownTokenId().value_or(0));
  std::string text = seedText;
  for (;;) {
    const std::vector<std::int64_t> encoded = tokenizer.encode(text);
    // The filler guarantees progress: a seed that encodes to nothing still adds one token per
    // pass, so the loop ends.
    if (encoded.empty()) {
      tokens.push_back(filler);
    } else {
      tokens.insert(tokens.end(), encoded.begin(), encoded.end());
    }
    if (static_cast<int>(tokens.size()) >= n) break;
    // The longer text is encoded afresh and appended whole. If one seed gives 3 tokens and two
    // give 6, n = 7 collects 3 + 6 = 9 and is cut to 7.
    text += seedText;
  }
  tokens.resize(n);
  return tokens;
}

}  // namespace VantrelCommon
