#pragma once

// The consumer's side of a streaming generation: the stream of its elements, and the handle of
// the task that feeds it. The stream buffers without bound, so the generation never waits for
// its consumer; ending the stream early (cancel(), a stop on the token given to next(), or
// dropping the stream) cancels the task, which then ends after its current token. A stream that
// is read to its end is finished by the task, its completion record last, or by a task that
// failed with its error.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "runtime/Channel.h"

namespace VantrelCommon {

// The task of one generation: it can be cancelled or waited for; dropping the handle does
// neither. All methods may be called from any thread.
class GenerationTask {
 public:
  void cancel() const { state_->stop.request_stop(); }
  bool isCancelled() const { return state_->stop.stop_requested(); }
  // True once the task's work, its worker included, has ended.
  bool isDone() const {
    std::lock_guard guard(state_->mutex);
    return state_->done;
  }
  void wait() const {
    std::unique_lock lock(state_->mutex);
    state_->finished.wait(lock, [&] { return state_->done; });
  }

  struct State {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;

    void markDone() {
      {
        std::lock_guard guard(mutex);
        done = true;
      }
      finished.notify_all();
    }
  };
  explicit GenerationTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The error that ended a generation's task, set before the task finishes its stream.
// Thread-safe.
class GenerationFailure {
 public:
  void set(std::exception_ptr error) {
    std::lock_guard guard(mutex_);
    error_ = std::move(error);
  }
  std::exception_ptr get() const {
    std::lock_guard guard(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::exception_ptr error_;
};

template <class Element>
class GenerationStream {
 public:
  // failure: where the task puts the error it ends with; none for a stream that cannot fail.
  explicit GenerationStream(std::shared_ptr<runtime::Channel<Element>> channel,
                            std::shared_ptr<const GenerationFailure> failure = nullptr)
      : channel_(std::move(channel)), failure_(std::move(failure)) {}
  GenerationStream(GenerationStream&& other) noexcept
      : channel_(std::move(other.channel_)), failure_(std::move(other.failure_)) {}
  GenerationStream& operator=(GenerationStream&& other) noexcept {
    if (this != &other) {
      cancel();
      channel_ = std::move(other.channel_);
      failure_ = std::move(other.failure_);
    }
    return *this;
  }
  ~GenerationStream() { cancel(); }

  // The next element, waiting for it; absent once the stream has ended. A stop requested on the
  // token ends the stream, as a consumer that stops listening. Throws the task's error, once the
  // elements before it are read, when the task failed (it then sent no completion record).
  std::optional<Element> next(std::stop_token token = {}) {
    if (!channel_) return std::nullopt;
    if (auto element = channel_->receive(token)) return element;
    if (failure_) {
      if (auto error = failure_->get()) std::rethrow_exception(error);
    }
    return std::nullopt;
  }
  // Every element up to the end, in order; throws as next() does.
  std::vector<Element> collect(std::stop_token token = {}) {
    std::vector<Element> elements;
    while (auto element = next(token)) elements.push_back(std::move(*element));
    return elements;
  }
  // Stops listening: buffered elements are dropped and the generation is cancelled.
  void cancel() {
    if (channel_) channel_->cancel();
  }

 private:
  std::shared_ptr<runtime::Channel<Element>> channel_;
  std::shared_ptr<const GenerationFailure> failure_;
};

// What the task forms return.
template <class Element>
struct GenerationStreamTask {
  GenerationStream<Element> stream;
  GenerationTask task;
};

}  // namespace VantrelCommon
