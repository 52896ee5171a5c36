#pragma once

// The default cache list of a LanguageModel that is a KVCacheDimensionProvider (one growing or
// requested-capacity rotating cache per entry of kvHeads), and the default planned cache status.
// LanguageModel::newCache and LanguageModel::cacheStatus are defined in DefaultCache.cpp.

#include <optional>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/generate/GenerateParameters.h"

namespace VantrelCommon {

class KVCacheDimensionProvider;

// One cache per kvHeads entry; throws KVCacheConfigurationError from resolution.
KVCacheList defaultNewCache(const KVCacheDimensionProvider& model,
                            const std::optional<GenerateParameters>& parameters);

}  // namespace VantrelCommon
