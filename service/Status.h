#pragma once

#include <cstdint>
#include <mutex>

namespace service {

// Counters the coordinator writes and observers read. Each access takes the lock for that
// single read or write only. Thread-safe.
class Status {
 public:
  struct Values {
    bool isExiting = false;
    std::int64_t requestsReceived = 0;
    std::int64_t requestsQueued = 0;
    std::int64_t cancelsReceived = 0;
  };

  template <class F>
  auto read(F&& reader) const {
    std::lock_guard guard(lock);
    return reader(values);
  }
  template <class F>
  void write(F&& writer) {
    std::lock_guard guard(lock);
    writer(values);
  }
  Values snapshot() const {
    std::lock_guard guard(lock);
    return values;
  }

 private:
  mutable std::mutex lock;
  Values values;
};

}  // namespace service
