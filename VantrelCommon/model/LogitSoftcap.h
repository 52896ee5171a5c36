#pragma once

#include <mlx/array.h>

namespace VantrelCommon {

// tanh(logits / cap) · cap. With a float32 cap the computation runs in float32 through one
// process-wide shapeless compiled function (float16 and bfloat16 logits are converted first);
// with another cap dtype it runs uncompiled in the promoted dtype.
mlx::core::array gemma4LogitSoftcap(const mlx::core::array& logits, const mlx::core::array& cap);

}  // namespace VantrelCommon
