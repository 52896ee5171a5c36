#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

#include "runtime/Channel.h"
#include "runtime/Clock.h"
#include "runtime/SerialExecutor.h"
#include "runtime/Task.h"
#include "runtime/ThreadPool.h"
#include "runtime/TimerQueue.h"
#include "service/Event.h"
#include "service/OrletLLMBackend.h"
#include "service/OrletLLMFailure.h"
#include "service/Status.h"

namespace service {

// The outcome of one job: a response, or the error the backend threw.
struct Outcome {
  std::optional<OrletLLMResponse> response;
  std::exception_ptr error;
};

// The clocks the coordinator waits on; tests hand in fake ones.
struct CoordinatorClocks {
  // Keeps counting while the machine sleeps: the idle timer.
  runtime::Clock* continuous = &runtime::ContinuousClock::shared();
  // Stops while the machine sleeps: the stuck watchdog.
  runtime::Clock* suspending = &runtime::SuspendingClock::shared();
};

// The one owner of all request state. Its handlers run one at a time on its own serial
// executor and never wait; it keeps the waiting jobs in arrival order, runs at most one on
// the backend (as a task on a job thread of its own), answers every accepted job exactly
// once, and decides when the process ends (onIdle after idleness or shutdown, onStuck when a
// cancelled job outlives the cancel grace). Every thread it needs is started when it is
// made: the idle timer and the watchdogs share one timer thread per clock, so serving a
// request or a cancel never needs a new thread. handle() and sync() may be called from any
// thread but the coordinator's own.
class Coordinator {
 public:
  using Duration = std::chrono::nanoseconds;

  // At most this many ids cancelled before their request arrived are remembered.
  static constexpr std::size_t kRememberedEarlyCancels = 32;
  // The ids of this many closed connections are remembered, the oldest dropped first. The
  // transport hands over every request of a connection before it reports the connection
  // closed, so only a request racing its connection's close ever needs its id.
  static constexpr std::size_t kRememberedClosedConnections = 1024;

  // Starts the coordinator's threads; throws std::system_error when they cannot be started.
  Coordinator(std::shared_ptr<OrletLLMBackend> backend, Duration idleTimeout, Duration cancelGrace,
              std::shared_ptr<Status> status, std::function<void()> onIdle,
              std::function<void()> onStuck, CoordinatorClocks clocks = {});
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;
  // Stops the timers and waits for a running job's task (its backend call must end).
  ~Coordinator();

  // Runs the event's handler on the coordinator and returns once it has run.
  void handle(Event event);
  // Returns once everything queued on the coordinator so far has run.
  void sync();
  // Watchdogs started and not yet expired (for observers).
  std::size_t pendingWatchdogs();

 private:
  struct Running {
    Job job;
    // Identifies the job itself (never reused), unlike the client-chosen request id.
    std::uint64_t number;
    runtime::Task<void> task;
  };

  void enqueue(Job job);
  void cancelRequest(const uuid::UUID& requestID);
  void closeConnection(const uuid::UUID& connectionID);
  void armIdleTimer();
  void shutdownNow();
  void startNextIfIdle();
  void finish(std::uint64_t jobNumber, Outcome outcome);
  void cancelRunning();
  void graceExpired(std::uint64_t jobNumber);
  void idleFired();
  void beginExit();

  // Declared first, destroyed last: everything below runs on it.
  runtime::SerialExecutor executor_{"coordinator"};
  // The running job's task runs here; timers of each clock fire on their queue's thread.
  runtime::ThreadPool jobThread_{1};
  runtime::TimerQueue continuousTimers_;
  runtime::TimerQueue suspendingTimers_;
  std::shared_ptr<OrletLLMBackend> backend_;
  Duration idleTimeout_;
  Duration cancelGrace_;
  std::shared_ptr<Status> status_;
  std::function<void()> onIdle_;
  std::function<void()> onStuck_;

  std::deque<Job> waiting_;
  std::optional<Running> running_;
  std::deque<uuid::UUID> cancelledBeforeArrival_;
  std::unordered_set<uuid::UUID> closedConnections_;
  std::deque<uuid::UUID> closedConnectionOrder_;
  std::optional<runtime::TimerQueue::Id> idleTask_;
  std::uint64_t idleGeneration_ = 0;
  // One watchdog per cancelled job: a later cancel of the same job would expire later and
  // never decide. Removed when it fires; nothing cancels it.
  std::map<std::uint64_t, runtime::TimerQueue::Id> watchdogs_;
  std::uint64_t jobCounter_ = 0;
  bool isExiting_ = false;
  bool exitWhenStopped_ = false;
};

// Takes events in posting order and runs each handler on the coordinator; returns when the
// stream ends. Waiting and running jobs are left as they are.
void runEvents(runtime::Channel<Event>& events, Coordinator& coordinator);

// Calls the job's reply exactly once with the outcome as JSON.
void sendReply(const Outcome& outcome, const Job& job);

// Any error as the failure sent to the client.
OrletLLMFailure failure(const std::exception_ptr& error);

}  // namespace service
