#pragma once

// Scaled dot-product attention on the kernels: queries [B, Hq, L, D] against keys [B, Hkv, S, D]
// and values [B, Hkv, S, Dv] (Hq a multiple of Hkv; keys and values may be views of a larger
// cache or its whole storage, read in place), scores and softmax in float32 with an online maximum,
// the output rounded once to the queries' type. Causal: query l sees the keys up to S − L + l. A
// mask broadcastable to [B, Hq, L, S] is added (float) or keeps where true (boolean). Nothing for
// arguments the kernels do not cover (the caller composes instead).

#include <mlx/array.h>

#include <optional>

#include "cpu-kernels/KernelPrimitive.h"

namespace cpu_kernels {

// keyLength: attend over the first keyLength positions of keys and values (a cache's valid
// positions in its larger storage), all of them by default. sinks [Hq]: each query head's
// learned logit, one more term of its softmax denominator without a value (as the framework's
// attention sinks). Inputs of the composition: queries, keys, values (, mask) (, sinks), keys
// and values as given.
std::optional<mx::array> scaledDotProductAttention(
    const mx::array& queries, const mx::array& keys, const mx::array& values, float scale,
    bool causal, const std::optional<mx::array>& mask, Composition composition,
    std::optional<int> keyLength = std::nullopt,
    const std::optional<mx::array>& sinks = std::nullopt);

}  // namespace cpu_kernels
