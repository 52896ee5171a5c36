// A bench command for MiMoV2Flash on random checkpoints. Decoding: a bfloat16 model shaped
// small (hidden 1024, a full-attention layer then sliding layers of window 128, 16 experts of
// width 512 with 4 per token and one shared expert, every layer but the first routed), decode
// tokens per second at batch 1 after 128 and 2048 positions, with and without sink logits, at 1
// and all threads; the weight bytes a step reads per second against the machine's read
// bandwidth (membw), and the operations of one decoding step by kind. Loading: a random FP8
// checkpoint of about 1 GB (E4M3 codes with 128 × 128 block scales, experts stored per expert)
// loaded in a process of its own: the load time and peak RSS against the checkpoint's size and
// the bfloat16 weights it becomes.
//
//   VantrelLLM_MiMoV2Flash_bench [--layers <n>] [--steps <n>] [--threads 1,8]
//                                [--membw <binary>]
//
// (--folder <checkpoint> loads a written checkpoint; the command passes it to itself.)

#include <mlx/mlx.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/bench/support/BenchClock.h"
#include "VantrelLLM/bench/support/CheckpointLoad.h"
#include "VantrelLLM/bench/support/GreedyDecode.h"
#include "VantrelLLM/bench/support/ModelBenchOptions.h"
#include "VantrelLLM/bench/support/OwnProcess.h"
#include "VantrelLLM/bench/support/ProcessMemory.h"
#include "VantrelLLM/bench/support/RandomModel.h"
#include "cpu-kernels/WorkerTeam.h"
#include "test-support/SpeedFigures.h"
#include "test-support/TempFolder.h"

using namespace benchsupport;

namespace {

constexpr int kExperts = 16;
constexpr int kTopK = 4;
constexpr int kHidden = 1024;
constexpr int kExpertWidth = 512;

std::string configuration(int layers, bool sinks, int expertWidth) {
  std::string pattern;
  std::string experts;
  for (int i = 0; i < layers; ++i) {
    pattern += std::string(i ? ", " : "") + (i ? "1" : "0");
    experts += std::string(i ? ", " : "") + (i ? "1" : "0");
  }
  const std::string flag = sinks ? "true" : "false";
  return R"({"model_type": "mimo_v2_flash", "num_experts_per_tok": 4, "hybrid_layer_pattern": [)" +
         pattern + R"(], "moe_layer_freq": [)" + experts + R"(], "add_swa_attention_sink_bias": )" +
         flag + R"(, "add_full_attention_sink_bias": )" + flag +
         R"(, "sliding_window_size": 128, "vocab_size": 32000, "hidden_size": 1024,
    "intermediate_size": 2816, "moe_intermediate_size": )" +
         std::to_string(expertWidth) + R"(, "num_hidden_layers": )" + std::to_string(layers) +
         R"(, "num_attention_heads": 8, "num_key_value_heads": 2, "n_shared_experts": 1,
    "n_routed_experts": 16, "routed_scaling_factor": 2.0, "topk_method": "noaux_tc",
    "scoring_func": "sigmoid", "norm_topk_prob": true, "n_group": 1, "topk_group": 1,
    "max_position_embeddings": 8192, "layernorm_epsilon": 1e-5, "rope_theta": 5000000,
    "swa_rope_theta": 10000, "swa_num_attention_heads": 8, "swa_num_key_value_heads": 4,
    "head_dim": 192, "v_head_dim": 128, "swa_head_dim": 192, "swa_v_head_dim": 128,
    "partial_rotary_factor": 0.334})";
}

std::shared_ptr<VantrelCommon::LanguageModel> decodeModel(int layers, bool sinks) {
  return randomModel(configuration(layers, sinks, kExpertWidth), "mimo_v2_flash",
                     [](const std::string& key) { return key.find("norm") != std::string::npos; });
}

// Bytes of weights a decoding step reads: k of the E experts of each mixture layer, one row of
// the embedding, every other parameter.
double stepBytes(VantrelCommon::LanguageModel& model) {
  double bytes = 0;
  for (const auto& [key, a] : model.parameters().flattened()) {
    const double n = static_cast<double>(a.nbytes());
    if (key.find(".switch_mlp.") != std::string::npos)
      bytes += n * kTopK / kExperts;
    else if (key.find("embed_tokens") != std::string::npos)
      bytes += n / a.shape(0);
    else
      bytes += n;
  }
  return bytes;
}

// The operations of one decoding step by primitive name.
std::map<std::string, int> stepOperations(VantrelCommon::LanguageModel& model) {
  auto cache = model.newCache(std::nullopt);
  model(promptTokens(8, 32000), cache);
  evalWithCaches(cache);
  std::vector<mx::array> pending = {model(mx::array({5}, {1, 1}, mx::int32), cache)};
  for (const auto& c : cache) {
    for (auto& a : c->innerState()) pending.push_back(a);
  }
  std::map<std::string, int> counts;
  std::set<std::uintptr_t> seen;
  while (!pending.empty()) {
    auto a = pending.back();
    pending.pop_back();
    if (!seen.insert(a.id()).second || !a.has_primitive()) continue;
    ++counts[a.primitive().name()];
    for (const auto& input : a.inputs()) pending.push_back(input);
  }
  return counts;
}

// Random E4M3 codes (no NaN codes) and block scales for every matrix of the model, experts
// one tensor per expert; vectors in bfloat16. Returns the bytes written.
std::uintmax_t writeFP8Checkpoint(const std::string& config, const std::filesystem::path& folder) {
  auto model = VantrelLLM::LLMTypeRegistry::shared().createModel(config, "mimo_v2_flash");
  std::unordered_map<std::string, mx::array> out;
  auto put = [&](const std::string& key, const mx::Shape& shape) {
    if (shape.size() != 2) {
      out.insert_or_assign(key, mx::astype(mx::random::normal(shape), mx::bfloat16));
      return;
    }
    auto codes = mx::astype(mx::random::randint(0, 0x7E, shape, mx::int32), mx::uint8);
    const int sm = (shape[0] + 127) / 128;
    const int sn = (shape[1] + 127) / 128;
    out.insert_or_assign(key, codes);
    out.insert_or_assign(key + "_scale_inv", mx::random::uniform(0.001f, 0.01f, {sm, sn}));
  };
  for (const auto& [key, value] : model->parameters().flattened()) {
    const auto at = key.find(".switch_mlp.");
    if (at == std::string::npos) {
      put(key, value.shape());
      continue;
    }
    for (int e = 0; e < kExperts; ++e) {
      put(key.substr(0, at) + ".experts." + std::to_string(e) + "." +
              key.substr(at + std::string(".switch_mlp.").size()),
          mx::Shape(value.shape().begin() + 1, value.shape().end()));
    }
  }
  std::ofstream(folder / "config.json") << config;
  mx::save_safetensors((folder / "model.safetensors").string(), out);
  return std::filesystem::file_size(folder / "model.safetensors");
}

int loadFolder(const ModelBenchOptions& options) {
  const auto [model, load] = loadCheckpoint(options.folder, false);
  double bytes = 0;
  for (const auto& [key, a] : model->parameters().flattened()) bytes += a.nbytes();
  std::printf("  load %.2f s, bfloat16 weights %.0f MiB, peak RSS %.0f MiB\n", load,
              bytes / (1024.0 * 1024.0), peakResidentMiB());
  return 0;
}

void decodeTable(const ModelBenchOptions& options) {
  std::printf("  %-7s %-6s %12s %12s %14s %9s %8s\n", "threads", "sinks", "decode@128",
              "decode@2048", "weights GB/s", "membw", "ratio");
  for (int t : options.threads) {
    cpu_kernels::WorkerTeam::shared().setThreads(t);
    const double membw = test_support::readBandwidth(options.membw, t);
    for (bool sinks : {false, true}) {
      auto model = decodeModel(options.layers, sinks);
      const double bytes = stepBytes(*model);
      // Warm-up: the compiled functions and the kernels' first calls at this thread count.
      greedyStepRateAfter(*model, promptTokens(16, 32000), 2);
      const double short_ = greedyStepRateAfter(*model, promptTokens(128, 32000), options.steps);
      const double long_ = greedyStepRateAfter(*model, promptTokens(2048, 32000), options.steps);
      const double rate = bytes * short_ / 1e9;
      std::printf("  %-7d %-6s %12.2f %12.2f %14.2f %9.1f %7.0f%%\n", t, sinks ? "yes" : "no",
                  short_, long_, rate, membw, membw > 0 ? 100.0 * rate / membw : 0.0);
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto options = readModelBenchOptions(argc, argv, {}, OwnProcessOptions::folder);
    if (!options.folder.empty()) return loadFolder(options);
    std::printf("mimo_v2_flash, hidden %d, %d layers, bfloat16, E%d k%d\n", kHidden, options.layers,
                kExperts, kTopK);
    {
      auto model = decodeModel(options.layers, true);
      int total = 0;
      const auto counts = stepOperations(*model);
      for (const auto& [name, n] : counts) total += n;
      std::printf("  one decoding step: %d operations;", total);
      for (const auto& [name, n] : counts) {
        if (name.find("Gather") != std::string::npos || name.find("Attention") != std::string::npos)
          std::printf(" %s %d", name.c_str(), n);
      }
      std::printf("\n");
    }
    decodeTable(options);
    // About 1 GB of codes: 20 layers of 16 experts of width 1024.
    const test_support::TempFolder folder;
    const auto size = writeFP8Checkpoint(configuration(20, true, 1024), folder.path());
    std::printf("FP8 checkpoint, 20 layers, E%d of width 1024: %.0f MiB\n", kExperts,
                static_cast<double>(size) / (1024.0 * 1024.0));
    std::fflush(stdout);
    if (!runInOwnProcess(argv[0], " --folder '" + folder.path().string() + "'", options)) {
      std::printf("  (the load failed)\n");
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
}
