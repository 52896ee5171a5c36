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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/kernels/ShortConvolution.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "cpu-kernels/Isa.h"
#include "cpu-kernels/WorkerTeam.h"
#include "support/BenchArguments.h"
#include "test-support/SpeedFigures.h"

namespace mx = mlx::core;
using namespace VantrelCommon;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kVocabulary = 65536;
constexpr int kConvolutionLayers = 8;

const char* kLFM2 = R"({"model_type": "lfm2", "vocab_size": 65536, "hidden_size": 1024,
    "num_hidden_layers": 12, "num_attention_heads": 16, "num_key_value_heads": 8,
    "norm_eps": 1e-5, "conv_bias": false, "conv_L_cache": 3, "block_dim": 1024,
    "block_ff_dim": 6656, "block_multiple_of": 256, "block_ffn_dim_multiplier": 1.0,
    "block_auto_adjust_ff_dim": true, "full_attn_idxs": [2, 5, 8, 10]})";

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

std::shared_ptr<LanguageModel> randomModel() {
  auto model = VantrelLLM::LLMTypeRegistry::shared().createModel(kLFM2, "lfm2");
  mx::random::seed(7);
  std::vector<std::pair<std::string, mx::array>> updates;
  for (const auto& [key, value] : model->parameters().flattened()) {
    auto v = mx::multiply(mx::random::normal(value.shape()), mx::array(0.02f));
    if (key.ends_with("norm.weight")) v = mx::add(v, mx::array(1.0f));
    updates.emplace_back(key, mx::astype(v, mx::bfloat16));
  }
  model->update(nn::ModuleParameters::unflattened(updates));
  std::vector<mx::array> values;
  for (const auto& [key, value] : model->parameters().flattened()) values.push_back(value);
  mx::eval(values);
  model->train(false);
  return model;
}

// Bytes of weights one decoding step reads: every parameter but the embedding rows it does not
// look up (the tied table is read whole as the output head).
double stepBytes(LanguageModel& model) {
  double bytes = 0;
  for (const auto& [key, a] : model.parameters().flattened()) bytes += a.nbytes();
  return bytes;
}

void evalCaches(const KVCacheList& cache) {
  std::vector<mx::array> arrays;
  for (const auto& c : cache)
    for (const auto& a : c->state()) arrays.push_back(a);
  mx::eval(arrays);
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
  auto model = randomModel();
  const double bytes = stepBytes(*model);
  const double bandwidth =
      test_support::readBandwidth(membw, cpu_kernels::WorkerTeam::shared().threads());
  std::printf("a step reads %.1f MB of weights; membw read %.1f GB/s\n", bytes / 1e6, bandwidth);
  auto cache = model->newCache(std::nullopt);
  mx::random::seed(11);
  int held = 0;
  bool reported1k = false, reported8k = false;
  auto feed = [&](int count) {
    const auto start = Clock::now();
    for (int done = 0; done < count;) {
      const int n = std::min(512, count - done);
      auto tokens = mx::random::randint(0, kVocabulary, {1, n}, mx::int32);
      // As the chunked prefill does: the chunk's logits are dropped unevaluated.
      (*model)(tokens, cache);
      evalCaches(cache);
      done += n;
      held += n;
      if (!reported1k && held >= 1024) {
        std::printf("  resident %.0f MiB after %d positions\n", residentMiB(), held);
        reported1k = true;
      }
      if (!reported8k && held >= 8192) {
        std::printf("  resident %.0f MiB after %d positions\n", residentMiB(), held);
        reported8k = true;
      }
    }
    return count / seconds(start);
  };
  bool onKernels = true;
  for (int context : contexts) {
    if (context > held) {
      const int from = held;
      const double rate = feed(context - held);
      std::printf("  prefill %.1f tok/s from %d to %d positions\n", rate, from, held);
    }
    if (context == contexts.front()) {
      onKernels = reportStepOperations(*model, cache);
      ++held;
    }
    auto token = mx::array({1}, {1, 1}, mx::int32);
    mx::eval((*model)(token, cache));  // warm-up
    const auto start = Clock::now();
    for (int i = 0; i < decodeTokens; ++i) {
      auto logits = (*model)(token, cache);
      token = mx::reshape(mx::astype(mx::argmax(logits, -1), mx::int32), {1, 1});
      mx::eval(token);
      evalCaches(cache);
    }
    const double rate = decodeTokens / seconds(start);
    held += decodeTokens + 1;
    std::printf("  decode %.1f tok/s at context %d: weights %.2f GB/s", rate, context,
                bytes * rate / 1e9);
    if (bandwidth > 0) std::printf(", %.0f%% of membw", 100.0 * bytes * rate / 1e9 / bandwidth);
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("  resident %.0f MiB at the end (%d positions)\n", residentMiB(), held);
  return onKernels;
}

void measureConvolutionStep() {
  mx::random::seed(3);
  auto window = mx::astype(mx::random::normal({1, 2, 1024}), mx::bfloat16);
  auto x = mx::astype(mx::random::normal({1, 1, 1024}), mx::bfloat16);
  auto weight = mx::astype(mx::random::normal({1024, 3, 1}), mx::bfloat16);
  mx::eval(window, x, weight);
  auto time = [&](auto run) {
    for (int i = 0; i < 20; ++i) run();
    const auto start = Clock::now();
    const int reps = 500;
    for (int i = 0; i < reps; ++i) run();
    return seconds(start) / reps * 1e6;
  };
  const double kernel = time([&] {
    auto [y, next] = shortConvolution(window, x, weight, std::nullopt);
    mx::eval(y, next);
  });
  const double composed = time([&] {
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
    std::vector<int> contexts = {128, 2048, 8192};
    int decodeTokens = 32;
    std::string membw;
    bool membwGiven = false;
    benchsupport::readArguments(argc, argv, [&](const std::string& name, auto value) {
      if (name == "--contexts") {
        contexts.clear();
        std::stringstream list(value());
        for (std::string piece; std::getline(list, piece, ',');)
          contexts.push_back(std::stoi(piece));
      } else if (name == "--decode") {
        decodeTokens = std::stoi(value());
      } else if (name == "--membw") {
        membw = value();
        membwGiven = true;
      } else {
        return false;
      }
      return true;
    });
    if (contexts.empty()) throw std::invalid_argument("--contexts needs at least one context");
    if (!membwGiven) membw = test_support::buildMembw();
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
