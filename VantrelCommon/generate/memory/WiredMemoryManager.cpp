/*
 * Keeps the active tickets in one list under a mutex and derives the wired limit from it at each
 * start and end. A starting ticket waits until its policy admits it, then is listed and the limit
 * recomputed; an ending one is removed, the limit recomputed or restored, and the waiters woken.
 * admits and applyLimit read the list without locking, so their callers must hold the mutex.
 */
#include "VantrelCommon/generate/memory/WiredMemoryManager.h"

#include <mlx/memory.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "runtime/Cancellation.h"
#include "runtime/Fatal.h"

namespace VantrelCommon {

WiredMemoryManager& WiredMemoryManager::shared() {
  static WiredMemoryManager manager(
      [](std::size_t limit) { return mlx::core::set_wired_limit(limit); });
  return manager;
}

WiredMemoryManager::WiredMemoryManager(LimitSetter setLimit, std::int64_t baseline)
    : setLimit_(std::move(setLimit)), baseline_(baseline) {}

std::int64_t WiredMemoryManager::baseline() const {
  return baseline_;
}

std::optional<std::int64_t> WiredMemoryManager::currentLimit() const {
  std::lock_guard lock(mutex_);
  return currentLimit_;
}

int WiredMemoryManager::activeTicketCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(active_.size());
}

bool WiredMemoryManager::admits(const WiredMemoryTicket& ticket) const {
  const std::string identity = ticket.policy()->identity();
  std::vector<std::int64_t> sizes;
  for (const auto& a : active_) {
    // Tickets of other identities don't count against this one, however large they are.
    if (a.policy->identity() == identity) sizes.push_back(a.size);
  }
  return ticket.policy()->canAdmit(baseline_, sizes, ticket.size());
}

std::int64_t WiredMemoryManager::applyLimit() {
  // One limit per identity, from the policy of the group's earliest ticket.
  std::map<std::string, std::pair<const WiredMemoryPolicy*, std::vector<std::int64_t>>> groups;
  for (const auto& a : active_) {
    auto& group = groups[a.policy->identity()];
    if (!group.first) group.first = a.policy.get();
    group.second.push_back(a.size);
  }
  std::int64_t limit = 0;
  for (const auto& [identity, group] : groups) {
    // Groups overlap rather than add up: group limits of 30 and 50 give 50, not 80.
    limit = std::max(limit, group.first->limit(baseline_, group.second));
  }
  const std::size_t previous =
      setLimit_(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
  // currentLimit_ is absent only while no limit of ours is applied, so just the first ticket saves
  // the earlier value. Later calls get back a limit set here, which must not overwrite it.
  if (!currentLimit_) limitBeforeTickets_ = previous;
  currentLimit_ = limit;
  return limit;
}

std::int64_t WiredMemoryManager::start(const WiredMemoryTicket& ticket,
                                       const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  // The wait releases the mutex, so other tickets can end meanwhile. It returns the predicate's
  // last value: a ticket that is admissible at once starts even if stop was already requested.
  if (!changed_.wait(lock, stop, [&] { return admits(ticket); })) {
    throw runtime::CancellationError();
  }
  // The ticket's address is its key in end(), and the shared policy pointer keeps the policy alive
  // while listed.
  active_.push_back({&ticket, ticket.size(), ticket.policy()});
  return applyLimit();
}

std::int64_t WiredMemoryManager::end(const WiredMemoryTicket& ticket) {
  std::int64_t limit = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(active_.begin(), active_.end(),
                           [&](const Active& a) { return a.ticket == &ticket; });
    if (it == active_.end())
      runtime::fatal("WiredMemoryManager: ending a ticket that is not active");
    active_.erase(it);
    if (active_.empty()) {
      setLimit_(limitBeforeTickets_);
      // Reset so that the next first ticket saves the limit in force at that time.
      currentLimit_.reset();
      limit = static_cast<std::int64_t>(
          std::min<std::size_t>(limitBeforeTickets_, std::numeric_limits<std::int64_t>::max()));
    } else {
      limit = applyLimit();
    }
  }
  // Wakes every waiter, because they may wait under different policies and a single one woken
  // might still not be admitted.
  changed_.notify_all();
  return limit;
}

WiredMemoryTicket::WiredMemoryTicket(std::int64_t size,
                                     std::shared_ptr<const WiredMemoryPolicy> policy,
                                     WiredMemoryManager& manager)
    : size_(size), policy_(std::move(policy)), manager_(manager) {
  if (!policy_) runtime::fatal("WiredMemoryTicket: no policy");
}

WiredMemoryTicket::~WiredMemoryTicket() {
  if (active_) end();
}

std::int64_t WiredMemoryTicket::start(const std::stop_token& stop) {
  if (active_) return manager_.currentLimit().value_or(0);
  const std::int64_t limit = manager_.start(*this, stop);
  // Set only once the manager has admitted the ticket, so a cancelled wait leaves nothing for the
  // destructor to end.
  active_ = true;
  return limit;
}

std::int64_t WiredMemoryTicket::end() {
  if (!active_) return manager_.currentLimit().value_or(0);
  active_ = false;
  return manager_.end(*this);
}

}  // namespace VantrelCommon
