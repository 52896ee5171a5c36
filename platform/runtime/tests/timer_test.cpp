/*
 * Tests OneShotTimer and the clocks beneath it. Timer tests drive a FakeClock past or just short
 * of a deadline and compare the number of firings with what cancel(), hasFired() and wait()
 * report, including a cancel that races the deadline and a timer destroyed by its own action. The
 * clock tests compare the real clocks with the kernel's and check that a stop request or a passed
 * deadline wakes a sleeping thread.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/Cancellation.h"
#include "runtime/Clock.h"
#include "runtime/OneShotTimer.h"

namespace {

using namespace std::chrono_literals;
using runtime::FakeClock;
using runtime::OneShotTimer;

TEST(OneShotTimer, FiresOnceAtTheDeadline) {
  // A start other than zero shows that 60 s is a delay, not a point in time: the timer is due at
  // 160 s, so it must still be pending at 159 s.
  FakeClock clock(100s);
  std::atomic<int> fired{0};
  OneShotTimer timer(clock, 60s, [&] { ++fired; });
  clock.waitForSleepers(1);
  clock.advance(59s);
  EXPECT_EQ(fired, 0);
  EXPECT_FALSE(timer.hasFired());
  clock.advance(1s);
  timer.wait();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(timer.hasFired());
  clock.advance(3600s);
  EXPECT_FALSE(timer.cancel()) << "a timer that fired cannot be cancelled";
  EXPECT_EQ(fired, 1);
}

TEST(OneShotTimer, NeverFiresAfterCancel) {
  FakeClock clock;
  std::atomic<int> fired{0};
  {
    OneShotTimer timer(clock, 30s, [&] { ++fired; });
    clock.waitForSleepers(1);
    clock.advance(29s);
    EXPECT_TRUE(timer.cancel());
    EXPECT_FALSE(timer.cancel()) << "only the first cancel prevents the firing";
    clock.advance(10s);
    // Must return although the timer did not fire: a cancelled timer has nothing left to wait for.
    timer.wait();
    EXPECT_FALSE(timer.hasFired());
  }
  EXPECT_EQ(fired, 0);
}

TEST(OneShotTimer, CancelRacingTheDeadlineReportsTheTruth) {
  FakeClock clock;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> fired{0};
    bool prevented = false;
    {
      OneShotTimer timer(clock, 1s, [&] { ++fired; });
      clock.waitForSleepers(1);
      // Releases both threads together, so that over the rounds either the cancel or the deadline
      // may come first.
      std::latch go(2);
      std::thread advancer([&] {
        go.arrive_and_wait();
        clock.advance(1s);
      });
      go.arrive_and_wait();
      prevented = timer.cancel();
      advancer.join();
    }
    // The timer is gone by now, so the count is final: a cancel that returned true means no
    // firing, and false means exactly one.
    ASSERT_EQ(fired, prevented ? 0 : 1) << "round " << round;
  }
}

TEST(OneShotTimer, DestroyingTheTimerCancelsIt) {
  FakeClock clock;
  std::atomic<int> fired{0};
  {
    OneShotTimer timer(clock, 1s, [&] { ++fired; });
  }
  clock.advance(2s);
  EXPECT_EQ(fired, 0);
}

TEST(OneShotTimer, MayBeDestroyedFromItsOwnAction) {
  FakeClock clock;
  std::unique_ptr<OneShotTimer> timer;
  std::latch done(1);
  timer = std::make_unique<OneShotTimer>(clock, 1s, [&] {
    // Runs inside the timer's own action, where a destructor that waited for that action to end
    // would never return.
    timer.reset();
    done.count_down();
  });
  clock.waitForSleepers(1);
  clock.advance(1s);
  done.wait();
  // The latch orders the reset in the action before this read of timer.
  EXPECT_EQ(timer, nullptr);
}

TEST(OneShotTimer, FiresOnTheRealClocks) {
  std::latch fired(2);
  OneShotTimer continuous(runtime::ContinuousClock::shared(), 1ms, [&] { fired.count_down(); });
  OneShotTimer suspending(runtime::SuspendingClock::shared(), 1ms, [&] { fired.count_down(); });
  fired.wait();
  // The latch opens from inside the actions, so hasFired() must already be true while an action is
  // still running.
  EXPECT_TRUE(continuous.hasFired());
  EXPECT_TRUE(suspending.hasFired());
}

TEST(Clocks, ReadTheirKernelClocks) {
  auto read = [](clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  // A reading taken between two readings of the same kernel clock must lie between them.
  // CLOCK_BOOTTIME goes on counting while the system is suspended, CLOCK_MONOTONIC does not.
  auto bootBefore = read(CLOCK_BOOTTIME);
  auto continuous = runtime::ContinuousClock::shared().now();
  auto bootAfter = read(CLOCK_BOOTTIME);
  EXPECT_LE(bootBefore, continuous);
  EXPECT_LE(continuous, bootAfter);
  auto monoBefore = read(CLOCK_MONOTONIC);
  auto suspending = runtime::SuspendingClock::shared().now();
  auto monoAfter = read(CLOCK_MONOTONIC);
  EXPECT_LE(monoBefore, suspending);
  EXPECT_LE(suspending, monoAfter);
}

TEST(Clocks, StopReachesASleeper) {
  runtime::Clock* clocks[] = {&runtime::ContinuousClock::shared(),
                              &runtime::SuspendingClock::shared()};
  FakeClock fake;
  std::vector<runtime::Clock*> all(std::begin(clocks), std::end(clocks));
  all.push_back(&fake);
  for (auto* clock : all) {
    std::stop_source stop;
    std::latch asleep(1);
    std::exception_ptr thrown;
    std::thread sleeper([&] {
      // Opens just before the sleep, so the stop may arrive before or during it; both must end the
      // 24 hours.
      asleep.count_down();
      try {
        clock->sleep(24h, stop.get_token());
      } catch (...) {
        // An exception that left the thread's function would end the process, so it is carried out
        // and read after join().
        thrown = std::current_exception();
      }
    });
    asleep.wait();
    stop.request_stop();
    sleeper.join();
    EXPECT_TRUE(runtime::isCancellation(thrown));
  }
}

TEST(FakeClock, WakesOnlySleepersWhoseDeadlinePassed) {
  FakeClock clock;
  std::atomic<int> woke{0};
  std::thread early([&] {
    if (clock.sleepUntil(clock.now() + 5s, {})) ++woke;
  });
  std::thread late([&] {
    if (clock.sleepUntil(clock.now() + 50s, {})) ++woke;
  });
  // Both threads compute their deadline from now(). Advancing before the second one sleeps could
  // move its deadline from 50 s after the start to 55 s.
  clock.waitForSleepers(2);
  clock.advance(5s);
  early.join();
  EXPECT_EQ(woke, 1);
  EXPECT_EQ(clock.sleeperCount(), 1u);
  clock.setNow(60s);
  late.join();
  EXPECT_EQ(woke, 2);
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

}  // namespace
