// Decoding and prefill of random state-space checkpoints: Mamba2 and a dense NemotronH
// ("M-M*M-M-M*M-"), hidden size 1024, 12 layers, bfloat16. For each model: prefill tokens/s
// in chunks of 512 up to each context, decode tokens/s at batch 1 once the context reaches each of
// 128, 2048 and 8192 positions, and the process's resident memory after 1024 and 8192 positions
// (the state-space layers keep fixed-size slots, so only the attention layers grow). Then one
// state-space decoding step through the kernel against the same step through the scan.
//
//   VantrelLLM_StateSpace_bench [--contexts 128,2048,8192] [--decode 32]

#include <mlx/mlx.h>

#include <cstdio>
#include <string>
#include <vector>

#include "VantrelCommon/kernels/StateSpaceScan.h"
#include "cpu-kernels/Isa.h"
#include "cpu-kernels/WorkerTeam.h"
#include "support/BenchArguments.h"
#include "support/BenchClock.h"
#include "support/ChunkedContext.h"
#include "support/RandomModel.h"

namespace mx = mlx::core;
using namespace VantrelCommon;
using namespace benchsupport;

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

void measureModel(const char* name, const std::string& config, const std::string& type,
                  const std::vector<int>& contexts, int decodeTokens) {
  auto model = randomModel(config, type, [](const std::string& key) {
    return key.ends_with("A_log") || key.ends_with("norm.weight") || key.ends_with("norm_f.weight");
  });
  ChunkedContext run(*model, kVocabulary, std::string("  ") + name + ": ");
  for (int context : contexts) {
    if (context > run.held) {
      const int from = run.held;
      const double rate = run.feed(context - run.held);
      std::printf("  %s: prefill %.1f tok/s from %d to %d positions\n", name, rate, from, run.held);
    }
    const double rate = run.decode(decodeTokens);
    std::printf("  %s: decode %.1f tok/s at context %d\n", name, rate, context);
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
  const double kernel = microsecondsPerCall([&] {
    auto [y, s] = ssmUpdate(in);
    mx::eval(y, s);
  });
  const double scan = microsecondsPerCall([&] {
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
    readArguments(argc, argv, [&](const std::string& name, auto value) {
      if (name == "--contexts") {
        contexts = integerList(value());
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
