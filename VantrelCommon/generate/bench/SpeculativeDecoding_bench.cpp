// Speculative decoding against plain greedy decoding on one tiny random Llama-shaped model
// (4 layers, hidden 256, vocabulary 1024), 48 tokens after a 32-token prompt. The drafters are
// oracles that know the plain output and agree with it at a chosen rate (0 %, 50 %, 100 % of the
// positions, by a seeded coin per position), and cost next to nothing, so what is measured is the
// main model's work per token: one verification pass of several positions against one pass per
// token. The draft-model iterator proposes 4 tokens per round, the multi-token-prediction
// iterator blocks of 5. Reported: tokens per second and the acceptance rate.

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <memory>
#include <vector>

#include "VantrelCommon/generate/iterators/MTPSpeculativeTokenIterator.h"
#include "VantrelCommon/generate/iterators/SpeculativeTokenIterator.h"
#include "VantrelCommon/generate/iterators/TokenArrays.h"
#include "VantrelCommon/generate/iterators/TokenIterator.h"
#include "VantrelCommon/generate/tests/support/OracleDrafters.h"
#include "VantrelCommon/generate/tests/support/TinyLlama.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;
using test_support::TinyLlama;

constexpr int kPrompt = 32;
constexpr int kTokens = 48;
constexpr int kVocabulary = 1024;

std::shared_ptr<TinyLlama> model() {
  static auto m = std::make_shared<TinyLlama>(TinyLlama::Options{.vocabulary = kVocabulary,
                                                                 .hidden = 256,
                                                                 .layers = 4,
                                                                 .heads = 8,
                                                                 .kvHeads = 4,
                                                                 .intermediate = 512,
                                                                 .seed = 3});
  return m;
}

mx::array prompt() {
  static const mx::array p =
      mx::random::randint(0, kVocabulary, {kPrompt}, mx::int32, mx::random::key(9));
  return p;
}

GenerateParameters greedy() {
  return GenerateParameters{.maxTokens = kTokens, .temperature = 0};
}

// Prompt and plain greedy output, by position.
const std::vector<std::int64_t>& sequence() {
  static const std::vector<std::int64_t> s = [] {
    std::vector<std::int64_t> out = tokenValues(prompt());
    TokenIterator plain(prompt(), model(), std::nullopt, greedy());
    while (auto token = plain.next()) out.push_back(*token);
    return out;
  }();
  return s;
}

test_support::Oracle oracle(int agreementPercent) {
  return {.sequence = sequence(),
          .vocabulary = kVocabulary,
          .agreement = agreementPercent / 100.0,
          .seed = 5};
}

template <class Iterator>
void drain(benchmark::State& state, Iterator& iterator) {
  int n = 0;
  while (auto token = iterator.next()) {
    benchmark::DoNotOptimize(*token);
    ++n;
  }
  if (n != kTokens) state.SkipWithError("wrong token count");
}

void Plain(benchmark::State& state) {
  sequence();
  for (auto _ : state) {
    state.PauseTiming();
    TokenIterator iterator(prompt(), model(), std::nullopt, greedy());
    state.ResumeTiming();
    drain(state, iterator);
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
}

// Decodes with the iterator that makeIterator(agreementPercent) builds.
template <class Make>
void speculative(benchmark::State& state, Make makeIterator) {
  sequence();
  double acceptance = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto iterator = makeIterator(static_cast<int>(state.range(0)));
    state.ResumeTiming();
    drain(state, iterator);
    acceptance = iterator.speculativeDecodingTelemetry()->acceptanceRate();
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
  state.counters["acceptance"] = acceptance;
}

void DraftModel(benchmark::State& state) {
  speculative(state, [](int agreement) {
    return SpeculativeTokenIterator(
        LMInput(prompt()), model(),
        std::make_shared<test_support::OracleDraftModel>(oracle(agreement)), std::nullopt,
        std::nullopt, std::nullopt, greedy(), 4);
  });
}

void MultiTokenPrediction(benchmark::State& state) {
  speculative(state, [](int agreement) {
    return MTPSpeculativeTokenIterator(
        LMInput(prompt()), model(),
        std::make_shared<test_support::OracleMTPDrafter>(oracle(agreement)), std::nullopt, greedy(),
        5);
  });
}

BENCHMARK(Plain)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
#define AGREEMENTS                    \
  Arg(0)                              \
      ->Arg(50)                       \
      ->Arg(100)                      \
      ->ArgName("agree%")             \
      ->Unit(benchmark::kMillisecond) \
      ->Iterations(5)                 \
      ->UseRealTime()
BENCHMARK(DraftModel)->AGREEMENTS;
BENCHMARK(MultiTokenPrediction)->AGREEMENTS;

}  // namespace
