#pragma once

// Rotary position embeddings from a model's "rope_scaling" dictionary: the factory, the checks
// that configurations run on the dictionary, and the application of a rotary layer at the
// position a KV cache reports.

#include <mlx/array.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/model/StringOrNumber.h"
#include "nn/RoPE.h"

namespace VantrelCommon {

namespace mx = mlx::core;

// A cache whose sequences sit at different positions; its rotary offset is per sequence.
class BatchPositionedKVCache : public KVCache {
 public:
  // [B] int32 position of each sequence.
  virtual mx::array batchOffsets() const = 0;
  RoPEOffset ropeOffset() const override { return RoPEOffset::batch(batchOffsets()); }
};

// The scaling dictionary's type: "type" when present (a string, else none), otherwise
// "rope_type" when it is a string.
std::optional<std::string> ropeScalingType(const std::optional<StringOrNumberMap>& scaling);

// The type names the validation accepts by default: default, linear, proportional, llama3,
// longrope, mrope, yarn, deepseek_yarn, telechat3-yarn.
const std::set<std::string>& defaultSupportedRoPETypes();

// The rotary layer for dims, base, traditional flag and scaling dictionary: every type of the
// default set, and "dynamic" (DynamicNTKRoPE of "factor", maxPositionEmbeddings or 2048) for
// the configurations that accept it. Throws ModelFactoryError::invalidConfiguration for a
// dictionary it cannot serve (an unknown type, an incomplete longrope, an mrope_section of other
// than three integers, an odd or non-positive dims, class limits); never returns null.
std::shared_ptr<nn::RoPELayer> initializeRope(int dims, float base, bool traditional,
                                              const std::optional<StringOrNumberMap>& scalingConfig,
                                              std::optional<int> maxPositionEmbeddings);

// The magnitude of the rotated features the dictionary gives under "attention_factor" (none
// when absent): when given it replaces the one YaRN derives from the scaling factor and the
// mscale entries, or LongRoPE from the context lengths. kind ("YaRN", "LongRoPE") names the
// scaling in the error. Throws ModelFactoryError::invalidConfiguration ("<kind>
// attention_factor must be a positive, finite number") for a value that is not one.
std::optional<float> ropeAttentionFactor(const std::optional<StringOrNumberMap>& scaling,
                                         const std::string& kind);
// The same check for a factor read otherwise.
void checkRoPEAttentionFactor(float factor, const std::string& kind);

// The mscale and mscaleAllDim a YarnRoPE takes from the dictionary, as transformers reads them:
// its "mscale" and "mscale_all_dim" when both are given and non-zero, else 1 and 0 (the
// magnitude 0.1 ln(factor) + 1, whichever single entry is given). Throws
// ModelFactoryError::invalidConfiguration ("YaRN <key> must be a finite number") for an entry
// that is not one.
struct YarnMScales {
  float mscale = 1.0f;
  float mscaleAllDim = 0.0f;
};
YarnMScales yarnMScales(const std::optional<StringOrNumberMap>& scaling);

// The dictionary's "truncate" (true when absent): false leaves YaRN's correction range
// unrounded. Throws ModelFactoryError::invalidConfiguration ("YaRN truncate must be true or
// false") for another value.
bool yarnTruncate(const std::optional<StringOrNumberMap>& scaling);

// Checks a scaling dictionary (absent is valid); throws ModelFactoryError::invalidConfiguration
// with "<context>: <message>". supportedTypes absent: defaultSupportedRoPETypes().
void validateRoPEConfiguration(
    const std::optional<StringOrNumberMap>& scaling, const std::string& context,
    const std::optional<std::set<std::string>>& supportedTypes = std::nullopt);

// Checks that "mrope_section" holds three positive integers.
void validateMROPESection(const std::optional<StringOrNumberMap>& scaling,
                          const std::string& context);

// Rotates x at the offset: per sequence for batch, n for scalar(n), 0 when absent.
mx::array applyRotaryPosition(nn::RoPELayer& rope, const mx::array& x,
                              const std::optional<RoPEOffset>& offset);
// Rotates x at the cache's ropeOffset (from 0 without a cache): call before the cache update.
mx::array applyRotaryPosition(nn::RoPELayer& rope, const mx::array& x, const KVCache* cache);
inline mx::array applyRotaryPosition(nn::RoPELayer& rope, const mx::array& x,
                                     const std::shared_ptr<KVCache>& cache) {
  return applyRotaryPosition(rope, x, cache.get());
}

}  // namespace VantrelCommon
