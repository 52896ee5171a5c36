#include "runtime/Clock.h"

#include <time.h>

#include <algorithm>

#include "runtime/Cancellation.h"
#include "runtime/Fatal.h"

namespace runtime {
namespace {

Clock::Duration readClock(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) fatal("clock_gettime failed");
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Waits on a condition variable that is only ever woken by a stop request. The wait is
// cut into slices of at most one second so that a clock which runs on while the machine
// is suspended (and the steady clock does not) is re-read soon after the machine wakes.
bool sleepOn(const Clock& clock, Clock::Duration deadline, std::stop_token token) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  for (;;) {
    if (token.stop_requested()) return false;
    auto remaining = deadline - clock.now();
    if (remaining <= Clock::Duration::zero()) return true;
    auto slice = std::min<Clock::Duration>(remaining, std::chrono::seconds(1));
    never.wait_for(lock, token, slice, [] { return false; });
  }
}

}  // namespace

void Clock::sleep(Duration delay, std::stop_token token) {
  if (!sleepFor(delay, std::move(token))) throw CancellationError();
}

Clock::Duration ContinuousClock::now() const {
  return readClock(CLOCK_BOOTTIME);
}

bool ContinuousClock::sleepUntil(Duration deadline, std::stop_token token) {
  return sleepOn(*this, deadline, std::move(token));
}

ContinuousClock& ContinuousClock::shared() {
  static ContinuousClock clock;
  return clock;
}

Clock::Duration SuspendingClock::now() const {
  return readClock(CLOCK_MONOTONIC);
}

bool SuspendingClock::sleepUntil(Duration deadline, std::stop_token token) {
  return sleepOn(*this, deadline, std::move(token));
}

SuspendingClock& SuspendingClock::shared() {
  static SuspendingClock clock;
  return clock;
}

Clock::Duration FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

bool FakeClock::sleepUntil(Duration deadline, std::stop_token token) {
  std::unique_lock lock(mutex_);
  ++sleepers_;
  changed_.notify_all();
  bool reached = changed_.wait(lock, token, [&] { return now_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  return reached;
}

void FakeClock::advance(Duration delta) {
  {
    std::lock_guard lock(mutex_);
    now_ += delta;
  }
  changed_.notify_all();
}

void FakeClock::setNow(Duration instant) {
  {
    std::lock_guard lock(mutex_);
    now_ = instant;
  }
  changed_.notify_all();
}

std::size_t FakeClock::sleeperCount() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

void FakeClock::waitForSleepers(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return sleepers_ >= count; });
}

}  // namespace runtime
