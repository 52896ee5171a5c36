#pragma once

// Admission of wired-memory tickets and the wired limit they set. A generation holds a ticket of
// some size while it runs; the manager admits a ticket when its policy allows it beside the
// active tickets of the same policy identity (waiting until it does), and applies as the wired
// limit the largest of every identity group's policy limit, through the framework's wired-limit
// call (which keeps nothing resident on this CPU build). When the last ticket ends, the limit in
// force before the first one comes back. All methods may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "VantrelCommon/generate/memory/WiredMemoryPolicy.h"

namespace VantrelCommon {

class WiredMemoryTicket;

class WiredMemoryManager {
 public:
  // Applies a limit in bytes and returns the one it replaces.
  using LimitSetter = std::function<std::size_t(std::size_t)>;

  // The process's manager, over the framework's wired-limit call, with baseline 0.
  static WiredMemoryManager& shared();

  explicit WiredMemoryManager(LimitSetter setLimit, std::int64_t baseline = 0);
  WiredMemoryManager(const WiredMemoryManager&) = delete;
  WiredMemoryManager& operator=(const WiredMemoryManager&) = delete;

  // Bytes wired outside any ticket, which every policy sees.
  std::int64_t baseline() const;
  // The limit the active tickets set; absent while none is active.
  std::optional<std::int64_t> currentLimit() const;
  int activeTicketCount() const;

 private:
  friend class WiredMemoryTicket;
  struct Active {
    const WiredMemoryTicket* ticket;
    std::int64_t size;
    std::shared_ptr<const WiredMemoryPolicy> policy;
  };

  // Waits until admitted (runtime::CancellationError when stop is requested first); returns the
  // limit applied.
  std::int64_t start(const WiredMemoryTicket& ticket, const std::stop_token& stop);
  std::int64_t end(const WiredMemoryTicket& ticket);
  bool admits(const WiredMemoryTicket& ticket) const;
  std::int64_t applyLimit();

  LimitSetter setLimit_;
  std::int64_t baseline_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Active> active_;
  std::optional<std::int64_t> currentLimit_;
  std::size_t limitBeforeTickets_ = 0;
};

// One claim of `size` wired bytes under a policy. Start it before the work that needs the memory
// and end it after (or hold it through withWiredLimit); a ticket still active when destroyed
// ends then. One thread starts and ends a ticket.
class WiredMemoryTicket {
 public:
  WiredMemoryTicket(std::int64_t size, std::shared_ptr<const WiredMemoryPolicy> policy,
                    WiredMemoryManager& manager = WiredMemoryManager::shared());
  WiredMemoryTicket(const WiredMemoryTicket&) = delete;
  WiredMemoryTicket& operator=(const WiredMemoryTicket&) = delete;
  ~WiredMemoryTicket();

  std::int64_t size() const { return size_; }
  const std::shared_ptr<const WiredMemoryPolicy>& policy() const { return policy_; }
  bool isActive() const { return active_; }

  // Blocks until admitted; throws runtime::CancellationError when stop is requested first.
  // Returns the wired limit applied. Starting an active ticket does nothing but return it.
  std::int64_t start(const std::stop_token& stop = {});
  // Returns the wired limit applied afterwards (the earlier one when no ticket is left).
  std::int64_t end();

  // Runs body inside the ticket: started before, ended after, also when body throws.
  template <class F>
  decltype(auto) withWiredLimit(const std::stop_token& stop, F&& body) {
    start(stop);
    struct Ender {
      WiredMemoryTicket& ticket;
      ~Ender() { ticket.end(); }
    } ender{*this};
    return std::forward<F>(body)();
  }

 private:
  std::int64_t size_;
  std::shared_ptr<const WiredMemoryPolicy> policy_;
  WiredMemoryManager& manager_;
  bool active_ = false;
};

}  // namespace VantrelCommon
