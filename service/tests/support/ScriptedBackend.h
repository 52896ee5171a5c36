#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "service/OrletLLMBackend.h"
#include "uuid/UUID.h"

namespace service::testing {

// A backend whose behaviour is chosen by the request's user prompt:
//   "echo" (or anything else)  answers at once with the prompt as text
//   "progress"                 reports loadingModel, reading 1/2 and 2/2, writing 16, answers
//   "wait"                     reports loadingModel, runs until cancelled, then throws
//                              CancellationError
//   "hold"                     reports loadingModel, runs until release(id) (answers) or
//                              cancelled
//   "stuck"                    reports loadingModel, ignores cancellation; runs until
//                              release(id) or releaseAll(), then answers
//   "failure"                  throws promptTooLong(tokens 10, limit 5)
//   "error"                    throws std::runtime_error("scripted error")
//   "cancellation"             throws CancellationError at once
//   "nan"                      answers with a NaN loadSeconds
//   "ahead"                    answers at once and leaves work going that ends only in
//                              finishBackgroundWork(), which then calls the function given
//   "abandoned"                reports loadingModel and starts a compilation that reads
//                              tables of static storage; runs until cancelled and then gives
//                              the compilation up, which ignores its stop flag and runs on:
//                              finishBackgroundWork() reports it still running. Destroying
//                              the tables while it reads them calls the second function given
// Every run is recorded as started; tests wait for it with waitForStart().
class ScriptedBackend final : public OrletLLMBackend {
 public:
  // backgroundWorkFinished: called on the thread of an "ahead" request's work as it ends.
  explicit ScriptedBackend(std::function<void()> backgroundWorkFinished = {},
                           std::function<void()> tablesDestroyedWhileRead = {});
  ~ScriptedBackend() override;

  OrletLLMResponse run(const OrletLLMRequest& request, const Progress& progress,
                       std::stop_token token) override;
  bool finishBackgroundWork() noexcept override;

  // The id of the next run that started (in start order), or none after the timeout.
  std::optional<uuid::UUID> waitForStart(
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void release(const uuid::UUID& id);
  void releaseAll();
  int runCount() const;

  static OrletLLMResponse responseFor(const OrletLLMRequest& request);

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<uuid::UUID> started_;
  std::set<uuid::UUID> released_;
  bool releaseAll_ = false;
  int runs_ = 0;
  std::function<void()> backgroundWorkFinished_;
  bool finishing_ = false;
  std::jthread backgroundWork_;
  std::function<void()> tablesDestroyedWhileRead_;
  bool compilationAbandoned_ = false;
};

}  // namespace service::testing
