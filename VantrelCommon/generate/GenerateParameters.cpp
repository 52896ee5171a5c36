/*
 * Maps generation settings onto the request the cache plan reads, and adapts older-style settings
 * to the current fields.
 */
#include "VantrelCommon/generate/GenerateParameters.h"

#include "VantrelCommon/cache/KVCachePlan.h"

namespace VantrelCommon {

KVCacheRequestSettings GenerateParameters::kvCacheRequestSettings() const {
  KVCacheRequestSettings settings;
  settings.maxKVSize = maxKVSize;
  settings.kvCache = kvCache;
  settings.kvBits = kvBits;
  settings.kvGroupSize = kvGroupSize;
  settings.quantizedKVStart = quantizedKVStart;
  settings.kvScheme = kvScheme;
  return settings;
}

GenerateParameters GenerateParameters::fromLegacy(GenerateParameters settings,
                                                  std::optional<int> prefillStepSize) {
  // The argument is a by-value copy, so the caller's object stays unchanged. The typed request is
  // cleared because it excludes the older KV fields kept here.
  settings.kvCache.reset();
  settings.toolCallPolicy = ToolCallPolicy{};
  settings.prefill = PrefillParameters{.stepSize = prefillStepSize};
  return settings;
}

}  // namespace VantrelCommon
