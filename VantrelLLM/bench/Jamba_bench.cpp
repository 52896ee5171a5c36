// Decoding and prefill of a random Jamba checkpoint: hidden size 1024, 12 layers (attention at
// layers 4 and 10, Mamba-1 mixers elsewhere, eight experts on every second layer), bfloat16.
// Prefill tokens/s in chunks of 512 up to each context with the peak resident memory, decode
// tokens/s at batch 1 at contexts 128, 2048 and 8192 (a few steps each), the process's resident
// memory after 1024 and 8192 positions, the operations of one decode step and the bytes it reads
// against the machine's read bandwidth (membw, measured in the same run). First one mixer's
// scan of a 512-position chunk through the kernel against the loop over positions, with the
// peak memory each adds; the prefill figures then also tell what the loop would cost there.
//
//   VantrelLLM_Jamba_bench [--contexts 128,2048,8192] [--decode 8] [--membw <binary>]

#include <mlx/mlx.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelLLM/models/JambaMambaMixer.h"
#include "cpu-kernels/Isa.h"
#include "cpu-kernels/Mamba1Scan.h"
#include "cpu-kernels/WorkerTeam.h"
#include "support/BenchArguments.h"
#include "support/BenchClock.h"
#include "support/ChunkedContext.h"
#include "support/ProcessMemory.h"
#include "support/RandomModel.h"
#include "test-support/SpeedFigures.h"

namespace mx = mlx::core;
using namespace VantrelCommon;
using namespace benchsupport;

namespace {

constexpr int kVocabulary = 32000;

const char* kJamba = R"({"model_type": "jamba", "vocab_size": 32000, "hidden_size": 1024,
    "intermediate_size": 2048, "num_hidden_layers": 12, "num_attention_heads": 8,
    "num_key_value_heads": 2, "attn_layer_offset": 4, "attn_layer_period": 6,
    "expert_layer_offset": 1, "expert_layer_period": 2, "mamba_d_conv": 4, "mamba_d_state": 16,
    "mamba_expand": 2, "num_experts": 8, "num_experts_per_tok": 2, "rms_norm_eps": 1e-6,
    "max_position_embeddings": 16384, "tie_word_embeddings": false})";

// Bytes of the parameters one decode step reads: all but the experts not chosen (two of eight
// per sparse layer) and the embedding rows not looked up.
double decodeStepBytes(LanguageModel& model) {
  double bytes = 0;
  for (const auto& [key, a] : model.parameters().flattened()) {
    if (key.find("switch_mlp") != std::string::npos)
      bytes += static_cast<double>(a.nbytes()) * 2.0 / 8.0;
    else if (key.find("embed_tokens") == std::string::npos)
      bytes += static_cast<double>(a.nbytes());
  }
  return bytes;
}

void printOperations(LanguageModel& model) {
  auto cache = model.newCache(std::nullopt);
  mx::eval((model)(mx::array({1, 2, 3, 4}, {1, 4}, mx::int32), cache));
  evalCaches(cache);
  auto logits = model(mx::array({5}, {1, 1}, mx::int32), cache);
  const auto counts = test_support::operationCounts(logits);
  int total = 0;
  std::vector<std::pair<int, std::string>> byCount;
  for (const auto& [name, n] : counts) {
    total += n;
    byCount.emplace_back(n, name);
  }
  std::sort(byCount.rbegin(), byCount.rend());
  std::printf("a decode step has %d operations; the most frequent:", total);
  for (std::size_t i = 0; i < std::min<std::size_t>(8, byCount.size()); ++i)
    std::printf(" %s %d%s", byCount[i].second.c_str(), byCount[i].first,
                i + 1 < std::min<std::size_t>(8, byCount.size()) ? "," : "\n");
  mx::eval(logits);
}

struct ScanTimes {
  double kernel = 0, loop = 0;  // seconds per 512-position chunk
};

void measureModel(LanguageModel& model, const std::vector<int>& contexts, int decodeTokens,
                  double bandwidth, const ScanTimes& scan) {
  int mambaLayers = 0;
  for (const auto& [key, a] : model.parameters().flattened())
    if (key.ends_with("mamba.A_log")) ++mambaLayers;
  ChunkedContext run(model, kVocabulary, "  ");
  const double stepBytes = decodeStepBytes(model);
  for (int context : contexts) {
    if (context > run.held) {
      const int from = run.held;
      const double rate = run.feed(context - run.held);
      // The same chunks with every mixer scanning through the loop instead, from the scan's
      // own times: each chunk takes the loop's extra time once per Mamba layer.
      const double withLoop = 1.0 / (1.0 / rate + mambaLayers * (scan.loop - scan.kernel) / 512);
      std::printf(
          "  prefill %.1f tok/s from %d to %d positions (chunks of 512; with the loop "
          "scan about %.1f tok/s), peak resident %.0f MiB\n",
          rate, from, run.held, withLoop, peakResidentMiB());
    }
    const double rate = run.decode(decodeTokens);
    std::printf(
        "  decode %.1f tok/s at context %d: %.2f GB/s of weights, %.0f%% of membw's "
        "%.1f GB/s\n",
        rate, context, rate * stepBytes / 1e9,
        bandwidth > 0 ? 100.0 * rate * stepBytes / 1e9 / bandwidth : 0.0, bandwidth);
    std::fflush(stdout);
  }
}

// One mixer's scan of a 512-position chunk (2048 channels, state 16, bfloat16): the kernel,
// then the loop over the positions, each with the growth of the peak resident memory it causes.
ScanTimes measureScan() {
  mx::random::seed(3);
  const int T = 512, I = 2048, N = 16;
  auto u = mx::astype(mx::random::normal({1, T, I}), mx::bfloat16);
  auto delta = mx::astype(mx::random::uniform(0.01f, 0.5f, {1, T, I}), mx::bfloat16);
  auto a = mx::astype(mx::negative(mx::exp(mx::random::normal({I, N}))), mx::bfloat16);
  auto b = mx::astype(mx::random::normal({1, T, N}), mx::bfloat16);
  auto c = mx::astype(mx::random::normal({1, T, N}), mx::bfloat16);
  auto d = mx::astype(mx::ones({I}), mx::bfloat16);
  auto s = mx::astype(mx::random::normal({1, I, N}), mx::bfloat16);
  mx::eval({u, delta, a, b, c, d, s});
  auto composition = [](const std::vector<mx::array>& in) {
    auto [y, next] = VantrelLLM::mamba1ScanLoop(in[0], in[1], in[2], in[3], in[4], in[5], in[6]);
    return std::vector<mx::array>{y, next};
  };
  // The peak grows with the first run, the warm-up.
  auto time = [&](int reps, auto run) {
    const double before = peakResidentMiB();
    run();
    const double growth = peakResidentMiB() - before;
    const auto start = Clock::now();
    for (int i = 0; i < reps; ++i) run();
    return std::pair{seconds(start) / reps, growth};
  };
  const auto [kernel, kernelGrowth] = time(10, [&] {
    auto [y, next] = *cpu_kernels::mamba1Scan(u, delta, a, b, c, d, s, composition);
    mx::eval({y, next});
  });
  const auto [loop, loopGrowth] = time(2, [&] {
    auto [y, next] = VantrelLLM::mamba1ScanLoop(u, delta, a, b, c, d, s);
    mx::eval({y, next});
  });
  std::printf(
      "one mixer's scan of 512 positions (2048 channels, state 16, bf16): kernel %.2f ms "
      "(%.0f tok/s), loop %.1f ms (%.0f tok/s), %.0fx; the loop's first run raised the peak "
      "resident memory by %.0f MiB, the kernel's by %.0f MiB\n",
      kernel * 1e3, T / kernel, loop * 1e3, T / loop, loop / kernel, loopGrowth, kernelGrowth);
  return {kernel, loop};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<int> contexts = {128, 2048, 8192};
    int decodeTokens = 8;
    std::string membw;
    readArguments(argc, argv, [&](const std::string& name, auto value) {
      if (name == "--contexts") {
        contexts = integerList(value());
      } else if (name == "--decode") {
        decodeTokens = std::stoi(value());
      } else if (name == "--membw") {
        membw = value();
      } else {
        return false;
      }
      return true;
    });
    const int threads = cpu_kernels::WorkerTeam::shared().threads();
    if (membw.empty()) membw = test_support::buildMembw();
    const double bandwidth = test_support::readBandwidth(membw, threads);
    std::printf("kernels %s, %d threads, membw read %.1f GB/s\n",
                cpu_kernels::isaName(cpu_kernels::activeIsa()), threads, bandwidth);
    // The scans first, while the peak resident memory is still low.
    const auto scan = measureScan();
    auto model = randomModel(kJamba, "jamba", [](const std::string& key) {
      return key.ends_with("A_log") || key.ends_with("norm.weight") ||
             key.ends_with("layernorm.weight");
    });
    std::printf("jamba (random, bf16): a decode step reads %.0f MiB of weights\n",
                decodeStepBytes(*model) / 1048576);
    printOperations(*model);
    measureModel(*model, contexts, decodeTokens, bandwidth, scan);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
