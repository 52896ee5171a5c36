#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace runtime {

// A source of time that timers and sleeping work wait on. Instants are the time since the
// clock's own epoch. Injected wherever code waits, so tests can use a FakeClock.
// All methods may be called concurrently.
class Clock {
 public:
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual Duration now() const = 0;
  // Blocks until now() >= deadline and returns true, or returns false as soon as a stop
  // is requested on the token.
  virtual bool sleepUntil(Duration deadline, std::stop_token token) = 0;

  bool sleepFor(Duration delay, std::stop_token token) {
    return sleepUntil(now() + delay, std::move(token));
  }
  // Sleeps for the delay; throws CancellationError when the token is stopped first.
  void sleep(Duration delay, std::stop_token token);
};

// Keeps counting while the machine is suspended (CLOCK_BOOTTIME).
class ContinuousClock final : public Clock {
 public:
  Duration now() const override;
  bool sleepUntil(Duration deadline, std::stop_token token) override;
  // The process-wide instance.
  static ContinuousClock& shared();
};

// Stops while the machine is suspended (CLOCK_MONOTONIC).
class SuspendingClock final : public Clock {
 public:
  Duration now() const override;
  bool sleepUntil(Duration deadline, std::stop_token token) override;
  static SuspendingClock& shared();
};

// A clock that moves only when told to: advance() wakes every sleeper whose deadline has
// been reached. waitForSleepers() lets a test wait until work is asleep on the clock.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Duration start = Duration::zero()) : now_(start) {}

  Duration now() const override;
  bool sleepUntil(Duration deadline, std::stop_token token) override;

  void advance(Duration delta);
  void setNow(Duration instant);
  // Threads currently inside sleepUntil().
  std::size_t sleeperCount() const;
  // Blocks until at least count threads sleep on this clock.
  void waitForSleepers(std::size_t count) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  Duration now_;
  std::size_t sleepers_ = 0;
};

}  // namespace runtime
