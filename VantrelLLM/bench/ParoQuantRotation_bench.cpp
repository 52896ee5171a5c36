// A bench command for the pairwise rotation of rotation-quantized (ParoQuant) checkpoints: the
// rotation of [1, 4096] and [512, 4096] activations (groups of 128 channels, 8 rounds) against
// the 4-bit product [4096 -> 4096] it precedes (groups of 128, the rotation's groups), both
// timed in the same run, with the whole RotateQuantizedLinear layer, the operations of its
// graph, and the product's weight bytes per second against the machine's read bandwidth
// (membw, as for VantrelLLM_SmolLM2_bench), at 1 and all threads. The rotation should cost at
// most a tenth of the product. Single rows are timed 16 calls to an evaluation.
//
//   VantrelLLM_ParoQuantRotation_bench [--threads 1,8] [--membw <binary>] [--dtype bfloat16]

#include <mlx/mlx.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "VantrelLLM/bench/support/BenchArguments.h"
#include "VantrelLLM/bench/support/BenchClock.h"
#include "VantrelLLM/paroquant/PairwiseRotation.h"
#include "VantrelLLM/paroquant/RotateQuantizedLinear.h"
#include "cpu-kernels/WorkerTeam.h"
#include "test-support/SpeedFigures.h"

using namespace VantrelLLM;
using namespace benchsupport;

namespace {

namespace mx = mlx::core;

constexpr int kDims = 4096;
constexpr int kGroupSize = 128;
constexpr int kRounds = 8;
constexpr int kBits = 4;

// Microseconds per call of run(): the median over repeated evaluations of `calls` calls each
// (so that one evaluation's own cost does not count for short ones, as in a decoding step where
// the call is one operation of many), at least five evaluations and at least half a second's
// worth, after two untimed ones.
template <class Run>
double medianMicroseconds(int calls, Run run) {
  auto evaluate = [&] {
    std::vector<mx::array> outputs;
    for (int i = 0; i < calls; ++i) outputs.push_back(run());
    mx::eval(outputs);
  };
  for (int i = 0; i < 2; ++i) evaluate();
  std::vector<double> times;
  const auto start = Clock::now();
  while (times.size() < 5 || (seconds(start) < 0.5 && times.size() < 2000)) {
    const auto at = Clock::now();
    evaluate();
    times.push_back(seconds(at) * 1e6 / calls);
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

// Valid random parameters: every round of every group pairs a permutation of its channels.
nn::ModuleParameters randomRotation() {
  std::vector<mx::array> rounds;
  for (int i = 0; i < kRounds * kDims / kGroupSize; ++i) {
    rounds.push_back(mx::random::permutation(kGroupSize, mx::random::key(i)));
  }
  auto pairs = mx::astype(mx::reshape(mx::concatenate(rounds), {kRounds, kDims}), mx::int16);
  return nn::ModuleParameters::unflattened(std::vector<std::pair<std::string, mx::array>>{
      {"theta", mx::random::uniform(-3.0f, 3.0f, {kRounds, kDims / 2})},
      {"pairs", pairs},
      {"channel_scales", mx::random::uniform(0.5f, 2.0f, {1, kDims})}});
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<int> threads;
    std::string membw;
    mx::Dtype dtype = mx::bfloat16;
    readArguments(argc, argv, [&](const std::string& name, auto value) {
      if (name == "--threads")
        threads = integerList(value());
      else if (name == "--membw")
        membw = value();
      else if (name == "--dtype") {
        const std::string type = value();
        dtype = type == "float32" ? mx::float32 : type == "float16" ? mx::float16 : mx::bfloat16;
      } else
        return false;
      return true;
    });
    if (threads.empty()) threads = {1, cpu_kernels::WorkerTeam::availableCpus()};
    if (membw.empty()) membw = test_support::buildMembw();

    const auto rotationParameters = randomRotation();
    PairwiseRotation rotation(kDims, kGroupSize, kRounds);
    rotation.update(rotationParameters);
    mx::eval(rotation.prepareDerivedRotationState());
    auto weight = mx::random::normal({kDims, kDims}, mx::float32, 0.0f, 0.02f);
    nn::QuantizedLinear product(weight, std::nullopt, kGroupSize, kBits);
    RotateQuantizedLinear layer(kDims, kDims, false, kGroupSize, kBits, kRounds);
    layer.update(product.parameters());
    layer.update(rotationParameters);
    mx::eval(layer.prepareDerivedRotationState());
    mx::eval(layer.parameters().flattened()[0].second);
    double weightBytes = 0;
    for (const auto& [key, a] : product.parameters().flattened()) weightBytes += a.nbytes();

    auto one = mx::astype(mx::random::normal({1, kDims}), dtype);
    mx::eval(one);
    std::printf("pairwise rotation D %d, G %d, K %d, before the %d-bit product [%d -> %d], %s\n",
                kDims, kGroupSize, kRounds, kBits, kDims, kDims,
                dtype == mx::float32   ? "float32"
                : dtype == mx::float16 ? "float16"
                                       : "bfloat16");
    std::printf("operations of one layer call:");
    for (const auto& [name, count] : test_support::operationCounts(layer(one)))
      std::printf(" %s %d", name.c_str(), count);
    std::printf("\n(figures of one run on a machine shared with other work)\n");
    std::printf("  %-7s %5s %12s %12s %8s %12s %14s %9s\n", "threads", "rows", "rotate us",
                "product us", "ratio", "layer us", "weights GB/s", "membw");
    for (int t : threads) {
      cpu_kernels::WorkerTeam::shared().setThreads(t);
      const double bandwidth = test_support::readBandwidth(membw, t);
      for (int rows : {1, 512}) {
        auto x = mx::astype(mx::random::normal({rows, kDims}), dtype);
        mx::eval(x);
        const int calls = rows == 1 ? 16 : 1;
        const double rotate = medianMicroseconds(calls, [&] { return rotation.rotate(x); });
        const double multiply = medianMicroseconds(calls, [&] { return product(x); });
        const double whole = medianMicroseconds(calls, [&] { return layer(x); });
        std::printf("  %-7d %5d %12.1f %12.1f %7.1f%% %12.1f %14.2f %9.1f\n", t, rows, rotate,
                    multiply, 100.0 * rotate / multiply, whole, weightBytes / multiply / 1e3,
                    bandwidth);
        std::fflush(stdout);
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
