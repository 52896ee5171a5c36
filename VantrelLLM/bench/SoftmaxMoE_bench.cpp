// A bench command for the softmax-routed mixture-of-experts decoders on random checkpoints of
// real width (hidden 1024): a Mixtral-shaped one of 8 experts with 2 per token and a
// Qwen3MoE-shaped one of 128 experts with 8 per token, each written per expert in bfloat16 and
// in 4-bit. For each checkpoint, in a process of its own (so that its peak memory is its own):
// the load time and peak RSS against the checkpoint's size, prefill tokens per second (the
// prompt through every layer into the caches; the output head, needed at the last position only,
// left out), decode tokens per second at batch 1 after 128 and 2048 positions, one decoding step
// on the fused router top-k against the same step on the partition route, and the bytes of
// weights a decoding step reads (the active experts and every other parameter) per second against
// the machine's read bandwidth (membw, as for VantrelLLM_SmolLM2_bench), at 1 and all threads.
//
//   VantrelLLM_SoftmaxMoE_bench [--layers <n>] [--prompt <tokens>] [--steps <n>]
//                               [--threads 1,8] [--membw <binary>]
//
// (--case <i> --folder <checkpoint> runs one case on a written checkpoint; the command passes
// them to itself.)

#include <mlx/mlx.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/SparseMoeBlock.h"
#include "VantrelLLM/bench/support/BenchClock.h"
#include "VantrelLLM/bench/support/CheckpointLoad.h"
#include "VantrelLLM/bench/support/GreedyDecode.h"
#include "VantrelLLM/bench/support/ModelBenchOptions.h"
#include "VantrelLLM/bench/support/OwnProcess.h"
#include "VantrelLLM/bench/support/ProcessMemory.h"
#include "VantrelLLM/bench/support/RandomCheckpoint.h"
#include "cpu-kernels/WorkerTeam.h"
#include "test-support/SpeedFigures.h"
#include "test-support/TempFolder.h"

using namespace VantrelLLM;
using namespace benchsupport;

namespace {

struct Case {
  const char* name;
  const char* type;
  const char* block;  // "block_sparse_moe" or "mlp"
  int experts;
  int topK;
  int expertWidth;
  bool fourBit;
};

const Case kCases[] = {
    {"mixtral E8 k2 bf16", "mixtral", "block_sparse_moe", 8, 2, 2048, false},
    {"mixtral E8 k2 4-bit", "mixtral", "block_sparse_moe", 8, 2, 2048, true},
    {"qwen3_moe E128 k8 bf16", "qwen3_moe", "mlp", 128, 8, 256, false},
    {"qwen3_moe E128 k8 4-bit", "qwen3_moe", "mlp", 128, 8, 256, true},
};

std::string configuration(const Case& c, int layers) {
  std::string common = R"("vocab_size": 32000, "hidden_size": 1024, "num_hidden_layers": )" +
                       std::to_string(layers) +
                       R"(, "num_attention_heads": 16, "num_key_value_heads": 4,
                       "rms_norm_eps": 1e-5, "num_experts_per_tok": )" +
                       std::to_string(c.topK);
  if (c.fourBit) common += R"(, "quantization": {"group_size": 64, "bits": 4})";
  if (std::string(c.type) == "mixtral") {
    return R"({"model_type": "mixtral", "intermediate_size": )" + std::to_string(c.expertWidth) +
           R"(, "num_local_experts": )" + std::to_string(c.experts) + ", " + common + "}";
  }
  return R"({"model_type": "qwen3_moe", "intermediate_size": 2048, "moe_intermediate_size": )" +
         std::to_string(c.expertWidth) + R"(, "num_experts": )" + std::to_string(c.experts) +
         R"(, "head_dim": 64, "decoder_sparse_step": 1, "mlp_only_layers": [], )" + common + "}";
}

// The checkpoint's name of a switch layer's projection.
std::string expertSource(const Case& c, const std::string& target) {
  if (std::string(c.type) != "mixtral") return target;
  return target == "gate_proj" ? "w1" : target == "down_proj" ? "w2" : "w3";
}

// Random weights for every parameter of the model, experts written one tensor per expert as
// checkpoints store them; in 4-bit every matrix but the embedding is quantized. Returns the
// bytes written.
std::uintmax_t writeCheckpoint(const Case& c, const std::string& config,
                               const std::filesystem::path& folder) {
  auto model = LLMTypeRegistry::shared().createModel(config, c.type);
  VantrelCommon::Weights out;
  putRandomExpertWeights(
      *model, [&](const std::string& target) { return expertSource(c, target); },
      [&](const std::string& key, const mx::array& value) {
        if (c.fourBit && value.ndim() == 2 && key.find("embed_tokens") == std::string::npos)
          insertQuantized(out, key, value);
        else
          out.insert_or_assign(key, value);
      });
  std::ofstream(folder / "config.json") << config;
  mx::save_safetensors((folder / "model.safetensors").string(), out);
  return std::filesystem::file_size(folder / "model.safetensors");
}

mx::array tokens(int n) {
  return promptTokens(n, 31000);
}

void setFusedRoute(LanguageModel& model, bool fused) {
  for (const auto& block : dynamic_cast<DenseDecoderModel&>(model).model->layers) {
    if (auto* moe = dynamic_cast<SparseMoeBlock*>(block->mlp.get()))
      moe->routing.fusedRoute = fused;
  }
}

// Tokens per second of `steps` single-token steps after a context of `context` positions.
double decodeRate(LanguageModel& model, int context, int steps) {
  return greedyStepRateAfter(model, tokens(context), steps);
}

// The prompt through every layer into the caches; the output head, which generation needs at
// the last position only, is left out.
double prefillRate(LanguageModel& model, int prompt) {
  return promptRate(model, tokens(prompt));
}

// Bytes of weights a decoding step reads: every parameter outside the experts, and k of the E
// experts of each sparse layer.
double stepBytes(LanguageModel& model, const Case& c) {
  double bytes = 0;
  for (const auto& [key, a] : model.parameters().flattened()) {
    const double n = static_cast<double>(a.nbytes());
    bytes += key.find(".switch_mlp.") == std::string::npos ? n : n * c.topK / c.experts;
  }
  return bytes;
}

int runCase(const ModelBenchOptions& options, const Case& c) {
  const auto [model, load] = loadCheckpoint(options.folder, /*globalQuantization=*/false);
  const double loadRss = peakResidentMiB();
  const double bytes = stepBytes(*model, c);
  std::printf("  load %.2f s, peak RSS after load %.0f MiB, a step reads %.1f MB\n", load, loadRss,
              bytes / 1e6);
  std::fflush(stdout);
  std::printf("  %-7s %12s %12s %12s %10s %10s %14s %9s\n", "threads", "prefill/s", "decode@128",
              "decode@2k", "fused ms", "part. ms", "weights GB/s", "membw");
  for (int t : options.threads) {
    cpu_kernels::WorkerTeam::shared().setThreads(t);
    // Warm-up: the compiled functions and the kernels' first calls at this thread count.
    prefillRate(*model, 16);
    decodeRate(*model, 16, 2);
    const double prefill = prefillRate(*model, options.prompt);
    setFusedRoute(*model, true);
    const double d128 = decodeRate(*model, 128, options.steps);
    const double d2k = decodeRate(*model, 2048, options.steps);
    const double fused = 1000.0 / decodeRate(*model, 128, options.steps);
    setFusedRoute(*model, false);
    const double partition = 1000.0 / decodeRate(*model, 128, options.steps);
    setFusedRoute(*model, true);
    const double membw = test_support::readBandwidth(options.membw, t);
    std::printf("  %-7d %12.1f %12.2f %12.2f %10.2f %10.2f %14.2f %9.1f\n", t, prefill, d128, d2k,
                fused, partition, bytes * d128 / 1e9, membw);
    std::fflush(stdout);
  }
  std::printf("  peak RSS %.0f MiB\n", peakResidentMiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto options = readModelBenchOptions(argc, argv, {}, OwnProcessOptions::caseAndFolder);
    if (options.only >= static_cast<int>(std::size(kCases))) {
      throw std::invalid_argument("--case names no case");
    }
    if (options.only >= 0) return runCase(options, kCases[options.only]);
    for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i) {
      const auto& c = kCases[i];
      const test_support::TempFolder folder;
      const auto size = writeCheckpoint(c, configuration(c, options.layers), folder.path());
      std::printf("%s: %d layers, checkpoint %.0f MiB\n", c.name, options.layers,
                  static_cast<double>(size) / (1024.0 * 1024.0));
      std::fflush(stdout);
      const std::string arguments = " --case " + std::to_string(i) + " --folder '" +
                                    folder.path().string() + "' --layers " +
                                    std::to_string(options.layers);
      if (!runInOwnProcess(argv[0], arguments, options)) std::printf("  (the case failed)\n");
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
}
