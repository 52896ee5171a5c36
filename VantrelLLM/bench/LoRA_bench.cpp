// LoRA on a random Llama of SmolLM2-135M's width (hidden 576, 9 heads of 64, 3 key/value heads,
// feed-forward 1536; 2 blocks and a 4096-token vocabulary to keep a run short):
// - BM_LoRATrainingStep: one training step (value and gradient over the adapters of every
//   projection, rank 8, Adam update, evaluation) on a batch of 4 × 128 tokens, at 1 and all
//   threads of the CPU kernels. Counter: tokens/s.
// - BM_LoRADecode: 16 decode steps after a 32-token prompt (the prefill is not timed), for the
// plain base (0), the same model
//   with unfused adapters (1) and with the adapters fused (2). Counter: tokens/s.

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <string>
#include <vector>

#include "VantrelCommon/lora/LoRAContainer.h"
#include "VantrelCommon/lora/LoRATrain.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/tests/support/RandomParameters.h"
#include "cpu-kernels/WorkerTeam.h"
#include "nn/Optimizers.h"
#include "nn/ValueAndGrad.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;

std::shared_ptr<LanguageModel> smallLlama() {
  auto model = VantrelLLM::LLMTypeRegistry::shared().createModel(
      R"({"model_type": "llama", "hidden_size": 576, "num_hidden_layers": 2,
          "intermediate_size": 1536, "num_attention_heads": 9, "num_key_value_heads": 3,
          "rms_norm_eps": 1e-5, "vocab_size": 4096, "rope_theta": 100000,
          "tie_word_embeddings": true})",
      "llama");
  test_support::randomizeParameters(*model, 3, 0.05f);
  model->train(false);
  return model;
}

const LoRAConfiguration kAdapters(2, LoRAConfiguration::FineTuneType::lora,
                                  LoRAConfiguration::LoRAParameters(8, 2.0f));

void BM_LoRATrainingStep(benchmark::State& state) {
  const int threads = state.range(0) ? cpu_kernels::WorkerTeam::availableCpus() : 1;
  cpu_kernels::WorkerTeam::shared().setThreads(threads);
  auto model = smallLlama();
  LoRAContainer::from(*model, kAdapters);
  model->train(true);
  mx::random::seed(5);
  const auto batch = mx::random::randint(1, 4096, {4, 129}, mx::int32);
  const auto inputs = mx::slice(batch, {0, 0}, {4, 128});
  const auto targets = mx::slice(batch, {0, 1}, {4, 129});
  const auto lengths = mx::full({4}, 129, mx::int32);
  auto step = nn::valueAndGrad([](nn::Module& m, const std::vector<mx::array>& a) {
    auto [l, n] = LoRATrain::loss(m, a[0], a[1], a[2]);
    return std::vector<mx::array>{l, n};
  });
  nn::Adam optimizer(1e-3f);
  for (auto _ : state) {
    auto [values, gradients] = step(*model, {inputs, targets, lengths});
    optimizer.update(*model, gradients);
    std::vector<mx::array> evaluated;
    for (const auto& [_, a] : model->parameters().flattened()) evaluated.push_back(a);
    for (const auto& a : optimizer.innerState()) evaluated.push_back(a);
    evaluated.insert(evaluated.end(), values.begin(), values.end());
    mx::eval(evaluated);
  }
  state.counters["threads"] = threads;
  state.counters["tokens/s"] = benchmark::Counter(512.0 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
  cpu_kernels::WorkerTeam::shared().setThreads(0);
}
BENCHMARK(BM_LoRATrainingStep)
    ->ArgName("allThreads")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LoRADecode(benchmark::State& state) {
  auto model = smallLlama();
  if (state.range(0) > 0) {
    LoRAContainer::from(*model, kAdapters);
    // Non-zero adapters, as after training.
    std::vector<std::pair<std::string, mx::array>> values;
    for (const auto& [k, a] : model->trainableParameters().flattened()) {
      values.emplace_back(k, mx::multiply(mx::random::normal(a.shape()), mx::array(0.01f)));
    }
    model->update(nn::ModuleParameters::unflattened(values));
    const LoRAContainer trained(kAdapters, model->trainableParameters());
    if (state.range(0) == 2) {
      trained.unload(*model);
      fuseAdapter(*model, trained);
    }
  }
  model->train(false);
  const auto prompt = mx::random::randint(1, 4096, {1, 32}, mx::int32);
  constexpr int kSteps = 16;
  for (auto _ : state) {
    state.PauseTiming();
    auto cache = model->newCache(std::nullopt);
    auto token = mx::argmax(mx::slice((*model)(prompt, cache), {0, 31, 0}, {1, 32, 4096}), -1);
    mx::eval(token);
    state.ResumeTiming();
    for (int i = 0; i < kSteps; ++i) {
      token = mx::argmax((*model)(token, cache), -1);
      mx::eval(token);
    }
  }
  state.counters["tokens/s"] = benchmark::Counter(kSteps * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoRADecode)
    ->ArgName("adapters")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
