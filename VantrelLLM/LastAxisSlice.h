#pragma once

// The positions [begin, end) of an array's last axis, every other axis whole: how the
// architectures cut fused projections, convolution windows and scan inputs apart, and how the
// models cut prompts into chunks.

#include <mlx/array.h>

namespace VantrelLLM {

namespace mx = mlx::core;

mx::array lastAxisSlice(const mx::array& a, int begin, int end);

}  // namespace VantrelLLM
