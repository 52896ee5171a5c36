// The compile worker's endings: a compilation given up on goes on beside the later ones instead of
// holding them up and hands its outcome to its discard once it ends; past the limit of such
// compilations a job waits and is discarded without compiling; a stop request ends the wait.
#include "guided-generation/GrammarCompileWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "support/HeldCompilations.h"

namespace GuidedGeneration {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HeldCompilations;

Clock::time_point farAway() {
  return Clock::now() + 3600s;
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
  // A worker slow to take the job up spends the budget while the job waits instead: it is then
  // discarded without compiling, and the next try has a longer budget.
  auto budget = 10ms;
  std::unique_ptr<Discarded> discarded;
  CompileResult result;
  for (;; budget *= 2) {
    discarded = std::make_unique<Discarded>();
    result = runOnCompileWorker([] { return named("finished late"); }, discarded->sink(),
                                Clock::now() + budget, {});
    if (result.ending != CompileEnding::budgetSpentWaiting) break;
    EXPECT_EQ(discarded->wait().status, XG_ERROR);
    EXPECT_EQ(held.started(), 0) << "a job given up on before it started was compiled";
  }
  EXPECT_EQ(result.ending, CompileEnding::budgetSpentCompiling);
  EXPECT_EQ(result.outcome.compiled, nullptr);
  held.waitUntilStarted(1);
  EXPECT_FALSE(discarded->done());
  held.release();
  const CompileOutcome late = discarded->wait();
  EXPECT_EQ(late.status, XG_OK);
  EXPECT_EQ(late.errorText, "finished late");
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
        [&](CompileOutcome& outcome) { discarded.set_value(outcome.status); }, farAway(),
        stop.get_token());
    EXPECT_EQ(result.ending, CompileEnding::cancelled);
  });
  started.get_future().wait();
  stop.request_stop();  // given up on while it runs
  caller.join();

  // The slow compilation has not ended (it waits for `release`), and the next one finishes.
  const auto next = runOnCompileWorker(
      [] { return CompileOutcome{.status = XG_OK, .errorText = "", .compiled = nullptr}; },
      neverDiscarded(), farAway(), {});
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
      runOnCompileWorker([] { return named("beside"); }, neverDiscarded(), farAway(), {});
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
  const auto spent = runOnCompileWorker(uncompiled, waiting.sink(), Clock::now() + 10ms, {});
  EXPECT_EQ(spent.ending, CompileEnding::budgetSpentWaiting);
  std::stop_source stop;
  stop.request_stop();
  Discarded stopped;
  const auto cancelled =
      runOnCompileWorker(uncompiled, stopped.sink(), farAway(), stop.get_token());
  EXPECT_EQ(cancelled.ending, CompileEnding::cancelled);

  held.release();
  EXPECT_EQ(waiting.wait().status, XG_ERROR);
  EXPECT_EQ(stopped.wait().compiled, nullptr);
  EXPECT_FALSE(compiled);

  // The worker is free again: a job within its budget finishes with its own outcome.
  const auto finished =
      runOnCompileWorker([] { return named("mine"); }, neverDiscarded(), farAway(), {});
  EXPECT_EQ(finished.ending, CompileEnding::finished);
  EXPECT_EQ(finished.outcome.errorText, "mine");
}

// The exit's wait sees every compilation end: those given up on that run beside the worker or hold
// it, and a job given up on while it waited behind them, discarded only once they have ended.
TEST_F(GrammarCompileWorker, TheExitsWaitEndsOnceEveryCompilationGivenUpOnHasEnded) {
  EXPECT_TRUE(waitForCompilationsToEnd(farAway()));
  HeldCompilations held;
  held.abandon(kMaxAbandonedCompilations + 1);
  Discarded waiting;
  const auto spent =
      runOnCompileWorker([] { return named("compiled"); }, waiting.sink(), Clock::now() + 10ms, {});
  EXPECT_EQ(spent.ending, CompileEnding::budgetSpentWaiting);
  EXPECT_FALSE(waitForCompilationsToEnd(Clock::now() + 10ms));
  EXPECT_FALSE(waiting.done());
  held.release();
  EXPECT_TRUE(waitForCompilationsToEnd(farAway()));
  EXPECT_TRUE(waiting.done());
}

}  // namespace
}  // namespace GuidedGeneration
