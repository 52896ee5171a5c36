#pragma once

// The position-dependent query scaling that "rope_parameters" asks for with
// "llama_4_scaling_beta" and "original_max_position_embeddings", read by the decoders that
// apply it.

#include <optional>
#include <utility>

#include "VantrelCommon/model/StringOrNumber.h"

namespace VantrelLLM {

// (beta, original context length) when both are given as numbers; none otherwise. A length
// beyond the integer range is clamped to it.
std::optional<std::pair<float, int>> llama4QueryScaling(
    const std::optional<VantrelCommon::StringOrNumberMap>& ropeParameters);

}  // namespace VantrelLLM
