// Tokens per second of the token iterator over a model that costs almost nothing (constant
// logits, one cache write per layer): what is measured is the loop's own overhead per token,
// i.e. graph building, sampling, penalties, scheduling and the read of each token. The layer
// count is that of SmolLM2-135M (30), whose vocabulary (49152) is the first size.

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <memory>

#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "VantrelCommon/generate/tests/support/FakeLanguageModel.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;

void runLoop(benchmark::State& state, GenerateParameters parameters) {
  const int layers = static_cast<int>(state.range(1));
  const int vocabulary = static_cast<int>(state.range(0));
  mx::random::seed(5);
  mx::array logits = mx::random::normal({1, 1, vocabulary}) * mx::array(3.0f);
  mx::eval(logits);
  auto model =
      std::make_shared<test_support::FakeLanguageModel>(test_support::FakeLanguageModel::Options{
          .vocabulary = vocabulary, .layers = layers, .constantLogits = logits});
  TokenIterator iterator(mx::arange(64, mx::int32), model, std::nullopt, parameters);
  for (auto _ : state) benchmark::DoNotOptimize(iterator.next());
  state.SetItemsProcessed(state.iterations());
}

// The service's settings: categorical at 0.4, no filters, no penalties.
void ServiceSampling(benchmark::State& state) {
  runLoop(state, GenerateParameters{.temperature = 0.4f});
}
void Greedy(benchmark::State& state) {
  runLoop(state, GenerateParameters{.temperature = 0});
}
void TopPTopKWithPenalties(benchmark::State& state) {
  runLoop(state, GenerateParameters{.temperature = 0.7f,
                                    .topP = 0.9f,
                                    .topK = 40,
                                    .repetitionPenalty = 1.1f,
                                    .presencePenalty = 0.5f,
                                    .frequencyPenalty = 0.5f});
}

#define VOCABULARIES                       \
  ArgsProduct({{49152, 152064}, {0, 30}})  \
      ->ArgNames({"vocabulary", "layers"}) \
      ->Unit(benchmark::kMicrosecond)
BENCHMARK(ServiceSampling)->VOCABULARIES;
BENCHMARK(Greedy)->VOCABULARIES;
BENCHMARK(TopPTopKWithPenalties)->VOCABULARIES;

}  // namespace
