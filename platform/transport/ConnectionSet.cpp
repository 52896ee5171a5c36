/*
 * Keeps weak references to a listener's connections and counts those being served and the threads
 * running. Connections report their own starts and ends here, and the listener reads the counts,
 * flushes or waits. One mutex guards the list and both counts.
 */
#include "transport/ConnectionSet.h"

#include <algorithm>

#include "transport/Connection.h"

namespace transport::detail {

void ConnectionSet::add(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  // Entries of destroyed connections are cleared here, so the list does not grow with each client
  // ever served.
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(connection);
  ++serving_;
}

void ConnectionSet::ended() {
  std::lock_guard lock(mutex_);
  --serving_;
}

std::size_t ConnectionSet::serving() {
  std::lock_guard lock(mutex_);
  return serving_;
}

void ConnectionSet::threadStarted() {
  std::lock_guard lock(mutex_);
  ++threads_;
}

void ConnectionSet::threadEnded() {
  {
    std::lock_guard lock(mutex_);
    --threads_;
  }
  threadsChanged_.notify_all();
}

// Returns owning pointers, so callers can work on the connections after the lock is released.
std::vector<std::shared_ptr<Connection>> ConnectionSet::live() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Connection>> out;
  for (const auto& weak : connections_) {
    if (auto connection = weak.lock()) out.push_back(std::move(connection));
  }
  return out;
}

bool ConnectionSet::flush(std::chrono::steady_clock::time_point deadline) {
  bool all = true;
  // flush() stands before &&, so the remaining connections are still flushed after one has missed
  // the deadline.
  for (const auto& connection : live()) all = connection->flush(deadline) && all;
  return all;
}

void ConnectionSet::waitForThreads() {
  std::unique_lock lock(mutex_);
  threadsChanged_.wait(lock, [&] { return threads_ == 0; });
}

}  // namespace transport::detail
