#pragma once

// The three encode kernels of the turbo-quant cache: normalise, rotate (Walsh-Hadamard
// butterfly or dense rotation), quantize against the codec's boundaries and pack; and the
// scaled pack of vectors already normalised and rotated, against a per-coordinate key scale.
// Each returns (packed codes uint32 [N, PW], norms float32 [N]).

#include <mlx/array.h>

#include <utility>

namespace VantrelCommon {

class MSECodec;

// The Walsh-Hadamard encode when the codec has signs, the dense one otherwise.
std::pair<mlx::core::array, mlx::core::array> turboFusedEncode(const mlx::core::array& input,
                                                               const MSECodec& codec, int dim);

// Keeps the raw norm (the rotation preserves lengths); a norm at most 1e-8 encodes a zero
// vector.
std::pair<mlx::core::array, mlx::core::array> turboFusedEncodeWHT(
    const mlx::core::array& input, const mlx::core::array& signs,
    const mlx::core::array& boundaries, int bits, int dim);

// Stores the norm corrected against the reconstruction, so decoding keeps the input's length.
std::pair<mlx::core::array, mlx::core::array> turboFusedEncodeRotated(
    const mlx::core::array& input, const mlx::core::array& rotation,
    const mlx::core::array& boundaries, const mlx::core::array& codebook, int bits, int dim);

// rotated [N, dim] unit vectors and their raw norms [N]; codes decode to codebook[i] * scale.
std::pair<mlx::core::array, mlx::core::array> turboPackScaled(
    const mlx::core::array& rotated, const mlx::core::array& norms, const mlx::core::array& scale,
    const mlx::core::array& boundaries, const mlx::core::array& codebook, int bits, int dim);

}  // namespace VantrelCommon
