/*
 * Serializes requests, cancels, closed connections and shutdown for a backend that gets one job at
 * a time. A request waits in waiting_ and moves to running_ with a task on the job thread; the
 * task posts its outcome back to the executor, where finish replies and starts the next job. Timer
 * callbacks likewise only post to the executor, so the handlers need no locks for the state they
 * share. Job numbers and idle generations let a late post see that its job or timer has been
 * replaced.
 */
#include "service/Coordinator.h"

#include <algorithm>

#include "json/EncodingError.h"
#include "logging/Logger.h"
#include "runtime/Cancellation.h"
#include "runtime/Fatal.h"

namespace service {

Coordinator::Coordinator(std::shared_ptr<OrletLLMBackend> backend, Duration idleTimeout,
                         Duration cancelGrace, std::shared_ptr<Status> status,
                         std::function<void()> onIdle, std::function<void()> onStuck,
                         CoordinatorClocks clocks)
    : continuousTimers_(*clocks.continuous),
      suspendingTimers_(*clocks.suspending),
      backend_(std::move(backend)),
      idleTimeout_(idleTimeout),
      cancelGrace_(cancelGrace),
      status_(std::move(status)),
      onIdle_(std::move(onIdle)),
      onStuck_(std::move(onStuck)) {}

Coordinator::~Coordinator() {
  // The executor is shut down before running_ is dropped, since finish and graceExpired run on it
  // and read running_.
  executor_.shutdown();
  running_.reset();
}

void Coordinator::handle(Event event) {
  // Capturing event by reference works only because run returns after the lambda has finished.
  executor_.run([this, &event] {
    std::visit(
        [this](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Event::Enqueue>) {
            enqueue(std::move(e.job));
          } else if constexpr (std::is_same_v<E, Event::Cancel>) {
            cancelRequest(e.requestID);
          } else if constexpr (std::is_same_v<E, Event::ConnectionClosed>) {
            closeConnection(e.connectionID);
          } else if constexpr (std::is_same_v<E, Event::Start>) {
            armIdleTimer();
          } else {
            // Shutdown is the one alternative left. A new event type without a branch of its own
            // would land here and end the service.
            shutdownNow();
          }
        },
        event.value);
  });
}

void Coordinator::sync() {
  executor_.run([] {});
}

std::size_t Coordinator::pendingWatchdogs() {
  return executor_.run([this] { return watchdogs_.size(); });
}

void Coordinator::enqueue(Job job) {
  status_->write([](auto& v) { ++v.requestsReceived; });
  // Tested before the other checks, so a request that arrives during an exit gets
  // serviceRestarting even if its cancel is remembered.
  if (isExiting_ || exitWhenStopped_) {
    sendReply({std::nullopt, std::make_exception_ptr(OrletLLMFailure::serviceRestarting())}, job);
    return;
  }
  const auto cancelled = std::make_exception_ptr(OrletLLMFailure::cancelled());
  if (closedConnections_.contains(job.connectionID)) {
    sendReply({std::nullopt, cancelled}, job);
    return;
  }
  if (auto it =
          std::find(cancelledBeforeArrival_.begin(), cancelledBeforeArrival_.end(), job.request.id);
      it != cancelledBeforeArrival_.end()) {
    // One remembered cancel stops one request. Only the first match is erased, so an id cancelled
    // twice before arrival also stops a second request with that id.
    cancelledBeforeArrival_.erase(it);
    sendReply({std::nullopt, cancelled}, job);
    return;
  }
  // Resetting idleTask_ matters as well as cancelling: a timer callback that is already posted
  // then fails its check in armIdleTimer.
  if (idleTask_) continuousTimers_.cancel(*idleTask_);
  idleTask_.reset();
  waiting_.push_back(std::move(job));
  startNextIfIdle();
  // Counted after the start attempt, so a request that begins at once leaves requestsQueued at 0.
  status_->write(
      [n = waiting_.size()](auto& v) { v.requestsQueued = static_cast<std::int64_t>(n); });
}

void Coordinator::cancelRequest(const uuid::UUID& requestID) {
  status_->write([](auto& v) { ++v.cancelsReceived; });
  // A waiting job is answered right here, the running one is told to stop and answers through
  // finish, and an unknown id is kept for a request that may still arrive.
  auto it = std::find_if(waiting_.begin(), waiting_.end(),
                         [&](const Job& job) { return job.request.id == requestID; });
  if (it != waiting_.end()) {
    Job job = std::move(*it);
    waiting_.erase(it);
    sendReply({std::nullopt, std::make_exception_ptr(OrletLLMFailure::cancelled())}, job);
    status_->write(
        [n = waiting_.size()](auto& v) { v.requestsQueued = static_cast<std::int64_t>(n); });
    if (!running_ && waiting_.empty()) armIdleTimer();
    return;
  }
  if (running_ && running_->job.request.id == requestID) {
    cancelRunning();
    return;
  }
  if (cancelledBeforeArrival_.size() >= kRememberedEarlyCancels)
    cancelledBeforeArrival_.pop_front();
  cancelledBeforeArrival_.push_back(requestID);
}

void Coordinator::closeConnection(const uuid::UUID& connectionID) {
  // A repeated close inserts nothing, so the set and the order queue hold the same ids, each once.
  // The 1025th distinct id pushes the oldest out of both.
  if (closedConnections_.insert(connectionID).second) {
    closedConnectionOrder_.push_back(connectionID);
    if (closedConnectionOrder_.size() > kRememberedClosedConnections) {
      closedConnections_.erase(closedConnectionOrder_.front());
      closedConnectionOrder_.pop_front();
    }
  }
  // Splitting into two lists keeps the arrival order of the jobs that stay. The queue and its
  // count are up to date before the replies are called.
  std::vector<Job> closed;
  std::deque<Job> kept;
  for (auto& job : waiting_) {
    (job.connectionID == connectionID ? closed.emplace_back(std::move(job))
                                      : kept.emplace_back(std::move(job)));
  }
  waiting_ = std::move(kept);
  status_->write(
      [n = waiting_.size()](auto& v) { v.requestsQueued = static_cast<std::int64_t>(n); });
  for (const auto& job : closed) {
    sendReply({std::nullopt, std::make_exception_ptr(OrletLLMFailure::cancelled())}, job);
  }
  if (running_ && running_->job.connectionID == connectionID) cancelRunning();
  // A close with nothing running or waiting begins a fresh idle timeout, even if the connection
  // had no jobs.
  if (!running_ && waiting_.empty()) armIdleTimer();
}

// With nothing running the exit begins here, and a second shutdown doesn't call onIdle_ again.
// Otherwise exitWhenStopped_ leaves the exit to finish, or to graceExpired if the cancelled job
// outlives the grace.
void Coordinator::shutdownNow() {
  std::deque<Job> jobs;
  jobs.swap(waiting_);
  status_->write([](auto& v) { v.requestsQueued = 0; });
  for (const auto& job : jobs) {
    sendReply({std::nullopt, std::make_exception_ptr(OrletLLMFailure::cancelled())}, job);
  }
  if (!running_) {
    if (!isExiting_) {
      beginExit();
      onIdle_();
    }
    return;
  }
  exitWhenStopped_ = true;
  cancelRunning();
}

// Starts one job at most: the loop goes round again only after a task could not be made and its
// job was answered with a failure.
void Coordinator::startNextIfIdle() {
  while (!running_ && !waiting_.empty()) {
    Job job = std::move(waiting_.front());
    waiting_.pop_front();
    const std::uint64_t number = ++jobCounter_;
    runtime::Task<void> task;
    try {
      // The task gets copies of the request and the progress callback because the job stays
      // behind: its reply is needed by the catch below or by finish.
      task = runtime::Task<void>::onPool(
          jobThread_, [this, backend = backend_, request = job.request, progress = job.progress,
                       number](std::stop_token token) {
            Outcome outcome;
            try {
              outcome.response = backend->run(
                  request,
                  [&](const OrletLLMProgress::Stage& stage) {
                    progress(OrletLLMProgress{request.id, stage});
                  },
                  token);
            } catch (...) {
              outcome.error = std::current_exception();
            }
            executor_.post([this, number, outcome = std::move(outcome)]() mutable {
              finish(number, std::move(outcome));
            });
          });
    } catch (const std::exception& error) {
      // No memory for the task: this request fails and the next one is tried.
      sendReply({std::nullopt, std::make_exception_ptr(OrletLLMFailure::engine(
                                   std::string("cannot start the request: ") + error.what()))},
                job);
      continue;
    }
    // The task's finish() runs on this executor, so only after running_ is set.
    running_.emplace(Running{std::move(job), number, std::move(task)});
  }
}

void Coordinator::finish(std::uint64_t jobNumber, Outcome outcome) {
  // A started task posts one finish, and running_ stays set until that has run, so a mismatch
  // means broken state and not a late event.
  if (!running_ || running_->number != jobNumber)
    runtime::fatal("finished a job that was not running");
  // Sent before the reset, which destroys the job and its reply callback.
  sendReply(outcome, running_->job);
  running_.reset();
  // If graceExpired has already begun the exit, this branch is skipped so that onIdle_ doesn't
  // follow onStuck_. The timer armed further down is then harmless, as idleFired returns while
  // exiting.
  if (exitWhenStopped_ && !isExiting_) {
    beginExit();
    onIdle_();
    return;
  }
  startNextIfIdle();
  status_->write(
      [n = waiting_.size()](auto& v) { v.requestsQueued = static_cast<std::int64_t>(n); });
  if (!running_ && waiting_.empty()) armIdleTimer();
}

// Callers must have checked running_, which is dereferenced untested. The watchdog carries the job
// number: if job 7 ends in time and job 8 runs when the timer fires, graceExpired compares 7 with
// 8 and leaves job 8 alone.
void Coordinator::cancelRunning() {
  running_->task.cancel();
  const std::uint64_t number = running_->number;
  if (watchdogs_.contains(number)) return;
  watchdogs_[number] = suspendingTimers_.schedule(
      cancelGrace_, [this, number] { executor_.post([this, number] { graceExpired(number); }); });
}

void Coordinator::graceExpired(std::uint64_t jobNumber) {
  // Erased before the checks, so the entry also goes when the job ended in time.
  watchdogs_.erase(jobNumber);
  if (!running_ || running_->number != jobNumber) return;
  if (isExiting_) return;
  beginExit();
  // Nobody would answer the waiting jobs once the process is gone.
  std::deque<Job> jobs;
  jobs.swap(waiting_);
  status_->write([](auto& v) { v.requestsQueued = 0; });
  for (const auto& job : jobs) {
    sendReply({std::nullopt, std::make_exception_ptr(OrletLLMFailure::serviceRestarting())}, job);
  }
  onStuck_();
}

void Coordinator::armIdleTimer() {
  if (idleTask_) continuousTimers_.cancel(*idleTask_);
  // Arming twice gives, say, generations 1 and 2. A callback of timer 1 that was already posted
  // finds 2 and does nothing.
  const std::uint64_t generation = ++idleGeneration_;
  idleTask_ = continuousTimers_.schedule(idleTimeout_, [this, generation] {
    executor_.post([this, generation] {
      // A timer cancelled or replaced after it fired is not the current one.
      if (idleTask_ && idleGeneration_ == generation) idleFired();
    });
  });
}

void Coordinator::idleFired() {
  // The Start event arms the timer without looking at the jobs, so it can fire while one runs.
  // Nothing is lost by returning, since finish arms it again once the queue is empty.
  if (running_ || !waiting_.empty() || isExiting_) return;
  beginExit();
  onIdle_();
}

void Coordinator::beginExit() {
  isExiting_ = true;
  status_->write([](auto& v) { v.isExiting = true; });
}

void runEvents(runtime::Channel<Event>& events, Coordinator& coordinator) {
  const logging::Logger logger(std::string(OrletLLMWire::serviceName), "service");
  while (auto event = events.receive()) {
    // A handler that runs out of memory loses its event, never the loop.
    try {
      coordinator.handle(std::move(*event));
    } catch (const std::exception& error) {
      logger.fault("an event could not be handled: {}", logging::pub(std::string(error.what())));
    }
  }
}

// A response that can't be encoded is replaced by an engine failure, and if a failure can't be
// encoded either, the reply is called with both slots empty. An outcome with neither response nor
// error is sent as the "no outcome" failure.
void sendReply(const Outcome& outcome, const Job& job) {
  if (!outcome.error && outcome.response) {
    std::optional<Bytes> bytes;
    try {
      bytes = OrletLLMWire::encode(*outcome.response);
    } catch (const json::EncodingError&) {
    }
    if (bytes) {
      job.reply(std::move(bytes), std::nullopt);
      return;
    }
    std::optional<Bytes> failureBytes;
    try {
      failureBytes = OrletLLMWire::encode(OrletLLMFailure::engine("couldn't encode the response"));
    } catch (const json::EncodingError&) {
    }
    job.reply(std::nullopt, std::move(failureBytes));
    return;
  }
  std::optional<Bytes> failureBytes;
  try {
    failureBytes = OrletLLMWire::encode(failure(outcome.error));
  } catch (const json::EncodingError&) {
  }
  job.reply(std::nullopt, std::move(failureBytes));
}

// Rethrowing is how the type inside an exception_ptr is found. The backend's own failure passes
// through unchanged, and a null pointer throws nothing and reaches the last return.
OrletLLMFailure failure(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const OrletLLMFailure& failure) {
    return failure;
  } catch (const runtime::CancellationError&) {
    return OrletLLMFailure::cancelled();
  } catch (const std::exception& other) {
    return OrletLLMFailure::engine(other.what());
  } catch (...) {
    return OrletLLMFailure::engine("unknown error");
  }
  return OrletLLMFailure::engine("no outcome");
}

}  // namespace service
