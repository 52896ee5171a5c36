#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace transport {

class Connection;

namespace detail {

// The connections of one listener and the threads they run, so the listener can flush
// them before the process exits, end them all, and bound how many it serves at once.
// Thread-safe.
class ConnectionSet {
 public:
  // A resumed connection: served until it calls ended().
  void add(const std::shared_ptr<Connection>& connection);
  void ended();
  // Connections added and not yet ended.
  std::size_t serving();
  void threadStarted();
  void threadEnded();
  std::vector<std::shared_ptr<Connection>> live();
  bool flush(std::chrono::steady_clock::time_point deadline);
  // Blocks until every connection thread has ended.
  void waitForThreads();

 private:
  std::mutex mutex_;
  std::condition_variable threadsChanged_;
  std::vector<std::weak_ptr<Connection>> connections_;
  std::size_t threads_ = 0;
  std::size_t serving_ = 0;
};

}  // namespace detail
}  // namespace transport
