// A bench command for the latent-attention mixtures of experts on a 4-bit random checkpoint
// shaped like DeepSeek-V2-Lite (hidden 2048, 16 heads of latent attention with rank 512, 64
// routed experts of width 1408 with 6 per token and 2 shared experts, the first layer dense,
// vocabulary 102400) at reduced depth, written per expert as checkpoints store them. In a process
// of its own (so that its peak memory is its own): the load time and peak RSS against the
// checkpoint's size, prefill tokens per second of a 512-token prompt (through every layer into
// the caches; the output head, needed at the last position only, left out), decode tokens per
// second at batch 1 after 128 positions, and the bytes of weights a decoding step reads (the k
// chosen of the E experts of each mixture layer, every other matrix, one embedding row) per
// second against the machine's read bandwidth (membw, as for VantrelLLM_SmolLM2_bench), at 1
// and all threads; each with the experts' products on the CPU kernels' gathered product and on
// the framework's gather_qmm. The operations of one decoding step are counted by kind, showing
// which product runs the experts.
//
//   VantrelLLM_DeepseekMoE_bench [--layers <n>] [--prompt <tokens>] [--steps <n>]
//                                [--threads 1,8] [--membw <binary>]
//
// (--folder <checkpoint> runs on a written checkpoint; the command passes it to itself.)

#include <mlx/mlx.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "VantrelCommon/kernels/SwitchLayers.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/bench/support/BenchClock.h"
#include "VantrelLLM/bench/support/CheckpointLoad.h"
#include "VantrelLLM/bench/support/GreedyDecode.h"
#include "VantrelLLM/bench/support/ModelBenchOptions.h"
#include "VantrelLLM/bench/support/OwnProcess.h"
#include "VantrelLLM/bench/support/ProcessMemory.h"
#include "VantrelLLM/bench/support/RandomCheckpoint.h"
#include "VantrelLLM/models/DeepseekV2.h"
#include "cpu-kernels/WorkerTeam.h"
#include "test-support/SpeedFigures.h"
#include "test-support/TempFolder.h"

using namespace VantrelLLM;
using namespace benchsupport;

namespace {

constexpr int kExperts = 64;
constexpr int kTopK = 6;

std::string configuration(int layers) {
  return R"({"model_type": "deepseek_v2", "vocab_size": 102400, "hidden_size": 2048,
    "intermediate_size": 10944, "moe_intermediate_size": 1408, "num_hidden_layers": )" +
         std::to_string(layers) + R"(, "num_attention_heads": 16, "num_key_value_heads": 16,
    "n_shared_experts": 2, "n_routed_experts": 64, "routed_scaling_factor": 1.0,
    "kv_lora_rank": 512, "qk_rope_head_dim": 64, "v_head_dim": 128, "qk_nope_head_dim": 128,
    "topk_method": "greedy", "num_experts_per_tok": 6, "moe_layer_freq": 1,
    "first_k_dense_replace": 1, "max_position_embeddings": 4096, "rms_norm_eps": 1e-6,
    "rope_theta": 10000, "quantization": {"group_size": 64, "bits": 4}})";
}

// Random bfloat16 weights for every parameter, experts one tensor per expert; every matrix but
// the embedding and the routers in 4-bit. Returns the bytes written.
std::uintmax_t writeCheckpoint(const std::string& config, const std::filesystem::path& folder) {
  auto model = LLMTypeRegistry::shared().createModel(config, "deepseek_v2");
  VantrelCommon::Weights out;
  putRandomExpertWeights(
      *model, [](const std::string& projection) { return projection; },
      [&](const std::string& key, const mx::array& value) {
        if (value.ndim() == 2 && key.find("embed_tokens") == std::string::npos &&
            key.find("mlp.gate.") == std::string::npos)
          insertQuantized(out, key, value);
        else
          out.insert_or_assign(key, value);
      });
  std::ofstream(folder / "config.json") << config;
  mx::save_safetensors((folder / "model.safetensors").string(), out);
  return std::filesystem::file_size(folder / "model.safetensors");
}

mx::array tokens(int n) {
  return promptTokens(n, 100000);
}

// The experts' products on the framework's gather_qmm (in float32, as the switch layers
// compose it where the kernels do not cover their arguments), for comparison.
class GatherQmmSwitchLinear : public SwitchLinear {
 public:
  explicit GatherQmmSwitchLinear(const QuantizedSwitchLinear& q)
      : SwitchLinear(q.inputDims, q.outputDims, q.numExperts, q.weight, q.bias),
        scales(q.scales),
        biases(q.biases),
        groupSize(q.groupSize()),
        bits(q.bits()) {}

  mx::array operator()(const mx::array& x, const mx::array& indices, bool sorted) override {
    auto y = mx::gather_qmm(mx::astype(x, mx::float32), weight, mx::astype(scales, mx::float32),
                            mx::astype(*biases, mx::float32), std::nullopt, indices, true,
                            groupSize, bits, "affine", sorted);
    return mx::astype(y, x.dtype());
  }

  mx::array scales;
  std::optional<mx::array> biases;
  int groupSize;
  int bits;
};

struct ExpertProducts {
  SwitchGLU* glu;
  std::shared_ptr<SwitchLinear> gate, up, down;
};

// The switch layers of every mixture layer, with their kernel-path projections kept.
std::vector<ExpertProducts> expertProducts(LanguageModel& model) {
  std::vector<ExpertProducts> out;
  for (const auto& block : dynamic_cast<DenseDecoderModel&>(model).model->layers) {
    if (auto* moe = dynamic_cast<DeepseekV2MoE*>(block->mlp.get())) {
      auto* glu = moe->switchMLP.get();
      out.push_back({glu, glu->gateProj, glu->upProj, glu->downProj});
    }
  }
  return out;
}

void useGatherQmm(std::vector<ExpertProducts>& layers, bool framework) {
  auto swap = [&](const std::shared_ptr<SwitchLinear>& kernel) -> std::shared_ptr<SwitchLinear> {
    if (!framework) return kernel;
    return std::make_shared<GatherQmmSwitchLinear>(dynamic_cast<QuantizedSwitchLinear&>(*kernel));
  };
  for (auto& layer : layers) {
    layer.glu->gateProj = swap(layer.gate);
    layer.glu->upProj = swap(layer.up);
    layer.glu->downProj = swap(layer.down);
  }
}

double decodeRate(LanguageModel& model, int context, int steps) {
  return greedyStepRateAfter(model, tokens(context), steps);
}

double prefillRate(LanguageModel& model, int prompt) {
  return promptRate(model, tokens(prompt));
}

// The operations of one decoding step by primitive name.
std::map<std::string, int> stepOperations(LanguageModel& model) {
  auto cache = model.newCache(std::nullopt);
  model(tokens(8), cache);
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

// Bytes of weights a decoding step reads: k of the E experts of each mixture layer, one row of
// the embedding, every other parameter.
double stepBytes(LanguageModel& model) {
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

void printOperations(const char* path, const std::map<std::string, int>& counts) {
  int total = 0;
  for (const auto& [name, n] : counts) total += n;
  std::printf("  one decoding step on the %s: %d operations;", path, total);
  for (const auto& [name, n] : counts) {
    if (name.find("Gather") != std::string::npos || name.find("Quantized") != std::string::npos)
      std::printf(" %s %d", name.c_str(), n);
  }
  std::printf("\n");
}

int runFolder(const ModelBenchOptions& options) {
  const auto [model, load] = loadCheckpoint(options.folder, /*globalQuantization=*/true);
  const double loadRss = peakResidentMiB();
  const double bytes = stepBytes(*model);
  std::printf("  load %.2f s, peak RSS after load %.0f MiB, a decoding step reads %.1f MB\n", load,
              loadRss, bytes / 1e6);
  auto layers = expertProducts(*model);
  printOperations("CPU kernels", stepOperations(*model));
  useGatherQmm(layers, true);
  printOperations("framework's gather_qmm", stepOperations(*model));
  useGatherQmm(layers, false);
  std::printf("  %-7s %-10s %12s %12s %14s %9s %8s\n", "threads", "experts", "prefill/s",
              "decode@128", "weights GB/s", "membw", "ratio");
  std::fflush(stdout);
  for (int t : options.threads) {
    cpu_kernels::WorkerTeam::shared().setThreads(t);
    const double membw = test_support::readBandwidth(options.membw, t);
    for (bool framework : {false, true}) {
      useGatherQmm(layers, framework);
      // Warm-up: the compiled functions and the kernels' first calls at this thread count.
      prefillRate(*model, 16);
      decodeRate(*model, 16, 2);
      const double prefill = prefillRate(*model, options.prompt);
      const double decode = decodeRate(*model, 128, options.steps);
      const double rate = bytes * decode / 1e9;
      std::printf("  %-7d %-10s %12.1f %12.2f %14.2f %9.1f %7.0f%%\n", t,
                  framework ? "gather_qmm" : "kernels", prefill, decode, rate, membw,
                  membw > 0 ? 100.0 * rate / membw : 0.0);
      std::fflush(stdout);
    }
    useGatherQmm(layers, false);
  }
  std::printf("  peak RSS %.0f MiB\n", peakResidentMiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto options = readModelBenchOptions(argc, argv, {}, OwnProcessOptions::folder);
    if (!options.folder.empty()) return runFolder(options);
    const test_support::TempFolder folder;
    const auto size = writeCheckpoint(configuration(options.layers), folder.path());
    std::printf(
        "deepseek_v2, DeepSeek-V2-Lite shape, %d layers, 4-bit, E64 k6: checkpoint %.0f MiB\n",
        options.layers, static_cast<double>(size) / (1024.0 * 1024.0));
    std::fflush(stdout);
    if (!runInOwnProcess(argv[0], " --folder '" + folder.path().string() + "'", options)) {
      std::printf("  (the run failed)\n");
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
}
