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
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "VantrelCommon/load/WeightLoading.h"
#include "VantrelCommon/model/BaseConfiguration.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/SparseMoeBlock.h"
#include "VantrelLLM/bench/support/BenchArguments.h"
#include "cpu-kernels/WorkerTeam.h"
#include "json/Parse.h"
#include "test-support/SpeedFigures.h"
#include "test-support/TempFolder.h"

using namespace VantrelLLM;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  int layers = 4;
  int prompt = 512;
  int steps = 16;
  std::vector<int> threads;
  std::string membw;
  int only = -1;  // run one case in this process
  std::string folder;
};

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
  std::unordered_map<std::string, mx::array> out;
  auto put = [&](const std::string& key, const mx::array& value) {
    const bool quantize =
        c.fourBit && value.ndim() == 2 && key.find("embed_tokens") == std::string::npos;
    if (!quantize) {
      out.insert_or_assign(key, value);
      return;
    }
    const auto parts = mx::quantize(value, 64, 4);
    const auto stem = key.substr(0, key.size() - std::string("weight").size());
    out.insert_or_assign(stem + "weight", parts[0]);
    out.insert_or_assign(stem + "scales", parts[1]);
    out.insert_or_assign(stem + "biases", parts[2]);
  };
  int seed = 1;
  for (const auto& [key, parameter] : model->parameters().flattened()) {
    const auto shape = parameter.shape();
    if (key.find("norm") != std::string::npos) {
      out.insert_or_assign(key, mx::ones(shape, mx::bfloat16));
      continue;
    }
    auto random = [&](const mx::Shape& s) {
      return mx::astype(mx::random::normal(s, mx::float32, 0.0f, 0.02f, mx::random::key(seed++)),
                        mx::bfloat16);
    };
    const auto at = key.find(".switch_mlp.");
    if (at == std::string::npos) {
      put(key, random(shape));
      continue;
    }
    const auto layer = key.substr(0, at);  // model.layers.N.<block>
    const auto target = key.substr(at + 12, key.find('.', at + 12) - at - 12);
    for (int e = 0; e < shape[0]; ++e) {
      put(layer + ".experts." + std::to_string(e) + "." + expertSource(c, target) + ".weight",
          random({shape[1], shape[2]}));
    }
  }
  std::ofstream(folder / "config.json") << config;
  mx::save_safetensors((folder / "model.safetensors").string(), out);
  return std::filesystem::file_size(folder / "model.safetensors");
}

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The caches' arrays, with the given outputs.
void evalWithCaches(const KVCacheList& cache, std::vector<mx::array> outputs = {}) {
  for (const auto& c : cache) {
    for (auto& a : c->innerState()) outputs.push_back(a);
  }
  mx::eval(outputs);
}

mx::array tokens(int n) {
  return mx::reshape(mx::remainder(mx::arange(n, mx::int32) * 7919 + 11, mx::array(31000)), {1, n});
}

void setFusedRoute(LanguageModel& model, bool fused) {
  for (const auto& block : dynamic_cast<DenseDecoderModel&>(model).model->layers) {
    if (auto* moe = dynamic_cast<SparseMoeBlock*>(block->mlp.get()))
      moe->routing.fusedRoute = fused;
  }
}

// Tokens per second of `steps` single-token steps after a context of `context` positions.
double decodeRate(LanguageModel& model, int context, int steps) {
  auto cache = model.newCache(std::nullopt);
  model(tokens(context), cache);
  evalWithCaches(cache);
  auto token = mx::array({5}, {1, 1}, mx::int32);
  evalWithCaches(cache, {model(token, cache)});
  const auto start = Clock::now();
  for (int i = 0; i < steps; ++i) {
    auto logits = model(token, cache);
    token = mx::reshape(mx::astype(mx::argmax(logits, -1), mx::int32), {1, 1});
    evalWithCaches(cache, {token});
  }
  return steps / seconds(start);
}

// The prompt through every layer into the caches; the output head, which generation needs at
// the last position only, is left out.
double prefillRate(LanguageModel& model, int prompt) {
  auto cache = model.newCache(std::nullopt);
  const auto start = Clock::now();
  model(tokens(prompt), cache);
  evalWithCaches(cache);
  return prompt / seconds(start);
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

int runCase(const Options& options, const Case& c) {
  const std::filesystem::path folder = options.folder;
  const auto text = json::readFile(folder / "config.json", 1 << 20);
  const auto base = BaseConfiguration::fromJSON(text);
  const auto loadStart = Clock::now();
  auto model = LLMTypeRegistry::shared().createModel(text, base.modelType);
  loadWeights(folder, *model, std::nullopt, base.perLayerQuantization(),
              WeightFileSelection::automatic);
  model->train(false);
  const double load = seconds(loadStart);
  const double loadRss = peakRssMiB();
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
  std::printf("  peak RSS %.0f MiB\n", peakRssMiB());
  return 0;
}

std::vector<int> threadList(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options;
    benchsupport::readArguments(argc, argv, [&](const std::string& name, auto value) {
      if (name == "--layers")
        options.layers = std::stoi(value());
      else if (name == "--prompt")
        options.prompt = std::stoi(value());
      else if (name == "--steps")
        options.steps = std::stoi(value());
      else if (name == "--threads")
        options.threads = threadList(value());
      else if (name == "--membw")
        options.membw = value();
      else if (name == "--case")
        options.only = std::stoi(value());
      else if (name == "--folder")
        options.folder = value();
      else
        return false;
      return true;
    });
    if (options.threads.empty()) {
      options.threads = {1, cpu_kernels::WorkerTeam::availableCpus()};
    }
    if (options.membw.empty()) options.membw = test_support::buildMembw();
    if (options.only >= static_cast<int>(std::size(kCases))) {
      throw std::invalid_argument("--case names no case");
    }
    if (options.only >= 0) return runCase(options, kCases[options.only]);
    std::string threads;
    for (int t : options.threads) {
      if (!threads.empty()) threads += ',';
      threads += std::to_string(t);
    }
    for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i) {
      const auto& c = kCases[i];
      const test_support::TempFolder folder;
      const auto size = writeCheckpoint(c, configuration(c, options.layers), folder.path());
      std::printf("%s: %d layers, checkpoint %.0f MiB\n", c.name, options.layers,
                  static_cast<double>(size) / (1024.0 * 1024.0));
      std::fflush(stdout);
      const std::string command =
          std::string("'") + argv[0] + "' --case " + std::to_string(i) + " --folder '" +
          folder.path().string() + "' --layers " + std::to_string(options.layers) + " --prompt " +
          std::to_string(options.prompt) + " --steps " + std::to_string(options.steps) +
          " --threads " + threads + " --membw '" + options.membw + "'";
      if (std::system(command.c_str()) != 0) std::printf("  (the case failed)\n");
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
}
