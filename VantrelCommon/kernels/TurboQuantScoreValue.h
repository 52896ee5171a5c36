#pragma once

// The two-step attention kernels of the turbo-quant cache over codebook codes: scores of
// rotated queries against packed keys, and the weighted sum of packed values (in the value
// codec's rotated space). Codes are [KVRows, S, PW] uint32 and norms [KVRows, S] float32 with
// S >= tokenCount (a cache's whole buffers may be passed; only the first tokenCount positions
// are read). Query row q reads KV row (q / chunkLen) / repeatCount.

#include <mlx/array.h>

namespace VantrelCommon {

// qRot [QRows, dim] -> scores float32 [QRows, tokenCount].
mlx::core::array turboScore(const mlx::core::array& qRot, const mlx::core::array& packed,
                            const mlx::core::array& norms, const mlx::core::array& codebook,
                            int tokenCount, int repeatCount, int chunkLen, int bits, int dim);

// weights [QRows, tokenCount] -> output float32 [QRows, dim]; weights below 1e-6 are skipped.
mlx::core::array turboValue(const mlx::core::array& weights, const mlx::core::array& packed,
                            const mlx::core::array& norms, const mlx::core::array& codebook,
                            int tokenCount, int repeatCount, int chunkLen, int bits, int dim);

}  // namespace VantrelCommon
