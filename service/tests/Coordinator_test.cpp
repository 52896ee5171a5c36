/*
 * Drives a Coordinator by handing it events on the test thread, while a scripted backend plays the
 * model and a Recorder collects replies, progress and the idle and stuck callbacks. Jobs finish
 * asynchronously, so tests wait for answers or log entries, and call sync() before checking that
 * nothing happened. Time passes only when a test advances one of two fake clocks: continuous
 * drives the 60 s idle timer, suspending the 30 s grace of a cancelled job. The scripts differ in
 * how they end: "hold" on release or cancel, "wait" on cancel, while "stuck" ignores a cancel
 * until released.
 */
#include "service/Coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "runtime/Clock.h"
#include "support/Recorder.h"
#include "support/ScriptedBackend.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using testing::Recorder;
using testing::ScriptedBackend;

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 60 s is the idle time and 30 s the grace; the advances in the tests are chosen around these
    // two values.
    coordinator = std::make_unique<Coordinator>(backend, 60s, 30s, status, recorder.action("idle"),
                                                recorder.action("stuck"),
                                                CoordinatorClocks{&continuous, &suspending});
  }
  void TearDown() override {
    // Lets held and stuck jobs return first, so that none is still blocked in the backend when the
    // coordinator is destroyed.
    backend->releaseAll();
    coordinator.reset();
  }

  // Enqueues a job and returns its request id.
  uuid::UUID enqueue(const std::string& script, uuid::UUID connection,
                     uuid::UUID id = uuid::UUID::random()) {
    coordinator->handle(Event::enqueue(recorder.job(script, connection, id)));
    return id;
  }
  // Returns once the backend has begun this very job. A request enqueued afterwards therefore
  // waits behind it, which the tests of queued jobs rely on. It needs an idle coordinator, or
  // another job would start first.
  uuid::UUID startRunning(const std::string& script, uuid::UUID connection) {
    const auto id = enqueue(script, connection);
    EXPECT_EQ(backend->waitForStart(), id);
    return id;
  }
  void cancel(const uuid::UUID& id) { coordinator->handle(Event::cancel(id)); }
  Status::Values values() { return status->snapshot(); }
  // Waits until every watchdog that expired has been handled.
  void waitForWatchdogs(std::size_t count) {
    // Real time, unlike the fake clocks: a bound on how long the test may hang. A failed ASSERT
    // leaves this helper but not the test that called it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (coordinator->pendingWatchdogs() != count) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "watchdog never handled";
      std::this_thread::yield();
    }
  }

  // The running job was cancelled and ignores it: onStuck, and nothing else, follows the grace.
  void expectStuckAfterTheGrace() {
    // The watchdog must be asleep on the clock before time moves, or its grace would be counted
    // from the later time. At 29 s nothing may have happened; one more second completes the 30.
    suspending.waitForSleepers(1);
    suspending.advance(29s);
    coordinator->sync();
    EXPECT_TRUE(recorder.log().empty());
    suspending.advance(1s);
    ASSERT_TRUE(recorder.waitForEvent("stuck"));
    EXPECT_EQ(recorder.log(), std::vector<std::string>{"stuck"});
    EXPECT_TRUE(values().isExiting);
  }

  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::shared_ptr<Status> status = std::make_shared<Status>();
  runtime::FakeClock continuous;
  runtime::FakeClock suspending;
  Recorder recorder;
  // Declared after the clocks and the recorder it points to, so it would also be destroyed before
  // them.
  std::unique_ptr<Coordinator> coordinator;
  const uuid::UUID connection = uuid::UUID::random();
  const uuid::UUID otherConnection = uuid::UUID::random();
};

TEST_F(CoordinatorTest, RunsRequestsOneAtATimeInArrivalOrder) {
  const auto first = startRunning("hold", connection);
  const auto second = enqueue("echo", otherConnection);
  const auto third = enqueue("echo", connection);
  EXPECT_EQ(values().requestsQueued, 2);
  EXPECT_EQ(backend->runCount(), 1);
  // The held job blocks the two echoes, so its release lets all three finish in order.
  backend->release(first);
  ASSERT_TRUE(recorder.waitForAnswers(3));
  const auto answers = recorder.answers();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].id, first);
  EXPECT_EQ(answers[1].id, second);
  EXPECT_EQ(answers[2].id, third);
  for (const auto& answer : answers) EXPECT_EQ(answer.kind(), "response");
  // Lets the coordinator finish with the last job before its counters are read.
  coordinator->sync();
  EXPECT_EQ(values().requestsQueued, 0);
  EXPECT_EQ(values().requestsReceived, 3);
}

TEST_F(CoordinatorTest, MapsEveryBackendOutcomeToOneReply) {
  // Script and expected reply kind. With "nan" the backend succeeds, but JSON has no such number,
  // so encoding the response fails and the reply becomes an engine failure.
  const std::pair<const char*, const char*> cases[] = {
      {"echo", "response"}, {"failure", "promptTooLong"},
      {"error", "engine"},  {"cancellation", "cancelled"},
      {"nan", "engine"},
  };
  std::vector<uuid::UUID> ids;
  // Keeps ids parallel to cases: ids[2] belongs to "error" and ids[4] to "nan", as used below.
  for (const auto& [script, kind] : cases) ids.push_back(enqueue(script, connection));
  ASSERT_TRUE(recorder.waitForAnswers(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(recorder.kindFor(ids[i]), cases[i].second) << cases[i].first;
  }
  auto answers = recorder.answers();
  // Gives the detail text of an engine failure, or an empty string when no answer has this id. For
  // another kind of failure std::get throws.
  const auto detail = [&](const uuid::UUID& id) {
    for (const auto& a : answers) {
      if (a.id == id)
        return std::string(std::get<OrletLLMFailure::Engine>(
                               OrletLLMWire::decode<OrletLLMFailure>(*a.failure).value())
                               .detail);
    }
    return std::string();
  };
  EXPECT_EQ(detail(ids[2]), "scripted error");
  EXPECT_EQ(detail(ids[4]), "couldn't encode the response");
}

TEST_F(CoordinatorTest, RelaysProgressWithTheRequestID) {
  const auto id = enqueue("progress", connection);
  // The answer is the last thing a job sends, so once it is here the four progress reports are
  // too.
  ASSERT_TRUE(recorder.waitForAnswers(1));
  const auto progress = recorder.progress();
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0], (OrletLLMProgress{id, OrletLLMProgress::Stage::loadingModel()}));
  EXPECT_EQ(progress[3], (OrletLLMProgress{id, OrletLLMProgress::Stage::writing(16)}));
}

TEST_F(CoordinatorTest, CancelOfAWaitingRequestAnswersItAtOnce) {
  const auto running = startRunning("hold", connection);
  const auto waiting = enqueue("echo", connection);
  cancel(waiting);
  ASSERT_TRUE(recorder.waitForAnswers(1));
  EXPECT_EQ(recorder.kindFor(waiting), "cancelled");
  // "none" means not answered yet: the cancelled request did not wait for the running one.
  EXPECT_EQ(recorder.kindFor(running), "none");
  EXPECT_EQ(values().requestsQueued, 0);
  EXPECT_EQ(values().cancelsReceived, 1);
  // The id was not remembered: a request with it runs.
  enqueue("echo", connection, waiting);
  backend->release(running);
  ASSERT_TRUE(recorder.waitForAnswers(3));
  // The id now has two answers, so the resent request is checked by position: cancelled first,
  // then the held job, then this one.
  EXPECT_EQ(recorder.answers().back().kind(), "response");
}

TEST_F(CoordinatorTest, CancelOfTheRunningRequestCancelsItsTask) {
  // Nothing releases this job, so its answer can come from the cancel alone.
  const auto id = startRunning("wait", connection);
  cancel(id);
  ASSERT_TRUE(recorder.waitForAnswers(1));
  EXPECT_EQ(recorder.kindFor(id), "cancelled");
}

TEST_F(CoordinatorTest, EarlyCancelsAreRememberedOnceAndAtMost32) {
  const auto early = uuid::UUID::random();
  cancel(early);
  // The first request uses up the remembered cancel and the second, with the same id, runs. That
  // is why the backend counts one run.
  enqueue("echo", connection, early);
  enqueue("echo", connection, early);
  ASSERT_TRUE(recorder.waitForAnswers(2));
  auto answers = recorder.answers();
  EXPECT_EQ(answers[0].kind(), "cancelled");
  EXPECT_EQ(answers[1].kind(), "response");
  EXPECT_EQ(backend->runCount(), 1);

  // A cancel after the request finished takes a place too.
  cancel(early);
  std::vector<uuid::UUID> ids;
  // With the cancel above this makes 33 remembered ids for 32 places, so the oldest, early, drops
  // out and ids[0] becomes the oldest kept.
  for (int i = 0; i < 32; ++i) {
    ids.push_back(uuid::UUID::random());
    cancel(ids.back());
  }
  enqueue("echo", connection, early);   // pushed out by the 33rd: runs
  enqueue("echo", connection, ids[0]);  // still remembered
  ASSERT_TRUE(recorder.waitForAnswers(4));
  answers = recorder.answers();
  ASSERT_EQ(answers.size(), 4u);
  // The order of these two is not fixed: one is refused at once while the other runs on the
  // backend. They are told apart by id.
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(answers[i].kind(), answers[i].id == early ? "response" : "cancelled");
  }
  EXPECT_EQ(recorder.kindFor(ids[0]), "cancelled");
}

TEST_F(CoordinatorTest, ClosingAConnectionAnswersItsJobsAndKeepsOthers) {
  const auto running = startRunning("wait", connection);
  const auto mineFirst = enqueue("echo", connection);
  const auto theirs = enqueue("echo", otherConnection);
  const auto mineSecond = enqueue("echo", connection);
  coordinator->handle(Event::connectionClosed(connection));
  ASSERT_TRUE(recorder.waitForAnswers(4));
  const auto answers = recorder.answers();
  // The closed connection's waiting jobs are answered in arrival order, ahead of the running one,
  // which first has to notice its cancel.
  EXPECT_EQ(answers[0].id, mineFirst);
  EXPECT_EQ(answers[1].id, mineSecond);
  EXPECT_EQ(recorder.kindFor(running), "cancelled");
  EXPECT_EQ(recorder.kindFor(theirs), "response");
  // A later request of the closed connection is answered cancelled without running.
  const auto late = enqueue("echo", connection);
  ASSERT_TRUE(recorder.waitForAnswers(5));
  EXPECT_EQ(recorder.kindFor(late), "cancelled");
  // The running job and the other connection's one; the three remaining requests got their answers
  // without reaching the backend.
  EXPECT_EQ(backend->runCount(), 2);
}

TEST_F(CoordinatorTest, ShutdownWithNothingRunningExitsAtOnce) {
  const auto waitingBefore = values().requestsReceived;
  coordinator->handle(Event::shutdown());
  // Checked without waiting: with no job to drain, the idle callback runs inside handle().
  EXPECT_EQ(recorder.log(), std::vector<std::string>{"idle"});
  const auto late = enqueue("echo", connection);
  ASSERT_TRUE(recorder.waitForAnswers(1));
  EXPECT_EQ(recorder.kindFor(late), "serviceRestarting");
  // A request refused during the exit still counts as received.
  EXPECT_EQ(values().requestsReceived, waitingBefore + 1);
  EXPECT_TRUE(values().isExiting);
}

TEST_F(CoordinatorTest, ShutdownDrainsTheRunningJobThenExits) {
  // A job that ignores its cancel keeps the coordinator draining until the test releases it, so
  // the state in between can be checked.
  const auto running = startRunning("stuck", connection);
  const auto waiting = enqueue("echo", connection);
  coordinator->handle(Event::shutdown());
  const auto draining = enqueue("echo", otherConnection);
  ASSERT_TRUE(recorder.waitForAnswers(2));
  // Requests queued before the shutdown are cancelled, while those arriving during the drain are
  // told that the service restarts.
  EXPECT_EQ(recorder.kindFor(waiting), "cancelled");
  EXPECT_EQ(recorder.kindFor(draining), "serviceRestarting");
  EXPECT_EQ(values().requestsReceived, 3);
  EXPECT_FALSE(values().isExiting);
  backend->release(running);
  ASSERT_TRUE(recorder.waitForEvent("idle"));
  const auto log = recorder.log();
  // The replies to waiting and draining, then the running job's reply, then idle: the exit must
  // not overtake the last reply.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2], "reply " + running.uuidString());
  EXPECT_EQ(log[3], "idle");
}

TEST_F(CoordinatorTest, StuckJobEndsTheProcessAfterTheGraceAndAnswersWaitingJobs) {
  const auto running = startRunning("stuck", connection);
  const auto waiting = enqueue("echo", otherConnection);
  cancel(running);
  cancel(running);  // a second cancel of the same job does not move the deadline
  suspending.waitForSleepers(1);
  suspending.advance(29s);
  coordinator->sync();
  EXPECT_TRUE(recorder.log().empty());
  suspending.advance(1s);
  ASSERT_TRUE(recorder.waitForEvent("stuck"));
  const auto log = recorder.log();
  // The waiting job is answered before the stuck callback, which ends the process in the real
  // service. The stuck job itself gets no reply.
  EXPECT_EQ(log, (std::vector<std::string>{"reply " + waiting.uuidString(), "stuck"}));
  EXPECT_EQ(recorder.kindFor(waiting), "serviceRestarting");
  EXPECT_TRUE(values().isExiting);
  EXPECT_EQ(values().requestsQueued, 0);
}

TEST_F(CoordinatorTest, WatchdogOfAFinishedJobHasNoEffectOnAResentID) {
  const auto id = startRunning("hold", connection);
  cancel(id);
  ASSERT_TRUE(recorder.waitForAnswers(1));
  EXPECT_EQ(recorder.kindFor(id), "cancelled");
  // The same request id again; this job is never cancelled.
  enqueue("stuck", connection, id);
  ASSERT_EQ(backend->waitForStart(), id);
  // The finished job's watchdog still sleeps; finishing does not remove it.
  suspending.waitForSleepers(1);
  // The old watchdog expires while a job with the same id runs. Matching by request id alone would
  // report that job as stuck, although it was not cancelled.
  suspending.advance(30s);
  waitForWatchdogs(0);
  EXPECT_EQ(recorder.log(), std::vector<std::string>{"reply " + id.uuidString()});
  EXPECT_FALSE(values().isExiting);
}

TEST_F(CoordinatorTest, CountersTrackWaitingJobsRefusedRequestsAndEveryCancel) {
  const auto first = startRunning("hold", connection);
  const auto second = enqueue("hold", otherConnection);
  EXPECT_EQ(values().requestsQueued, 1);
  backend->release(first);
  ASSERT_EQ(backend->waitForStart(), second);
  // The backend can report the start before the coordinator's counters are settled.
  coordinator->sync();
  EXPECT_EQ(values().requestsQueued, 0);  // the running job is not counted

  // Refused requests are counted as received; every cancel event is counted.
  const auto closed = uuid::UUID::random();
  coordinator->handle(Event::connectionClosed(closed));
  const auto fromClosed = enqueue("echo", closed);
  const auto early = uuid::UUID::random();
  cancel(early);
  enqueue("echo", connection, early);
  cancel(second);
  ASSERT_TRUE(recorder.waitForAnswers(4));
  EXPECT_EQ(recorder.kindFor(fromClosed), "cancelled");
  EXPECT_EQ(recorder.kindFor(early), "cancelled");
  EXPECT_EQ(recorder.kindFor(second), "cancelled");
  // Only first and second ran; the other two were refused before the backend.
  EXPECT_EQ(backend->runCount(), 2);
  const auto counts = values();
  // Received are first, second, fromClosed and early; the two cancels are those of early and
  // second.
  EXPECT_EQ(counts.requestsReceived, 4);
  EXPECT_EQ(counts.cancelsReceived, 2);
  EXPECT_EQ(counts.requestsQueued, 0);
  EXPECT_FALSE(counts.isExiting);
}

TEST_F(CoordinatorTest, AShutdownStartsTheWatchdogOfAStuckJob) {
  startRunning("stuck", connection);
  // The shutdown itself cancels the running job, so the grace starts without a cancel event.
  coordinator->handle(Event::shutdown());
  expectStuckAfterTheGrace();
}

TEST_F(CoordinatorTest, AClosedConnectionStartsTheWatchdogOfAStuckJob) {
  startRunning("stuck", connection);
  // Closing the connection cancels its running job in the same way and starts the same grace.
  coordinator->handle(Event::connectionClosed(connection));
  expectStuckAfterTheGrace();
}

// Linux lists one entry per thread of the process in this directory.
std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// A storm of cancels under a thread limit must not need a thread per cancelled job.
TEST_F(CoordinatorTest, JobsWatchdogsAndTheIdleTimerStartNoThreads) {
  coordinator->handle(Event::start());
  // Taken after the start event, so the threads present by then, and the armed idle timer, belong
  // to the baseline.
  const auto before = threadCount();
  for (int i = 0; i < 20; ++i) {
    const auto id = startRunning("wait", connection);
    cancel(id);
    // Answers add up over the loop, so round i waits for i + 1 of them.
    ASSERT_TRUE(recorder.waitForAnswers(i + 1));
  }
  coordinator->sync();
  // The fake clock has not moved, so the 20 watchdogs are still pending. With a thread each, the
  // count below would have grown by 20.
  EXPECT_EQ(coordinator->pendingWatchdogs(), 20u);
  EXPECT_LE(threadCount(), before);
}

TEST_F(CoordinatorTest, OnlyTheLatestClosedConnectionsAreRemembered) {
  const auto first = uuid::UUID::random();
  coordinator->handle(Event::connectionClosed(first));
  uuid::UUID last;
  // As many closings as there are places, after first already took one: first is pushed out and
  // last is the newest.
  for (std::size_t i = 0; i < Coordinator::kRememberedClosedConnections; ++i) {
    last = uuid::UUID::random();
    coordinator->handle(Event::connectionClosed(last));
  }
  const auto fromLast = enqueue("echo", last);
  const auto fromFirst = enqueue("echo", first);
  ASSERT_TRUE(recorder.waitForAnswers(2));
  EXPECT_EQ(recorder.kindFor(fromLast), "cancelled");
  EXPECT_EQ(recorder.kindFor(fromFirst), "response");
}

TEST_F(CoordinatorTest, IdleTimerRules) {
  coordinator->handle(Event::start());
  continuous.waitForSleepers(1);
  // 40 of the 60 s pass. Without the restart below, the timer would fire 20 s later.
  continuous.advance(40s);
  // A closed connection with nothing to do restarts the timer from the beginning.
  coordinator->handle(Event::connectionClosed(otherConnection));
  continuous.waitForSleepers(1);
  // Now 99 s after the start but 59 s after the restart, one second short of the idle time.
  continuous.advance(59s);
  coordinator->sync();
  EXPECT_TRUE(recorder.log().empty());
  // An accepted request cancels it; the finished request arms it again.
  const auto id = startRunning("hold", connection);
  // The accepted request removed the timer from the clock, so a long job cannot let it expire.
  EXPECT_EQ(continuous.sleeperCount(), 0u);
  backend->release(id);
  ASSERT_TRUE(recorder.waitForAnswers(1));
  continuous.waitForSleepers(1);
  // The full 60 s are needed again: the 59 s before the request do not count.
  continuous.advance(60s);
  ASSERT_TRUE(recorder.waitForEvent("idle"));
  EXPECT_TRUE(values().isExiting);
}

}  // namespace
}  // namespace service
