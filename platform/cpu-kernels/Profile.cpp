/*
 * Sums kernel time in one process-wide set of atomic counters and hands it out in seconds. A scope
 * that opens becomes its thread's current one and remembers the one it replaced; closing it books
 * its time under its kind and puts that one back. Jobs and tasks add to counters of their own.
 */
#include "cpu-kernels/Profile.h"

namespace cpu_kernels {

namespace {

constexpr int kKinds = static_cast<int>(ProfileKind::count);

struct Counters {
  std::array<std::atomic<std::int64_t>, kKinds> kinds{};
  std::atomic<std::int64_t> jobs{0};
  std::atomic<std::int64_t> jobNanoseconds{0};
  std::atomic<std::int64_t> threadNanoseconds{0};
  std::atomic<std::int64_t> taskNanoseconds{0};
};

Counters& counters() {
  static Counters c;
  return c;
}

// One per thread, so a scope is never charged for time spent in a scope on another thread.
thread_local profile::Scope* current = nullptr;

}  // namespace

const char* profileKindName(ProfileKind kind) {
  switch (kind) {
    case ProfileKind::quantizedProducts:
      return "quantized products";
    case ProfileKind::denseProducts:
      return "dense products";
    case ProfileKind::attention:
      return "attention";
    case ProfileKind::norms:
      return "norms";
    case ProfileKind::rotary:
      return "rotary embedding";
    case ProfileKind::activations:
      return "activations";
    case ProfileKind::embeddingRows:
      return "embedding rows";
    case ProfileKind::fusedBlocks:
      return "fused blocks' own work";
    case ProfileKind::count:
      break;
  }
  return "?";
}

namespace profile {

namespace detail {
std::atomic<bool> on{false};
}

// Stopping clears the counters as starting does, so totals() has to be read before enable(false).
void enable(bool on) {
  Counters& c = counters();
  for (auto& k : c.kinds) k.store(0);
  c.jobs.store(0);
  c.jobNanoseconds.store(0);
  c.threadNanoseconds.store(0);
  c.taskNanoseconds.store(0);
  detail::on.store(on);
}

ProfileTotals totals() {
  const Counters& c = counters();
  ProfileTotals t;
  for (int i = 0; i < kKinds; ++i) t.seconds[i] = static_cast<double>(c.kinds[i].load()) * 1e-9;
  t.jobs = c.jobs.load();
  t.jobSeconds = static_cast<double>(c.jobNanoseconds.load()) * 1e-9;
  t.threadSeconds = static_cast<double>(c.threadNanoseconds.load()) * 1e-9;
  t.taskSeconds = static_cast<double>(c.taskNanoseconds.load()) * 1e-9;
  return t;
}

// A job of 10 ns on 4 threads adds 10 to the wall time and 40 to the thread time, the upper figure
// to hold task time against.
void addJob(std::int64_t wallNanoseconds, int threads) {
  Counters& c = counters();
  c.jobs.fetch_add(1, std::memory_order_relaxed);
  c.jobNanoseconds.fetch_add(wallNanoseconds, std::memory_order_relaxed);
  c.threadNanoseconds.fetch_add(wallNanoseconds * threads, std::memory_order_relaxed);
}

void addTask(std::int64_t nanoseconds) {
  counters().taskNanoseconds.fetch_add(nanoseconds, std::memory_order_relaxed);
}

void Scope::open(ProfileKind kind) {
  active_ = true;
  kind_ = kind;
  parent_ = current;
  current = this;
  start_ = now();
}

// The parent is charged the whole elapsed time, deeper scopes included: an outer scope of 100 ns
// around one of 30 ns books 70 for itself and 30 for the inner kind.
void Scope::close() {
  const std::int64_t elapsed = now() - start_;
  counters().kinds[static_cast<int>(kind_)].fetch_add(elapsed - nested_, std::memory_order_relaxed);
  if (parent_) parent_->nested_ += elapsed;
  current = parent_;
}

}  // namespace profile
}  // namespace cpu_kernels
