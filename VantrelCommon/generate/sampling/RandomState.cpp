/*
 * Produces the samplers' random bits by stepping a 64-bit counter and scrambling each value; a
 * given seed, zero included, fixes the sequence.
 */
#include "VantrelCommon/generate/sampling/RandomState.h"

#include <chrono>

namespace VantrelCommon {

std::shared_ptr<RandomState> RandomState::make(std::optional<std::uint64_t> seed) {
  if (seed) return std::make_shared<RandomState>(*seed);
  const auto uptime = std::chrono::steady_clock::now().time_since_epoch();
  return std::make_shared<RandomState>(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(uptime).count()));
}

std::uint64_t RandomState::nextBits() {
  std::uint64_t z;
  {
    // Only the step needs the lock; the mixing below works on a local copy.
    std::lock_guard lock(mutex_);
    z = (state_ += 0x9E3779B97F4A7C15ull);
  }
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace VantrelCommon
