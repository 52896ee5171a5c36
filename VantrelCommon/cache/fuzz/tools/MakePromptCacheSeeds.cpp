// Writes a few valid prompt-cache files as the prompt-cache reader fuzzer's seed corpus:
//   VantrelCommon_MakePromptCacheSeeds VantrelCommon/cache/fuzz/corpus/PromptCacheReader

#include <mlx/mlx.h>

#include <string>

#include "VantrelCommon/cache/ArraysCache.h"
#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/ChunkedKVCache.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/PromptCache.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"
#include "VantrelCommon/cache/TurboQuantKVCache.h"
#include "VantrelCommon/cache/VarianceNormalizedKVCache.h"

using namespace VantrelCommon;
namespace mx = mlx::core;

// Takes the output directory as the first argument and returns 2 without it. The file names are
// fixed, so another run into the same directory writes to the same three names.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  auto kv = [](int n) { return mx::ones({1, 2, n, 32}); };
  auto simple = std::make_shared<KVCacheSimple>();
  simple->update(kv(3), kv(3));
  // Six single positions go past the capacity of 4, so the saved cache has already had to give up
  // old positions.
  auto rotating = std::make_shared<RotatingKVCache>(4, 1, 2);
  for (int i = 0; i < 6; ++i) rotating->update(kv(1), kv(1));
  auto quantized = std::make_shared<QuantizedKVCache>(32, 4);
  quantized->updateQuantized(kv(2), kv(2));
  // Three positions exceed the chunk size of 2, which leaves maybeTrimFront something to drop
  // before the save.
  auto chunked = std::make_shared<ChunkedKVCache>(2);
  chunked->update(kv(3), kv(3));
  chunked->maybeTrimFront();
  // Only slot 0 of the two is set, so the file also records an empty slot.
  auto mamba = std::make_shared<MambaCache>(std::vector<int>{0});
  mamba->setSlot(0, mx::ones({1, 2}));
  auto list =
      std::make_shared<CacheList>(KVCacheList{std::make_shared<MambaCache>(), simple->copy()});
  savePromptCache(dir + "/all.safetensors", {simple, rotating, quantized, chunked, mamba, list},
                  {{"model", "m"}});
  LMOutput::State state;
  state.set(LMOutput::Key<mx::array>("h"), mx::ones({2}));
  savePromptCache(dir + "/state.safetensors", {simple}, {}, state);
  // Compressed caches: codebook, raw and affine keys after their first decode step, and
  // variance-normalized tiles with a tail.
  KVCacheList compressed;
  for (int keyBits : {4, 0, 8}) {
    auto turbo = std::make_shared<TurboQuantKVCache>(4, keyBits, 2, 42, 64);
    turbo->update(kv(3), kv(3));
    // This call turns the raw positions into compressed ones. With update alone the layer would be
    // saved in its raw form.
    turbo->compressedAttention(mx::ones({1, 2, 1, 32}), kv(1), kv(1), 1.0f,
                               AttentionMaskMode::none());
    compressed.push_back(turbo);
  }
  auto varn = std::make_shared<VarianceNormalizedKVCache>(32, 4, 2, 2);
  // With tiles of 32, the 40 positions make one full tile and a tail of 8.
  varn->append(kv(40), kv(40));
  compressed.push_back(varn);
  savePromptCache(dir + "/compressed.safetensors", compressed);
  return 0;
}
