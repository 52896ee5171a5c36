#pragma once

// The stream of one chat turn: its elements as the turn produces them, buffered without bound,
// then either a normal end or the error that stopped the turn. Ending it early (cancel(), a stop
// on the token given to next(), or dropping the stream) cancels the turn.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "runtime/Channel.h"

namespace VantrelCommon {

template <class Element>
struct ChatStreamState {
  runtime::Channel<Element> channel;
  std::mutex mutex;
  std::exception_ptr error;
};

// The turn's side. Copies share the stream. Thread-safe.
template <class Element>
class ChatStreamContinuation {
 public:
  explicit ChatStreamContinuation(std::shared_ptr<ChatStreamState<Element>> state)
      : state_(std::move(state)) {}

  // False once the consumer has gone.
  bool yield(Element element) const { return state_->channel.post(std::move(element)); }
  void finish() const { state_->channel.finish(); }
  // The buffered elements stay readable; the error follows them.
  void finish(std::exception_ptr error) const {
    {
      std::lock_guard guard(state_->mutex);
      state_->error = std::move(error);
    }
    state_->channel.finish();
  }
  // Runs once when the stream ends, with the reason.
  void setOnTermination(typename runtime::Channel<Element>::Handler handler) const {
    state_->channel.setOnTermination(std::move(handler));
  }

 private:
  std::shared_ptr<ChatStreamState<Element>> state_;
};

// The caller's side. Movable; read by one thread at a time.
template <class Element>
class ChatStream {
 public:
  explicit ChatStream(std::shared_ptr<ChatStreamState<Element>> state) : state_(std::move(state)) {}
  ChatStream(ChatStream&&) noexcept = default;
  ChatStream& operator=(ChatStream&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChatStream() { cancel(); }

  // The next element, waiting for it; absent at the normal end. Throws the turn's error once the
  // elements before it are read.
  std::optional<Element> next(std::stop_token token = {}) {
    if (!state_) return std::nullopt;
    if (auto element = state_->channel.receive(token)) return element;
    std::lock_guard guard(state_->mutex);
    if (state_->error) std::rethrow_exception(state_->error);
    return std::nullopt;
  }
  // Every element up to the end; throws as next() does.
  std::vector<Element> collect(std::stop_token token = {}) {
    std::vector<Element> elements;
    while (auto element = next(token)) elements.push_back(std::move(*element));
    return elements;
  }
  // Stops listening: buffered elements are dropped and the turn is cancelled.
  void cancel() {
    if (state_) state_->channel.cancel();
  }

 private:
  std::shared_ptr<ChatStreamState<Element>> state_;
};

}  // namespace VantrelCommon
