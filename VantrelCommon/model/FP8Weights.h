#pragma once

// FP8 checkpoints ("F8_E4M3" tensors, which the safetensors reader hands over as their byte
// codes) carry beside each weight "<name>.weight" its inverse scale "<name>.weight_scale_inv":
// one number, a broadcastable per-row or per-column scale, or one scale per 128 × 128 block of a
// matrix (the last blocks partial where the matrix is not a multiple of 128). The codes are
// decoded first, multiplied by their scales in float32 and the product stored in bfloat16. The
// conversion runs one tensor at a time, each evaluated and its sources released, so a load
// holds little more than the converted weights.

#include <mlx/array.h>

#include "VantrelCommon/model/LanguageModel.h"

namespace VantrelCommon {

// The side of the square blocks of block-scaled FP8 weights.
inline constexpr int kFP8ScaleBlock = 128;

// weight (uint8 E4M3 codes or floats) times scale, computed in float32, as bfloat16. A scale of
// shape [ceil(m / 128), ceil(n / 128)] with more than one entry scales the blocks of an [m, n]
// weight; any other scale must broadcast against the weight. Anything else is nn::UpdateError
// (mismatchedSize) naming key. Lazy: the caller evaluates.
mx::array scaledFP8Weight(const mx::array& weight, const mx::array& scale, const std::string& key);

// Every "…weight_scale_inv" entry folded into the weight it names (the key with "_scale_inv"
// removed), one evaluated tensor at a time; scale entries without their weight and
// "activation_scale" entries are dropped. Weights without a scale pass unchanged.
Weights foldFP8Weights(Weights weights);

}  // namespace VantrelCommon
