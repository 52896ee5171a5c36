/*
 * Measures the throughput of a chunked parallel sum, of a channel between two threads and of small
 * jobs on a serial executor. Each benchmark reports items processed, so that results are read per
 * element, value or job. The thread pool is shared across runs, while every channel iteration
 * builds its own channel and producer.
 */
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "runtime/Channel.h"
#include "runtime/SerialExecutor.h"
#include "runtime/ThreadPool.h"

namespace {

void BM_ParallelForSum(benchmark::State& state) {
  std::vector<float> data(static_cast<std::size_t>(state.range(0)), 1.0f);
  std::vector<double> partial(runtime::ThreadPool::shared().size() + 1);
  for (auto _ : state) {
    runtime::ThreadPool::shared().parallelForChunks(
        0, data.size(),
        [&](std::size_t begin, std::size_t end) {
          double sum = 0;
          for (std::size_t i = begin; i < end; ++i) sum += data[i];
          // Keeps the compiler from dropping the loop, as the sum is not used otherwise.
          benchmark::DoNotOptimize(sum);
        },
        4096);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParallelForSum)->Arg(1 << 10)->Arg(1 << 16)->Arg(1 << 22);

void BM_ChannelPostReceive(benchmark::State& state) {
  for (auto _ : state) {
    // A finished channel cannot be reused, so thread start and join are part of the measured time.
    runtime::Channel<int> channel;
    std::thread producer([&] {
      for (int i = 0; i < 10000; ++i) channel.post(i);
      channel.finish();
    });
    long sum = 0;
    for (int value : channel) sum += value;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ChannelPostReceive);

void BM_SerialExecutorPost(benchmark::State& state) {
  runtime::SerialExecutor executor;
  long counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) executor.post([&] { ++counter; });
    // Makes each iteration include running its 1000 jobs, not just posting them, and leaves none
    // behind when counter is read.
    executor.drain();
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SerialExecutorPost);

}  // namespace
