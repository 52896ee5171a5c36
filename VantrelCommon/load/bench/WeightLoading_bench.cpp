// Load time and peak memory of a sharded safetensors folder (4 shards of 128 MiB, bfloat16,
// 64 tensors each; the files are in the page cache after the first run): the framework's own
// loader file after file, and the parallel loader on pools of 2 and 8 workers.
#include <benchmark/benchmark.h>
#include <mlx/mlx.h>
#include <stdlib.h>

#include <filesystem>

#include "VantrelCommon/load/ParallelSafetensorsLoading.h"
#include "VantrelCommon/load/WeightLoading.h"

namespace {

namespace mx = mlx::core;
namespace fs = std::filesystem;

// Together 4 x 64 x 2 MiB = 512 MiB. The shard names below are padded for a single digit, so
// kShards has to stay below 10.
constexpr int kShards = 4;
constexpr int kTensorsPerShard = 64;
constexpr int kRows = 1024;  // 1024 x 1024 bfloat16: 2 MiB per tensor

// Owns a temporary directory of generated shards, removed again by the destructor.
struct ShardedFolder {
  ShardedFolder() {
    std::string pattern = (fs::temp_directory_path() / "orlet-load-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the path can be taken from pattern only
    // afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
    for (int s = 0; s < kShards; ++s) {
      std::unordered_map<std::string, mx::array> tensors;
      for (int t = 0; t < kTensorsPerShard; ++t) {
        // Names run on across shards: shard 1 starts at layers.64.weight. The key s * 1000 + t
        // gives each tensor its own repeatable values.
        tensors.insert({"layers." + std::to_string(s * kTensorsPerShard + t) + ".weight",
                        mx::astype(mx::random::normal({kRows, kRows}, mx::float32, 0, 1,
                                                      mx::random::key(s * 1000 + t)),
                                   mx::bfloat16)});
      }
      mx::save_safetensors((path / ("model-0000" + std::to_string(s + 1) + "-of-0000" +
                                    std::to_string(kShards) + ".safetensors"))
                               .string(),
                           tensors);
    }
    // Lists the directory, so it has to follow the last save. No index is written, and the "model"
    // prefix selects the shards.
    files = VantrelCommon::safetensorWeightURLs(path);
  }
  ~ShardedFolder() { fs::remove_all(path); }
  fs::path path;
  std::vector<fs::path> files;
};

ShardedFolder& folder() {
  // Built on the first call and shared by the benchmarks, so the shards are written once per run.
  static ShardedFolder f;
  return f;
}

void report(benchmark::State& state, std::size_t peak) {
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
  // One iteration counts 4 x 64 x 1024 x 1024 x 2 = 536870912 bytes; the last factor is the size
  // of a bfloat16.
  state.SetBytesProcessed(state.iterations() * kShards * kTensorsPerShard * kRows * kRows * 2);
}

void BM_SequentialLoad(benchmark::State& state) {
  const auto& files = folder().files;
  std::size_t peak = 0;
  for (auto _ : state) {
    // The peak is reset for each iteration, and the largest one is reported.
    mx::reset_peak_memory();
    std::unordered_map<std::string, mx::array> all;
    for (const auto& file : files) {
      auto [arrays, metadata] = mx::load_safetensors(file.string(), mx::Device::cpu);
      std::vector<mx::array> pending;
      for (auto& [name, array] : arrays) pending.push_back(array);
      // MLX loads lazily; without this eval the loop would time little more than reading the
      // headers.
      mx::eval(pending);
      for (auto& [name, array] : arrays) all.insert_or_assign(name, array);
    }
    benchmark::DoNotOptimize(all.size());
    peak = std::max(peak, mx::get_peak_memory());
  }
  report(state, peak);
}

void BM_ParallelLoad(benchmark::State& state) {
  const auto& files = folder().files;
  // Created outside the timed loop, so starting the threads is not measured.
  runtime::ThreadPool pool(static_cast<std::size_t>(state.range(0)));
  std::size_t peak = 0;
  for (auto _ : state) {
    mx::reset_peak_memory();
    auto loaded = VantrelCommon::loadSafetensorsConcurrently(files, pool);
    benchmark::DoNotOptimize(loaded.first.size());
    peak = std::max(peak, mx::get_peak_memory());
  }
  report(state, peak);
}

// Wall-clock time is the measure, since the main thread's CPU time would leave out work done on
// other threads.
BENCHMARK(BM_SequentialLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParallelLoad)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
