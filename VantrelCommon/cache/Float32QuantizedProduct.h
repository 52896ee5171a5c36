#pragma once

// The affine quantized matrix product with every operand in float32 (half-precision scales,
// biases and inputs widened first), so a product is rounded once, when its caller converts it.

#include <mlx/array.h>

namespace VantrelCommon {

mlx::core::array float32QuantizedMatmul(const mlx::core::array& x, const mlx::core::array& w,
                                        const mlx::core::array& scales,
                                        const mlx::core::array& biases, bool transpose,
                                        int groupSize, int bits);

}  // namespace VantrelCommon
