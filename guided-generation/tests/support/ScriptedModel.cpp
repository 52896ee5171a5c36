/*
 * Plays back scripted logits in place of a network, while filling the caches as a real model
 * would. Both prompt preparation and decoding can reach forward(), which takes the next script
 * row, so one counter orders them all. Only calls through operator() are recorded in decodeCalls.
 */
#include "support/ScriptedModel.h"

namespace GuidedGeneration::testing {

namespace mx = mlx::core;

std::vector<float> scores(int width, const std::map<std::int64_t, float>& values, float rest) {
  std::vector<float> row(width, rest);
  // An id outside the row throws instead of writing past its end.
  for (auto [id, value] : values) row.at(static_cast<std::size_t>(id)) = value;
  return row;
}

mx::array ScriptedModel::forward(const mx::array& inputs,
                                 const std::optional<VantrelCommon::KVCacheList>& cache) {
  const int L = inputs.shape(-1);
  if (cache) {
    // The values do not matter; the update only moves the cache on by L positions.
    const mx::array kv = mx::zeros({1, 1, L, 2});
    for (const auto& c : *cache) c->update(kv, kv);
  }
  const std::vector<float> row = script_(calls_++);
  const int W = static_cast<int>(row.size());
  const mx::array last = mx::array(row.begin(), {1, 1, W}, mx::float32);
  // Every position gets the same row, so a call with several tokens uses up one script entry.
  return L == 1 ? last : mx::broadcast_to(last, {1, L, W});
}

mx::array ScriptedModel::operator()(const mx::array& inputs,
                                    const std::optional<VantrelCommon::KVCacheList>& cache) {
  const mx::array flat = mx::astype(mx::flatten(inputs), mx::int64);
  // MLX arrays are lazy, so the ids must be computed before data() is read.
  mx::eval(flat);
  decodeCalls.emplace_back(flat.data<std::int64_t>(), flat.data<std::int64_t>() + flat.size());
  return forward(inputs, cache);
}

VantrelCommon::PrepareResult ScriptedModel::prepare(
    const VantrelCommon::LMInput& input, const VantrelCommon::KVCacheList& cache,
    const std::optional<VantrelCommon::LMOutput::State>&,
    const VantrelCommon::PrefillParameters& prefill) {
  using VantrelCommon::PrepareResult;
  const mx::array& tokens = input.text.tokens;
  const int L = tokens.shape(-1);
  const auto caches = cache.empty() ? std::nullopt : std::optional(cache);
  // This path uses up script(0), so the first decode call gets script(1).
  if (prefillReturnsLogits_) {
    preparedPositions = L;
    return PrepareResult::logits(
        VantrelCommon::LMOutput(forward(mx::expand_dims(tokens, 0), caches)));
  }
  // The chunks write the caches only; the script's first row belongs to the last token's call.
  const int processed =
      prefill.forEachChunk(L, 1, VantrelCommon::PrefillParameters::defaultStepSize, std::nullopt,
                           [&](int begin, int end) {
                             const mx::array kv = mx::zeros({1, 1, end - begin, 2});
                             for (const auto& c : cache) c->update(kv, kv);
                           });
  preparedPositions = processed;
  // The caller receives what the chunks left: for 10 tokens with 9 processed, just the last.
  return PrepareResult::tokens(VantrelCommon::LMInput::Text(mx::slice(tokens, {processed}, {L})));
}

VantrelCommon::KVCacheList ScriptedModel::newCache(
    const std::optional<VantrelCommon::GenerateParameters>&) {
  // Kept as well as returned, so a test can inspect the cache objects that generation fills.
  caches = {std::make_shared<VantrelCommon::KVCacheSimple>()};
  return caches;
}

}  // namespace GuidedGeneration::testing
