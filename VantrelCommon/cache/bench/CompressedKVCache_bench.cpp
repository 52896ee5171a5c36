// Decode attention per token over the compressed caches against the plain growing cache, at 4k
// and 32k positions (head dimension 128, 32 query heads on 8 key/value heads, float32), with the
// bytes each cache holds per position; and the encode rate of the turbo-quant kernels.

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <memory>
#include <string>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/MSECodec.h"
#include "VantrelCommon/cache/TurboQuantKVCache.h"
#include "VantrelCommon/cache/VarianceNormalizedKVCache.h"
#include "VantrelCommon/kernels/TurboQuantEncode.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;

constexpr int kQueryHeads = 32, kKVHeads = 8, kDim = 128;

struct Scheme {
  const char* name;
  int keyBits;  // -1: plain growing cache; -2: variance-normalized
  int valueBits;
};

// The index in this array is the first benchmark argument. The value bits of plain and varn are
// not read, because filled() builds those caches without them.
constexpr Scheme kSchemes[] = {{"plain", -1, 0}, {"turbo4", 4, 4},   {"turbo4v2", 4, 2},
                               {"turbo3", 3, 3}, {"turbo0v4", 0, 4}, {"turbo8v4", 8, 4},
                               {"varn", -2, 0}};

// The explicit random key makes the data repeatable, so the schemes are fed the same input.
mx::array kv(int positions, uint64_t seed) {
  return mx::random::normal({1, kKVHeads, positions, kDim}, mx::float32, 0.0f, 1.0f,
                            mx::random::key(seed));
}

int64_t heldBytes(const KVCache& cache) {
  if (auto turbo = dynamic_cast<const TurboQuantKVCache*>(&cache)) return turbo->memoryBytes();
  int64_t bytes = 0;
  for (const auto& a : cache.state()) bytes += static_cast<int64_t>(a.nbytes());
  return bytes;
}

// A cache of `context` positions, compressed (the first decode step has run).
std::shared_ptr<KVCache> filled(const Scheme& scheme, int context) {
  std::shared_ptr<KVCache> cache;
  if (scheme.keyBits == -1) {
    cache = std::make_shared<KVCacheSimple>();
  } else if (scheme.keyBits == -2) {
    // Tiles of 128 positions, 4-bit keys, 2-bit values and 8 balancing iterations; 4096 positions
    // are 32 whole tiles.
    cache = std::make_shared<VarianceNormalizedKVCache>(128, 4, 2, 8);
  } else {
    cache = std::make_shared<TurboQuantKVCache>(std::max(scheme.keyBits, scheme.valueBits),
                                                scheme.keyBits, scheme.valueBits, 42, 64);
  }
  mx::array q = mx::random::normal({1, kQueryHeads, 1, kDim}, mx::random::key(7));
  // Stops one position short, since the attention call below appends the last: a context of 4096
  // is loaded as 2048 + 2047, then 1.
  for (int done = 0; done < context - 1;) {
    const int chunk = std::min(2048, context - 1 - done);
    cache->update(kv(chunk, done), kv(chunk, done + 1));
    // Evaluating after each chunk keeps the lazy graph from growing over the whole context.
    mx::eval(cache->innerState());
    if (auto turbo = std::dynamic_pointer_cast<TurboQuantKVCache>(cache)) mx::eval(turbo->state());
    done += chunk;
  }
  // The scale 0.088 is about 1 / sqrt(128), the usual factor for this head dimension.
  mx::eval(attentionWithCacheUpdate(q, kv(1, 3), kv(1, 4), cache.get(), 0.088f,
                                    AttentionMaskMode::none()));
  return cache;
}

void DecodeAttention(benchmark::State& state) {
  const Scheme& scheme = kSchemes[state.range(0)];
  const int context = static_cast<int>(state.range(1));
  auto cache = filled(scheme, context);
  mx::array q = mx::random::normal({1, kQueryHeads, 1, kDim}, mx::random::key(8));
  mx::array k = kv(1, 9), v = kv(1, 10);
  // Inputs are computed before the loop so that their generation is not timed.
  mx::eval(q, k, v);
  for (auto _ : state) {
    mx::array out =
        attentionWithCacheUpdate(q, k, v, cache.get(), 0.088f, AttentionMaskMode::none());
    // Without this the loop would time graph building and not the attention itself.
    mx::eval(out);
    // Removes the position just appended, so the iterations all start from the same context
    // length. The trim is part of the measured time.
    cache->trim(1);
  }
  state.SetLabel(scheme.name);
  state.counters["bytes_per_token"] =
      static_cast<double>(heldBytes(*cache)) / static_cast<double>(cache->offset());
}

// Crosses the seven schemes with both context lengths, giving 14 runs. Wall time is used because
// work done on the GPU does not show up in the CPU time of this thread.
void RegisterDecode(benchmark::internal::Benchmark* b) {
  for (int64_t scheme = 0; scheme < static_cast<int64_t>(std::size(kSchemes)); ++scheme) {
    for (int64_t context : {4096, 32768}) b->Args({scheme, context});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(DecodeAttention)->Apply(RegisterDecode);

// Vectors of one decode step's worth of keys per layer batch: 8 heads x 1024 positions.
void TurboEncode(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  // Fetched outside the loop, so building the codec does not count towards the encode rate.
  auto codec = sharedMSECodec(kDim, bits, 42);
  mx::array x = mx::random::normal({8192, kDim}, mx::random::key(1));
  mx::eval(x);
  for (auto _ : state) {
    auto [packed, norms] = turboFusedEncode(x, *codec, kDim);
    mx::eval(packed, norms);
  }
  // Lets the library report vectors per second; 8192 must match the row count of x.
  state.SetItemsProcessed(state.iterations() * 8192);
  state.SetLabel("vectors of 128, " + std::to_string(bits) + " bits");
}

BENCHMARK(TurboEncode)->Arg(2)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
