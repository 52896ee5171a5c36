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

void WorkerTeam::start(int threads) {
  if (threads <= 0) threads = availableCpus();
  stopping_.store(false);
  shares_ = std::make_unique<Share[]>(static_cast<std::size_t>(threads));
  workers_.reserve(static_cast<std::size_t>(threads - 1));
  const std::uint32_t seen = generation_;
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
  // A new generation wakes every sleeper, which then sees the stop.
  published_.store(++generation_);
  wake_.fetch_add(1);
  wake_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

void WorkerTeam::workerLoop(int self, std::uint32_t seen) {
  while (true) {
    std::uint32_t g = published_.load(std::memory_order_acquire);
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
            if (published_.load() == seen) wake_.wait(epoch);
            sleepers_.fetch_sub(1);
          }
        }
        g = published_.load(std::memory_order_acquire);
      }
    }
    if (stopping_.load()) return;
    seen = g;
    work(g, self);
  }
}

namespace {

constexpr std::uint64_t packShare(std::uint32_t generation, std::uint32_t next, std::uint32_t end) {
  return static_cast<std::uint64_t>(generation) << 32 | static_cast<std::uint64_t>(next) << 16 |
         end;
}

}  // namespace

void WorkerTeam::work(std::uint32_t generation, int self) {
  Job& job = jobs_[generation & 1u];
  auto* fn = job.fn.load(std::memory_order_relaxed);
  void* context = job.context.load(std::memory_order_relaxed);
  const int threads = this->threads();
  // A claim that succeeds finds the share still of this generation, so the job is not done and
  // its fields read above are this generation's.
  auto claim = [generation](Share& share, bool front, std::uint32_t& task) {
    std::uint64_t s = share.state.load(std::memory_order_acquire);
    while (true) {
      const auto next = static_cast<std::uint32_t>(s >> 16 & 0xFFFF);
      const auto end = static_cast<std::uint32_t>(s & 0xFFFF);
      if (static_cast<std::uint32_t>(s >> 32) != generation || next >= end) return false;
      task = front ? next : end - 1;
      const std::uint64_t claimed =
          front ? packShare(generation, next + 1, end) : packShare(generation, next, end - 1);
      if (share.state.compare_exchange_weak(s, claimed, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
        return true;
    }
  };
  const bool profiling = profile::enabled();
  std::int64_t taskNanoseconds = 0;
  std::uint32_t ran = 0;
  for (int k = 0; k < threads; ++k) {
    Share& share = shares_[static_cast<std::size_t>((self + k) % threads)];
    std::uint32_t task = 0;
    while (claim(share, k == 0, task)) {
      if (profiling) {
        const std::int64_t started = profile::now();
        fn(context, task);
        taskNanoseconds += profile::now() - started;
      } else {
        fn(context, task);
      }
      ++ran;
    }
  }
  if (profiling && ran > 0) profile::addTask(taskNanoseconds);
  if (ran > 0) job.done.fetch_add(ran, std::memory_order_release);
}

void WorkerTeam::run(std::size_t tasks, void (*fn)(void*, std::size_t), void* context) {
  if (threads() == 1 || tasks <= 1 || tasks > kMaxTasks ||
      busy_.exchange(true, std::memory_order_acquire)) {
    for (std::size_t t = 0; t < tasks; ++t) fn(context, t);
    return;
  }
  const std::int64_t started = profile::enabled() ? profile::now() : 0;
  const std::uint32_t generation = ++generation_;
  Job& job = jobs_[generation & 1u];
  job.fn.store(fn, std::memory_order_relaxed);
  job.context.store(context, std::memory_order_relaxed);
  job.tasks.store(static_cast<std::uint32_t>(tasks), std::memory_order_relaxed);
  job.done.store(0, std::memory_order_relaxed);
  // Contiguous shares, as even as the count allows.
  const auto n = static_cast<std::uint32_t>(tasks);
  const auto threads = static_cast<std::uint32_t>(this->threads());
  for (std::uint32_t t = 0; t < threads; ++t) {
    shares_[t].state.store(packShare(generation, t * n / threads, (t + 1) * n / threads),
                           std::memory_order_relaxed);
  }
  published_.store(generation, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    wake_.fetch_add(1);
    wake_.notify_all();
  }
  work(generation, 0);
  while (job.done.load(std::memory_order_acquire) < tasks) pause();
  if (started != 0) profile::addJob(profile::now() - started, static_cast<int>(threads));
  busy_.store(false, std::memory_order_release);
}

}  // namespace cpu_kernels
