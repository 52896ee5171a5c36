// A bench command for Qwen3.5 text decoders on a random 4-bit float16 checkpoint shaped like the
// smallest published one (hidden 1024, gated DeltaNet layers of 16 key and 16 value heads of
// 128, gated attention of 8 query and 2 KV heads of 256 every fourth layer, MLP width 3584,
// tied embeddings of 248320 rows, one multi-token-prediction layer) at reduced depth, stored in
// the published layout (norm offsets, [C, 1, K] convolutions). Three cases, each in a process of
// its own: compiled decoding with the DeltaNet input projections fused into one quantized
// product (by the loader's preparation); the same with compilation off from the process's start
// (plain: every compiled segment and trace runs its body operation by operation; a function once
// compiled would stay compiled); compiled with the projections kept separate (MLX_QWEN_FOUR_GDN
// off). For each, at batch 1 after 128, 1024, 2048 and 8192 prompt positions: greedy decode tokens
// per second, and greedy speculation with the checkpoint's own head as drafter (its random head
// proposes poorly, so the acceptance rate is printed beside it); the bytes of weights a decode step
// reads per second against the machine's read bandwidth (membw) in the same run; the resident
// memory after each context; and the operations of one decode step's graph.
//
//   VantrelLLM_Qwen35_bench [--layers <n>] [--steps <n>] [--threads 2] [--membw <binary>]
//                           [--contexts 128,1024,2048,8192]
//
// (--case <i> --folder <checkpoint> runs one case on a written checkpoint; the command passes
// them to itself.)

#include <mlx/mlx.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "VantrelCommon/generate/iterators/MTPDrafterFactory.h"
#include "VantrelCommon/generate/iterators/MTPSpeculativeTokenIterator.h"
#include "VantrelCommon/load/TokenizerLoader.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/bench/support/BenchArguments.h"
#include "VantrelLLM/bench/support/BenchClock.h"
#include "VantrelLLM/bench/support/CheckpointLoad.h"
#include "VantrelLLM/bench/support/GreedyDecode.h"
#include "VantrelLLM/bench/support/ModelBenchOptions.h"
#include "VantrelLLM/bench/support/OwnProcess.h"
#include "VantrelLLM/bench/support/ProcessMemory.h"
#include "VantrelLLM/bench/support/RandomCheckpoint.h"
#include "VantrelLLM/models/Qwen35MTP.h"
#include "VantrelLLM/models/Qwen35Text.h"
#include "VantrelLLM/models/Qwen35TextMTPRegistration.h"
#include "cpu-kernels/WorkerTeam.h"
#include "test-support/SpeedFigures.h"
#include "test-support/TempFolder.h"

using namespace VantrelLLM;
using namespace benchsupport;

namespace {

struct Case {
  const char* name;
  bool fused;     // off: the process starts with MLX_QWEN_FOUR_GDN=off
  bool compiled;  // off: the process starts with MLX_DISABLE_COMPILE, every trace runs its body
};

// Loading prepares the model, which fuses the projections unless MLX_QWEN_FOUR_GDN says off.
const Case kCases[] = {{"compiled, fused DeltaNet input projections", true, true},
                       {"plain (compilation off), fused DeltaNet input projections", true, false},
                       {"compiled, separate DeltaNet input projections", false, true}};

constexpr int kVocabulary = 248320;

std::string configuration(int layers) {
  return R"({"model_type": "qwen3_5_text", "hidden_size": 1024, "num_hidden_layers": )" +
         std::to_string(layers) + R"(, "intermediate_size": 3584, "num_attention_heads": 8,
      "num_key_value_heads": 2, "head_dim": 256, "linear_num_key_heads": 16,
      "linear_num_value_heads": 16, "linear_key_head_dim": 128, "linear_value_head_dim": 128,
      "linear_conv_kernel_dim": 4, "full_attention_interval": 4, "vocab_size": 248320,
      "tie_word_embeddings": true, "rms_norm_eps": 1e-6, "max_position_embeddings": 262144,
      "rope_parameters": {"rope_type": "default", "rope_theta": 10000000,
        "partial_rotary_factor": 0.25, "mrope_section": [11, 11, 10]},
      "mtp_num_hidden_layers": 1, "quantization": {"group_size": 64, "bits": 4}})";
}

// Norms whose checkpoint value is an offset from 1 (the gated DeltaNet norm is not one).
bool offsetNorm(const std::string& key) {
  return key.find("norm") != std::string::npos && key.find("linear_attn.norm") == std::string::npos;
}

// Random float16 weights for every parameter of the target and of the head, every matrix 4-bit;
// norms stored as offsets (zeros), convolutions as [C, 1, K], A_log and dt_bias in float32.
// Returns the bytes written.
std::uintmax_t writeCheckpoint(const std::string& config, const std::filesystem::path& folder) {
  auto target = LLMTypeRegistry::shared().createModel(config, "qwen3_5_text");
  Qwen35MTPDraftModel head(json::decode<Qwen35TextConfiguration>(config, {.allowJSON5 = true}),
                           false);
  VantrelCommon::Weights out;
  int seed = 1;
  auto put = [&](const std::string& key, const mx::array& parameter) {
    const auto shape = parameter.shape();
    if (offsetNorm(key)) {
      out.insert_or_assign(key, mx::zeros(shape, mx::float16));
      return;
    }
    if (key.ends_with("linear_attn.norm.weight")) {
      out.insert_or_assign(key, mx::ones(shape, mx::float16));
      return;
    }
    if (key.ends_with("A_log") || key.ends_with("dt_bias")) {
      out.insert_or_assign(key, mx::zeros(shape, mx::float32));
      return;
    }
    auto value = mx::astype(
        mx::random::normal(shape, mx::float32, 0.0f, 0.02f, mx::random::key(seed++)), mx::float16);
    if (key.ends_with("conv1d.weight")) {
      out.insert_or_assign(key, mx::contiguous(mx::moveaxis(value, 2, 1)));
    } else if (shape.size() == 2) {
      insertQuantized(out, key, value);
    } else {
      out.insert_or_assign(key, value);
    }
    mx::eval(out.at(key));
  };
  for (const auto& [key, parameter] : target->parameters().flattened()) put(key, parameter);
  for (const auto& [key, parameter] : head.parameters().flattened()) put(key, parameter);
  std::ofstream(folder / "config.json") << config;
  mx::save_safetensors((folder / "model.safetensors").string(), out);
  return std::filesystem::file_size(folder / "model.safetensors");
}

class NoTokenizer final : public VantrelCommon::TokenizerLoader {
 public:
  std::shared_ptr<const Tokenizer> load(const std::filesystem::path&) const override {
    return nullptr;
  }
};

mx::array tokens(int n) {
  return promptTokens(n, kVocabulary);
}

// Bytes of weights a step reads: every parameter once (the tied head reads the whole table).
double stepBytes(LanguageModel& model) {
  double bytes = 0;
  for (const auto& [key, a] : model.parameters().flattened()) bytes += a.nbytes();
  return bytes;
}

// The operations of one decode step's graph (views included), after a short prompt.
int decodeStepOperations(LanguageModel& model) {
  auto cache = model.newCache(std::nullopt);
  evalWithCaches(cache, {model(tokens(4), cache)});
  const auto logits = model(mx::array({5}, {1, 1}, mx::int32), cache);
  int total = 0;
  for (const auto& [name, count] : test_support::operationCounts(logits)) total += count;
  evalWithCaches(cache, {logits});
  return total;
}

struct Speculation {
  double rate;
  double acceptance;
  VantrelCommon::KVCacheList cache;  // the target's, holding the prompt and the drafted tokens
};

// Tokens per second of `steps` greedy tokens with the head drafting, after the whole prompt and
// four untimed tokens: the first comes from the prompt pass, the first rounds evaluate the
// head's pass over the prompt and compile the head's single-position route. The budget leaves
// the timed tokens inside speculation (the last token of a budget is a plain step).
Speculation speculate(const std::shared_ptr<LanguageModel>& model,
                      const std::shared_ptr<MTPDrafterModel>& drafter, int context, int steps) {
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = steps + 8;
  VantrelCommon::MTPSpeculativeTokenIterator iterator(LMInput(mx::reshape(tokens(context), {-1})),
                                                      model, drafter, std::nullopt, parameters, 2);
  for (int i = 0; i < 4; ++i) iterator.next();
  const int proposed = iterator.proposedCount();
  const int accepted = iterator.acceptedCount();
  const auto start = Clock::now();
  for (int i = 0; i < steps; ++i) iterator.next();
  const double rate = steps / seconds(start);
  const int timedProposals = iterator.proposedCount() - proposed;
  const double acceptance =
      timedProposals > 0 ? static_cast<double>(iterator.acceptedCount() - accepted) / timedProposals
                         : 0.0;
  iterator.finalizeGeneration();
  return {rate, acceptance, iterator.mainCacheStorage()->cache()};
}

int runCase(const ModelBenchOptions& options, const std::vector<int>& contexts) {
  const auto [model, load] = loadCheckpoint(options.folder, /*globalQuantization=*/false);
  Qwen35TextMTPRegistration::registerDrafters();
  const auto drafter =
      VantrelCommon::MTPDrafterModelFactory::shared().load(options.folder, NoTokenizer{}).model;
  drafter->train(false);
  const double bytes = stepBytes(*model);
  std::printf("  load %.2f s, RSS after load %.0f MiB, a step reads %.1f MB\n", load, residentMiB(),
              bytes / 1e6);
  int fused = 0;
  int linear = 0;
  for (const auto& layer : dynamic_cast<Qwen35TextModel&>(*model).model->layers) {
    if (!layer->isLinear) continue;
    ++linear;
    fused += layer->linearAttn->fusedInputProjection.isPrepared() ? 1 : 0;
  }
  std::printf("  %d of %d DeltaNet layers fused; a decode step has %d operations\n", fused, linear,
              decodeStepOperations(*model));
  for (int t : options.threads) {
    cpu_kernels::WorkerTeam::shared().setThreads(t);
    const double membw = test_support::readBandwidth(options.membw, t);
    std::printf("  %d threads, membw %.1f GB/s\n", t, membw);
    std::printf("  %8s %10s %10s %9s %13s %10s %9s\n", "context", "decode/s", "drafter/s",
                "accepted", "weights/membw", "arrays MiB", "RSS MiB");
    // Warm-up: the compiled functions and the kernels' first calls at this thread count.
    greedyStepRateAfter(*model, tokens(16), 2);
    speculate(model, drafter, 16, 2);
    for (int context : contexts) {
      auto speculation = speculate(model, drafter, context, options.steps);
      const double decode = greedyStepRate(*model, speculation.cache, options.steps);
      // What stays: the weights and this context's caches; the framework's buffer cache (of the
      // prompt pass) is given back first.
      mx::clear_cache();
      std::printf("  %8d %10.2f %10.2f %8.0f%% %13.2f %10.0f %9.0f\n", context, decode,
                  speculation.rate, 100 * speculation.acceptance,
                  membw > 0 ? bytes * decode / 1e9 / membw : 0.0,
                  static_cast<double>(mx::get_active_memory()) / 1048576.0, residentMiB());
      std::fflush(stdout);
    }
  }
  std::printf("  peak RSS %.0f MiB\n", peakResidentMiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<int> contexts = {128, 1024, 2048, 8192};
    ModelBenchOptions defaults;
    defaults.layers = 8;
    const auto options =
        readModelBenchOptions(argc, argv, defaults, OwnProcessOptions::caseAndFolder,
                              [&](const std::string& name, auto value) {
                                if (name != "--contexts") return false;
                                contexts = integerList(value());
                                return true;
                              });
    if (options.only >= static_cast<int>(std::size(kCases))) {
      throw std::invalid_argument("--case names no case");
    }
    if (options.only >= 0) return runCase(options, contexts);
    const test_support::TempFolder folder;
    const auto size = writeCheckpoint(configuration(options.layers), folder.path());
    std::printf(
        "qwen3_5_text 4-bit float16: %d layers (every fourth attends), checkpoint %.0f MiB\n",
        options.layers, static_cast<double>(size) / (1024.0 * 1024.0));
    std::string contextList;
    for (int context : contexts) {
      if (!contextList.empty()) contextList += ',';
      contextList += std::to_string(context);
    }
    for (int i = 0; i < static_cast<int>(std::size(kCases)); ++i) {
      std::printf("%s:\n", kCases[i].name);
      const std::string arguments = " --case " + std::to_string(i) + " --folder '" +
                                    folder.path().string() + "' --contexts " + contextList;
      if (!kCases[i].compiled) setenv("MLX_DISABLE_COMPILE", "1", 1);
      if (!kCases[i].fused) setenv("MLX_QWEN_FOUR_GDN", "off", 1);
      if (!runInOwnProcess(argv[0], arguments, options)) std::printf("  (the case failed)\n");
      unsetenv("MLX_DISABLE_COMPILE");
      unsetenv("MLX_QWEN_FOUR_GDN");
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
}
