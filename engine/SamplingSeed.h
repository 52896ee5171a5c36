#pragma once

// The seed of the free path's draws that a test can fix for the service process: the shipped
// service draws unseeded unless $ORLET_SAMPLING_SEED holds one.

#include <cstdint>
#include <optional>

namespace engine {

inline constexpr const char* kSamplingSeedVariable = "ORLET_SAMPLING_SEED";

// The seed in `text` (the variable's value, or null when unset): absent for null or empty, else
// a decimal number below 2^64. Any other text throws std::invalid_argument naming the variable.
std::optional<std::uint64_t> samplingSeed(const char* text);

}  // namespace engine
