// Decoding a random LFM2 checkpoint: hidden size 1024, 12 layers of which 4 attend (the
// LFM2-350M shape cut to 12 layers), bfloat16. Prefill in chunks of 512 up to each context,
// decode tokens/s at batch 1 once the context reaches each of 128, 2048 and 8192 positions, the
// weight bytes a step reads per second against the machine's read bandwidth (membw) measured in
// the same run, and the resident memory after 1024 and 8192 positions (the convolution layers
// keep [1, 2, 1024] windows, so only the attention layers grow). Then the operations of one
// decoding step by primitive, which must hold the short-convolution kernel once per
// convolution layer and no framework convolution or concatenation, and one convolution step
// on the kernel against the same step composed of framework operations.
//
//   VantrelLLM_ShortConvHybrid_bench [--contexts 128,2048,8192] [--decode 32] [--membw PATH]

#include <mlx/mlx.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/kernels/ShortConvolution.h"
#include "cpu-kernels/Isa.h"
#include "cpu-kernels/WorkerTeam.h"
#include "support/BenchClock.h"
#include "support/ChunkedContext.h"
#include "support/ContextBenchOptions.h"
#include "support/ProcessMemory.h"
#include "support/RandomModel.h"
#include "test-support/SpeedFigures.h"

namespace mx = mlx::core;
using namespace VantrelCommon;
using namespace benchsupport;

namespace {

constexpr int kVocabulary = 65536;
constexpr int kConvolutionLayers = 8;

const char* kLFM2 = R"({"model_type": "lfm2", "vocab_size": 65536, "hidden_size": 1024,
    "num_hidden_layers": 12, "num_attention_heads": 16, "num_key_value_heads": 8,
    "norm_eps": 1e-5, "conv_bias": false, "conv_L_cache": 3, "block_dim": 1024,
    "block_ff_dim": 6656, "block_multiple_of": 256, "block_ffn_dim_multiplier": 1.0,
    "block_auto_adjust_ff_dim": true, "full_attn_idxs": [2, 5, 8, 10]})";

// Bytes of weights one decoding step reads: every parameter but the embedding rows it does not
// look up (the tied table is read whole as the output head).
double stepBytes(LanguageModel& model) {
  double bytes = 0;
  for (const auto& [key, a] : model.parameters().flattened()) bytes += a.nbytes();
  return bytes;
}

// Returns false when the step leaves the kernels.
bool reportStepOperations(LanguageModel& model, KVCacheList& cache) {
  auto logits = model(mx::array({1}, {1, 1}, mx::int32), cache);
  auto counts = test_support::operationCounts(logits);
  int total = 0;
  for (const auto& [name, n] : counts) total += n;
  std::printf("one decoding step: %d operations:", total);
  for (const auto& [name, n] : counts) std::printf(" %s %d,", name.c_str(), n);
  std::printf("\n");
  const int kernel = counts.contains("CpuShortConvStep") ? counts.at("CpuShortConvStep") : 0;
  const bool composed = counts.contains("Convolution") || counts.contains("Concatenate");
  std::printf("  short-convolution kernel steps %d of %d layers, framework convolutions: %s\n",
              kernel, kConvolutionLayers, composed ? "present" : "none");
  mx::eval(logits);
  evalCaches(cache);
  return kernel == kConvolutionLayers && !composed;
}

bool measure(const std::vector<int>& contexts, int decodeTokens, const std::string& membw) {
  auto model = randomModel(kLFM2, "lfm2",
                           [](const std::string& key) { return key.ends_with("norm.weight"); });
  const double bytes = stepBytes(*model);
  const double bandwidth =
      test_support::readBandwidth(membw, cpu_kernels::WorkerTeam::shared().threads());
  std::printf("a step reads %.1f MB of weights; membw read %.1f GB/s\n", bytes / 1e6, bandwidth);
  ChunkedContext run(*model, kVocabulary, "  ");
  bool onKernels = true;
  for (int context : contexts) {
    if (context > run.held) {
      const int from = run.held;
      const double rate = run.feed(context - run.held);
      std::printf("  prefill %.1f tok/s from %d to %d positions\n", rate, from, run.held);
    }
    if (context == contexts.front()) {
      onKernels = reportStepOperations(*model, run.cache);
      ++run.held;
    }
    const double rate = run.decode(decodeTokens);
    std::printf("  decode %.1f tok/s at context %d: weights %.2f GB/s", rate, context,
                bytes * rate / 1e9);
    if (bandwidth > 0) std::printf(", %.0f%% of membw", 100.0 * bytes * rate / 1e9 / bandwidth);
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("  resident %.0f MiB at the end (%d positions)\n", residentMiB(), run.held);
  return onKernels;
}

void measureConvolutionStep() {
  mx::random::seed(3);
  auto window = mx::astype(mx::random::normal({1, 2, 1024}), mx::bfloat16);
  auto x = mx::astype(mx::random::normal({1, 1, 1024}), mx::bfloat16);
  auto weight = mx::astype(mx::random::normal({1024, 3, 1}), mx::bfloat16);
  mx::eval(window, x, weight);
  const double kernel = microsecondsPerCall([&] {
    auto [y, next] = shortConvolution(window, x, weight, std::nullopt);
    mx::eval(y, next);
  });
  const double composed = microsecondsPerCall([&] {
    auto [y, next] = composedShortConvolution(window, x, weight, std::nullopt);
    mx::eval(y, next);
  });
  std::printf(
      "one convolution step (1024 channels, 3 taps, bf16): kernel %.1f us, composed %.1f us\n",
      kernel, composed);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto [contexts, decodeTokens, membw] =
        readContextBenchOptions(argc, argv, {{128, 2048, 8192}, 32, ""});
    std::printf("kernels %s, %d threads\n", cpu_kernels::isaName(cpu_kernels::activeIsa()),
                cpu_kernels::WorkerTeam::shared().threads());
    const bool onKernels = measure(contexts, decodeTokens, membw);
    measureConvolutionStep();
    if (!onKernels) {
      std::fprintf(stderr, "the decoding step left the short-convolution kernel\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
