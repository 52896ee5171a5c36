/*
 * Builds a model's default cache list and derives its planned status from such a list. newCache
 * finds the layer count by casting the model to KVCacheDimensionProvider, and cacheStatus calls
 * newCache with the same parameters, so it describes the caches a caller would get.
 */
#include "VantrelCommon/cache/DefaultCache.h"

#include <typeinfo>

#include "VantrelCommon/cache/KVCachePlan.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/KVCacheStatus.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

KVCacheList defaultNewCache(const KVCacheDimensionProvider& model,
                            const std::optional<GenerateParameters>& parameters) {
  // Only the number of entries matters here; the head counts themselves are not used.
  const size_t n = model.kvHeads().size();
  KVCacheList caches;
  if (n == 0) return caches;
  // Stays empty without parameters or a resolved configuration, and every layer then gets a
  // growing cache.
  std::optional<KVCacheConfiguration::Capacity> capacity;
  if (parameters) {
    auto configuration = parameters->resolvedKVCacheConfiguration();
    if (configuration) capacity = configuration->capacity;
  }
  for (size_t i = 0; i < n; ++i) {
    if (capacity) {
      caches.push_back(capacity->makeRotatingCache());
    } else {
      caches.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return caches;
}

KVCacheList LanguageModel::newCache(const std::optional<GenerateParameters>& parameters) {
  auto provider = dynamic_cast<const KVCacheDimensionProvider*>(this);
  // The cast gives null for a model that does not derive from the provider; fatal must not return,
  // since the pointer is dereferenced next.
  if (provider == nullptr) {
    runtime::fatal(std::string("newCache(parameters:) not implemented for ") +
                   typeid(*this).name() + ", which declares no kvHeads");
  }
  return defaultNewCache(*provider, parameters);
}

KVCacheStatus LanguageModel::cacheStatus(const std::optional<GenerateParameters>& parameters) {
  const KVCachePlan plan = parameters ? parameters->kvCachePlan() : KVCachePlan::disabled();
  const KVCacheList caches = newCache(parameters);
  return KVCacheStatus(caches, plan, KVCacheStatus::Phase::planned);
}

}  // namespace VantrelCommon
