/*
 * Exercises runtime::Task through the whole life of a handle: results and exceptions read with
 * value(), cancellation of bodies blocked on a clock, a channel or a mutex, bodies run on a pool,
 * and handles that are destroyed or reassigned. The cancellation tests wait until the body has
 * started or is blocked, cancel it, and hand the task to expectCancellation, whose value() call
 * waits for the outcome and must throw.
 */
#include "runtime/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/AsyncMutex.h"
#include "runtime/Cancellation.h"
#include "runtime/Channel.h"
#include "runtime/Clock.h"

namespace {

using namespace std::chrono_literals;
using runtime::CancellationError;
using runtime::Task;

template <class T>
void expectCancellation(const Task<T>& task) {
  try {
    task.value();
    FAIL() << "expected CancellationError";
  } catch (const CancellationError& error) {
    EXPECT_STREQ(error.what(), "CancellationError");
  }
}

TEST(Task, ReturnsTheResultOrRethrows) {
  auto ok = runtime::spawn([] { return std::string("done"); });
  EXPECT_EQ(ok.value(), "done");
  EXPECT_EQ(ok.value(), "done") << "value() may be read again";
  EXPECT_TRUE(ok.isDone());
  auto failing = runtime::spawn([](std::stop_token) -> int { throw std::out_of_range("range"); });
  try {
    failing.value();
    FAIL() << "expected an exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "range");
  }
  EXPECT_FALSE(failing.isCancelled());
}

TEST(Task, CancellationReachesASleepingTask) {
  runtime::FakeClock clock;
  auto task = runtime::spawn([&](std::stop_token token) {
    clock.sleep(60s, token);
    return 1;
  });
  clock.waitForSleepers(1);
  task.cancel();
  EXPECT_TRUE(task.isCancelled());
  expectCancellation(task);
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(Task, CancellationReachesATaskWaitingOnAChannel) {
  runtime::Channel<int> channel;
  std::latch waiting(1);
  auto task = runtime::spawn([&](std::stop_token token) {
    waiting.count_down();
    auto value = channel.receive(token);
    // An empty receive would otherwise become -1 through value_or below, and value() would return
    // it instead of throwing.
    runtime::checkCancellation(token);
    return value.value_or(-1);
  });
  waiting.wait();
  task.cancel();
  expectCancellation(task);
  EXPECT_TRUE(channel.isEnded());
}

TEST(Task, CancellationReachesATaskWaitingForAnAsyncMutex) {
  runtime::AsyncMutex mutex;
  mutex.lock();
  auto task =
      runtime::spawn([&](std::stop_token token) { runtime::AsyncMutexGuard guard(mutex, token); });
  while (mutex.waiterCount() == 0) std::this_thread::yield();
  task.cancel();
  expectCancellation(task);
  // Unlocked after the task has ended, so the guard could not have got the mutex and finished
  // normally.
  mutex.unlock();
}

TEST(Task, RunsOnAPool) {
  runtime::ThreadPool pool(2);
  auto task = Task<int>::onPool(pool, [&](std::stop_token) {
    EXPECT_TRUE(pool.isWorker());
    return 5;
  });
  EXPECT_EQ(task.value(), 5);
  std::latch started(1);
  auto waiting = Task<void>::onPool(pool, [&](std::stop_token token) {
    started.count_down();
    runtime::FakeClock idle;
    idle.sleep(1h, token);
  });
  started.wait();
  waiting.cancel();
  expectCancellation(waiting);
}

TEST(Task, DestroyingAHandleCancelsAndWaits) {
  std::atomic<bool> finished{false};
  std::latch started(1);
  {
    auto task = runtime::spawn([&](std::stop_token token) {
      started.count_down();
      runtime::ContinuousClock::shared().sleepFor(24h, token);
      // Reached because sleepFor returns on a stop instead of throwing. The destructor waits for
      // the body, so the store has happened once the inner block ends.
      finished = true;
    });
    started.wait();
  }
  EXPECT_TRUE(finished);
}

TEST(Task, MoveOnlyResultsAndMoveAssignment) {
  auto task = runtime::spawn([] { return std::make_unique<int>(9); });
  EXPECT_EQ(*task.value(), 9);
  Task<void> slot;
  EXPECT_FALSE(slot.valid());
  std::atomic<int> ran{0};
  slot = runtime::spawn([&] { ++ran; });
  slot = runtime::spawn([&] { ++ran; });  // the first is cancelled and awaited
  // Makes the count final and ends the body's use of ran, which is destroyed before slot. Neither
  // body looks at a stop token, so the cancelled first one still counts.
  slot.wait();
  EXPECT_EQ(ran, 2);
}

}  // namespace
