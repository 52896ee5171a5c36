/*
 * Holds the process-wide set of compressed-cache constructors, turns scheme texts into bit widths,
 * and converts a list of growing caches to turbo-quant ones. The provider is read and replaced
 * under one mutex, and readers receive a copy. The conversion flattens the list first, to report
 * sliding-window layers and find the protected paths, then applies one rule to each leaf by its
 * path. Its result tells the caller whether a later call still has caches to convert.
 */
#include "VantrelCommon/cache/CompressedKVCache.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "VantrelCommon/cache/CacheList.h"
#include "VantrelCommon/cache/KVCacheApplication.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/cache/QuantizedKVCache.h"
#include "VantrelCommon/cache/RotatingKVCache.h"

namespace VantrelCommon {

namespace {

// Function-local statics are built on first use, so neither the mutex nor the provider depends on
// the order in which static objects in other files are initialized.
std::mutex& providerMutex() {
  static std::mutex mutex;
  return mutex;
}

CompressedKVCacheProvider& providerStorage() {
  static CompressedKVCacheProvider provider = builtInCompressedKVCacheProvider();
  return provider;
}

bool isPowerOfTwo(int n) {
  // Clearing the lowest set bit leaves zero only when there was a single one: 64 & 63 is 0, but 96
  // & 95 is 64. Zero would pass that test, hence n > 0.
  return n > 0 && (n & (n - 1)) == 0;
}

}  // namespace

void setCompressedKVCacheProvider(CompressedKVCacheProvider provider) {
  // Empty members are filled before the provider is stored, because calling an empty std::function
  // throws std::bad_function_call.
  auto builtIn = builtInCompressedKVCacheProvider();
  if (!provider.makeTurboQuant) provider.makeTurboQuant = builtIn.makeTurboQuant;
  if (!provider.makeVarianceNormalized) {
    provider.makeVarianceNormalized = builtIn.makeVarianceNormalized;
  }
  if (!provider.varianceNormalizedFromSimple) {
    provider.varianceNormalizedFromSimple = builtIn.varianceNormalizedFromSimple;
  }
  std::lock_guard<std::mutex> lock(providerMutex());
  providerStorage() = std::move(provider);
}

CompressedKVCacheProvider compressedKVCacheProvider() {
  std::lock_guard<std::mutex> lock(providerMutex());
  // The copy lets callers run the constructors after the lock is released, and keeps one
  // conversion on one provider even if another is set meanwhile.
  return providerStorage();
}

std::optional<std::pair<int, int>> resolveTurboScheme(const std::optional<std::string>& scheme) {
  if (!scheme) return std::nullopt;
  static const std::pair<const char*, std::pair<int, int>> table[] = {
      {"turbo0v4", {0, 4}}, {"turbo0v3", {0, 3}}, {"turbo0v2", {0, 2}}, {"turbo8v4", {8, 4}},
      {"turbo8v3", {8, 3}}, {"turbo8v2", {8, 2}}, {"turbo4", {4, 4}},   {"turbo4v2", {4, 2}},
      {"turbo3", {3, 3}},   {"turbo2", {2, 2}},
  };
  for (const auto& [text, bits] : table) {
    if (*scheme == text) return bits;
  }
  // An unknown text and an absent one give the same empty result, so a caller that must tell them
  // apart has to look at the scheme itself.
  return std::nullopt;
}

std::optional<VarianceNormalizedScheme> resolveVarianceNormalizedScheme(
    const std::optional<std::string>& scheme) {
  if (!scheme) return std::nullopt;
  static const std::pair<const char*, VarianceNormalizedScheme> table[] = {
      {"varn", {4, 2, 128, 8}},      {"varn4v2", {4, 2, 128, 8}},   {"varn4", {4, 4, 128, 8}},
      {"varn4v4", {4, 4, 128, 8}},   {"varn2", {2, 2, 128, 8}},     {"varn2v2", {2, 2, 128, 8}},
      {"varn4v2t32", {4, 2, 32, 8}}, {"varn4v2t64", {4, 2, 64, 8}}, {"varn4v2t128", {4, 2, 128, 8}},
      {"varn4v4t32", {4, 4, 32, 8}},
  };
  for (const auto& [text, values] : table) {
    if (*scheme == text) return values;
  }
  return std::nullopt;
}

bool supportsVarianceNormalizedKVCache(int keyHeadDim, int valueHeadDim, int tileSize) {
  if (tileSize != 32 && tileSize != 64 && tileSize != 128) return false;
  if (!isPowerOfTwo(keyHeadDim) || !isPowerOfTwo(valueHeadDim)) return false;
  // A value width of 256 requests group 128 and a width of 16 requests 32. The group found must
  // divide the width, since scales are stored once per group.
  const int requested = std::clamp(valueHeadDim, 32, 128);
  auto group = nearestSupportedKVGroupSize(requested, valueHeadDim, valueHeadDim);
  return group && valueHeadDim % *group == 0;
}

namespace {

std::string joinedPath(const std::vector<int>& path) {
  std::string text;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) text.push_back('.');
    text.append(std::to_string(path[i]));
  }
  return text;
}

// Names the sliding-window layers that stay at full precision, once per process.
void warnUncompressedSlidingWindowLayers(const std::vector<KVCacheLeaf>& leaves) {
  std::vector<std::string> paths;
  for (const auto& leaf : leaves) {
    if (dynamic_cast<const RotatingKVCache*>(leaf.cache.get()))
      paths.push_back(joinedPath(leaf.path));
  }
  // Returning before the flag is touched keeps a list without sliding-window layers from using up
  // the single message.
  if (paths.empty()) return;
  static std::mutex lock;
  static bool issued = false;
  std::lock_guard<std::mutex> guard(lock);
  if (issued) return;
  issued = true;
  std::string joined;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) joined.append(", ");
    joined.append(paths[i]);
  }
  std::printf(
      "[TurboQuant] KV compression was requested, but layer(s) at index %s use RotatingKVCache "
      "(sliding-window) and will stay fp16. TurboQuant only compresses non-rotating (global) KV "
      "cache layers.\n",
      joined.c_str());
  std::fflush(stdout);
}

}  // namespace

bool maybeTurboQuantizeKVCache(KVCacheList& cache, int keyBits, int valueBits,
                               int quantizedKVStart) {
  const auto leaves = flattenKVCacheLeaves(cache);
  warnUncompressedSlidingWindowLayers(leaves);
  const auto protectedPaths = turboQuantBoundaryProtectedPaths(leaves, keyBits, valueBits);
  const auto provider = compressedKVCacheProvider();
  bool pending = false;
  auto leafRule = [&](const std::vector<int>& path, const KVCachePtr& leaf) -> KVCachePtr {
    auto simple = std::dynamic_pointer_cast<KVCacheSimple>(leaf);
    if (!simple) return leaf;
    // An offset equal to the start still waits: with start 0, an empty cache stays and makes the
    // result false, while one holding a single position is converted.
    if (simple->offset() <= quantizedKVStart) {
      pending = true;
      return leaf;
    }
    auto arrays = simple->innerState();
    // Protection is decided before the width and group checks, so these layers get 8 bits whatever
    // was requested. A failed conversion leaves the layer plain without marking it pending.
    if (protectedPaths.count(path) != 0) {
      try {
        return simple->toQuantized(64, 8);
      } catch (const KVCacheError&) {
        return leaf;
      }
    }
    if (arrays.size() >= 2 && arrays[0].shape(3) != arrays[1].shape(3)) return leaf;
    int groupSize = 64;
    // Only 8-bit affine keys need a group that fits the head width; a layer with no arrays or no
    // fitting group stays plain and counts as finished.
    if (keyBits == 8) {
      auto fitted = arrays.size() >= 2
                        ? nearestSupportedKVGroupSize(64, arrays[0].shape(3), arrays[1].shape(3))
                        : std::nullopt;
      if (!fitted) return leaf;
      groupSize = *fitted;
    }
    auto turbo =
        provider.makeTurboQuant(std::max(keyBits, valueBits), keyBits, valueBits, 42, groupSize);
    if (arrays.size() >= 2 && simple->offset() >= 1) {
      auto history = simple->state();
      turbo->update(history[0], history[1]);
    }
    return turbo;
  };
  for (size_t i = 0; i < cache.size(); ++i) {
    if (auto composite = std::dynamic_pointer_cast<CacheList>(cache[i])) {
      // The path starts with the list index, as it must to match the paths in protectedPaths.
      // Composites are changed in place, while a plain entry is replaced in the caller's list.
      composite->transformLeaves({static_cast<int>(i)}, leafRule);
    } else {
      cache[i] = leafRule({static_cast<int>(i)}, cache[i]);
    }
  }
  return !pending;
}

}  // namespace VantrelCommon
