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
  workers_.reserve(static_cast<std::size_t>(threads - 1));
  const std::uint64_t seen = generation_;
  // Out of threads, the team is as large as the workers that started (the caller alone at the
  // least): a task is claimed by whoever is free, so fewer hands only take longer.
  try {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this, seen] { workerLoop(seen); });
  } catch (const std::system_error&) {
  }
  threads_.store(static_cast<int>(workers_.size()) + 1, std::memory_order_relaxed);
}

void WorkerTeam::stop() {
  stopping_.store(true);
  // A new generation with no tasks wakes every sleeper, which then sees the stop.
  ++generation_;
  state_.store(static_cast<std::uint64_t>(generation_) << 32);
  wake_.fetch_add(1);
  wake_.notify_all();
  for (auto& w : workers_) w.join();
  workers_.clear();
}

void WorkerTeam::workerLoop(std::uint64_t seen) {
  while (true) {
    std::uint64_t s = state_.load(std::memory_order_acquire);
    if ((s >> 32) == seen) {
      // Spin, then sleep until the next job.
      const auto until = std::chrono::steady_clock::now() + kSpin;
      int spins = 0;
      while ((s >> 32) == seen) {
        pause();
        if (++spins == 64) {
          spins = 0;
          // Yielding lets a thread that waits for this CPU (the one that feeds the team, when
          // the machine has more runnable threads than CPUs) run first.
          std::this_thread::yield();
          if (std::chrono::steady_clock::now() > until) {
            const std::uint32_t epoch = wake_.load();
            sleepers_.fetch_add(1);
            if ((state_.load() >> 32) == seen) wake_.wait(epoch);
            sleepers_.fetch_sub(1);
          }
        }
        s = state_.load(std::memory_order_acquire);
      }
    }
    if (stopping_.load()) return;
    seen = s >> 32;
    work(s);
  }
}

void WorkerTeam::work(std::uint64_t s) {
  const std::uint32_t generation = static_cast<std::uint32_t>(s >> 32);
  Job& job = jobs_[generation & 1u];
  const std::uint32_t tasks = job.tasks.load(std::memory_order_relaxed);
  auto* fn = job.fn.load(std::memory_order_relaxed);
  void* context = job.context.load(std::memory_order_relaxed);
  while (true) {
    if ((s >> 32) != generation) return;  // a newer job: this one is complete
    const std::uint32_t next = static_cast<std::uint32_t>(s);
    if (next >= tasks) return;
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      if (profile::enabled()) {
        const std::int64_t started = profile::now();
        fn(context, next);
        profile::addTask(profile::now() - started);
      } else {
        fn(context, next);
      }
      job.done.fetch_add(1, std::memory_order_release);
      s = state_.load(std::memory_order_acquire);
    }
  }
}

void WorkerTeam::run(std::size_t tasks, void (*fn)(void*, std::size_t), void* context) {
  if (threads() == 1 || tasks <= 1 || tasks > 0xFFFFFFFFu ||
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
  const std::uint64_t published = static_cast<std::uint64_t>(generation) << 32;
  state_.store(published, std::memory_order_seq_cst);
  if (sleepers_.load(std::memory_order_seq_cst) > 0) {
    wake_.fetch_add(1);
    wake_.notify_all();
  }
  work(published);
  while (job.done.load(std::memory_order_acquire) < tasks) pause();
  if (started != 0) profile::addJob(profile::now() - started, threads());
  busy_.store(false, std::memory_order_release);
}

}  // namespace cpu_kernels
