// The compile worker: a compilation given up on goes on beside the later ones instead of holding
// them up, and hands its outcome to its discard once it ends.
#include "guided-generation/GrammarCompileWorker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace GuidedGeneration {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point farAway() {
  return std::chrono::steady_clock::now() + 3600s;
}

TEST(GrammarCompileWorker, ALaterCompilationFinishesWhileOneGivenUpOnStillRuns) {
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
      [](CompileOutcome&) { ADD_FAILURE() << "a finished compilation was discarded"; }, farAway(),
      {});
  EXPECT_EQ(next.ending, CompileEnding::finished);
  EXPECT_EQ(next.outcome.status, XG_OK);

  release.set_value();
  EXPECT_EQ(discarded.get_future().get(), 7);
}

}  // namespace
}  // namespace GuidedGeneration
