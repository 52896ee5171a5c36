#include "cpu-kernels/WorkerTeam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cpu-kernels/Isa.h"

namespace cpu_kernels {
namespace {

TEST(WorkerTeam, EveryTaskRunsOnceInManyShortJobs) {
  WorkerTeam team(4);
  for (std::size_t tasks : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{257}}) {
    for (int job = 0; job < 200; ++job) {
      std::vector<std::atomic<int>> hits(tasks);
      team.parallelFor(tasks, [&](std::size_t t) { hits[t].fetch_add(1); });
      for (std::size_t t = 0; t < tasks; ++t) ASSERT_EQ(hits[t].load(), 1) << "task " << t;
    }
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
  if (detectedIsa() != Isa::avx512) {
    EXPECT_THROW(setActiveIsa(Isa::avx512), std::invalid_argument);
  }
}

}  // namespace
}  // namespace cpu_kernels
