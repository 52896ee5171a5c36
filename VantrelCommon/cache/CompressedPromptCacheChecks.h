#pragma once

// What the prompt-cache reader checks of a compressed layer before the cache takes it: the
// settings against each other, and every array's type and shape against the settings and the
// other arrays, so that no restored cache reads past an array or stops the process later.
// Failures throw KVCacheError with the reader's "Corrupt prompt cache: " texts.

#include <mlx/array.h>

#include <cstdint>
#include <string>
#include <vector>

namespace VantrelCommon {

struct TurboQuantPromptCacheSettings {
  int64_t bits;
  int64_t keyBits;
  int64_t valueBits;
  uint64_t seed;
};

// metaState[0] is the offset; the arrays are the cache's state for its key mode.
void checkTurboQuantPromptCacheLayer(const TurboQuantPromptCacheSettings& settings,
                                     const std::vector<mlx::core::array>& arrays,
                                     const std::vector<std::string>& metaState);

// After the reader's counting checks: tile arrays (8 or 10 per tile, `tiles` tiles) and the
// tail (`tail` positions) agree in types and shapes with the settings and each other.
void checkVarianceNormalizedPromptCacheArrays(int tileSize, int keyBits, int valueBits,
                                              int64_t tiles, int64_t tail,
                                              const std::vector<mlx::core::array>& arrays);

}  // namespace VantrelCommon
