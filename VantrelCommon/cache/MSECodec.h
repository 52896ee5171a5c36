#pragma once

// The codebook code of the turbo-quant cache: a vector is stored as its norm plus, per
// coordinate of the rotated unit vector, the index of its bin in one scalar Lloyd-Max codebook
// for a coordinate of a uniformly random unit vector. A codec is fixed by (dimension, bits,
// seed) and shared process-wide; its signs or rotation derive from the seed through the array
// framework's generators, so stored codes keep only the seed.

#include <mlx/array.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace VantrelCommon {

class MSECodec {
 public:
  MSECodec(int dim, int bits, uint64_t seed);

  const int dim;
  const int bits;
  const uint64_t seed;
  const mlx::core::array codebook;    // float32 [2^bits], ascending
  const mlx::core::array boundaries;  // float32 [2^bits - 1], midpoints of the centroids
  const bool useWHT;                  // dim a power of two, at most 1024
  const std::optional<mlx::core::array> whtSigns;  // float32 [dim] of ±1, with useWHT
  const mlx::core::array rotation;                 // float32 [dim, dim]: y = P x
  const mlx::core::array rotationT;                // its transpose

  // (rotated unit vectors [..., dim], unclamped norms [...]) of x [..., dim].
  std::pair<mlx::core::array, mlx::core::array> normalizeAndRotate(const mlx::core::array& x) const;
};

// The codec of (dim, bits, seed), created on first request and kept for the process.
std::shared_ptr<const MSECodec> sharedMSECodec(int dim, int bits, uint64_t seed);

// Per-coordinate key scale of keys [B, H, T, dim], or none when fewer than 32 vectors are
// given or the spread is uniform (every |s - 1| below 0.1).
std::optional<mlx::core::array> turboKeyCalibScale(const mlx::core::array& keys,
                                                   const MSECodec& codec);

mlx::core::array mseCodebook(int dim, int bits);
mlx::core::array mseBoundaries(int dim, int bits);
// Lloyd-Max centroids on a 32768-point grid, 100 iterations, single precision, ascending.
std::vector<float> buildMSECodebook(int dim, int bits);
// Adds the codebooks of 2, 3 and 4 bits for one dimension to the process-wide table.
void fillMSECodebookTable(int dim);
// Whether the process-wide table holds the codebooks of a dimension.
bool mseCodebookTableHas(int dim);

mlx::core::array randomWHTSigns(int dim, uint64_t seed);
mlx::core::array hadamardMatrix(int dim);  // Sylvester order, entries ±1
mlx::core::array randomOrthogonalRotation(int dim, uint64_t seed);

}  // namespace VantrelCommon
