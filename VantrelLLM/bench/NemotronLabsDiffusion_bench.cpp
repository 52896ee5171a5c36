// Decoding of a random 4-bit NemotronLabsDiffusion checkpoint (hidden size 1024, 8 layers,
// float32 activations so that the fused decoder blocks of the CPU kernels take the steps, the
// query scale on) beside the same tensors loaded as a Llama checkpoint: the operations of one
// causal decode step of each, decode tokens/s at batch 1 at contexts 128 and 2048 with the bytes
// of weights a step reads against the machine's read bandwidth (membw, measured in the same run),
// one bidirectional block pass of 32 positions against a causal chunk of 32 at context 2048, and
// the three decoding loops from a 128-token prompt. Random weights agree with nothing, so the
// loops' figures tell their cost per pass, not what a trained model's drafts gain.
//
//   VantrelLLM_NemotronLabsDiffusion_bench [--layers 8] [--steps 16] [--threads 1,8]
//                                          [--membw <binary>]

#include <mlx/mlx.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/models/NemotronLabsDiffusion.h"
#include "cpu-kernels/Isa.h"
#include "cpu-kernels/WorkerTeam.h"
#include "support/BenchClock.h"
#include "support/CheckpointLoad.h"
#include "support/GreedyDecode.h"
#include "support/ModelBenchOptions.h"
#include "support/ProcessMemory.h"
#include "support/RandomCheckpoint.h"
#include "test-support/SpeedFigures.h"
#include "test-support/TempFolder.h"

namespace mx = mlx::core;
using namespace VantrelCommon;
using namespace benchsupport;

namespace {

constexpr int kVocabulary = 32000;

std::string sizes(int layers) {
  return R"("hidden_size": 1024, "num_hidden_layers": )" + std::to_string(layers) +
         R"(, "intermediate_size": 2816, "num_attention_heads": 16, "num_key_value_heads": 4,
      "rms_norm_eps": 1e-5, "vocab_size": 32000, "max_position_embeddings": 16384,
      "quantization": {"group_size": 64, "bits": 4})";
}

std::string diffusionConfiguration(int layers) {
  return R"({"model_type": "nemotron_labs_diffusion", )" + sizes(layers) +
         R"(, "mask_token_id": 31999, "rope_parameters": {"rope_type": "default",
      "rope_theta": 1000000.0, "llama_4_scaling_beta": 0.1,
      "original_max_position_embeddings": 8192}})";
}

std::string llamaConfiguration(int layers) {
  return R"({"model_type": "llama", )" + sizes(layers) +
         R"(, "rope_theta": 1000000.0, "tie_word_embeddings": false})";
}

// Every matrix 4-bit with float32 scales, norms ones, from random keys 1, 2, ...; the Llama
// folder holds the same tensors under its own names.
void writeCheckpoints(int layers, const std::filesystem::path& diffusion,
                      const std::filesystem::path& llama) {
  const auto config = diffusionConfiguration(layers);
  auto model = VantrelLLM::LLMTypeRegistry::shared().createModel(config, "nemotron_labs_diffusion");
  Weights out;
  int seed = 1;
  for (const auto& [key, parameter] : model->parameters().flattened()) {
    const auto shape = parameter.shape();
    if (shape.size() < 2) {
      out.insert_or_assign(key, mx::ones(shape, mx::float32));
      continue;
    }
    insertQuantized(out, key,
                    mx::random::normal(shape, mx::float32, 0.0f, 0.02f, mx::random::key(seed++)));
  }
  Weights renamed;
  for (const auto& [key, value] : out) {
    std::string name = key;
    if (name.starts_with("encoder.")) name = "model." + name.substr(8);
    if (name.starts_with("diffusion_head.")) name = "lm_head." + name.substr(15);
    renamed.insert_or_assign(name, value);
  }
  std::ofstream(diffusion / "config.json") << config;
  mx::save_safetensors((diffusion / "model.safetensors").string(), out);
  std::ofstream(llama / "config.json") << llamaConfiguration(layers);
  mx::save_safetensors((llama / "model.safetensors").string(), renamed);
}

// Every parameter but the embedding rows not looked up.
double stepBytes(LanguageModel& model) {
  double bytes = 0;
  for (const auto& [key, a] : model.parameters().flattened()) {
    const double n = static_cast<double>(a.nbytes());
    bytes += key.find("embed_tokens") != std::string::npos ? n / a.shape(0) : n;
  }
  return bytes;
}

std::map<std::string, int> decodeStepOperations(LanguageModel& model) {
  auto cache = model.newCache(std::nullopt);
  evalWithCaches(cache, {model(promptTokens(4, kVocabulary), cache)});
  const auto logits = model(mx::array({5}, {1, 1}, mx::int32), cache);
  auto counts = test_support::operationCounts(logits);
  evalWithCaches(cache, {logits});
  return counts;
}

int total(const std::map<std::string, int>& counts) {
  int n = 0;
  for (const auto& [_, count] : counts) n += count;
  return n;
}

// Seconds of one pass of 32 positions after a context of `context`, the positions trimmed again
// after each pass as the block loops do; the best of `reps`.
template <class Pass>
double blockPassSeconds(LanguageModel& model, int context, int reps, Pass pass) {
  auto cache = model.newCache(std::nullopt);
  evalWithCaches(cache, {model(promptTokens(context, kVocabulary), cache)});
  const auto block = promptTokens(32, kVocabulary);
  double best = 1e30;
  for (int i = 0; i <= reps; ++i) {
    const auto start = Clock::now();
    evalWithCaches(cache, {pass(block, cache)});
    const double s = seconds(start);
    for (const auto& c : cache) c->trim(32);
    if (i > 0) best = std::min(best, s);
  }
  return best;
}

std::vector<std::int64_t> loopPrompt() {
  const auto tokens = promptTokens(128, kVocabulary);
  mx::eval(tokens);
  const auto* data = tokens.data<std::int32_t>();
  return {data, data + 128};
}

void measureLoops(VantrelLLM::NemotronLabsDiffusionModel& model) {
  const auto prompt = loopPrompt();
  auto report = [](const char* name, const VantrelLLM::NemotronLabsDiffusionModel::Result& r,
                   double s) {
    const auto generated = static_cast<double>(r.tokens.size() - 128);
    std::printf("  %-44s %4.0f tokens, nfe %3d, %7.1f tok/s, %6.1f ms a pass\n", name, generated,
                r.nfe, generated / s, 1e3 * s / r.nfe);
  };
  model.arGenerate(prompt, 4, std::nullopt);  // warm-up
  auto start = Clock::now();
  auto ar = model.arGenerate(prompt, 32, std::nullopt);
  report("arGenerate", ar, seconds(start));
  start = Clock::now();
  auto diffusion = model.diffusionGenerate(prompt, 32, 32, 0.9f, std::nullopt, nullptr);
  report("diffusionGenerate (block 32, threshold 0.9)", diffusion, seconds(start));
  start = Clock::now();
  auto schedule = model.diffusionGenerate(prompt, 32, 8, std::nullopt, std::nullopt, nullptr);
  report("diffusionGenerate (block 8, schedule)", schedule, seconds(start));
  start = Clock::now();
  auto speculative = model.linearSpecGenerate(prompt, 32, 8, 0.9f, std::nullopt, nullptr);
  report("linearSpecGenerate (block 8, threshold 0.9)", speculative, seconds(start));
  std::printf("  linearSpecGenerate's tokens %s arGenerate's\n",
              speculative.tokens == ar.tokens ? "equal" : "DIFFER FROM");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    ModelBenchOptions defaults;
    defaults.layers = 8;
    const auto options = readModelBenchOptions(argc, argv, defaults, OwnProcessOptions::none,
                                               [](const std::string&, auto) { return false; });
    const test_support::TempFolder diffusionFolder;
    const test_support::TempFolder llamaFolder;
    writeCheckpoints(options.layers, diffusionFolder.path(), llamaFolder.path());
    auto diffusion = loadCheckpoint(diffusionFolder.path(), false).model;
    auto llama = loadCheckpoint(llamaFolder.path(), false).model;
    auto& model = dynamic_cast<VantrelLLM::NemotronLabsDiffusionModel&>(*diffusion);
    const double bytes = stepBytes(*diffusion);
    std::printf(
        "nemotron_labs_diffusion (random, 4-bit, float32 activations, %d layers), kernels %s: a "
        "step reads %.1f MB; peak RSS after loading both models %.0f MiB\n",
        options.layers, cpu_kernels::isaName(cpu_kernels::activeIsa()), bytes / 1e6,
        peakResidentMiB());
    const auto ops = decodeStepOperations(*diffusion);
    std::string listed;
    for (const auto& [name, count] : ops) listed += " " + name + " " + std::to_string(count) + ",";
    std::printf("  a decode step has %d operations (the Llama of the same tensors %d):%s\n",
                total(ops), total(decodeStepOperations(*llama)), listed.c_str());
    std::printf("  %-7s %12s %12s %12s %12s %14s %9s %12s %12s\n", "threads", "decode@128",
                "llama@128", "decode@2048", "llama@2048", "weights GB/s", "membw", "block ms",
                "causal ms");
    std::fflush(stdout);
    for (int t : options.threads) {
      cpu_kernels::WorkerTeam::shared().setThreads(t);
      greedyStepRateAfter(*diffusion, promptTokens(16, kVocabulary), 2);
      greedyStepRateAfter(*llama, promptTokens(16, kVocabulary), 2);
      const double d128 =
          greedyStepRateAfter(*diffusion, promptTokens(128, kVocabulary), options.steps);
      const double l128 =
          greedyStepRateAfter(*llama, promptTokens(128, kVocabulary), options.steps);
      const double d2k =
          greedyStepRateAfter(*diffusion, promptTokens(2048, kVocabulary), options.steps);
      const double l2k =
          greedyStepRateAfter(*llama, promptTokens(2048, kVocabulary), options.steps);
      const double block = blockPassSeconds(*diffusion, 2048, 3, [&](const auto& b, auto& c) {
        return model.bidirectionalLogits(b, c);
      });
      const double causal = blockPassSeconds(*diffusion, 2048, 3,
                                             [&](const auto& b, auto& c) { return model(b, c); });
      const double membw = test_support::readBandwidth(options.membw, t);
      std::printf("  %-7d %12.2f %12.2f %12.2f %12.2f %14.2f %9.1f %12.2f %12.2f\n", t, d128, l128,
                  d2k, l2k, bytes * d128 / 1e9, membw, 1e3 * block, 1e3 * causal);
      std::fflush(stdout);
    }
    std::printf("the loops at %d threads, from a 128-token prompt:\n", options.threads.back());
    measureLoops(model);
    std::printf("peak RSS %.0f MiB\n", peakResidentMiB());
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "error: " << error.what() << "\n";
    return 1;
  }
}
