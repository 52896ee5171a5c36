// Conversion throughput of a 1 GiB random bfloat16 checkpoint to 4-bit affine, against reading
// the same files once. The checkpoint (32 linear layers [4096, 4096], four files) is generated
// in a temporary folder when the benchmark starts and removed at the end. Counters: source
// bytes per second, and the process's peak resident size after the run (ru_maxrss; it includes
// the earlier benchmarks of the run, so run one filter at a time for a clean figure).

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "VantrelCommon/conversion/ModelConversion.h"
#include "VantrelCommon/model/LanguageModel.h"
#include "nn/Linear.h"
#include "test-support/TempFolder.h"

namespace {

using namespace VantrelCommon;
namespace fs = std::filesystem;

constexpr int kLayers = 32, kWidth = 4096, kFiles = 4;
constexpr double kSourceBytes = 2.0 * kLayers * kWidth * kWidth;

class StackModel : public BaseLanguageModel {
 public:
  StackModel() {
    for (int i = 0; i < kLayers; ++i)
      layers.push_back(std::make_shared<nn::Linear>(kWidth, kWidth, false));
    registerModules("layers", layers);
  }
  std::vector<std::shared_ptr<nn::Linear>> layers;
};

// The source folder, written once per process, one file at a time.
const test_support::TempFolder& source() {
  static const auto folder = [] {
    auto f = std::make_unique<test_support::TempFolder>();
    std::ofstream(f->path() / "config.json") << R"({"model_type": "stack"})";
    for (int file = 0; file < kFiles; ++file) {
      std::unordered_map<std::string, mx::array> weights;
      for (int i = file * kLayers / kFiles; i < (file + 1) * kLayers / kFiles; ++i) {
        weights.insert_or_assign(
            "layers." + std::to_string(i) + ".weight",
            mx::astype(mx::random::normal({kWidth, kWidth}, mx::float32, mx::random::key(i)),
                       mx::bfloat16));
      }
      mx::save_safetensors(
          (f->path() / ("model-" + std::to_string(file) + ".safetensors")).string(), weights);
    }
    return f;
  }();
  return *folder;
}

void report(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["source_bytes_per_second"] = benchmark::Counter(
      kSourceBytes * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ReadSourceOnce(benchmark::State& state) {
  const auto& folder = source();
  for (auto _ : state) {
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      if (entry.path().extension() != ".safetensors") continue;
      auto [arrays, metadata] = mx::load_safetensors(entry.path().string());
      std::vector<mx::array> all;
      for (auto& [name, array] : arrays) all.push_back(array);
      mx::eval(all);
    }
  }
  report(state);
}

void BM_ConvertTo4Bit(benchmark::State& state) {
  const auto& folder = source();
  for (auto _ : state) {
    test_support::TempFolder output;
    StackModel model;
    convert(folder.path(), std::nullopt, model, output.path() / "out", 4, 64,
            nn::QuantizationMode::Affine);
  }
  report(state);
}

BENCHMARK(BM_ReadSourceOnce)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ConvertTo4Bit)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
