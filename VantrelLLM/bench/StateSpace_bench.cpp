// Decoding and prefill of random state-space checkpoints: Mamba2 and a dense NemotronH
// ("M-M*M-M-M*M-"), hidden size 1024, 12 layers, bfloat16. For each model: prefill tokens/s
// in chunks of 512 up to each context, decode tokens/s at batch 1 once the context reaches each of
// 128, 2048 and 8192 positions, and the process's resident memory after 1024 and 8192 positions
// (the state-space layers keep fixed-size slots, so only the attention layers grow). Then one
// state-space decoding step through the kernel against the same step through the scan.
//
//   VantrelLLM_StateSpace_bench [--contexts 128,2048,8192] [--decode 32]

#include <mlx/mlx.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/kernels/StateSpaceScan.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "cpu-kernels/Isa.h"
#include "cpu-kernels/WorkerTeam.h"
#include "support/BenchArguments.h"

namespace mx = mlx::core;
using namespace VantrelCommon;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kVocabulary = 32000;

const char* kMamba2 = R"({"model_type": "mamba2", "num_heads": 32, "head_dim": 64,
    "vocab_size": 32000, "hidden_size": 1024, "state_size": 128, "num_hidden_layers": 12,
    "conv_kernel": 4, "n_groups": 1})";
const char* kNemotronH = R"({"model_type": "nemotron_h", "vocab_size": 32000,
    "hidden_size": 1024, "num_hidden_layers": 12, "num_attention_heads": 8,
    "num_key_value_heads": 2, "head_dim": 128, "mamba_num_heads": 32, "mamba_head_dim": 64,
    "ssm_state_size": 128, "conv_kernel": 4, "n_groups": 8, "intermediate_size": 4096,
    "moe_intermediate_size": 1024, "moe_shared_expert_intermediate_size": 1024,
    "n_routed_experts": 8, "num_experts_per_tok": 2, "hybrid_override_pattern": "M-M*M-M-M*M-"})";

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

std::shared_ptr<LanguageModel> randomModel(const std::string& config, const std::string& type) {
  auto model = VantrelLLM::LLMTypeRegistry::shared().createModel(config, type);
  mx::random::seed(7);
  std::vector<std::pair<std::string, mx::array>> updates;
  for (const auto& [key, value] : model->parameters().flattened()) {
    auto v = mx::multiply(mx::random::normal(value.shape()), mx::array(0.02f));
    if (key.ends_with("A_log") || key.ends_with("norm.weight") || key.ends_with("norm_f.weight"))
      v = mx::add(v, mx::array(1.0f));
    updates.emplace_back(key, mx::astype(v, mx::bfloat16));
  }
  model->update(nn::ModuleParameters::unflattened(updates));
  std::vector<mx::array> values;
  for (const auto& [key, value] : model->parameters().flattened()) values.push_back(value);
  mx::eval(values);
  model->train(false);
  return model;
}

void evalCaches(const KVCacheList& cache) {
  std::vector<mx::array> arrays;
  for (const auto& c : cache)
    for (const auto& a : c->state()) arrays.push_back(a);
  mx::eval(arrays);
}

void measureModel(const char* name, const std::string& config, const std::string& type,
                  const std::vector<int>& contexts, int decodeTokens) {
  auto model = randomModel(config, type);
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
        std::printf("  %s: resident %.0f MiB after %d positions\n", name, residentMiB(), held);
        reported1k = true;
      }
      if (!reported8k && held >= 8192) {
        std::printf("  %s: resident %.0f MiB after %d positions\n", name, residentMiB(), held);
        reported8k = true;
      }
    }
    return count / seconds(start);
  };
  for (int context : contexts) {
    if (context > held) {
      const int from = held;
      const double rate = feed(context - held);
      std::printf("  %s: prefill %.1f tok/s from %d to %d positions\n", name, rate, from, held);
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
    held += decodeTokens + 1;
    std::printf("  %s: decode %.1f tok/s at context %d\n", name, decodeTokens / seconds(start),
                context);
    std::fflush(stdout);
  }
}

void measureStep() {
  mx::random::seed(3);
  const int h = 32, dh = 64, g = 1, n = 128;
  SSMInputs in{mx::astype(mx::random::normal({1, 1, h, dh}), mx::bfloat16),
               mx::zeros({h}),
               mx::astype(mx::random::normal({1, 1, g, n}), mx::bfloat16),
               mx::astype(mx::random::normal({1, 1, g, n}), mx::bfloat16),
               mx::ones({h}),
               mx::astype(mx::random::normal({1, 1, h}), mx::bfloat16),
               mx::zeros({h}),
               mx::astype(mx::random::normal({1, h, dh, n}), mx::bfloat16)};
  mx::eval(in.x, in.B, in.C, in.dt, *in.state);
  auto time = [&](auto run) {
    for (int i = 0; i < 20; ++i) run();
    const auto start = Clock::now();
    const int reps = 500;
    for (int i = 0; i < reps; ++i) run();
    return seconds(start) / reps * 1e6;
  };
  const double kernel = time([&] {
    auto [y, s] = ssmUpdate(in);
    mx::eval(y, s);
  });
  const double scan = time([&] {
    auto [y, s] = ssmAttn(in);
    mx::eval(y, s);
  });
  std::printf(
      "one state-space step (32 heads x 64 x 128, bf16 state): kernel %.1f us, scan %.1f "
      "us\n",
      kernel, scan);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<int> contexts = {128, 2048, 8192};
    int decodeTokens = 32;
    benchsupport::readArguments(argc, argv, [&](const std::string& name, auto value) {
      if (name == "--contexts") {
        contexts.clear();
        std::stringstream list(value());
        for (std::string piece; std::getline(list, piece, ',');)
          contexts.push_back(std::stoi(piece));
      } else if (name == "--decode") {
        decodeTokens = std::stoi(value());
      } else {
        return false;
      }
      return true;
    });
    std::printf("kernels %s, %d threads\n", cpu_kernels::isaName(cpu_kernels::activeIsa()),
                cpu_kernels::WorkerTeam::shared().threads());
    measureModel("mamba2", kMamba2, "mamba2", contexts, decodeTokens);
    measureModel("nemotron_h", kNemotronH, "nemotron_h", contexts, decodeTokens);
    measureStep();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
