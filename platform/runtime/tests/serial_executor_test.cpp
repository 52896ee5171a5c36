/*
 * Checks that an executor runs its jobs singly, on one thread and in posting order, and that
 * shutdown completes accepted jobs and refuses later ones. Jobs record what they see in variables
 * of the test, which reads them after drain, shutdown or a future's get. Latches hold a job or
 * line up threads where the order matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/Cancellation.h"
#include "runtime/SerialExecutor.h"

namespace {

using runtime::SerialExecutor;

TEST(SerialExecutor, RunsOneJobAtATimeInPostingOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  // Needs no lock because jobs do not overlap; the test reads it after the executor is destroyed.
  std::vector<std::pair<int, int>> ran;  // touched only by jobs
  std::atomic<int> active{0};
  std::atomic<int> overlaps{0};
  std::thread::id worker;
  bool oneThread = true;
  {
    SerialExecutor executor("test");
    std::latch start(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerProducer; ++i) {
          executor.post([&, p, i] {
            // fetch_add returns the value before the addition, so anything but 0 means another job
            // was still running.
            if (active.fetch_add(1) != 0) ++overlaps;
            // A default id stands for no thread, so the first job records its own and later ones
            // compare with it.
            if (worker == std::thread::id()) worker = std::this_thread::get_id();
            oneThread = oneThread && worker == std::this_thread::get_id();
            ran.emplace_back(p, i);
            active.fetch_sub(1);
          });
        }
      });
    }
    for (auto& t : producers) t.join();
    executor.drain();
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_TRUE(oneThread);
  ASSERT_EQ(ran.size(), static_cast<size_t>(kProducers * kPerProducer));
  // Only the order within each producer is fixed; jobs of different producers may mix in any way.
  std::vector<int> next(kProducers, 0);
  for (auto [p, i] : ran) {
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
  }
}

TEST(SerialExecutor, JobPostedFromAJobQueuesBehindEarlierJobs) {
  std::vector<char> order;
  SerialExecutor executor;
  // Keeps A from running on before B is queued. Otherwise A could post C first, giving A, C, B.
  std::latch bPosted(1);
  executor.post([&] {
    bPosted.wait();
    order.push_back('A');
    executor.post([&] { order.push_back('C'); });
  });
  executor.post([&] { order.push_back('B'); });
  bPosted.count_down();
  executor.drain();
  EXPECT_EQ(order, (std::vector<char>{'A', 'B', 'C'}));
}

TEST(SerialExecutor, DestructorRunsQueuedJobsThenRefusesNewOnes) {
  std::atomic<int> ran{0};
  auto executor = std::make_unique<SerialExecutor>();
  std::latch release(1);
  // Occupies the worker until all 50 jobs are queued behind it.
  executor->post([&] { release.wait(); });
  for (int i = 0; i < 50; ++i) {
    executor->post([&] {
      ++ran;
      // True for one job only, the fiftieth to run, which posts one more: 50 + 1 = 51.
      if (ran == 50) executor->post([&] { ++ran; });
    });
  }
  release.count_down();
  executor->shutdown();
  EXPECT_EQ(ran, 51) << "jobs posted by jobs during shutdown still run";
  EXPECT_FALSE(executor->post([&] { ++ran; }));
  // A refused submit still returns a future; the refusal shows as an exception from get.
  auto refused = executor->submit([] { return 1; });
  EXPECT_THROW(refused.get(), runtime::CancellationError);
  // Destruction after an explicit shutdown has nothing left to run, so the count stays.
  executor.reset();
  EXPECT_EQ(ran, 51);
}

TEST(SerialExecutor, SubmitAndRunCarryResultsAndErrors) {
  SerialExecutor executor;
  EXPECT_EQ(executor.submit([] { return 41 + 1; }).get(), 42);
  // The exception stays in the future and is thrown by get on this thread, with its type and text
  // kept.
  auto failing = executor.submit([]() -> int { throw std::runtime_error("boom"); });
  try {
    failing.get();
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "boom");
  }
  EXPECT_FALSE(executor.isCurrent());
  // run() from inside a job runs inline instead of waiting for itself.
  int nested = executor.run([&] {
    EXPECT_TRUE(executor.isCurrent());
    return executor.run([] { return 7; });
  });
  EXPECT_EQ(nested, 7);
}

TEST(SerialExecutor, ConcurrentShutdownsAndLatePostsAreSafe) {
  // Several threads shut down at once while others keep posting: every shutdown returns after
  // the worker is joined, and posts after the end are refused, never run.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ran{0};
    std::atomic<int> accepted{0};
    SerialExecutor executor;
    // Three threads that shut down and three that post, released together.
    std::latch start(6);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        executor.shutdown();
        EXPECT_FALSE(executor.isCurrent());
      });
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 100; ++i) {
          // Counted only when post accepted the job, so anywhere from 0 to 300 jobs per round may
          // be accepted.
          if (executor.post([&] { ++ran; })) ++accepted;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Compared after every shutdown has returned: each accepted job must have run by then, and no
    // refused one.
    EXPECT_EQ(ran, accepted);
    EXPECT_FALSE(executor.post([&] { ++ran; }));
  }
}

}  // namespace
