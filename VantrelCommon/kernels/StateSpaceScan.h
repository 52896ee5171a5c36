#pragma once

// The selective state-space recurrence of the Mamba-2 style mixers (Mamba2, NemotronH,
// FalconH1, GraniteMoeHybrid): per batch row and head a state [Dh, N] that decays by
// exp(A·dt) at every position, takes in dt·x·Bᵀ and is read out with C. A prompt is scanned in
// chunks, each an attention-like masked product of at most step × step positions plus the state
// carried from the chunk before; one decoding position with a state is one kernel step.
//
// Shapes: x [b, l, h, dh]; aLog, d, dtBias [h]; B, C [b, l, g, n] (h a multiple of g; head k
// reads group k / (h / g)); dt [b, l, h] raw time steps; state [b, h, dh, n]; mask [b, l] true
// for real positions; lengths [b] valid positions of each row from this call's first position.
// Step sizes, decays and their products are float32; y takes x's type, the new state the
// incoming state's type (x's type when there is none). A padded position (masked out, or past
// its row's length) neither decays nor feeds the state, so a row that has ended keeps its state.

#include <mlx/array.h>

#include <optional>
#include <utility>

namespace VantrelCommon {

// (min, max) of the step sizes after the softplus; +infinity leaves them unbounded above.
using TimeStepLimit = std::pair<float, float>;

// softplus(float32(dt) + dtBias) clipped to the limit: float32, dt's shape.
mlx::core::array computeDt(const mlx::core::array& dt, const mlx::core::array& dtBias,
                           TimeStepLimit limit);

// x [..., t] -> [..., t, t] with [i, j] = Σ x[k] for j < k ≤ i, 0 where i ≤ j. With a mask
// [b, t] (x [b, h, t]) padded positions add nothing, and pairs with a padded position are −∞.
mlx::core::array segsum(const mlx::core::array& x,
                        const std::optional<mlx::core::array>& mask = std::nullopt);

struct SSMInputs {
  mlx::core::array x;
  mlx::core::array aLog;
  mlx::core::array B;
  mlx::core::array C;
  mlx::core::array D;
  mlx::core::array dt;
  mlx::core::array dtBias;
  std::optional<mlx::core::array> state;
  TimeStepLimit timeStepLimit{0.0f, __builtin_inff()};
  std::optional<mlx::core::array> mask;
  std::optional<mlx::core::array> lengths;
  int step = 256;  // chunk length of the scan, at least 1
};

// (y [b, l, h, dh], new state [b, h, dh, n]) by the chunked scan. No positions and no state
// throws std::invalid_argument "SSM update did not produce a state".
std::pair<mlx::core::array, mlx::core::array> ssmAttn(const SSMInputs& in);

// The mixers' entry: one position with a state is one step of the "ssm_kernel" primitive,
// everything else the chunked scan.
std::pair<mlx::core::array, mlx::core::array> ssmUpdate(const SSMInputs& in);

}  // namespace VantrelCommon
