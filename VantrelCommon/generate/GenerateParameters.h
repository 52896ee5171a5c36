#pragma once

// Every setting of one generation: prefill, token limit, KV-cache request, sampling, penalties
// and the tool-call policy. A plain value; build it with designated initializers, every field
// has its default. No field is validated: out-of-range values are used as they are.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "VantrelCommon/cache/KVCacheConfiguration.h"
#include "VantrelCommon/generate/PrefillParameters.h"
#include "VantrelCommon/generate/sampling/LogitSampler.h"
#include "VantrelCommon/generate/sampling/Penalties.h"
#include "VantrelCommon/tools/ToolCallPolicy.h"

namespace VantrelCommon {

struct KVCachePlan;
struct KVCacheRequestSettings;

struct GenerateParameters {
  PrefillParameters prefill;
  // Most tokens a token iterator yields; absent means no limit.
  std::optional<int> maxTokens;
  // Older bound: a rotating cache of this many positions.
  std::optional<int> maxKVSize;
  // Typed cache request; excludes the older KV fields below.
  std::optional<KVCacheConfiguration> kvCache;
  // Older affine cache quantization: bits (absent: none), group size (64: unset) and the number
  // of positions after which it starts (0: unset).
  std::optional<int> kvBits;
  int kvGroupSize = 64;
  int quantizedKVStart = 0;
  // Older named cache scheme; wins over kvBits.
  std::optional<std::string> kvScheme;
  float temperature = 0.6f;
  float topP = 1.0f;
  int topK = 0;
  float minP = 0.0f;
  std::optional<std::uint64_t> seed;
  std::optional<float> repetitionPenalty;
  int repetitionContextSize = 20;
  std::optional<float> presencePenalty;
  int presenceContextSize = 20;
  std::optional<float> frequencyPenalty;
  int frequencyContextSize = 20;
  ToolCallPolicy toolCallPolicy;

  // The older form: the settings' token limit, loose KV-cache, sampling and penalty fields, no
  // typed cache request, the default tool-call policy, and prefill parameters of the step size
  // with balanced chunking and no progress callback.
  static GenerateParameters fromLegacy(GenerateParameters settings,
                                       std::optional<int> prefillStepSize);

  // The two below are defined with the samplers (LogitSampler.cpp) and the penalties
  // (Penalties.cpp).
  // A new sampler on each call: arg-max at temperature 0, the filtering sampler when top-p,
  // top-k or min-p filters, else the categorical one; each with a random state of its own
  // (keyed by the seed when there is one).
  std::shared_ptr<LogitSampler> sampler() const;
  // A new penalty processor on each call, holding the penalties that are present, not 0 and
  // have a positive context size; absent when there is none.
  std::optional<PenaltyProcessor> processor() const;

  // The six KV-cache fields as the cache plan reads them.
  KVCacheRequestSettings kvCacheRequestSettings() const;

  // Cache resolution; the three are defined with the cache plan (KVCachePlan.cpp) and throw
  // KVCacheConfigurationError for conflicting or invalid settings.
  KVCachePlan kvCachePlan() const;
  std::optional<KVCacheConfiguration> resolvedKVCacheConfiguration() const;
  std::optional<KVCacheConfiguration::Capacity> effectiveKVCacheCapacity() const;
};

}  // namespace VantrelCommon
