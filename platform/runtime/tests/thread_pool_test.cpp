/*
 * Checks how ThreadPool divides index ranges, runs them and reports failures, and how it handles
 * queued jobs. Expected chunks come from the static partition function, which is tested on its own
 * and then compared with what parallelForChunks hands out. Latches hold workers busy where a test
 * needs the caller to do the work, and results are gathered in atomics or under a mutex because
 * bodies run on several threads. The last test runs in child processes with a thread limit, so
 * that starting workers fails there and not in the test process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/Task.h"
#include "runtime/ThreadPool.h"
#include "test-support/ThreadLimit.h"

namespace {

using runtime::ThreadPool;

TEST(ThreadPool, ParallelForCoversEveryIndexOnce) {
  ThreadPool pool(4);
  struct Case {
    std::size_t begin, end, minChunk;
  };
  // Covers an empty range, a single index, starts other than zero, a size that does not divide
  // evenly, and a minimum chunk larger than the whole range.
  const Case cases[] = {{0, 0, 1},    {3, 4, 1},      {0, 10, 1},
                        {5, 1005, 1}, {0, 10007, 64}, {0, 100, 1000}};
  for (const auto& c : cases) {
    // One slot more than the range needs, so a call with i == end is counted and reported instead
    // of writing past the vector.
    std::vector<std::atomic<int>> hits(c.end + 1);
    pool.parallelFor(
        c.begin, c.end, [&](std::size_t i) { ++hits[i]; }, c.minChunk);
    for (std::size_t i = 0; i < hits.size(); ++i) {
      bool inside = i >= c.begin && i < c.end;
      ASSERT_EQ(hits[i].load(), inside ? 1 : 0)
          << "index " << i << " of [" << c.begin << ", " << c.end << ")";
    }
  }
}

TEST(ThreadPool, PartitionIsDeterministic) {
  struct Case {
    std::size_t begin, end, maxChunks, minChunk;
    std::vector<std::size_t> bounds;
  };
  // The bounds are the chunk edges, with the remainder spread over the first chunks: 10 indices in
  // 4 chunks have sizes 3, 3, 2, 2, hence 0, 3, 6, 8, 10. A minimum of 4 allows 10 / 4 = 2 chunks
  // of 5, and a minimum of 11 still leaves one chunk. An empty range gives its two equal ends.
  const Case cases[] = {
      {0, 10, 4, 1, {0, 3, 6, 8, 10}}, {0, 10, 4, 4, {0, 5, 10}},
      {0, 10, 4, 11, {0, 10}},         {5, 6, 8, 1, {5, 6}},
      {0, 3, 8, 1, {0, 1, 2, 3}},      {7, 7, 4, 1, {7, 7}},
      {0, 100, 1, 1, {0, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ThreadPool::partition(c.begin, c.end, c.maxChunks, c.minChunk), c.bounds)
        << "[" << c.begin << ", " << c.end << ") into " << c.maxChunks << " min " << c.minChunk;
  }
}

TEST(ThreadPool, ChunksMatchThePartition) {
  ThreadPool pool(3);
  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;
  pool.parallelForChunks(0, 100, [&](std::size_t b, std::size_t e) {
    std::lock_guard lock(mutex);
    chunks.emplace_back(b, e);
  });
  // Chunks are recorded in whatever order the threads reach the lock, so they are sorted by their
  // begin before the comparison.
  std::sort(chunks.begin(), chunks.end());
  // The limit of 3 chunks is the pool's size, and n chunks have n + 1 bounds.
  auto bounds = ThreadPool::partition(0, 100, 3, 1);
  ASSERT_EQ(chunks.size() + 1, bounds.size());
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    EXPECT_EQ(chunks[k], std::make_pair(bounds[k], bounds[k + 1]));
  }
}

TEST(ThreadPool, ExceptionOfTheLowestChunkPropagatesAfterAllChunksRan) {
  ThreadPool pool(4);
  std::atomic<int> ran{0};
  try {
    pool.parallelFor(0, 400, [&](std::size_t i) {
      ++ran;
      // Two chunks throw, the second at 150 and the fourth at 399. The lower chunk's exception
      // must win, whichever was thrown first. Index 399 is the last of its chunk, so that chunk
      // still counts all 100.
      if (i == 150 || i == 399) throw std::runtime_error("index " + std::to_string(i));
    });
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "index 150");
  }
  // Chunks are [0,100) [100,200) [200,300) [300,400): each stops at its own throw.
  EXPECT_EQ(ran, 100 + 51 + 100 + 100);
}

TEST(ThreadPool, SmallRangesAndNestedCallsRunInline) {
  ThreadPool pool(2);
  auto caller = std::this_thread::get_id();
  // Eight indices with a minimum chunk of 8 make a single chunk, which needs no worker.
  pool.parallelFor(
      0, 8, [&](std::size_t) { EXPECT_EQ(std::this_thread::get_id(), caller); }, 8);
  // From a worker the call runs inline: waiting for the pool from inside it could deadlock.
  pool.submit([&] {
        auto worker = std::this_thread::get_id();
        pool.parallelFor(0, 100,
                         [&](std::size_t) { EXPECT_EQ(std::this_thread::get_id(), worker); });
      })
      .get();
  std::atomic<int> inner{0};
  pool.parallelFor(0, 4,
                   [&](std::size_t) { pool.parallelFor(0, 100, [&](std::size_t) { ++inner; }); });
  EXPECT_EQ(inner, 400);
}

TEST(ThreadPool, CallerFinishesTheWorkWhileWorkersAreBusy) {
  // The latches outlive the pool: its workers still return from waiting on them after the
  // release.
  std::latch release(1);
  std::latch bothBusy(2);
  ThreadPool pool(2);
  for (int i = 0; i < 2; ++i) {
    pool.post([&] {
      bothBusy.count_down();
      release.wait();
    });
  }
  // From here both workers are blocked on release, so the loop below can finish only if the caller
  // takes every chunk itself.
  bothBusy.wait();
  std::atomic<int> hits{0};
  pool.parallelFor(0, 1000, [&](std::size_t) { ++hits; });
  EXPECT_EQ(hits, 1000);
  // Has to come before the pool is destroyed, since its destructor would wait for the two blocked
  // jobs.
  release.count_down();
}

TEST(ThreadPool, SubmitCarriesResultsAndErrors) {
  ThreadPool pool(2);
  EXPECT_EQ(pool.submit([] { return 6 * 7; }).get(), 42);
  auto failing = pool.submit([]() -> int { throw std::invalid_argument("bad"); });
  EXPECT_THROW(failing.get(), std::invalid_argument);
}

TEST(ThreadPool, DestructorRunsQueuedJobs) {
  std::atomic<int> ran{0};
  {
    // A single worker lets jobs pile up in the queue, so the end of this block must drain them for
    // the count to reach 100.
    ThreadPool pool(1);
    for (int i = 0; i < 100; ++i) pool.post([&] { ++ran; });
  }
  EXPECT_EQ(ran, 100);
}

TEST(ThreadPool, SharedPoolHasOneThreadPerHardwareThread) {
  // hardware_concurrency() may return 0 when the number is unknown, and the pool then still has
  // one thread.
  auto expected = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_EQ(ThreadPool::shared().size(), expected);
  std::atomic<long> sum{0};
  runtime::parallelFor(0, 1000, [&](std::size_t i) { sum += static_cast<long>(i); });
  EXPECT_EQ(sum, 999 * 1000 / 2);
}

// Out of threads, a pool runs with the workers that started, and a pool with none runs its
// parallel work on the caller and refuses queued jobs with a typed error, instead of ending the
// process.
TEST(ThreadPool, OutOfThreadsThePoolRunsWithTheWorkersThatStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user of its own";
  // Each failing step returns its own non-zero number, so a result other than 0 tells which check
  // failed.
  const int some = test_support::runAsUserOfItsOwn([] {
    using test_support::failedStep;
    if (!test_support::allowMoreThreads(2)) return failedStep(2, "the limit could not be set");
    // At most the two (a sanitizer's own thread may take one of them).
    ThreadPool pool(8);
    if (pool.size() < 1 || pool.size() > 2)
      return failedStep(3, std::to_string(pool.size()) + " workers");
    std::atomic<long> sum{0};
    pool.parallelFor(0, 1000, [&](std::size_t i) { sum += static_cast<long>(i); });
    if (sum != 999 * 1000 / 2) return failedStep(4, "parallelFor missed indices");
    if (pool.submit([] { return 6 * 7; }).get() != 42) return failedStep(5, "submit");
    return 0;
  });
  EXPECT_EQ(some, 0) << "see the failed step above";
  const int none = test_support::runAsUserOfItsOwn([] {
    using test_support::failedStep;
    if (!test_support::allowMoreThreads(0)) return failedStep(2, "the limit could not be set");
    ThreadPool pool(4);
    // The constructor must come through with no workers at all. The sum below, 499500, is then
    // computed by the caller alone.
    if (pool.size() != 0) return failedStep(3, std::to_string(pool.size()) + " workers");
    std::atomic<long> sum{0};
    pool.parallelFor(0, 1000, [&](std::size_t i) { sum += static_cast<long>(i); });
    if (sum != 999 * 1000 / 2) return failedStep(4, "parallelFor missed indices");
    try {
      // With no worker to take it, a queued job would wait forever, so post must throw.
      pool.post([] {});
      return failedStep(5, "a job was queued on no worker");
    } catch (const std::system_error&) {
    }
    // A task that cannot start has nothing to wait for: its handle goes without blocking.
    try {
      auto task = runtime::Task<int>::onPool(pool, [] { return 1; });
      return failedStep(6, "a task started on no worker");
    } catch (const std::system_error&) {
    }
    return 0;
  });
  EXPECT_EQ(none, 0) << "see the failed step above";
}

}  // namespace
