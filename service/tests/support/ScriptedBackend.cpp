/*
 * Runs requests whose prompt picks a scripted outcome, so tests can steer timing, failure and
 * cancellation without a model. run() records the start and then branches on the prompt; scripts
 * that do not block for good or throw end in the canned answer. One mutex guards the start queue,
 * the released ids and the flags, and changed_ serves waiters with different conditions, hence
 * notify_all after a change. Work left behind by "ahead" ends only through finishBackgroundWork().
 */
#include "support/ScriptedBackend.h"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <stdexcept>

#include "runtime/Cancellation.h"
#include "service/OrletLLMFailure.h"

namespace service::testing {
namespace {

// Stands in for the tables of static storage that a grammar compilation reads (the grammar
// engine's): destroyed by the standard exit's handlers.
struct CompilationTables {
  std::atomic<int> readers = 0;
  std::function<void()> destroyedWhileRead;
  ~CompilationTables() {
    if (readers > 0 && destroyedWhileRead) destroyedWhileRead();
  }
};

CompilationTables& compilationTables() {
  // Built on first use, so at exit it is destroyed before handlers registered earlier with atexit
  // run.
  static CompilationTables tables;
  return tables;
}

}  // namespace

ScriptedBackend::ScriptedBackend(std::function<void()> backgroundWorkFinished,
                                 std::function<void()> tablesDestroyedWhileRead)
    : backgroundWorkFinished_(std::move(backgroundWorkFinished)),
      tablesDestroyedWhileRead_(std::move(tablesDestroyedWhileRead)) {}

ScriptedBackend::~ScriptedBackend() {
  // The background thread waits on finishing_ without a stop token, so the join in jthread's own
  // destructor would hang if the flag were not set first.
  finishBackgroundWork();
}

bool ScriptedBackend::finishBackgroundWork() noexcept {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  changed_.notify_all();
  // Joined without holding mutex_, which the worker needs to wake and see the flag. A second call
  // finds nothing joinable and skips this.
  if (backgroundWork_.joinable()) backgroundWork_.join();
  // A compilation given up on ignores its stop flag: no wait would see it end.
  std::lock_guard lock(mutex_);
  return !compilationAbandoned_;
}

OrletLLMResponse ScriptedBackend::responseFor(const OrletLLMRequest& request) {
  OrletLLMResponse response;
  response.id = request.id;
  response.text = request.userPrompt;
  response.promptTokens = 3;
  response.outputTokens = 2;
  response.loadSeconds = 0.25;
  response.promptSeconds = 0.5;
  response.generateSeconds = 1;
  response.peakMemoryBytes = 1024;
  response.language = request.language;
  return response;
}

OrletLLMResponse ScriptedBackend::run(const OrletLLMRequest& request, const Progress& progress,
                                      std::stop_token token) {
  {
    std::lock_guard lock(mutex_);
    ++runs_;
    // Recorded before the script acts, so waitForStart() also sees runs that block or throw.
    started_.push_back(request.id);
  }
  changed_.notify_all();
  const std::string& script = request.userPrompt;
  auto releasedOrStopped = [&](bool honourStop) {
    std::unique_lock lock(mutex_);
    if (honourStop) {
      changed_.wait(lock, token, [&] { return releaseAll_ || released_.contains(request.id); });
      // A stop can arrive together with a release. The release of this id wins and the run
      // answers; releaseAll() alone does not outweigh the stop.
      if (token.stop_requested() && !released_.contains(request.id)) {
        throw runtime::CancellationError();
      }
    } else {
      changed_.wait(lock, [&] { return releaseAll_ || released_.contains(request.id); });
    }
  };
  if (script == "progress") {
    progress(OrletLLMProgress::Stage::loadingModel());
    progress(OrletLLMProgress::Stage::reading(1, 2));
    progress(OrletLLMProgress::Stage::reading(2, 2));
    progress(OrletLLMProgress::Stage::writing(16));
  } else if (script == "abandoned") {
    progress(OrletLLMProgress::Stage::loadingModel());
    // Detached and holding a copy of the function rather than this, so the thread can outlive the
    // backend.
    std::thread([destroyed = tablesDestroyedWhileRead_] {
      CompilationTables& tables = compilationTables();
      // Set before readers is raised, so a destructor that sees a reader also sees the function.
      tables.destroyedWhileRead = destroyed;
      ++tables.readers;
      // pause() returns after a handled signal, hence the loop.
      for (;;) ::pause();
    }).detach();
    std::mutex m;
    std::condition_variable_any never;
    std::unique_lock lock(m);
    // The predicate is never true, so only a stop request ends this wait.
    never.wait(lock, token, [] { return false; });
    {
      std::lock_guard abandon(mutex_);
      compilationAbandoned_ = true;
    }
    throw runtime::CancellationError();
  } else if (script == "wait") {
    progress(OrletLLMProgress::Stage::loadingModel());
    std::mutex m;
    std::condition_variable_any never;
    std::unique_lock lock(m);
    never.wait(lock, token, [] { return false; });
    throw runtime::CancellationError();
  } else if (script == "hold") {
    progress(OrletLLMProgress::Stage::loadingModel());
    releasedOrStopped(true);
  } else if (script == "stuck") {
    progress(OrletLLMProgress::Stage::loadingModel());
    releasedOrStopped(false);
  } else if (script == "failure") {
    throw OrletLLMFailure::promptTooLong(10, 5);
  } else if (script == "error") {
    throw std::runtime_error("scripted error");
  } else if (script == "cancellation") {
    throw runtime::CancellationError();
  } else if (script == "ahead") {
    std::lock_guard lock(mutex_);
    // One worker serves the backend's whole life: later "ahead" requests find it joinable and
    // start no other.
    if (!backgroundWork_.joinable()) {
      backgroundWork_ = std::jthread([this] {
        std::unique_lock workLock(mutex_);
        changed_.wait(workLock, [this] { return finishing_; });
        // Called with mutex_ held, so the function must not call back into methods of this backend
        // that lock it.
        if (backgroundWorkFinished_) backgroundWorkFinished_();
      });
    }
  } else if (script == "nan") {
    auto response = responseFor(request);
    response.loadSeconds = std::numeric_limits<double>::quiet_NaN();
    return response;
  }
  return responseFor(request);
}

std::optional<uuid::UUID> ScriptedBackend::waitForStart(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !started_.empty(); })) return std::nullopt;
  // Each start is handed out once, so successive calls walk through the runs in order.
  auto id = started_.front();
  started_.pop_front();
  return id;
}

void ScriptedBackend::release(const uuid::UUID& id) {
  {
    std::lock_guard lock(mutex_);
    // The id stays in the set, so a release made before the run starts lets it through without
    // blocking.
    released_.insert(id);
  }
  changed_.notify_all();
}

void ScriptedBackend::releaseAll() {
  {
    std::lock_guard lock(mutex_);
    releaseAll_ = true;
  }
  changed_.notify_all();
}

int ScriptedBackend::runCount() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

}  // namespace service::testing
