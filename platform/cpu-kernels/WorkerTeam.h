#pragma once

// The one team of worker threads every kernel splits its work over. Between jobs the workers
// spin for a short while (a decode step is a quick run of small jobs, and waking a sleeping
// thread costs more than most of them take), then sleep. Each thread owns a contiguous share of
// a job's tasks and claims them from its own cache line; a thread done with its share takes the
// others' last tasks, so a worker that is late (descheduled, or busy elsewhere) leaves what it
// has not started to the others instead of holding the job up.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace cpu_kernels {

class WorkerTeam {
 public:
  // threads counts the calling thread: threads − 1 workers are started, or as many of them as
  // the system lets start (threads() tells).
  explicit WorkerTeam(int threads);
  WorkerTeam(const WorkerTeam&) = delete;
  WorkerTeam& operator=(const WorkerTeam&) = delete;
  ~WorkerTeam();

  // The process-wide team, sized by $ORLET_CPU_THREADS when it holds a positive number and
  // by the CPUs this process may run on otherwise.
  static WorkerTeam& shared();
  // The CPUs this process may run on.
  static int availableCpus();

  // Threads a job runs on, the caller included. May be called from any thread.
  int threads() const noexcept { return threads_.load(std::memory_order_relaxed); }
  // Restarts the team with that many threads (0: availableCpus()); waits for a running job.
  // Not to be called from inside a task.
  void setThreads(int threads);

  // Calls fn(context, t) for every t in [0, tasks) and returns when all have returned; the
  // calling thread takes part. A job started while another runs (from another thread, or from
  // inside a task) runs on the calling thread alone. Tasks must not throw.
  void run(std::size_t tasks, void (*fn)(void* context, std::size_t task), void* context);

  // Calls body(begin, end) over [0, count) cut into ranges of roughly equal cost: one range
  // when the whole is too small to share, else a few per thread.
  template <class Body>
  void parallelRanges(std::int64_t count, std::int64_t costPerItem, Body&& body) {
    if (count <= 0) return;
    const std::int64_t total = count * (costPerItem > 0 ? costPerItem : 1);
    std::int64_t tasks = total / kMinTaskCost;
    if (tasks > 4 * threads()) tasks = 4 * threads();
    if (tasks > count) tasks = count;
    if (tasks <= 1) {
      body(std::int64_t{0}, count);
      return;
    }
    parallelFor(static_cast<std::size_t>(tasks), [&](std::size_t t) {
      const auto i = static_cast<std::int64_t>(t);
      body(i * count / tasks, (i + 1) * count / tasks);
    });
  }

  template <class Body>
  void parallelFor(std::size_t tasks, Body&& body) {
    if (tasks == 0) return;
    if (tasks == 1 || threads() == 1) {
      for (std::size_t t = 0; t < tasks; ++t) body(t);
      return;
    }
    run(
        tasks, [](void* c, std::size_t t) { (*static_cast<std::remove_reference_t<Body>*>(c))(t); },
        &body);
  }

 private:
  // Work (in elements touched) below which a range is not worth sending to another thread.
  static constexpr std::int64_t kMinTaskCost = 32768;

  // Jobs of more tasks than a share can count run on the calling thread alone.
  static constexpr std::size_t kMaxTasks = 0xFFFF;

  // One thread's mailbox for the job of a generation, in a cache line of its own, so that a
  // spinning worker finds all it needs in the one line the caller wrote: its share's state (the
  // generation in the high 32 bits, then the share's first unclaimed task and its end in 16 bits
  // each; its owner claims from the front, the others from the back), the job's function and
  // context.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> state{0};
    std::atomic<void (*)(void*, std::size_t)> fn{nullptr};
    std::atomic<void*> context{nullptr};
  };
  // What one thread ran of a generation's job (the generation in the high 32 bits, the count of
  // tasks in the low ones), in a line of its own: the caller sums them, so no two threads write
  // one line at a job's end.
  struct alignas(64) Report {
    std::atomic<std::uint64_t> ran{0};
  };

  void start(int threads);
  void stop();
  // Serves, as thread `self`, the jobs published after generation `seen`.
  void workerLoop(int self, std::uint32_t seen);
  // Runs tasks of the job of `generation`, its own share's first, until none is left; returns
  // how many it ran.
  std::uint32_t work(std::uint32_t generation, int self);

  std::atomic<bool> busy_{false};  // one job at a time: set by run() and setThreads()
  std::atomic<int> threads_{1};
  std::vector<std::thread> workers_;
  std::uint32_t generation_ = 0;   // of the latest job
  std::unique_ptr<Slot[]> slots_;  // one per thread, the caller's first
  std::unique_ptr<Report[]> reports_;
  std::atomic<int> sleepers_{0};
  std::atomic<std::uint32_t> wake_{0};  // bumped to wake sleeping workers
  std::atomic<bool> stopping_{false};
};

}  // namespace cpu_kernels
