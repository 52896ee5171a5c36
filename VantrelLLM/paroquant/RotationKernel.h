#pragma once

// The rotation kernel: channels scaled, then K rounds of pairwise (Givens) rotations inside
// independent groups of G channels, in float32, rounded once to the activations' type. One
// kernel per (rows per tile, group size, krot, element type), created on first use and kept in
// a process-wide cache for the life of the process.

#include <mlx/array.h>

#include <cstddef>
#include <memory>
#include <string>

#include "VantrelLLM/paroquant/RotationDerivedState.h"

namespace VantrelLLM {

namespace mx = mlx::core;

struct RotationKernelKey {
  int tile = 1;  // rows per tile: 1 for a single row, else 4
  int groupSize = 0;
  int krot = 0;
  mx::Dtype dtype = mx::float32;  // of the activations

  bool operator==(const RotationKernelKey& other) const = default;
};

struct RotationKernelKeyHash {
  std::size_t operator()(const RotationKernelKey& key) const noexcept;
};

class RotationKernel {
 public:
  explicit RotationKernel(const RotationKernelKey& key);

  // paro_rotate_r<tile>_k<krot>_<type> for groups of 128 (the specialised body),
  // paro_rotate_generic_r<tile>_g<G>_k<krot>_<type> otherwise; the output array's primitive
  // carries it.
  const std::string& name() const { return name_; }

  // x [rows, D] of the key's type -> rotated, same shape and type. The derived arrays as
  // RotationDerivedState holds them.
  mx::array operator()(const mx::array& x, const mx::array& packedPairs, const mx::array& cosTheta,
                       const mx::array& sinTheta, const mx::array& scalesFlat) const;

 private:
  RotationKernelKey key_;
  std::string name_;
};

// The kernel of a key, created and cached on first use (under the cache's lock). Its name ends
// with the scalar type: "half", "float" or "bfloat16_t"; any other element type stops the
// process.
std::shared_ptr<const RotationKernel> rotationKernel(int tile, int groupSize, int krot,
                                                     mx::Dtype dtype);
// Kernels created so far in this process.
std::size_t rotationKernelCount();

// Rotates x [rows, D] (D the length of channelScales): no rows returns x as it is; otherwise
// one kernel dispatch with four rows per tile when there are several rows. A geometry the check
// rejects, an element type other than float16, bfloat16 and float32, or sizes beyond 32 bits
// stop the process (the loader checks them first).
mx::array applyPairwiseRotation(const mx::array& x, const mx::array& cosTheta,
                                const mx::array& sinTheta, const mx::array& packedPairs,
                                const mx::array& channelScales, int groupSize, int krot);

// x [..., D] (D the length of the state's scales) rotated row by row through
// applyPairwiseRotation, in its shape. Another last axis is the caller's error
// (std::invalid_argument).
mx::array rotateLastAxis(const mx::array& x, const RotationDerivedState& state, int groupSize,
                         int krot);

}  // namespace VantrelLLM
