#pragma once

// Concurrency utilities of the core: a value that callers reach one at a time, in the order in
// which they asked; a one-shot box that hands a value over to another thread exactly once; and
// the worker whose own thread runs one generation's token loop.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/AsyncMutex.h"
#include "runtime/Fatal.h"
#include "runtime/SerialExecutor.h"

namespace VantrelCommon {

// Owns one value; read() and update() run their bodies one at a time, first come first served,
// on the calling thread. Not reentrant: a body must not call into its own container. A body's
// error releases the access first and then reaches the caller; waiting ignores cancellation.
// Thread-safe.
template <class T>
class SerialAccessContainer {
 public:
  explicit SerialAccessContainer(T value) : value_(std::move(value)) {}
  SerialAccessContainer(const SerialAccessContainer&) = delete;
  SerialAccessContainer& operator=(const SerialAccessContainer&) = delete;

  // body(T&) on a copy of the value: what it changes never reaches the container.
  template <class Body>
  auto read(Body&& body) -> std::invoke_result_t<Body&, T&> {
    return lock_.withLock([&]() -> std::invoke_result_t<Body&, T&> {
      T copy = value_;
      return body(copy);
    });
  }

  // body(T&) on the value itself; changes made before a throw stay.
  template <class Body>
  auto update(Body&& body) -> std::invoke_result_t<Body&, T&> {
    return lock_.withLock([&]() -> std::invoke_result_t<Body&, T&> { return body(value_); });
  }

  // Callers waiting for the access, not counting its holder.
  std::size_t waiterCount() const { return lock_.waiterCount(); }

 private:
  runtime::AsyncMutex lock_;
  T value_;
};

// Carries a value into work on another thread; consume() hands it out once, and a second
// consume() is a broken invariant. Thread-safe.
template <class T>
class SendableBox {
 public:
  explicit SendableBox(T value) : value_(std::move(value)) {}
  SendableBox(const SendableBox&) = delete;
  SendableBox& operator=(const SendableBox&) = delete;

  T consume() {
    std::lock_guard guard(mutex_);
    if (!value_) runtime::fatal("value already consumed");
    T out = std::move(*value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

// The serial queue, on a thread of its own, that runs one generation's token loop from the first
// token to the finished stream. One per generation. run() may be called from any thread.
class GenerationWorker {
 public:
  GenerationWorker() : queue_("com.orlet.vantrel.generation") {}

  // Runs fn on the worker's thread and waits for it (inline when called from there).
  template <class F>
  decltype(auto) run(F&& fn) {
    return queue_.run(std::forward<F>(fn));
  }

 private:
  runtime::SerialExecutor queue_;
};

}  // namespace VantrelCommon
