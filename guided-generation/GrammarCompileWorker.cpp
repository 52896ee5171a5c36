#include "guided-generation/GrammarCompileWorker.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>

namespace GuidedGeneration {
namespace {

// Room for recursion once per byte of the longest grammar text accepted, at generous frame sizes.
constexpr std::size_t kWorkerStackBytes = 256u << 20;

struct Job {
  enum class State { queued, running, finished, abandoned };

  std::function<CompileOutcome()> compile;
  std::function<void(CompileOutcome&)> discard;
  std::mutex mutex;
  std::condition_variable_any changed;
  State state = State::queued;
  CompileOutcome outcome;
};

class Worker {
 public:
  // Created on first use and never destroyed: an abandoned compilation may still run at exit.
  static Worker& shared() {
    static Worker* worker = new Worker();
    return *worker;
  }

  void post(std::shared_ptr<Job> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  Worker() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int error = pthread_create(
        &thread, &attributes,
        [](void* self) -> void* {
          static_cast<Worker*>(self)->loop();
          return nullptr;
        },
        this);
    pthread_attr_destroy(&attributes);
    if (error != 0)
      throw std::system_error(error, std::generic_category(), "grammar compile worker");
  }

  [[noreturn]] void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      run(*job);
    }
  }

  static void run(Job& job) {
    {
      std::lock_guard lock(job.mutex);
      if (job.state == Job::State::abandoned) {
        CompileOutcome none;
        job.discard(none);
        return;
      }
      job.state = Job::State::running;
    }
    CompileOutcome outcome;
    try {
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
    job.state = Job::State::finished;
    lock.unlock();
    job.changed.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
};

}  // namespace

CompileResult runOnCompileWorker(std::function<CompileOutcome()> compile,
                                 std::function<void(CompileOutcome&)> discard,
                                 std::chrono::steady_clock::time_point deadline,
                                 std::stop_token stop) {
  auto job = std::make_shared<Job>();
  job->compile = std::move(compile);
  job->discard = std::move(discard);
  Worker::shared().post(job);

  std::unique_lock lock(job->mutex);
  job->changed.wait_until(lock, stop, deadline, [&] { return job->state == Job::State::finished; });
  if (job->state == Job::State::finished) return {CompileEnding::finished, std::move(job->outcome)};
  const bool started = job->state == Job::State::running;
  job->state = Job::State::abandoned;
  if (stop.stop_requested()) return {CompileEnding::cancelled, {}};
  return {started ? CompileEnding::budgetSpentCompiling : CompileEnding::budgetSpentWaiting, {}};
}

}  // namespace GuidedGeneration
