// Documents per second of causal reranking: 64 documents of about 200 tokens each on a small
// random Qwen3 model, one document per model call against batches of 4 and 8 (argument:
// maxBatchSize). Counter: documents/s.

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <string>
#include <vector>

#include "VantrelCommon/load/ModelContainer.h"
#include "VantrelCommon/load/UserInputProcessors.h"
#include "VantrelCommon/rerank/CausalRerankerScoring.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/tests/support/RandomParameters.h"
#include "test-support/ControlTokenizer.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;

std::shared_ptr<LanguageModel> smallQwen3() {
  auto model = VantrelLLM::LLMTypeRegistry::shared().createModel(
      R"({"model_type": "qwen3", "hidden_size": 256, "num_hidden_layers": 4,
          "intermediate_size": 512, "num_attention_heads": 4, "num_key_value_heads": 2,
          "head_dim": 64, "rms_norm_eps": 1e-6, "vocab_size": 1010, "tie_word_embeddings": true})",
      "qwen3");
  test_support::randomizeParameters(*model, 3, 0.05f);
  return model;
}

void BM_CausalRerank(benchmark::State& state) {
  ModelContainer container(
      ModelContext(ModelConfiguration::fromDirectory("/models/bench"), smallQwen3(),
                   std::make_shared<StandInUserInputProcessor>(),
                   std::make_shared<test_support::ControlTokenizer>(
                       std::vector<std::string>{"yes", "no", "<|im_start|>", "<|im_end|>"})));
  // About 200 tokens per prompt (one token per byte), lengths varying a little.
  std::vector<std::string> documents;
  for (int i = 0; i < 64; ++i) documents.push_back(std::string(40 + (i * 7) % 20, 'a' + i % 26));
  const RerankExecutionOptions options{state.range(0), 8192, 512, RerankTruncationPolicy::truncate};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        causalRerankerScores(container, "query", documents, std::nullopt, 8192, options));
  }
  state.counters["documents/s"] = benchmark::Counter(64.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CausalRerank)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
