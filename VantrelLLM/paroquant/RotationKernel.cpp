/*
 * Applies a rotation state to activations by calling the CPU kernel with a name and tile chosen
 * per shape and type. rotateLastAxis() flattens the leading axes to rows, applyPairwiseRotation()
 * checks the sizes and picks the tile, and rotationKernel() finds or creates the cached object
 * that makes the call. The cache is the one shared state, and its mutex guards both lookup and
 * count.
 */
#include "VantrelLLM/paroquant/RotationKernel.h"

#include <mlx/ops.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "VantrelLLM/paroquant/RotationGeometry.h"
#include "cpu-kernels/PairwiseRotationKernel.h"
#include "runtime/Fatal.h"

namespace VantrelLLM {

namespace {

// A single row (one decoded token) keeps one row per tile; larger inputs reuse each slot's
// coefficients over four rows.
constexpr int kRowsPerLargeTile = 4;

// The lock and the map it guards live together; code that touches kernels must hold lock for the
// whole lookup and insert.
struct KernelCache {
  std::mutex lock;
  std::unordered_map<RotationKernelKey, std::shared_ptr<const RotationKernel>,
                     RotationKernelKeyHash>
      kernels;
};

KernelCache& kernelCache() {
  // A function-local static is built on first use, and the language makes that construction
  // thread-safe.
  static KernelCache cache;
  return cache;
}

// Reached while a kernel object is being constructed, so an unsupported activation type stops the
// process before a dispatch is attempted.
std::string scalarTypeName(mx::Dtype dtype) {
  if (dtype == mx::float16) return "half";
  if (dtype == mx::float32) return "float";
  if (dtype == mx::bfloat16) return "bfloat16_t";
  std::ostringstream text;
  text << "pairwise rotation: unsupported activation type " << dtype;
  runtime::fatal(text.str());
}

// Group size 128 leaves the group out of the name: tile 4, 128 channels, 8 rounds and float16 give
// "paro_rotate_r4_k8_half", while 64 channels give "paro_rotate_generic_r4_g64_k8_half".
std::string kernelName(const RotationKernelKey& key) {
  const std::string type = scalarTypeName(key.dtype);
  const std::string rows = std::to_string(key.tile);
  const std::string rounds = std::to_string(key.krot);
  if (key.groupSize == 128) return "paro_rotate_r" + rows + "_k" + rounds + "_" + type;
  return "paro_rotate_generic_r" + rows + "_g" + std::to_string(key.groupSize) + "_k" + rounds +
         "_" + type;
}

std::string shapeText(const mx::array& a) {
  std::ostringstream text;
  text << a.dtype() << " [";
  for (std::size_t i = 0; i < a.ndim(); ++i) text << (i ? ", " : "") << a.shape()[i];
  text << "]";
  return text.str();
}

}  // namespace

std::size_t RotationKernelKeyHash::operator()(const RotationKernelKey& key) const noexcept {
  std::size_t h = std::hash<int>()(key.tile);
  // The same four fields that operator== compares go into the hash, so equal keys hash alike. A
  // field added to the key must be added here as well, or keys differing in it share a bucket.
  for (std::size_t part : {std::hash<int>()(key.groupSize), std::hash<int>()(key.krot),
                           std::hash<int>()(static_cast<int>(key.dtype.val()))}) {
    h ^= part + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}

RotationKernel::RotationKernel(const RotationKernelKey& key) : key_(key), name_(kernelName(key)) {}

mx::array RotationKernel::operator()(const mx::array& x, const mx::array& packedPairs,
                                     const mx::array& cosTheta, const mx::array& sinTheta,
                                     const mx::array& scalesFlat) const {
  // The kernel reads the coefficients and scales in float32 whatever type they were derived in
  // (each value converted exactly as a load would).
  auto y = cpu_kernels::pairwiseRotation(
      x, mx::astype(packedPairs, mx::int32), mx::astype(cosTheta, mx::float32),
      mx::astype(sinTheta, mx::float32), mx::reshape(mx::astype(scalesFlat, mx::float32), {-1}),
      key_.groupSize, key_.tile, name_);
  // An empty result means the kernel refused its arguments. The message lists the shapes and types
  // as the caller passed them, before the casts above.
  if (!y) {
    runtime::fatal("pairwise rotation " + name_ + ": arguments outside the kernel: x " +
                   shapeText(x) + ", pairs " + shapeText(packedPairs) + ", cos " +
                   shapeText(cosTheta) + ", sin " + shapeText(sinTheta) + ", scales " +
                   shapeText(scalesFlat));
  }
  return *y;
}

std::shared_ptr<const RotationKernel> rotationKernel(int tile, int groupSize, int krot,
                                                     mx::Dtype dtype) {
  const RotationKernelKey key{tile, groupSize, krot, dtype};
  KernelCache& cache = kernelCache();
  // Held across the find and the emplace, so two threads asking for the same new key get one
  // shared object.
  std::lock_guard<std::mutex> held(cache.lock);
  auto found = cache.kernels.find(key);
  if (found != cache.kernels.end()) return found->second;
  auto kernel = std::make_shared<const RotationKernel>(key);
  cache.kernels.emplace(key, kernel);
  return kernel;
}

std::size_t rotationKernelCount() {
  KernelCache& cache = kernelCache();
  std::lock_guard<std::mutex> held(cache.lock);
  return cache.kernels.size();
}

mx::array applyPairwiseRotation(const mx::array& x, const mx::array& cosTheta,
                                const mx::array& sinTheta, const mx::array& packedPairs,
                                const mx::array& channelScales, int groupSize, int krot) {
  if (x.ndim() != 2) runtime::fatal("pairwise rotation: the input is not [rows, D]");
  const std::int64_t rows = x.shape(0);
  // Returns before the state is looked at, so an input without rows passes whatever geometry it
  // comes with.
  if (rows == 0) return x;
  // The width comes from the scales rather than from x; rotateLastAxis() has already compared the
  // two for its callers.
  const std::int64_t dims = static_cast<std::int64_t>(channelScales.size());
  if (auto error = rotationGeometryError(dims, groupSize, krot)) runtime::fatal(*error);
  if (auto error = rotationSizeError(dims, krot)) runtime::fatal(*error);
  if (rows > std::numeric_limits<std::int32_t>::max())
    runtime::fatal("pairwise rotation: rows must be <= 2147483647 (got " + std::to_string(rows) +
                   ")");
  if (packedPairs.ndim() != 2 || packedPairs.shape(0) != krot)
    runtime::fatal("pairwise rotation: the derived state does not hold krot rounds");
  // Two or three rows already take the four-row tile; one row takes tile 1. The tile is part of
  // the key, so a prompt and a single decoded token use separate cached kernels.
  const int tile = rows > 1 ? kRowsPerLargeTile : 1;
  return (*rotationKernel(tile, groupSize, krot, x.dtype()))(x, packedPairs, cosTheta, sinTheta,
                                                             channelScales);
}

mx::array rotateLastAxis(const mx::array& x, const RotationDerivedState& state, int groupSize,
                         int krot) {
  const int dims = state.scalesFlat.shape(0);
  if (x.ndim() == 0 || x.shape(-1) != dims)
    throw std::invalid_argument("[rotation] the input's last axis must have " +
                                std::to_string(dims) + " entries");
  // Rows counted here: an input without rows has no -1 to infer.
  const int rows = static_cast<int>(x.size() / dims);
  // An input [2, 3, D] becomes 6 rows of D channels here and is given its own shape back below.
  auto rotated = applyPairwiseRotation(mx::reshape(x, {rows, dims}), state.cosTheta, state.sinTheta,
                                       state.packedPairs, state.scalesFlat, groupSize, krot);
  return mx::reshape(rotated, x.shape());
}

}  // namespace VantrelLLM
