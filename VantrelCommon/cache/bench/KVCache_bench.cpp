// Per-token cost of attention with cache update, and of the cache write alone, at 1k, 4k and
// 16k positions of context for growing, rotating and 4/8-bit quantized caches. The counters
// report the bytes the step allocates beyond what was live before it: the write must stay flat
// in the cache's length (no whole-cache copy), while attention itself reads the whole history.

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <memory>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;

constexpr int kBatch = 1, kQueryHeads = 16, kKVHeads = 4, kDim = 128;

enum class Kind { growing, rotating, quantized4, quantized8 };

std::shared_ptr<KVCache> makeCache(Kind kind, int context) {
  switch (kind) {
    case Kind::growing:
      return std::make_shared<KVCacheSimple>();
    case Kind::rotating:
      return std::make_shared<RotatingKVCache>(context, 4, 256);
    case Kind::quantized4:
      return std::make_shared<QuantizedKVCache>(64, 4);
    case Kind::quantized8:
      return std::make_shared<QuantizedKVCache>(64, 8);
  }
  return nullptr;
}

mx::array kv(int positions, uint64_t seed) {
  return mx::random::normal({kBatch, kKVHeads, positions, kDim}, mx::float32, 0.0f, 1.0f,
                            mx::random::key(seed));
}

// Fills the cache to `context` positions; in the benchmarks a growing or quantized cache is
// trimmed back by one after each step so that every step runs at the same length.
std::shared_ptr<KVCache> filled(Kind kind, int context) {
  auto cache = makeCache(kind, context);
  auto quantized = std::dynamic_pointer_cast<QuantizedKVCache>(cache);
  for (int done = 0; done < context;) {
    const int chunk = std::min(2048, context - done);
    auto k = kv(chunk, done), v = kv(chunk, done + 1);
    if (quantized) {
      quantized->updateQuantized(k, v);
    } else {
      cache->update(k, v);
    }
    mx::eval(cache->innerState());
    done += chunk;
  }
  // One step ahead so that the block growth (once every 256 positions) is not in the timing.
  if (kind != Kind::rotating) {
    auto k = kv(1, 3), v = kv(1, 4);
    if (quantized) {
      quantized->updateQuantized(k, v);
    } else {
      cache->update(k, v);
    }
    mx::eval(cache->innerState());
    cache->trim(1);
  }
  return cache;
}

void stepCounters(benchmark::State& state, size_t allocatedTotal) {
  state.counters["bytes_per_step"] =
      benchmark::Counter(static_cast<double>(allocatedTotal), benchmark::Counter::kAvgIterations);
}

void BM_AttentionWithCacheUpdate(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const int context = static_cast<int>(state.range(1));
  auto cache = filled(kind, context);
  auto q = mx::random::normal({kBatch, kQueryHeads, 1, kDim}, mx::float32);
  auto k = kv(1, 7), v = kv(1, 8);
  mx::eval(q, k, v);
  size_t allocated = 0;
  for (auto _ : state) {
    const size_t before = mx::get_active_memory();
    mx::reset_peak_memory();
    mx::array out =
        attentionWithCacheUpdate(q, k, v, cache.get(), 0.088f, AttentionMaskMode::none());
    mx::eval(out);
    mx::eval(cache->innerState());
    const size_t peak = mx::get_peak_memory();
    allocated += peak > before ? peak - before : 0;
    if (kind != Kind::rotating) cache->trim(1);
  }
  stepCounters(state, allocated);
}

// The write alone: update the cache by one position and materialize its storage.
void BM_CacheWrite(benchmark::State& state) {
  const Kind kind = static_cast<Kind>(state.range(0));
  const int context = static_cast<int>(state.range(1));
  auto cache = filled(kind, context);
  auto k = kv(1, 7), v = kv(1, 8);
  mx::eval(k, v);
  auto quantized = std::dynamic_pointer_cast<QuantizedKVCache>(cache);
  size_t allocated = 0;
  for (auto _ : state) {
    const size_t before = mx::get_active_memory();
    mx::reset_peak_memory();
    if (quantized) {
      quantized->updateQuantized(k, v);
    } else {
      cache->update(k, v);
    }
    mx::eval(cache->innerState());
    const size_t peak = mx::get_peak_memory();
    allocated += peak > before ? peak - before : 0;
    if (kind != Kind::rotating) cache->trim(1);
  }
  stepCounters(state, allocated);
}

void contexts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "context"});
  for (int kind = 0; kind < 4; ++kind) {
    for (int context : {1024, 4096, 16384}) b->Args({kind, context});
  }
}

BENCHMARK(BM_AttentionWithCacheUpdate)->Apply(contexts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CacheWrite)->Apply(contexts)->Unit(benchmark::kMicrosecond);

}  // namespace
