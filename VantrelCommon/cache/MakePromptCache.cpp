/*
 * Asks a model for its own list of caches or builds one attention cache per layer from an optional
 * size limit.
 */
#include "VantrelCommon/cache/MakePromptCache.h"

#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

namespace {

// Without a size the result is no parameters at all, not parameters with an unset size, so the
// callee receives nullopt.
std::optional<GenerateParameters> parametersWithSize(std::optional<int> maxKVSize) {
  if (!maxKVSize) return std::nullopt;
  GenerateParameters parameters;
  parameters.maxKVSize = maxKVSize;
  return parameters;
}

}  // namespace

KVCacheList makePromptCache(LanguageModel& model,
                            const std::optional<GenerateParameters>& parameters) {
  return model.newCache(parameters);
}

KVCacheList makePromptCache(LanguageModel& model, std::optional<int> maxKVSize) {
  return model.newCache(parametersWithSize(maxKVSize));
}

KVCacheList makePromptCacheWithLayerCount(int numLayers, std::optional<int> maxKVSize) {
  if (numLayers < 0) runtime::fatal("makePromptCacheWithLayerCount: negative layer count");
  KVCacheList caches;
  if (numLayers == 0) return caches;
  // The same parameters serve every layer, so the caches are configured alike.
  const auto parameters = parametersWithSize(maxKVSize);
  for (int i = 0; i < numLayers; ++i) caches.push_back(makeAttentionKVCache(parameters));
  return caches;
}

}  // namespace VantrelCommon
