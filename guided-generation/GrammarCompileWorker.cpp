#include "guided-generation/GrammarCompileWorker.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <utility>

#include "guided-generation/grammar-bridge/CompileStop.h"

namespace GuidedGeneration {
namespace {

// Room for recursion once per byte of the longest grammar text accepted, at generous frame sizes.
constexpr std::size_t kWorkerStackBytes = 256u << 20;

struct Job {
  enum class State { queued, running, finished, abandoned };

  std::function<CompileOutcome()> compile;
  std::function<void(CompileOutcome&)> discard;
  runtime::Clock* clock = nullptr;
  std::mutex mutex;
  State state = State::queued;
  std::uint64_t runner = 0;                // the thread that runs it, once running
  runtime::Clock::Duration started{};      // on `clock`, once running
  std::stop_source* wakeCaller = nullptr;  // the caller's sleep, while it waits
  CompileOutcome outcome;
  // Raised once the job is given up on; the engine's compilation checks it.
  std::atomic<bool> stop = false;

  // With `mutex` held.
  void moveTo(State next) {
    state = next;
    if (wakeCaller != nullptr) wakeCaller->request_stop();
  }
};

// The caller's wait while the job stays in `state`, until `deadline` on the job's clock or a stop
// request; `lock` holds the job's mutex, and holds it again on return.
void waitWhile(Job& job, Job::State state, runtime::Clock::Duration deadline,
               const std::stop_token& stop, std::unique_lock<std::mutex>& lock) {
  while (job.state == state && !stop.stop_requested() && job.clock->now() < deadline) {
    std::stop_source wake;
    job.wakeCaller = &wake;
    lock.unlock();
    {
      const std::stop_callback relay(stop, [&wake] { wake.request_stop(); });
      job.clock->sleepUntil(deadline, wake.get_token());
    }
    lock.lock();
    job.wakeCaller = nullptr;
  }
}

// The engine's stop flag of the calling thread for one compilation.
class StopFlagScope {
 public:
  explicit StopFlagScope(const std::atomic<bool>& flag) { setCompileStopFlag(&flag); }
  ~StopFlagScope() { setCompileStopFlag(nullptr); }
  StopFlagScope(const StopFlagScope&) = delete;
  StopFlagScope& operator=(const StopFlagScope&) = delete;
};

// The queue of compilations and the one thread that serves it. A thread whose compilation was given
// up on hands the queue to a new thread and ends once that compilation does.
class Worker {
 public:
  // Created on first use and never destroyed: an abandoned compilation may still run at exit.
  static Worker& shared() {
    static Worker* worker = new Worker();
    return *worker;
  }

  // Throws std::system_error when no thread serves the queue and none can be started.
  void post(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      if (serving_ == 0 && !startThread())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "grammar compile worker");
      jobs_.push_back(std::move(job));
      ++unended_;
    }
    wake_.notify_all();
  }

  // The compilation on thread `runner` was given up on: a new thread serves the queue, unless too
  // many given-up compilations still run or no thread can be started (then the queue waits).
  void replace(std::uint64_t runner) {
    std::lock_guard lock(mutex_);
    if (serving_ != runner || abandonedRunning_ >= kMaxAbandonedCompilations) return;
    ++abandonedRunning_;
    if (!startThread()) {
      --abandonedRunning_;
      serving_ = runner;
    }
  }

  void setStartHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    startHook_ = std::move(hook);
  }

  void waitForAbandoned() {
    std::unique_lock lock(mutex_);
    abandonedEnded_.wait(lock, [&] { return abandonedRunning_ == 0; });
  }

  bool waitForAllToEnd(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return abandonedEnded_.wait_until(lock, deadline,
                                      [&] { return unended_ == 0 && abandonedRunning_ == 0; });
  }

 private:
  Worker() = default;

  // Starts a thread that serves the queue from now on; false when the system refuses.
  bool startThread() {
    const std::uint64_t id = ++threadCount_;
    auto* start = new std::pair<Worker*, std::uint64_t>(this, id);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
          const std::unique_ptr<std::pair<Worker*, std::uint64_t>> start(
              static_cast<std::pair<Worker*, std::uint64_t>*>(argument));
          start->first->loop(start->second);
          return nullptr;
        },
        start);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
      delete start;
      return false;
    }
    serving_ = id;
    return true;
  }

  void loop(std::uint64_t self) {
    for (;;) {
      std::shared_ptr<Job> job;
      std::function<void()> startHook;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return serving_ != self || !jobs_.empty(); });
        if (serving_ != self) {
          --abandonedRunning_;
          abandonedEnded_.notify_all();
          return;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
        startHook = startHook_;
      }
      run(*job, self, startHook);
      std::lock_guard lock(mutex_);
      if (--unended_ == 0) abandonedEnded_.notify_all();
    }
  }

  static void run(Job& job, std::uint64_t self, const std::function<void()>& startHook) {
    {
      std::lock_guard lock(job.mutex);
      if (job.state == Job::State::abandoned) {
        CompileOutcome none;
        job.discard(none);
        return;
      }
      job.runner = self;
      job.started = job.clock->now();
      job.moveTo(Job::State::running);
    }
    CompileOutcome outcome;
    try {
      if (startHook) startHook();
      const StopFlagScope scope(job.stop);
      outcome = job.compile();
    } catch (const std::exception& error) {
      outcome.status = XG_ERROR;
      outcome.errorText = error.what();
    }
    std::unique_lock lock(job.mutex);
    if (job.state == Job::State::abandoned) {
      lock.unlock();
      job.discard(outcome);
      return;
    }
    job.outcome = std::move(outcome);
    job.moveTo(Job::State::finished);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::uint64_t serving_ = 0;  // the thread that serves the queue; 0 before the first
  std::uint64_t threadCount_ = 0;
  int abandonedRunning_ = 0;
  int unended_ = 0;  // jobs posted that have not yet finished or been discarded
  std::condition_variable abandonedEnded_;
  std::function<void()> startHook_;
};

}  // namespace

CompileResult runOnCompileWorker(std::function<CompileOutcome()> compile,
                                 std::function<void(CompileOutcome&)> discard,
                                 const CompileTimes& times, std::stop_token stop) {
  auto job = std::make_shared<Job>();
  job->compile = std::move(compile);
  job->discard = std::move(discard);
  job->clock = times.clock;
  const auto waitEnd = times.clock->now() + times.maxWait;
  try {
    Worker::shared().post(job);
  } catch (const std::system_error&) {
    CompileOutcome none;
    job->discard(none);
    throw;
  }

  std::unique_lock lock(job->mutex);
  waitWhile(*job, Job::State::queued, waitEnd, stop, lock);
  if (job->state == Job::State::running) {
    waitWhile(*job, Job::State::running, job->started + times.budget, stop, lock);
  }
  if (job->state == Job::State::finished) return {CompileEnding::finished, std::move(job->outcome)};
  const bool started = job->state == Job::State::running;
  const std::uint64_t runner = job->runner;
  job->state = Job::State::abandoned;
  job->stop = true;
  lock.unlock();
  if (started) Worker::shared().replace(runner);
  if (stop.stop_requested()) return {CompileEnding::cancelled, {}};
  return {started ? CompileEnding::budgetSpentCompiling : CompileEnding::workerBusy, {}};
}

void setCompileStartHookForTesting(std::function<void()> hook) {
  Worker::shared().setStartHook(std::move(hook));
}

bool waitForCompilationsToEnd(std::chrono::steady_clock::time_point deadline) {
  return Worker::shared().waitForAllToEnd(deadline);
}

void waitForAbandonedCompilationsForTesting() {
  Worker::shared().waitForAbandoned();
}

}  // namespace GuidedGeneration
