/*
 * Checks that the mutex hands itself to waiters in arrival order, that a stop request removes a
 * waiter without disturbing the others, and that withLock releases on every exit tested. Most
 * tests hold the lock on the main thread, start waiters one by one and use awaitWaiters to see
 * each one queued before the next step. This makes the order certain without sleeping.
 */
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/AsyncMutex.h"
#include "runtime/Cancellation.h"

namespace {

using runtime::AsyncMutex;
using runtime::AsyncMutexGuard;

// Waits, without a timeout, until the mutex has this many waiters queued.
void awaitWaiters(const AsyncMutex& mutex, std::size_t count) {
  while (mutex.waiterCount() < count) std::this_thread::yield();
}

TEST(AsyncMutex, HandsOverToWaitersInArrivalOrder) {
  constexpr int kWaiters = 8;
  AsyncMutex mutex;
  mutex.lock();
  std::vector<int> order;  // guarded by mutex
  // The first waiter signals here that it owns the lock, then keeps it until `release`, so the
  // main thread can inspect a state that would otherwise pass at once.
  std::latch firstHolds(1);
  std::latch release(1);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      AsyncMutexGuard guard(mutex);
      order.push_back(i);
      if (i == 0) {
        firstHolds.count_down();
        release.wait();
      }
    });
    // Waiter i must be queued before waiter i + 1 starts; without this the threads could arrive in
    // any order and `order` would prove nothing.
    awaitWaiters(mutex, static_cast<std::size_t>(i + 1));
  }
  mutex.unlock();
  firstHolds.wait();
  // The lock went straight to the oldest waiter; a newcomer cannot take it in between.
  EXPECT_FALSE(mutex.try_lock());
  // One of the 8 waiters now holds the lock, so 7 remain queued.
  EXPECT_EQ(mutex.waiterCount(), static_cast<std::size_t>(kWaiters - 1));
  release.count_down();
  for (auto& t : waiters) t.join();
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncMutex, LateCallerQueuesBehindEarlierWaiter) {
  AsyncMutex mutex;
  mutex.lock();
  std::vector<char> order;
  std::thread early([&] {
    AsyncMutexGuard guard(mutex);
    order.push_back('E');
  });
  awaitWaiters(mutex, 1);
  std::thread late([&] {
    AsyncMutexGuard guard(mutex);
    order.push_back('L');
  });
  // Both are queued before the unlock, so the result depends on the queue and not on which thread
  // starts faster.
  awaitWaiters(mutex, 2);
  mutex.unlock();
  early.join();
  late.join();
  EXPECT_EQ(order, (std::vector<char>{'E', 'L'}));
}

TEST(AsyncMutex, CancellationReachesAWaiter) {
  AsyncMutex mutex;
  mutex.lock();
  std::stop_source stop;
  // Carried out of the thread because an exception leaving a thread function ends the program;
  // read only after the join.
  std::exception_ptr thrown;
  std::thread waiter([&] {
    try {
      AsyncMutexGuard guard(mutex, stop.get_token());
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  awaitWaiters(mutex, 1);
  stop.request_stop();
  waiter.join();
  ASSERT_TRUE(runtime::isCancellation(thrown));
  EXPECT_EQ(mutex.waiterCount(), 0u);
  EXPECT_TRUE(mutex.isLocked()) << "the holder keeps the lock";
  mutex.unlock();
  EXPECT_FALSE(mutex.isLocked()) << "the cancelled waiter was not handed the lock";
}

TEST(AsyncMutex, CancelledWaiterDoesNotBreakTheQueue) {
  AsyncMutex mutex;
  mutex.lock();
  std::stop_source stop;
  std::vector<char> order;
  std::thread first([&] {
    AsyncMutexGuard guard(mutex);
    order.push_back('1');
  });
  awaitWaiters(mutex, 1);
  std::thread cancelled([&] {
    // The guard's constructor throws, so no guard exists and nothing is unlocked for this waiter.
    EXPECT_THROW(AsyncMutexGuard guard(mutex, stop.get_token()), runtime::CancellationError);
  });
  awaitWaiters(mutex, 2);
  std::thread third([&] {
    AsyncMutexGuard guard(mutex);
    order.push_back('3');
  });
  awaitWaiters(mutex, 3);
  // The stopped waiter stands between two others. It is joined before the unlock, so it has left
  // the queue by the time the lock is passed from the first to the third.
  stop.request_stop();
  cancelled.join();
  mutex.unlock();
  first.join();
  third.join();
  EXPECT_EQ(order, (std::vector<char>{'1', '3'}));
}

TEST(AsyncMutex, StoppedTokenOnAFreeLockThrows) {
  AsyncMutex mutex;
  std::stop_source stop;
  // The stop comes before the call, so the token has to win even though the lock could be had at
  // once.
  stop.request_stop();
  EXPECT_THROW(mutex.lock(stop.get_token()), runtime::CancellationError);
  EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncMutex, WithLockReleasesOnThrowAndExcludesOthers) {
  AsyncMutex mutex;
  try {
    // The return type is spelled out because a body that only throws would deduce void; this way
    // the value-returning form is tested.
    mutex.withLock([]() -> int { throw std::runtime_error("body failed"); });
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "body failed");
  }
  EXPECT_FALSE(mutex.isLocked());

  // Deliberately not atomic: if two bodies overlapped, increments could be lost and the total fall
  // short of 4 * 5000 = 20000.
  long counter = 0;
  std::latch start(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 5000; ++i) mutex.withLock([&] { ++counter; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
  {
    // The standard lock wrapper works too, through the mutex's own lock and unlock.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(mutex.isLocked());
  }
  EXPECT_FALSE(mutex.isLocked());
}

}  // namespace
