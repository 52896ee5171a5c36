// The compile worker's endings: a compilation given up on goes on beside the later ones instead of
// holding them up and hands its outcome to its discard once it ends; past the limit of such
// compilations a job waits and is discarded without compiling; a stop request ends the wait; a
// budget counts from the compilation's own start.
#include "guided-generation/GrammarCompileWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "runtime/Clock.h"
#include "support/HeldCompilations.h"

namespace GuidedGeneration {
namespace {

using namespace std::chrono_literals;
using testing::HeldCompilations;

// A budget or a wait that nothing here reaches.
constexpr auto kFarAway = std::chrono::hours(1);

CompileTimes patient() {
  return {.budget = kFarAway, .maxWait = kFarAway};
}

// What a job's discard received, once it has.
class Discarded {
 public:
  std::function<void(CompileOutcome&)> sink() {
    return [this](CompileOutcome& outcome) { promise_.set_value(outcome); };
  }
  bool done() const { return future_.wait_for(0s) == std::future_status::ready; }
  CompileOutcome wait() const { return future_.get(); }

 private:
  std::promise<CompileOutcome> promise_;
  std::shared_future<CompileOutcome> future_ = promise_.get_future().share();
};

std::function<void(CompileOutcome&)> neverDiscarded() {
  return [](CompileOutcome&) { ADD_FAILURE() << "a finished compilation was discarded"; };
}

CompileOutcome named(const char* text) {
  return {.status = XG_OK, .errorText = text};
}

// Each test leaves no compilation given up on running, so that the next one starts with the
// worker's every place free.
class GrammarCompileWorker : public ::testing::Test {
 protected:
  void TearDown() override { waitForAbandonedCompilationsForTesting(); }
};

TEST_F(GrammarCompileWorker, ACompilationOutOfTimeIsLeftToFinishAndItsOutcomeDiscarded) {
  HeldCompilations held;
  held.holdNext(1);
  Discarded discarded;
  const auto result = runOnCompileWorker([] { return named("finished late"); }, discarded.sink(),
                                         {.budget = 10ms, .maxWait = kFarAway}, {});
  EXPECT_EQ(result.ending, CompileEnding::budgetSpentCompiling);
  EXPECT_EQ(result.outcome.compiled, nullptr);
  EXPECT_EQ(held.started(), 1);
  EXPECT_FALSE(discarded.done());
  held.release();
  const CompileOutcome late = discarded.wait();
  EXPECT_EQ(late.status, XG_OK);
  EXPECT_EQ(late.errorText, "finished late");
}

// A compilation the test drives: it tells when it starts, or when it is discarded without having
// started, and ends once released.
class ScriptedJob {
 public:
  explicit ScriptedJob(const char* text) : text_(text) {}

  std::function<CompileOutcome()> compile() {
    return [this] {
      std::unique_lock lock(mutex_);
      started_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      return named(text_);
    };
  }
  std::function<void(CompileOutcome&)> discardUnstarted() {
    return [this](CompileOutcome&) {
      std::lock_guard lock(mutex_);
      discarded_ = !started_;
      changed_.notify_all();
    };
  }
  // True once it has started, false when it was discarded before.
  bool started() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ || discarded_; });
    return started_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  const char* text_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool discarded_ = false;
  bool released_ = false;
};

// A job queued behind a slow one waits for it past its own budget and still has that whole budget
// once it starts; it is given up on only when it has run for all of it.
TEST_F(GrammarCompileWorker, ABudgetCountsFromTheCompilationsOwnStart) {
  runtime::FakeClock clock;
  const CompileTimes tight{.budget = 50ms, .maxWait = kFarAway, .clock = &clock};
  ScriptedJob slow("slow");
  auto slowResult = std::async(std::launch::async, [&] {
    return runOnCompileWorker(slow.compile(), neverDiscarded(), patient(), {});
  });
  ASSERT_TRUE(slow.started());

  ScriptedJob queued("queued");
  auto queuedResult = std::async(std::launch::async, [&] {
    return runOnCompileWorker(queued.compile(), queued.discardUnstarted(), tight, {});
  });
  clock.waitForSleepers(1);
  clock.advance(80ms);  // past its budget while it is still queued
  slow.release();
  EXPECT_EQ(slowResult.get().ending, CompileEnding::finished);
  ASSERT_TRUE(queued.started()) << "given up on while it waited";
  clock.advance(40ms);  // 120 ms after it was queued, 40 ms after it started
  queued.release();
  const CompileResult late = queuedResult.get();
  EXPECT_EQ(late.ending, CompileEnding::finished);
  EXPECT_EQ(late.outcome.errorText, "queued");

  // Once it has run for its whole budget, it is given up on.
  ScriptedJob spending("spent");
  Discarded discarded;
  auto spentResult = std::async(std::launch::async, [&] {
    return runOnCompileWorker(spending.compile(), discarded.sink(), tight, {});
  });
  ASSERT_TRUE(spending.started());
  clock.advance(50ms);
  EXPECT_EQ(spentResult.get().ending, CompileEnding::budgetSpentCompiling);
  spending.release();
  EXPECT_EQ(discarded.wait().errorText, "spent");
}

TEST_F(GrammarCompileWorker, ALaterCompilationFinishesWhileOneGivenUpOnStillRuns) {
  std::promise<void> started, release;
  std::promise<std::int32_t> discarded;
  std::stop_source stop;
  std::thread caller([&] {
    const auto result = runOnCompileWorker(
        [&] {
          started.set_value();
          release.get_future().wait();
          return CompileOutcome{.status = 7, .errorText = "slow", .compiled = nullptr};
        },
        [&](CompileOutcome& outcome) { discarded.set_value(outcome.status); }, patient(),
        stop.get_token());
    EXPECT_EQ(result.ending, CompileEnding::cancelled);
  });
  started.get_future().wait();
  stop.request_stop();  // given up on while it runs
  caller.join();

  // The slow compilation has not ended (it waits for `release`), and the next one finishes.
  const auto next = runOnCompileWorker(
      [] { return CompileOutcome{.status = XG_OK, .errorText = "", .compiled = nullptr}; },
      neverDiscarded(), patient(), {});
  EXPECT_EQ(next.ending, CompileEnding::finished);
  EXPECT_EQ(next.outcome.status, XG_OK);

  release.set_value();
  EXPECT_EQ(discarded.get_future().get(), 7);
}

TEST_F(GrammarCompileWorker, AJobBehindTheAbandonedLimitWaitsAndIsDiscardedUncompiled) {
  HeldCompilations held;
  // Up to the limit, compilations given up on go on beside the worker: the next job finishes.
  held.abandon(kMaxAbandonedCompilations);
  const auto beside =
      runOnCompileWorker([] { return named("beside"); }, neverDiscarded(), patient(), {});
  EXPECT_EQ(beside.ending, CompileEnding::finished);
  EXPECT_EQ(beside.outcome.errorText, "beside");

  // One more holds the worker itself: the jobs behind it wait, until their budget is spent or
  // their stop is requested.
  held.abandon(1);
  std::atomic<bool> compiled = false;
  const auto uncompiled = [&] {
    compiled = true;
    return named("compiled");
  };
  Discarded waiting;
  const auto spent =
      runOnCompileWorker(uncompiled, waiting.sink(), {.budget = kFarAway, .maxWait = 10ms}, {});
  EXPECT_EQ(spent.ending, CompileEnding::workerBusy);
  std::stop_source stop;
  stop.request_stop();
  Discarded stopped;
  const auto cancelled =
      runOnCompileWorker(uncompiled, stopped.sink(), patient(), stop.get_token());
  EXPECT_EQ(cancelled.ending, CompileEnding::cancelled);

  held.release();
  EXPECT_EQ(waiting.wait().status, XG_ERROR);
  EXPECT_EQ(stopped.wait().compiled, nullptr);
  EXPECT_FALSE(compiled);

  // The worker is free again: a job within its budget finishes with its own outcome.
  const auto finished =
      runOnCompileWorker([] { return named("mine"); }, neverDiscarded(), patient(), {});
  EXPECT_EQ(finished.ending, CompileEnding::finished);
  EXPECT_EQ(finished.outcome.errorText, "mine");
}

// The exit's wait sees every compilation end: those given up on that run beside the worker or hold
// it, and a job given up on while it waited behind them, discarded only once they have ended.
TEST_F(GrammarCompileWorker, TheExitsWaitEndsOnceEveryCompilationGivenUpOnHasEnded) {
  using std::chrono::steady_clock;
  EXPECT_TRUE(waitForCompilationsToEnd(steady_clock::now() + kFarAway));
  HeldCompilations held;
  held.abandon(kMaxAbandonedCompilations + 1);
  Discarded waiting;
  const auto spent = runOnCompileWorker([] { return named("compiled"); }, waiting.sink(),
                                        {.budget = kFarAway, .maxWait = 10ms}, {});
  EXPECT_EQ(spent.ending, CompileEnding::workerBusy);
  EXPECT_FALSE(waitForCompilationsToEnd(steady_clock::now() + 10ms));
  EXPECT_FALSE(waiting.done());
  held.release();
  EXPECT_TRUE(waitForCompilationsToEnd(steady_clock::now() + kFarAway));
  EXPECT_TRUE(waiting.done());
}

}  // namespace
}  // namespace GuidedGeneration
