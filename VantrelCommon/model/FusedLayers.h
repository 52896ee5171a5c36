#pragma once

// Layers read together as one operation on the CPU kernels: the projections of one input by
// several linear layers in one pass over it. Where the kernels do not cover the layers (a few
// float32 rows, affine-quantized or dense weights) each layer runs on its own.

#include <mlx/array.h>

#include <optional>
#include <vector>

#include "cpu-kernels/Blocks.h"
#include "nn/Linear.h"
#include "nn/UnaryLayer.h"

namespace VantrelCommon {

namespace mx = mlx::core;

// layer(x) for each of up to four layers over the same x.
std::vector<mx::array> jointLinear(const mx::array& x, const std::vector<nn::Linear*>& layers);

// A layer's weight as the fused blocks take it; nothing for a layer of another kind, and for one
// with a bias unless withBias.
std::optional<cpu_kernels::BlockProjection> blockProjection(nn::Linear& layer,
                                                            bool withBias = false);

// An RMS norm's weight and epsilon as the fused blocks take them: the plain norm's weight, the
// Gemma norm's 1 + w; nothing for a norm of another kind.
std::optional<cpu_kernels::BlockNorm> blockNorm(nn::UnaryLayer& norm);

// The product of x by the projection whose arrays start at in[at] (as the fused blocks order
// them), composed of framework operations; `at` is moved past them.
mx::array composedProjection(const cpu_kernels::BlockProjection& kind, const mx::array& x,
                             const std::vector<mx::array>& in, std::size_t& at);

}  // namespace VantrelCommon
