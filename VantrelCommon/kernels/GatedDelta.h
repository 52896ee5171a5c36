#pragma once

// The gated delta rule of linear-attention layers: per sequence and value head a [Dv, Dk]
// state decays by a gate, moves towards each new value by a delta-rule correction and is read
// out with the query. One call runs a whole prompt chunk or one decode token.

#include <mlx/array.h>

#include <optional>
#include <utility>

namespace VantrelCommon {

// q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv] (Hv a multiple of Hk; value head h reads key head
// h / (Hv / Hk)); a, b [B, T, Hv]; aLog, dtBias [Hv]; state [B, Hv, Dv, Dk] (zeros when absent,
// converted to float32); mask [B, T] of the steps that are real (a masked-out step leaves the
// state unchanged and outputs 0). Returns (y [B, T, Hv, Dv] of q's type, final state float32).
// The fused "gated_delta_step" kernel runs when useKernel is set and Dk is a multiple of 32
// (and the gate is [B, T, Hv] and the mask [B, T]); otherwise array operations walk the steps
// in chunks of 16, which also accept a gate [B, T, Hv, Dk] and masks [B, T, Hv] or
// [B, T, Hv, Dv]. Inconsistent shapes on the kernel path throw std::invalid_argument.
std::pair<mlx::core::array, mlx::core::array> gatedDeltaUpdate(
    const mlx::core::array& q, const mlx::core::array& k, const mlx::core::array& v,
    const mlx::core::array& a, const mlx::core::array& b, const mlx::core::array& aLog,
    const mlx::core::array& dtBias, const std::optional<mlx::core::array>& state,
    const std::optional<mlx::core::array>& mask, bool useKernel);

}  // namespace VantrelCommon
