// Cost of one sampling step on the logits of one position, at the vocabularies of the models
// the service runs (32k, 152k, 262k): each iteration builds the sampler's graph and evaluates
// it. The plain composition (full sort for top-p) is timed beside the kernel for comparison.

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <memory>

#include "VantrelCommon/generate/sampling/LogitSampler.h"
#include "VantrelCommon/generate/sampling/Penalties.h"
#include "VantrelCommon/generate/tests/support/ReferenceSampling.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;

// Model-like logits [1, V] float32: a flat bulk with a head of about 200 likely tokens.
mx::array modelLikeLogits(int vocabulary) {
  mx::random::seed(17);
  mx::array logits = mx::random::normal({1, vocabulary}) * mx::array(2.0f);
  const mx::array head =
      mx::less(mx::random::uniform({1, vocabulary}), mx::array(200.0f / vocabulary));
  logits = logits + mx::where(head, mx::array(10.0f), mx::array(0.0f));
  mx::eval(logits);
  return logits;
}

void runSampler(benchmark::State& state, const LogitSampler& sampler, mx::Dtype dtype) {
  const mx::array logits = mx::astype(modelLikeLogits(static_cast<int>(state.range(0))), dtype);
  mx::eval(logits);
  for (auto _ : state) {
    auto token = sampler.sample(logits);
    mx::eval(token);
    benchmark::DoNotOptimize(token);
  }
}

void ArgMax(benchmark::State& state) {
  runSampler(state, ArgMaxSampler(), mx::float32);
}
void Categorical(benchmark::State& state) {
  runSampler(state, CategoricalSampler(0.4f, 1), mx::float32);
}
void CategoricalBFloat16(benchmark::State& state) {
  runSampler(state, CategoricalSampler(0.4f, 1), mx::bfloat16);
}
void TopP(benchmark::State& state) {
  runSampler(state, TopPSampler(0.7f, 0.9f, 0, 0, 1), mx::float32);
}
void TopK(benchmark::State& state) {
  runSampler(state, TopPSampler(0.7f, 1.0f, 50, 0, 1), mx::float32);
}
void MinP(benchmark::State& state) {
  runSampler(state, TopPSampler(0.7f, 1.0f, 0, 0.05f, 1), mx::float32);
}
void TopPTopKMinP(benchmark::State& state) {
  runSampler(state, TopPSampler(0.7f, 0.95f, 40, 0.05f, 1), mx::float32);
}

// The plain composition of top-p (full sort) and the draw, as a reference point.
void TopPPlainComposition(benchmark::State& state) {
  const mx::array logits = modelLikeLogits(static_cast<int>(state.range(0)));
  const mx::array inverseTemperature(1.0f / 0.7f);
  const mx::array key = mx::random::key(1);
  for (auto _ : state) {
    auto lp =
        test_support::referenceFilteredLogProbabilities(logits, 0.9f, std::nullopt, std::nullopt);
    auto token = mx::random::categorical(lp * inverseTemperature, -1, key);
    mx::eval(token);
    benchmark::DoNotOptimize(token);
  }
}

// All three penalties over windows of 20 tokens, then the draw.
void PenaltiesAndDraw(benchmark::State& state) {
  const mx::array logits = modelLikeLogits(static_cast<int>(state.range(0)));
  PenaltyProcessor processor(RepetitionContext(1.1f, 20), PresencePenaltyContext(0.5f, 20),
                             FrequencyPenaltyContext(0.5f, 20));
  processor.prompt(mx::arange(100, 140, mx::int32));
  CategoricalSampler sampler(0.4f, 1);
  for (auto _ : state) {
    auto token = sampler.sample(processor.process(logits));
    processor.didSample(token);
    mx::eval(token);
    benchmark::DoNotOptimize(token);
  }
}

#define VOCABULARIES Arg(32000)->Arg(152064)->Arg(262144)->Unit(benchmark::kMicrosecond)
BENCHMARK(ArgMax)->VOCABULARIES;
BENCHMARK(Categorical)->VOCABULARIES;
BENCHMARK(CategoricalBFloat16)->VOCABULARIES;
BENCHMARK(TopP)->VOCABULARIES;
BENCHMARK(TopK)->VOCABULARIES;
BENCHMARK(MinP)->VOCABULARIES;
BENCHMARK(TopPTopKMinP)->VOCABULARIES;
BENCHMARK(TopPPlainComposition)->VOCABULARIES;
BENCHMARK(PenaltiesAndDraw)->VOCABULARIES;

}  // namespace
