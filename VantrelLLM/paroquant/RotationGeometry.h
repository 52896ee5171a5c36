#pragma once

// Which rotation geometries (channels D, group size G, rounds K) the rotation kernel takes.

#include <cstdint>
#include <optional>
#include <string>

namespace VantrelLLM {

// Groups are at most this wide (the generic kernel's tile and thread limits).
inline constexpr std::int64_t kMaxRotationGroupSize = 2048;

// Nothing when valid, else the text of the first failing rule (krot, then the group size, then
// dims).
std::optional<std::string> rotationGeometryError(std::int64_t dims, std::int64_t groupSize,
                                                 std::int64_t krot);

// Nothing when dims and krot fit the kernel's 32-bit parameters, else the text naming the
// first that does not.
std::optional<std::string> rotationSizeError(std::int64_t dims, std::int64_t krot);

// The constructors' precondition: stops the process with the check's text when the geometry is
// invalid (the loader checks it first and reports the text as its own error).
void requireRotationGeometry(std::int64_t dims, std::int64_t groupSize, std::int64_t krot);

}  // namespace VantrelLLM
