/*
 * Holds the rules for a usable rotation shape as functions that return text, so a loader can throw
 * it while a constructor stops the process with it. Rules run in a fixed order and the first
 * broken one is reported.
 */
#include "VantrelLLM/paroquant/RotationGeometry.h"

#include <limits>

#include "runtime/Fatal.h"

namespace VantrelLLM {

namespace {
constexpr std::int64_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();
}

std::optional<std::string> rotationGeometryError(std::int64_t dims, std::int64_t groupSize,
                                                 std::int64_t krot) {
  if (krot < 1) return "krot must be >= 1 (got " + std::to_string(krot) + ")";
  if (groupSize < 2 || groupSize % 2 != 0)
    return "groupSize must be even and >= 2 (got " + std::to_string(groupSize) + ")";
  if (groupSize > kMaxRotationGroupSize)
    return "groupSize must be <= " + std::to_string(kMaxRotationGroupSize) + " (got " +
           std::to_string(groupSize) + ")";
  // The first half rejects zero and negative dims, which the remainder test alone would let
  // through: 0 % 128 is 0. With groups of 128, 256 passes and 200 does not.
  if (dims < groupSize || dims % groupSize != 0)
    return "dims must be a positive multiple of groupSize (got dims " + std::to_string(dims) +
           ", groupSize " + std::to_string(groupSize) + ")";
  return std::nullopt;
}

// Kept apart from the geometry rules, so requireRotationGeometry() does not apply these limits;
// callers that need them ask for both.
std::optional<std::string> rotationSizeError(std::int64_t dims, std::int64_t krot) {
  if (dims > kMaxInt32)
    return "dims must be <= " + std::to_string(kMaxInt32) + " (got " + std::to_string(dims) + ")";
  if (krot > kMaxInt32)
    return "krot must be <= " + std::to_string(kMaxInt32) + " (got " + std::to_string(krot) + ")";
  return std::nullopt;
}

void requireRotationGeometry(std::int64_t dims, std::int64_t groupSize, std::int64_t krot) {
  if (auto error = rotationGeometryError(dims, groupSize, krot)) runtime::fatal(*error);
}

}  // namespace VantrelLLM
