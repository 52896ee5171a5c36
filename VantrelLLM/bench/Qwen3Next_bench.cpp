// Decoding a random float16 Qwen3Next checkpoint: hidden size 1024, 8 layers of which 2 attend
// ("full_attention_interval" 4), gated DeltaNet layers of 8 key heads and 16 value heads of
// 128, 32 experts of 256 with 4 per token and a shared expert. Prefill in chunks of 512 up to
// each context, then decode tokens/s at batch 1 through the compiled segments and layer by
// layer, at each of 128 and 2048 positions (8192 with --contexts), with the weight bytes a step
// reads per second against the machine's read bandwidth (membw) measured in the same run, and
// the resident memory after 1024 and 8192 positions (the linear layers keep fixed states). Then
// the operations of one decoding step by primitive, plain and compiled, each of which must hold
// the recurrence kernel and the short-convolution kernel once per linear layer and no framework
// convolution.
//
//   VantrelLLM_Qwen3Next_bench [--contexts 128,2048] [--decode 16] [--membw PATH]

#include <mlx/mlx.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelLLM/models/Qwen3Next.h"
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

constexpr int kVocabulary = 32768;
constexpr int kLinearLayers = 6;

const char* kQwen3Next = R"({"model_type": "qwen3_next", "vocab_size": 32768,
    "hidden_size": 1024, "intermediate_size": 2048, "num_hidden_layers": 8,
    "num_attention_heads": 8, "num_key_value_heads": 2, "head_dim": 128,
    "partial_rotary_factor": 0.25, "rms_norm_eps": 1e-6, "full_attention_interval": 4,
    "linear_num_key_heads": 8, "linear_num_value_heads": 16, "linear_key_head_dim": 128,
    "linear_value_head_dim": 128, "linear_conv_kernel_dim": 4, "num_experts": 32,
    "num_experts_per_tok": 4, "moe_intermediate_size": 256,
    "shared_expert_intermediate_size": 512, "decoder_sparse_step": 1, "norm_topk_prob": true,
    "tie_word_embeddings": false})";

// The bytes of weights one decoding step reads: every parameter but the embedding table, the
// unchosen experts and (of the router's k of 32) all but 4 experts' rows.
double stepBytes(LanguageModel& model) {
  double bytes = 0;
  for (const auto& [key, a] : model.parameters().flattened()) {
    if (key.find("embed_tokens") != std::string::npos) continue;
    bytes += key.find("switch_mlp") != std::string::npos ? a.nbytes() * 4.0 / 32.0 : a.nbytes();
  }
  return bytes;
}

std::shared_ptr<LanguageModel> float16Model() {
  auto model = randomModel(kQwen3Next, "qwen3_next", [](const std::string& key) {
    return key.ends_with("norm.weight") && key.find("linear_attn") == std::string::npos;
  });
  std::vector<std::pair<std::string, mx::array>> converted;
  for (const auto& [key, value] : model->parameters().flattened()) {
    // The decays stay mild: A = exp(A_log) near 1.
    auto v = key.ends_with("A_log") ? mx::zeros(value.shape()) : value;
    converted.emplace_back(key, mx::astype(v, mx::float16));
  }
  model->update(nn::ModuleParameters::unflattened(converted));
  std::vector<mx::array> values;
  for (const auto& [key, value] : model->parameters().flattened()) values.push_back(value);
  mx::eval(values);
  return model;
}

// Tokens per second of `steps` greedy steps on copies of the caches, compiled or not.
double decodeRate(VantrelLLM::Qwen3NextModel& model, const KVCacheList& start, int steps,
                  bool compiled) {
  KVCacheList cache;
  for (const auto& c : start) cache.push_back(c->copy());
  auto token = mx::array({1}, {1, 1}, mx::int32);
  mx::eval(model(token, cache, compiled));  // warm-up, and the traces' compilation
  evalCaches(cache);
  const auto begin = Clock::now();
  for (int i = 0; i < steps; ++i) {
    auto logits = model(token, cache, compiled);
    token = mx::reshape(mx::astype(mx::argmax(logits, -1), mx::int32), {1, 1});
    mx::eval(token);
    evalCaches(cache);
  }
  return steps / seconds(begin);
}

// Returns false when the step leaves the kernels.
bool reportStepOperations(VantrelLLM::Qwen3NextModel& model, const KVCacheList& start,
                          bool compiled) {
  KVCacheList cache;
  for (const auto& c : start) cache.push_back(c->copy());
  auto logits = model(mx::array({1}, {1, 1}, mx::int32), cache, compiled);
  auto counts = test_support::operationCounts(logits);
  int total = 0;
  for (const auto& [name, n] : counts) total += n;
  std::printf("one %s decoding step: %d operations:", compiled ? "compiled" : "plain", total);
  for (const auto& [name, n] : counts) std::printf(" %s %d,", name.c_str(), n);
  std::printf("\n");
  auto count = [&counts](const char* name) { return counts.contains(name) ? counts.at(name) : 0; };
  const int recurrence = count("GatedDeltaStep");
  const int convolution = count("CpuShortConvStep");
  std::printf(
      "  recurrence kernel %d, short-convolution kernel %d, of %d linear layers; framework "
      "convolutions %d\n",
      recurrence, convolution, kLinearLayers, count("Convolution"));
  mx::eval(logits);
  return recurrence == kLinearLayers && convolution == kLinearLayers && count("Convolution") == 0;
}

bool measure(const std::vector<int>& contexts, int decodeTokens, const std::string& membw) {
  auto base = float16Model();
  auto& model = dynamic_cast<VantrelLLM::Qwen3NextModel&>(*base);
  const double bytes = stepBytes(model);
  const double bandwidth =
      test_support::readBandwidth(membw, cpu_kernels::WorkerTeam::shared().threads());
  std::printf("a step reads %.1f MB of weights; membw read %.1f GB/s\n", bytes / 1e6, bandwidth);
  ChunkedContext run(model, kVocabulary, "  ");
  bool onKernels = true;
  for (int context : contexts) {
    if (context > run.held) {
      const int from = run.held;
      const double rate = run.feed(context - run.held);
      std::printf("  prefill %.1f tok/s from %d to %d positions\n", rate, from, run.held);
    }
    if (context == contexts.front()) {
      for (bool compiled : {false, true})
        onKernels = reportStepOperations(model, run.cache, compiled) && onKernels;
    }
    for (bool compiled : {true, false}) {
      const double rate = decodeRate(model, run.cache, decodeTokens, compiled);
      std::printf("  decode %s %.1f tok/s at context %d: weights %.2f GB/s",
                  compiled ? "compiled" : "plain   ", rate, context, bytes * rate / 1e9);
      if (bandwidth > 0) std::printf(", %.0f%% of membw", 100.0 * bytes * rate / 1e9 / bandwidth);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::printf("  resident %.0f MiB at the end (%d positions)\n", residentMiB(), run.held);
  return onKernels;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto [contexts, decodeTokens, membw] =
        readContextBenchOptions(argc, argv, {{128, 2048}, 16, ""});
    std::printf("kernels %s, %d threads\n", cpu_kernels::isaName(cpu_kernels::activeIsa()),
                cpu_kernels::WorkerTeam::shared().threads());
    if (!measure(contexts, decodeTokens, membw)) {
      std::fprintf(stderr, "the decoding step left the kernels\n");
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
