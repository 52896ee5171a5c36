/*
 * Tests that TimerQueue serves many timers from one thread, in deadline order, and that cancelling
 * and rescheduling act on the sleep in progress. Most of the control comes from a FakeClock: a
 * test schedules, waits for the queue to sleep where that matters, advances the time by hand and
 * yields until the actions have shown up in a Log. The last test uses a real clock and lets an
 * action call back into the queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/TimerQueue.h"

namespace {

using namespace std::chrono_literals;
using runtime::FakeClock;
using runtime::TimerQueue;

// Linux lists one entry per thread of the process under /proc/self/task.
std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// Records the order in which actions ran.
struct Log {
  std::mutex mutex;
  std::vector<int> fired;
  std::function<void()> action(int n) {
    // The action keeps a pointer to this Log, so the Log must outlive the queue; the tests declare
    // it first. The lock is needed because actions run on another thread than read().
    return [this, n] {
      std::lock_guard lock(mutex);
      fired.push_back(n);
    };
  }
  std::vector<int> read() {
    std::lock_guard lock(mutex);
    return fired;
  }
};

TEST(TimerQueue, ManyTimersShareOneThreadAndFireInDeadlineOrder) {
  FakeClock clock;
  Log log;
  TimerQueue queue(clock);
  // Counted after the queue is built, so a thread that it starts for itself is already included.
  const auto before = threadCount();
  std::vector<TimerQueue::Id> ids;
  for (int i = 0; i < 200; ++i) {
    // Scheduled latest first, with the deadline in seconds as the label, so firing in scheduling
    // order would fail the check below.
    ids.push_back(queue.schedule(std::chrono::seconds(200 - i), log.action(200 - i)));
  }
  EXPECT_EQ(threadCount(), before) << "scheduling must not start threads";
  EXPECT_EQ(queue.pendingCount(), 200u);
  EXPECT_TRUE(queue.cancel(ids[0]));  // the one at 200 s
  EXPECT_FALSE(queue.cancel(ids[0]));
  // Of the 199 timers left, those at 1 to 100 s are due now, which leaves 99 pending.
  clock.advance(100s);
  while (queue.pendingCount() > 99) std::this_thread::yield();
  clock.advance(100s);
  // A timer leaves the queue before its action runs: wait for the last action itself.
  while (log.read().size() < 199) std::this_thread::yield();
  EXPECT_EQ(queue.pendingCount(), 0u);
  const auto fired = log.read();
  ASSERT_EQ(fired.size(), 199u);
  for (std::size_t i = 0; i < fired.size(); ++i) EXPECT_EQ(fired[i], static_cast<int>(i) + 1);
  EXPECT_FALSE(queue.cancel(ids[1])) << "a timer that fired cannot be cancelled";
}

TEST(TimerQueue, AnEarlierTimerCutsTheSleepForALaterOneShort) {
  FakeClock clock;
  Log log;
  TimerQueue queue(clock);
  queue.schedule(60s, log.action(60));
  // The queue must already be sleeping towards 60 s, so that the 10 s timers have a sleep to cut
  // short.
  clock.waitForSleepers(1);
  queue.schedule(10s, log.action(10));
  queue.schedule(10s, log.action(11));  // same instant: scheduling order
  clock.advance(10s);
  // A timer leaves the queue before its action runs: wait for the actions themselves.
  while (log.read().size() < 2) std::this_thread::yield();
  EXPECT_EQ(log.read(), (std::vector<int>{10, 11}));
  EXPECT_EQ(queue.pendingCount(), 1u);
  clock.advance(50s);
  while (log.read().size() < 3) std::this_thread::yield();
  EXPECT_EQ(log.read(), (std::vector<int>{10, 11, 60}));
  EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(TimerQueue, CancellingTheTimerSleptForEndsTheSleepBeforeReturning) {
  FakeClock clock;
  std::atomic<int> fired{0};
  TimerQueue queue(clock);
  const auto id = queue.schedule(30s, [&] { ++fired; });
  clock.waitForSleepers(1);
  EXPECT_TRUE(queue.cancel(id));
  EXPECT_EQ(clock.sleeperCount(), 0u);
  clock.advance(60s);
  EXPECT_EQ(queue.pendingCount(), 0u);
  EXPECT_EQ(fired, 0);
}

TEST(TimerQueue, ActionsMayScheduleAndCancelAndTheRealClocksFire) {
  std::latch done(1);
  TimerQueue queue(runtime::SuspendingClock::shared());
  std::atomic<TimerQueue::Id> never{0};
  never = queue.schedule(1h, [] { ADD_FAILURE() << "cancelled timer fired"; });
  // Scheduled after never is stored, because this action runs on the queue's thread and cancels by
  // that id.
  queue.schedule(1ms, [&] {
    EXPECT_TRUE(queue.cancel(never));
    queue.schedule(1ms, [&] { done.count_down(); });
  });
  done.wait();
  EXPECT_EQ(queue.pendingCount(), 0u);
}

}  // namespace
