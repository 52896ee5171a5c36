#include "cpu-kernels/WorkerTeam.h"

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#include "cpu-kernels/Profile.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace cpu_kernels {

namespace {

// How long an idle worker spins before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(300);

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

int threadsFromEnvironment() {
  const char* text = std::getenv("ORLET_CPU_THREADS");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n <= 0 || n > 4096) return 0;
  return static_cast<int>(n);
}

}  // namespace

int WorkerTeam::availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

WorkerTeam& WorkerTeam::shared() {
  // Never destroyed: kernels may still run while static objects of other files are destroyed.
  static WorkerTeam* team = new WorkerTeam(threadsFromEnvironment());
  return *team;
}

WorkerTeam::WorkerTeam(int threads) {
  start(threads);
}

WorkerTeam::~WorkerTeam() {
  stop();
}

void WorkerTeam::setThreads(int threads) {
  while (busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  stop();
  start(threads);
  busy_.store(false, std::memory_order_release);
}

namespace {

constexpr std::uint64_t packShare(std::uint32_t generation, std::uint32_t next, std::uint32_t end) {
  return static_cast<std::uint64_t>(generation) << 32 | static_cast<std::uint64_t>(next) << 16 |
         end;
}

constexpr std::uint32_t generationOf(std::uint64_t state) {
  return static_cast<std::uint32_t>(state >> 32);
}

}  // namespace

void WorkerTeam::start(int threads) {
  if (threads <= 0) threads = availableCpus();
  stopping_.store(false);
  const std::uint32_t seen = generation_;
  slots_ = std::make_unique<Slot[]>(static_cast<std::size_t>(threads));
  reports_ = std::make_unique<Report[]>(static_cast<std::size_t>(threads));
  for (int i = 0; i < threads; ++i) slots_[i].state.store(packShare(seen, 0, 0));
  workers_.reserve(static_cast<std::size_t>(threads - 1));
  // Out of threads, the team is as large as the workers that started (the caller alone at the
  // least): the shares of the threads that did not start are never handed out.
  try {
    for (int i = 1; i < threads; ++i)
      workers_.emplace_back([this, i, seen] { workerLoop(i, seen); });
  } catch (const std::system_error&) {
  }
  threads_.store(static_cast<int>(workers_.size()) + 1, std::memory_order_relaxed);
}

void WorkerTeam::stop() {
  stopping_.store(true);
  // A new generation in every slot wakes every worker, which then sees the stop.
  const std::uint32_t generation = ++generation_;
  for (int i = 0; i < threads(); ++i) slots_[i].state.store(packShare(generation, 0, 0));
  wake_.fetch_add(1);
  wake_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

void WorkerTeam::workerLoop(int self, std::uint32_t seen) {
  Slot& slot = slots_[static_cast<std::size_t>(self)];
  while (true) {
    std::uint32_t g = generationOf(slot.state.load(std::memory_order_acquire));
    if (g == seen) {
      // Spin, then sleep until the next job.
      const auto until = std::chrono::steady_clock::now() + kSpin;
      int spins = 0;
      while (g == seen) {
        pause();
        if (++spins == 64) {
          spins = 0;
          // Yielding lets a thread that waits for this CPU (the one that feeds the team, when
          // the machine has more runnable threads than CPUs) run first.
          std::this_thread::yield();
          if (std::chrono::steady_clock::now() > until) {
            const std::uint32_t epoch = wake_.load();
            sleepers_.fetch_add(1);
            if (generationOf(slot.state.load()) == seen) wake_.wait(epoch);
            sleepers_.fetch_sub(1);
          }
        }
        g = generationOf(slot.state.load(std::memory_order_acquire));
      }
    }
    if (stopping_.load()) return;
    seen = g;
    work(g, self);
  }
}

std::uint32_t WorkerTeam::work(std::uint32_t generation, int self) {
  Slot& own = slots_[static_cast<std::size_t>(self)];
  auto* fn = own.fn.load(std::memory_order_relaxed);
  void* context = own.context.load(std::memory_order_relaxed);
  const int threads = this->threads();
  // A claim that succeeds finds the share still of this generation, so the job is not done and
  // the function and context read above are this generation's.
  auto claim = [generation](Slot& slot, bool front, std::uint32_t& task) {
    std::uint64_t s = slot.state.load(std::memory_order_acquire);
    while (true) {
      const auto next = static_cast<std::uint32_t>(s >> 16 & 0xFFFF);
      const auto end = static_cast<std::uint32_t>(s & 0xFFFF);
      if (generationOf(s) != generation || next >= end) return false;
      task = front ? next : end - 1;
      const std::uint64_t claimed =
          front ? packShare(generation, next + 1, end) : packShare(generation, next, end - 1);
      if (slot.state.compare_exchange_weak(s, claimed, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
        return true;
    }
  };
  const bool profiling = profile::enabled();
  std::int64_t taskNanoseconds = 0;
  std::uint32_t ran = 0;
  // A worker reports what it ran of its own share before it looks for the others' last tasks,
  // and again if it took any: the thread that finishes last, and mostly finds nothing left,
  // has then told the caller before it reads the others' slots.
  std::uint32_t reported = 0;
  auto report = [&] {
    if (self == 0 || ran == reported) return;
    reports_[static_cast<std::size_t>(self)].ran.store(
        static_cast<std::uint64_t>(generation) << 32 | ran, std::memory_order_release);
    reported = ran;
  };
  for (int k = 0; k < threads; ++k) {
    Slot& slot = slots_[static_cast<std::size_t>((self + k) % threads)];
    std::uint32_t task = 0;
    while (claim(slot, k == 0, task)) {
      if (profiling) {
        const std::int64_t started = profile::now();
        fn(context, task);
        taskNanoseconds += profile::now() - started;
      } else {
        fn(context, task);
      }
      ++ran;
    }
    if (k == 0) report();
  }
  if (profiling && ran > 0) profile::addTask(taskNanoseconds);
  report();
  return ran;
}

void WorkerTeam::run(std::size_t tasks, void (*fn)(void*, std::size_t), void* context) {
  if (threads() == 1 || tasks <= 1 || tasks > kMaxTasks ||
      busy_.exchange(true, std::memory_order_acquire)) {
    for (std::size_t t = 0; t < tasks; ++t) fn(context, t);
    return;
  }
  const std::int64_t started = profile::enabled() ? profile::now() : 0;
  const std::uint32_t generation = ++generation_;
  // Contiguous shares, as even as the count allows, each written with the job into its
  // thread's slot: the state last, which hands the job over.
  const auto n = static_cast<std::uint32_t>(tasks);
  const auto threads = static_cast<std::uint32_t>(this->threads());
  for (std::uint32_t t = 0; t < threads; ++t) {
    Slot& slot = slots_[t];
    slot.fn.store(fn, std::memory_order_relaxed);
    slot.context.store(context, std::memory_order_relaxed);
    slot.state.store(packShare(generation, t * n / threads, (t + 1) * n / threads),
                     t + 1 == threads ? std::memory_order_seq_cst : std::memory_order_release);
  }
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    wake_.fetch_add(1);
    wake_.notify_all();
  }
  const std::uint32_t own = work(generation, 0);
  // Done when the counts the threads report for this generation add up to the job.
  while (true) {
    std::uint32_t done = own;
    for (std::uint32_t t = 1; t < threads; ++t) {
      const std::uint64_t r = reports_[t].ran.load(std::memory_order_acquire);
      if (generationOf(r) == generation) done += static_cast<std::uint32_t>(r);
    }
    if (done >= n) break;
    pause();
  }
  if (started != 0) profile::addJob(profile::now() - started, static_cast<int>(threads));
  busy_.store(false, std::memory_order_release);
}

}  // namespace cpu_kernels
