#include "cpu-kernels/WorkerTeam.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cpu-kernels/Isa.h"
#include "test-support/ThreadLimit.h"

namespace cpu_kernels {
namespace {

TEST(WorkerTeam, EveryTaskRunsOnceInManyShortJobs) {
  WorkerTeam team(4);
  // 70,000 tasks are more than a thread's share counts: that job runs on its caller.
  for (std::size_t tasks :
       {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{257}, std::size_t{70000}}) {
    for (int job = 0; job < 200; ++job) {
      std::vector<std::atomic<int>> hits(tasks);
      team.parallelFor(tasks, [&](std::size_t t) { hits[t].fetch_add(1); });
      for (std::size_t t = 0; t < tasks; ++t) ASSERT_EQ(hits[t].load(), 1) << "task " << t;
    }
  }
}

// The first task (the calling thread's share) waits until every other task has run: the rest of
// its share must be taken by the other threads, or the job never ends.
TEST(WorkerTeam, AThreadHeldInItsShareLeavesTheRestOfItToTheOthers) {
  WorkerTeam team(4);
  for (int job = 0; job < 50; ++job) {
    constexpr std::size_t kTasks = 64;
    std::atomic<std::size_t> others{0};
    std::atomic<bool> gaveUp{false};
    team.parallelFor(kTasks, [&](std::size_t t) {
      if (t != 0) {
        others.fetch_add(1);
        return;
      }
      // Bounded, so that a fault fails the test instead of hanging it.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (others.load() < kTasks - 1) {
        if (std::chrono::steady_clock::now() > until) {
          gaveUp = true;
          return;
        }
        std::this_thread::yield();
      }
    });
    ASSERT_FALSE(gaveUp.load()) << "job " << job << ": the other tasks did not run";
    ASSERT_EQ(others.load(), kTasks - 1);
  }
}

TEST(WorkerTeam, ConcurrentAndNestedJobsRunOnTheirCaller) {
  WorkerTeam team(3);
  std::atomic<long> total{0};
  auto job = [&] {
    for (int i = 0; i < 100; ++i) {
      team.parallelFor(8, [&](std::size_t) {
        // A job from inside a task runs inline.
        team.parallelFor(4, [&](std::size_t) { total.fetch_add(1); });
      });
    }
  };
  std::thread other(job);
  job();
  other.join();
  EXPECT_EQ(total.load(), 2L * 100 * 8 * 4);
}

TEST(WorkerTeam, ResizesBetweenJobsAndRangesCoverTheWholeCount) {
  WorkerTeam team(2);
  for (int threads : {1, 5, 0}) {
    team.setThreads(threads);
    EXPECT_EQ(team.threads(), threads == 0 ? WorkerTeam::availableCpus() : threads);
    std::vector<std::atomic<int>> hits(1000);
    team.parallelRanges(1000, 100000, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t i = b; i < e; ++i) hits[i].fetch_add(1);
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
}

// Out of threads, the team is as large as the workers that started, the caller alone at least.
TEST(WorkerTeam, OutOfThreadsTheTeamRunsWithTheWorkersThatStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the child as a user of its own";
  for (const int more : {2, 0}) {
    // A child for each, whose threads are all its own.
    const int code = test_support::runAsUserOfItsOwn([more] {
      using test_support::failedStep;
      if (!test_support::allowMoreThreads(more)) return failedStep(2, "the limit is not set");
      WorkerTeam team(8);
      // The caller and at most `more` workers (a sanitizer's own thread may take one of them).
      if (team.threads() < 1 || team.threads() > more + 1 || (more == 0 && team.threads() != 1))
        return failedStep(3, std::to_string(team.threads()));
      std::vector<std::atomic<int>> hits(257);
      team.parallelFor(hits.size(), [&](std::size_t t) { hits[t].fetch_add(1); });
      for (auto& h : hits) {
        if (h.load() != 1) return failedStep(4, "a task did not run once");
      }
      return 0;
    });
    EXPECT_EQ(code, 0) << more << " more threads; see the failed step above";
  }
}

TEST(Isa, TheDetectedSetAndEveryLowerOneAreUsable) {
  const auto isas = usableIsas();
  ASSERT_FALSE(isas.empty());
  EXPECT_EQ(isas.front(), Isa::portable);
  EXPECT_EQ(isas.back(), detectedIsa());
  for (Isa isa : isas) {
    setActiveIsa(isa);
    EXPECT_EQ(activeIsa(), isa);
    EXPECT_STREQ(activeKernels().name, isaName(isa));
  }
  setActiveIsa(detectedIsa());
  if (detectedIsa() != Isa::avx512vnni) {
    EXPECT_THROW(setActiveIsa(Isa::avx512vnni), std::invalid_argument);
  }
}

}  // namespace
}  // namespace cpu_kernels
