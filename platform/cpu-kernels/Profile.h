#pragma once

// Where the kernels' time goes, collected only while enabled (a bench's profile of a decode
// step): the wall time of each kind of kernel on the thread that runs it (time in a nested
// kind counts for that kind alone), and the worker team's jobs: their wall time on the thread
// that starts them, and the time the threads spend in tasks. Disabled, each probe is one
// relaxed load.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace cpu_kernels {

enum class ProfileKind : int {
  quantizedProducts,
  denseProducts,
  attention,
  norms,
  rotary,
  activations,
  embeddingRows,
  fusedBlocks,  // a fused block's own work between the kernels it runs
  count,
};

const char* profileKindName(ProfileKind kind);

struct ProfileTotals {
  std::array<double, static_cast<int>(ProfileKind::count)> seconds{};
  std::int64_t jobs = 0;
  double jobSeconds = 0;     // the jobs' wall time, on the thread that starts them
  double threadSeconds = 0;  // the same times the threads of each job
  double taskSeconds = 0;    // time in tasks, summed over the threads
};

namespace profile {

namespace detail {
extern std::atomic<bool> on;
}

inline bool enabled() {
  return detail::on.load(std::memory_order_relaxed);
}
// Starts collecting from zero, or stops.
void enable(bool on);
ProfileTotals totals();

inline std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void addJob(std::int64_t wallNanoseconds, int threads);
void addTask(std::int64_t nanoseconds);

// The time from construction to destruction counts for a kind, less the time of the scopes
// nested in it on the same thread.
class Scope {
 public:
  explicit Scope(ProfileKind kind) {
    if (enabled()) open(kind);
  }
  ~Scope() {
    if (active_) close();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  void open(ProfileKind kind);
  void close();

  bool active_ = false;
  ProfileKind kind_ = ProfileKind::count;
  std::int64_t start_ = 0;
  std::int64_t nested_ = 0;
  Scope* parent_ = nullptr;
};

}  // namespace profile
}  // namespace cpu_kernels
