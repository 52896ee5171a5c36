#pragma once

// The random key sequence a sampler draws from. Copies of a sampler share one state through a
// shared pointer, so the draft and verification draws of speculative decoding advance the same
// sequence. A seeded state gives the same sequence of draws on every run of this
// implementation. All methods may be called concurrently.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace VantrelCommon {

class RandomState {
 public:
  explicit RandomState(std::uint64_t seed) : state_(seed) {}

  // Keyed by the seed, or by the monotonic uptime in nanoseconds when there is none.
  static std::shared_ptr<RandomState> make(std::optional<std::uint64_t> seed);

  // The next 64 random bits (SplitMix64 over the seed).
  std::uint64_t nextBits();
  // A uniform value in [0, 1) with 53 random bits.
  double nextUniform() { return static_cast<double>(nextBits() >> 11) * 0x1.0p-53; }

 private:
  std::mutex mutex_;
  std::uint64_t state_;
};

}  // namespace VantrelCommon
