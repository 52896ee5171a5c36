#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace runtime {

// Why a channel ended: its producer side finished it, or its consumer side went away.
enum class ChannelTermination { finished, cancelled };

// An unbounded multi-producer channel with one consumer, in the manner of an async stream.
// Posting never blocks and never drops while the channel is open; posting after the end
// has no effect. Elements posted before finish() are still delivered; cancel() ends the
// consumer side and drops what is buffered. The termination handler runs exactly once,
// on the thread that ended the channel, outside the channel's lock.
// All methods may be called concurrently; receive() is meant for one consumer at a time.
template <class T>
class Channel {
 public:
  using Handler = std::function<void(ChannelTermination)>;

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // A channel destroyed while open counts as its consumer going away.
  ~Channel() { terminate(ChannelTermination::cancelled); }

  // Appends a value; returns false (and drops the value) once the channel has ended.
  bool post(T value) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
      buffer_.push_back(std::move(value));
    }
    ready_.notify_all();
    return true;
  }

  // Producer side: no more values. Buffered values stay receivable.
  void finish() { terminate(ChannelTermination::finished); }

  // Consumer side: stop receiving. Buffered values are dropped.
  void cancel() { terminate(ChannelTermination::cancelled); }

  // Sets the handler called once when the channel ends; if it has already ended, the
  // handler is called at once (unless an earlier handler was already called).
  void setOnTermination(Handler handler) {
    std::optional<ChannelTermination> reason;
    {
      std::lock_guard lock(mutex_);
      if (handlerCalled_) return;
      if (ended_) {
        handlerCalled_ = true;
        reason = reason_;
      } else {
        handler_ = std::move(handler);
        return;
      }
    }
    if (handler) handler(*reason);
  }

  // Waits for the next value. Returns nullopt once the channel is finished and drained, or
  // cancelled. A stop on the token while waiting (or before) cancels the channel, as a
  // consumer task that is cancelled ends its stream.
  std::optional<T> receive(std::stop_token token = {}) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, token, [&] { return !buffer_.empty() || ended_; });
    if (token.stop_requested() && !(ended_ && reason_ == ChannelTermination::cancelled)) {
      lock.unlock();
      cancel();
      return std::nullopt;
    }
    return takeFront();
  }

  // The next value if one is buffered now; never waits.
  std::optional<T> tryReceive() {
    std::lock_guard lock(mutex_);
    return takeFront();
  }

  bool isEnded() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

  std::size_t bufferedCount() const {
    std::lock_guard lock(mutex_);
    return buffer_.size();
  }

  // Input iteration over received values: for (auto& v : channel.elements(token)).
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = T*;
    using reference = T&;

    Iterator() = default;
    Iterator(Channel* channel, std::stop_token token) : channel_(channel), token_(token) {
      advance();
    }
    T& operator*() { return *current_; }
    T* operator->() { return &*current_; }
    Iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.channel_ == b.channel_;
    }

   private:
    void advance() {
      current_ = channel_->receive(token_);
      if (!current_) channel_ = nullptr;
    }
    Channel* channel_ = nullptr;
    std::stop_token token_;
    std::optional<T> current_;
  };

  class Range {
   public:
    Range(Channel* channel, std::stop_token token) : channel_(channel), token_(token) {}
    Iterator begin() { return Iterator(channel_, token_); }
    Iterator end() { return Iterator(); }

   private:
    Channel* channel_;
    std::stop_token token_;
  };

  Range elements(std::stop_token token = {}) { return Range(this, token); }
  Iterator begin() { return Iterator(this, {}); }
  Iterator end() { return Iterator(); }

 private:
  std::optional<T> takeFront() {
    if (buffer_.empty()) return std::nullopt;
    std::optional<T> value(std::move(buffer_.front()));
    buffer_.pop_front();
    return value;
  }

  void terminate(ChannelTermination reason) {
    Handler handler;
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      if (reason == ChannelTermination::cancelled) dropped.swap(buffer_);
      if (ended_) {
        if (reason == ChannelTermination::cancelled) reason_ = reason;
      } else {
        ended_ = true;
        reason_ = reason;
        if (!handlerCalled_ && handler_) {
          handlerCalled_ = true;
          handler = std::move(handler_);
        }
      }
    }
    ready_.notify_all();
    if (handler) handler(reason);
  }

  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> buffer_;
  bool ended_ = false;
  ChannelTermination reason_ = ChannelTermination::finished;
  bool handlerCalled_ = false;
  Handler handler_;
};

}  // namespace runtime
