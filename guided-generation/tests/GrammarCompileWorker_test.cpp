// The compile worker's endings: a compilation out of time is left to finish and discarded, one
// behind it is discarded without compiling, a stop request ends the wait.
#include "guided-generation/GrammarCompileWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/HeldCompileWorker.h"

namespace GuidedGeneration {
namespace {

using Clock = std::chrono::steady_clock;

// What a job's discard received, once it has.
struct Discarded {
  std::atomic<bool> done = false;
  std::mutex mutex;
  std::optional<CompileOutcome> outcome;

  std::function<void(CompileOutcome&)> sink() {
    return [this](CompileOutcome& received) {
      {
        std::lock_guard lock(mutex);
        outcome = received;
      }
      done = true;
    };
  }
  CompileOutcome wait() {
    while (!done) std::this_thread::yield();
    std::lock_guard lock(mutex);
    return *outcome;
  }
};

TEST(GrammarCompileWorker, ACompilationOutOfTimeIsLeftToFinishAndItsOutcomeDiscarded) {
  std::atomic<bool> started = false, released = false;
  Discarded discarded;
  // The job runs until released, past any budget; a worker slow to take it up makes the ending a
  // wait instead, and the next try has a longer budget.
  auto budget = std::chrono::milliseconds(10);
  CompileResult result;
  for (;; budget *= 2) {
    result = runOnCompileWorker(
        [&] {
          started = true;
          while (!released) std::this_thread::yield();
          return CompileOutcome{.status = XG_OK, .errorText = "finished late"};
        },
        discarded.sink(), Clock::now() + budget, {});
    if (result.ending != CompileEnding::budgetSpentWaiting) break;
    ASSERT_FALSE(started) << "a job given up on before it started was compiled";
    discarded.wait();
    discarded.done = false;
  }
  EXPECT_EQ(result.ending, CompileEnding::budgetSpentCompiling);
  EXPECT_TRUE(started);
  EXPECT_EQ(result.outcome.compiled, nullptr);
  EXPECT_FALSE(discarded.done);
  released = true;
  const CompileOutcome late = discarded.wait();
  EXPECT_EQ(late.status, XG_OK);
  EXPECT_EQ(late.errorText, "finished late");
}

TEST(GrammarCompileWorker, AJobBehindAnAbandonedCompilationWaitsAndIsDiscardedUncompiled) {
  testing::HeldCompileWorker held;
  std::atomic<bool> compiled = false;
  Discarded waiting;
  const auto spent = runOnCompileWorker(
      [&] {
        compiled = true;
        return CompileOutcome{.status = XG_OK};
      },
      waiting.sink(), Clock::now() + std::chrono::milliseconds(10), {});
  EXPECT_EQ(spent.ending, CompileEnding::budgetSpentWaiting);

  std::stop_source stop;
  stop.request_stop();
  Discarded stopped;
  const auto cancelled =
      runOnCompileWorker([&] { return CompileOutcome{.status = XG_OK}; }, stopped.sink(),
                         Clock::now() + std::chrono::hours(1), stop.get_token());
  EXPECT_EQ(cancelled.ending, CompileEnding::cancelled);

  held.release();
  EXPECT_EQ(waiting.wait().status, XG_ERROR);
  EXPECT_EQ(stopped.wait().compiled, nullptr);
  EXPECT_FALSE(compiled);

  // The worker is free again: a job within its budget finishes with its own outcome.
  Discarded unused;
  const auto finished =
      runOnCompileWorker([] { return CompileOutcome{.status = XG_OK, .errorText = "mine"}; },
                         unused.sink(), Clock::now() + std::chrono::hours(1), {});
  EXPECT_EQ(finished.ending, CompileEnding::finished);
  EXPECT_EQ(finished.outcome.errorText, "mine");
  EXPECT_FALSE(unused.done);
}

}  // namespace
}  // namespace GuidedGeneration
