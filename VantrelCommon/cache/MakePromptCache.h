#pragma once

// Making a prompt cache (a model's list of per-layer caches): from a model and parameters, from
// a model and an optional maximum size, or for a layer count without a model.

#include <optional>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/generate/GenerateParameters.h"

namespace VantrelCommon {

class LanguageModel;

KVCacheList makePromptCache(LanguageModel& model,
                            const std::optional<GenerateParameters>& parameters);
KVCacheList makePromptCache(LanguageModel& model, std::optional<int> maxKVSize);
// numLayers must not be negative (fatal); 0 gives an empty list without looking at the size.
KVCacheList makePromptCacheWithLayerCount(int numLayers, std::optional<int> maxKVSize);

}  // namespace VantrelCommon
