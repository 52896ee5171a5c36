// A bench command for Gemma 4 text decoders on random 4-bit checkpoints shaped like the smallest
// published one (hidden 1536, 8 query heads and 1 KV head, head_dim 256 and global_head_dim
// 512, MLP width 6144, per-layer inputs of width 256 from a 262144-row table, sliding window
// 512, a full layer every fifth) at reduced depth, the last layers KV-shared: a dense one and
// one with the mixture-of-experts block beside every MLP. For each checkpoint, in a process of
// its own (so that its peak memory is its own): the load time and peak RSS against the
// checkpoint's size, prefill tokens per second of a 512-token prompt, decode tokens per second
// at batch 1 after 128 positions, the operations of one decode step's graph, and the bytes of
// weights a step reads per second against the machine's read bandwidth (membw), at 1 and all
// threads.
//
//   VantrelLLM_Gemma4_bench [--layers <n>] [--shared <n>] [--prompt <tokens>] [--steps <n>]
//                           [--threads 1,8] [--membw <binary>]
//
// (--case <i> --folder <checkpoint> runs one case on a written checkpoint; the command passes
// them to itself.)

#include <mlx/mlx.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/bench/support/BenchClock.h"
#include "VantrelLLM/bench/support/CheckpointLoad.h"
#include "VantrelLLM/bench/support/GreedyDecode.h"
#include "VantrelLLM/bench/support/ModelBenchOptions.h"
#include "VantrelLLM/bench/support/OwnProcess.h"
#include "VantrelLLM/bench/support/ProcessMemory.h"
#include "VantrelLLM/bench/support/RandomCheckpoint.h"
#include "VantrelLLM/models/Gemma4Text.h"
#include "cpu-kernels/WorkerTeam.h"
#include "test-support/SpeedFigures.h"
#include "test-support/TempFolder.h"

using namespace VantrelLLM;
using namespace benchsupport;

namespace {

struct Case {
  const char* name;
  bool moe;
};

const Case kCases[] = {{"gemma4 dense 4-bit", false}, {"gemma4 MoE E32 k4 4-bit", true}};

constexpr int kExperts = 32;
constexpr int kTopK = 4;

// `shared` of the `layers` layers KV-shared.
std::string configuration(const Case& c, int layers, int shared) {
  std::string text = R"({"model_type": "gemma4_text", "hidden_size": 1536, "num_hidden_layers": )" +
                     std::to_string(layers) + R"(, "num_kv_shared_layers": )" +
                     std::to_string(shared) +
                     R"(, "intermediate_size": 6144, "num_attention_heads": 8,
      "num_key_value_heads": 1, "head_dim": 256, "global_head_dim": 512,
      "hidden_size_per_layer_input": 256, "vocab_size": 262144,
      "vocab_size_per_layer_input": 262144, "sliding_window": 512, "sliding_window_pattern": 5,
      "final_logit_softcapping": 30.0, "use_double_wide_mlp": true,
      "rope_parameters": {"sliding_attention": {"rope_theta": 10000.0},
        "full_attention": {"rope_theta": 1000000.0, "partial_rotary_factor": 0.25}},
      "quantization": {"group_size": 64, "bits": 4})";
  if (c.moe) {
    text += R"(, "enable_moe_block": true, "num_experts": )" + std::to_string(kExperts) +
            R"(, "top_k_experts": )" + std::to_string(kTopK) + R"(, "moe_intermediate_size": 512)";
  }
  return text + "}";
}

// Random weights for every parameter, every matrix (embeddings and experts included) 4-bit;
// each tensor is evaluated as it is made so that writing holds one full-precision tensor at a
// time. Returns the bytes written.
std::uintmax_t writeCheckpoint(const std::string& config, const std::filesystem::path& folder) {
  auto model = LLMTypeRegistry::shared().createModel(config, "gemma4_text");
  VantrelCommon::Weights out;
  int seed = 1;
  for (const auto& [key, parameter] : model->parameters().flattened()) {
    const auto shape = parameter.shape();
    if (key.find("norm") != std::string::npos || key.ends_with("layer_scalar") ||
        key.ends_with(".scale") || key.ends_with("per_expert_scale")) {
      out.insert_or_assign(key, mx::ones(shape, mx::bfloat16));
      continue;
    }
    const auto value = mx::astype(
        mx::random::normal(shape, mx::float32, 0.0f, 0.02f, mx::random::key(seed++)), mx::bfloat16);
    if (shape.size() < 2) {
      out.insert_or_assign(key, value);
      continue;
    }
    insertQuantized(out, key, value);
  }
  std::ofstream(folder / "config.json") << config;
  mx::save_safetensors((folder / "model.safetensors").string(), out);
  return std::filesystem::file_size(folder / "model.safetensors");
}

mx::array tokens(int n) {
  return promptTokens(n, 262000);
}

double decodeRate(LanguageModel& model, int context, int steps) {
  auto cache = model.newCache(std::nullopt);
  evalWithCaches(cache, {model(tokens(context), cache)});
  return greedyStepRate(model, cache, steps);
}

// The prompt through every layer into the caches, and the tied head at its last position only
// (as generation needs it).
double prefillRate(LanguageModel& model, int prompt) {
  auto& text = dynamic_cast<Gemma4TextModel&>(model);
  auto cache = model.newCache(std::nullopt);
  const auto start = Clock::now();
  const auto h = (*text.model)(tokens(prompt), cache);
  const auto last = mx::slice(h, {0, prompt - 1, 0}, h.shape());
  evalWithCaches(cache, {text.model->embedTokens->asLinear(last)});
  return prompt / seconds(start);
}

// The operations of one decode step's graph (views included), after a short prompt.
std::map<std::string, int> decodeStepOperations(LanguageModel& model) {
  auto cache = model.newCache(std::nullopt);
  evalWithCaches(cache, {model(tokens(4), cache)});
  const auto logits = model(mx::array({5}, {1, 1}, mx::int32), cache);
  auto counts = test_support::operationCounts(logits);
  evalWithCaches(cache, {logits});
  return counts;
}

// Bytes of weights a step reads: every parameter once, k of the E experts of each layer, and of
// the two embedding tables only the rows of one token (the tied head reads the whole first).
double stepBytes(LanguageModel& model, bool moe) {
  double bytes = 0;
  for (const auto& [key, a] : model.parameters().flattened()) {
    const double n = static_cast<double>(a.nbytes());
    if (key.find("embed_tokens_per_layer") != std::string::npos) {
      bytes += n / a.shape(0);
    } else {
      bytes += moe && key.find(".experts.") != std::string::npos ? n * kTopK / kExperts : n;
    }
  }
  return bytes;
}

int runCase(const ModelBenchOptions& options, const Case& c) {
  const auto [model, load] = loadCheckpoint(options.folder, /*globalQuantization=*/false);
  const double bytes = stepBytes(*model, c.moe);
  std::printf("  load %.2f s, peak RSS after load %.0f MiB, a step reads %.1f MB\n", load,
              peakResidentMiB(), bytes / 1e6);
  int total = 0;
  std::string listed;
  for (const auto& [name, count] : decodeStepOperations(*model)) {
    total += count;
    listed += " " + name + " " + std::to_string(count) + ",";
  }
  std::printf("  a decode step has %d operations:%s\n", total, listed.c_str());
  std::printf("  %-7s %12s %12s %14s %9s\n", "threads", "prefill/s", "decode@128", "weights GB/s",
              "membw");
  std::fflush(stdout);
  for (int t : options.threads) {
    cpu_kernels::WorkerTeam::shared().setThreads(t);
    // Warm-up: the compiled functions and the kernels' first calls at this thread count.
    prefillRate(*model, 16);
    decodeRate(*model, 16, 2);
    const double prefill = prefillRate(*model, options.prompt);
    const double decode = decodeRate(*model, 128, options.steps);
    const double membw = test_support::readBandwidth(options.membw, t);
    std::printf("  %-7d %12.1f %12.2f %14.2f %9.1f\n", t, prefill, decode, bytes * decode / 1e9,
                membw);
    std::fflush(stdout);
  }
  std::printf("  peak RSS %.0f MiB\n", peakResidentMiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    int shared = 4;
    ModelBenchOptions defaults;
    defaults.layers = 10;
    const auto options =
        readModelBenchOptions(argc, argv, defaults, OwnProcessOptions::caseAndFolder,
                              [&](const std::string& name, auto value) {
                                if (name != "--shared") return false;
                                shared = std::stoi(value());
                                return true;
                              });
    if (options.only >= static_cast<int>(std::size(kCases))) {
      throw std::invalid_argument("--case names no case");
    }
    if (options.only >= 0) return runCase(options, kCases[options.only]);
    for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i) {
      const auto& c = kCases[i];
      const test_support::TempFolder folder;
      const auto size = writeCheckpoint(configuration(c, options.layers, shared), folder.path());
      std::printf("%s: %d layers (%d KV-shared), checkpoint %.0f MiB\n", c.name, options.layers,
                  shared, static_cast<double>(size) / (1024.0 * 1024.0));
      std::fflush(stdout);
      const std::string arguments =
          " --case " + std::to_string(i) + " --folder '" + folder.path().string() + "'";
      if (!runInOwnProcess(argv[0], arguments, options)) std::printf("  (the case failed)\n");
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
}
