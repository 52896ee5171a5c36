#pragma once

// The loader's checks of a rotation's checkpoint values, before it builds rotation layers and
// before prepareDerivedRotationState(): whatever a checkpoint holds, the kernel then never
// meets a value that would stop the process or read outside a group.

#include <mlx/array.h>

#include <cstdint>
#include <string>

namespace VantrelLLM {

namespace mx = mlx::core;

// ParoQuantError.unsupportedRotationGeometry at path, with the geometry check's text or the
// 32-bit limit's.
void checkRotationGeometry(const std::string& path, std::int64_t dims, std::int64_t groupSize,
                           std::int64_t krot);

// ParoQuantError.unsupportedTensorType unless dtype is float16, bfloat16 or float32: for the
// activations and for the float tensors of a rotation ("theta", "channel_scales") and its
// quantized product.
void checkRotationElementType(const std::string& name, mx::Dtype dtype);

// pairs [krot, dims] of an integer type, every round of every group of groupSize channels
// holding groupSize / 2 pairs of distinct channel indices 0 … groupSize − 1, no channel in two
// pairs of one round. Else ParoQuantError naming the tensor: invalidTensorShape,
// unsupportedTensorType or invalidRotationPairs. Evaluates pairs. The geometry must have passed
// checkRotationGeometry.
void checkRotationPairs(const std::string& name, const mx::array& pairs, std::int64_t dims,
                        std::int64_t groupSize, std::int64_t krot);

}  // namespace VantrelLLM
