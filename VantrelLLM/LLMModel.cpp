/*
 * Runs a long prompt through the model in pieces so that the caches fill before generation starts,
 * and hands back the positions still to be run. prepare decides whether to chunk and how much to
 * hold back, and supplies the forward pass as a callback; prefillInChunks walks the ranges,
 * slicing, running and evaluating each one.
 */
#include "VantrelLLM/LLMModel.h"

#include <mlx/mlx.h>

#include <algorithm>

#include "VantrelCommon/cache/PromptCache.h"
#include "VantrelCommon/generate/LayerByLayerEvaluation.h"
#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelLLM/LastAxisSlice.h"

namespace VantrelLLM {

LMInput::Text promptChunk(const LMInput::Text& text, int begin, int end) {
  return text.indexed([&](const mx::array& a) {
    auto chunk = lastAxisSlice(a, begin, end);
    // Only a one-dimensional array gains a batch axis, so the model is given [1, n] tokens;
    // promptRemainder leaves the rank alone.
    return a.ndim() == 1 ? mx::expand_dims(chunk, 0) : chunk;
  });
}

LMInput::Text promptRemainder(const LMInput::Text& text, int begin) {
  return text.indexed([&](const mx::array& a) { return lastAxisSlice(a, begin, a.shape(-1)); });
}

PrepareResult LLMModel::prepare(const LMInput& input, const KVCacheList& cache,
                                const std::optional<LMOutput::State>& state,
                                const PrefillParameters& prefill) {
  // A requested step of zero or less is raised to 1.
  const int step =
      prefill.stepSize ? std::max(*prefill.stepSize, 1) : PrefillParameters::defaultStepSize;
  const auto& text = input.text;
  // The prompt length is the last axis: a [1, L] prompt is one sequence of L tokens.
  const int length = text.cacheSequenceLength();
  // Equality counts as fitting: 512 tokens with a step of 512 are returned whole.
  if (step >= length) return PrepareResult::tokens(text);

  // Remainder chunking holds back a step's worth of positions, other modes a single one, so the
  // caller still has input to compute logits from.
  const int reserve = prefill.chunking == PrefillParameters::Chunking::remainder ? step : 1;
  const auto modelCache = cache.empty() ? std::nullopt : std::optional<KVCacheList>(cache);
  // The state each chunk returns is fed to the next, so the chunks have to run in order.
  auto current = state;
  return prefillInChunks(text, cache, prefill, reserve, std::nullopt,
                         [&](const LMInput::Text& chunk) {
                           auto output = (*this)(chunk, modelCache, current);
                           current = std::move(output.state);
                         });
}

PrepareResult LLMModel::prefillInChunks(const LMInput::Text& text, const KVCacheList& cache,
                                        const PrefillParameters& prefill, int reserving,
                                        std::optional<int> maximumStepSize,
                                        const std::function<void(const LMInput::Text&)>& run) {
  return withPreparedCache(cache, text.sequenceLengths(), [&] {
    const int processed = prefill.forEachChunk(text.cacheSequenceLength(), reserving,
                                               PrefillParameters::defaultStepSize, maximumStepSize,
                                               [&](int begin, int end) {
                                                 run(promptChunk(text, begin, end));
                                                 // MLX is lazy: without evaluation here, the graph of
                                                 // every chunk would pile up until the caches were
                                                 // first read.
                                                 evaluateLayerByLayer(cache, prefill.cancellation);
                                               });
    // processed is both the number of positions consumed and the index where the remainder starts.
    return PrepareResult::tokens(promptRemainder(text, processed));
  });
}

std::shared_ptr<const MessageGenerator> LLMModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<DefaultMessageGenerator>();
}

}  // namespace VantrelLLM
