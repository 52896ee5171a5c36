// libFuzzer target for the prompt-cache reader: every input is written to a file, read back,
// and the restored caches are used as a generation would use them: masks for the next step,
// attention that appends the step's keys and values, trimming and rewinding. The reader may
// reject a file with an exception, and using a cache may throw for shapes the framework
// refuses; anything else (a crash, an abort, a hang, a sanitizer report) is a fault.

#include <mlx/mlx.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/KVCacheApplication.h"
#include "VantrelCommon/cache/PromptCache.h"
#include "VantrelCommon/cache/PromptCacheTrimming.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "test-support/FuzzInputFile.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;

void evaluate(const AttentionMaskMode& mask) {
  for (const auto& array : mask.masks()) mx::eval(array);
}

// The shapes of one step's keys and values for an attention cache: batch, heads and head
// dimensions as stored (a fresh cache takes small defaults).
struct StepShape {
  int batch = 1;
  int heads = 2;
  int keyDimension = 64;
  int valueDimension = 64;
  mx::Dtype dtype = mx::float32;
};

StepShape stepShape(const KVCache& cache) {
  StepShape shape;
  if (const auto* quantized = dynamic_cast<const QuantizedKVCache*>(&cache)) {
    if (quantized->keys() && quantized->values()) {
      const auto& keys = quantized->keys()->packed;
      const auto& values = quantized->values()->packed;
      const int perWord = 32 / quantized->bits();
      shape = {keys.shape(0), keys.shape(1), keys.shape(3) * perWord, values.shape(3) * perWord,
               quantized->keys()->scales.dtype()};
    }
    return shape;
  }
  const auto state = cache.state();
  if (state.size() == 2 && state[0].ndim() == 4 && state[1].ndim() == 4) {
    shape = {state[0].shape(0), state[0].shape(1), state[0].shape(3), state[1].shape(3),
             state[0].dtype()};
  }
  return shape;
}

// One decode step through the cache, as an attention layer takes it.
void attendOneStep(KVCache& cache) {
  const auto shape = stepShape(cache);
  const auto keys = mx::ones({shape.batch, shape.heads, 1, shape.keyDimension}, shape.dtype);
  const auto values = mx::ones({shape.batch, shape.heads, 1, shape.valueDimension}, shape.dtype);
  const auto mask = cache.makeMask(1, std::nullopt, false);
  mx::eval(attentionWithCacheUpdate(keys, keys, values, &cache, 0.125f, mask));
}

void useStateSpace(ArraysCache& cache, int n) {
  for (int i = 0; i < static_cast<int>(cache.cache().size()); ++i) {
    if (const auto& slot = cache[i]) mx::eval(*slot);
  }
  if (auto mask = cache.makeMask(n)) mx::eval(*mask);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = test_support::fuzzInputFile(data, size, "input.safetensors");
  if (path.empty()) return 0;
  // How far to trim and how many positions to mask, from the input itself.
  const int trim = size > 0 ? data[size - 1] % 5 : 0;
  const int positions = size > 1 ? 1 + data[size - 2] % 3 : 1;
  KVCacheList caches;
  try {
    caches = loadPromptCacheSnapshot(path).cache;
  } catch (const std::exception&) {
    return 0;
  }
  for (const auto& cache : caches) {
    try {
      cache->metaState();
      // Evaluating reads every restored array, so a tensor shorter than its shape shows here.
      mx::eval(cache->state());
      cache->copy();
    } catch (const std::exception&) {
    }
  }
  for (const auto& leaf : flattenKVCacheLeaves(caches)) {
    try {
      evaluate(leaf.cache->makeMask(positions, std::nullopt, true));
      evaluate(leaf.cache->makeMask(positions, 4, true));
      switch (classifyLeafCache(leaf)) {
        case LeafCacheClass::simple:
        case LeafCacheClass::rotating:
        case LeafCacheClass::quantized:
          attendOneStep(*leaf.cache);
          break;
        case LeafCacheClass::stateSpace:
          if (auto* arrays = dynamic_cast<ArraysCache*>(leaf.cache.get()))
            useStateSpace(*arrays, positions);
          break;
        default:
          break;
      }
    } catch (const std::exception&) {
    }
  }
  try {
    if (canTrimPromptCache(caches)) trimPromptCache(caches, trim);
    rewindSpeculativePromptCache(caches, 1);
    for (const auto& cache : caches) mx::eval(cache->state());
  } catch (const std::exception&) {
  }
  return 0;
}
