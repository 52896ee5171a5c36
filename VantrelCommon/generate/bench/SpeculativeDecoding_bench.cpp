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

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/generate/MTPSpeculativeTokenIterator.h"
#include "VantrelCommon/generate/SpeculativeTokenIterator.h"
#include "VantrelCommon/generate/TokenArrays.h"
#include "VantrelCommon/generate/TokenIterator.h"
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

// The plain token at position p, or another one when the coin says no.
std::int64_t proposal(int p, int agreementPercent) {
  const auto& s = sequence();
  const std::int64_t right = p < static_cast<int>(s.size()) ? s[p] : 0;
  const std::uint64_t coin = (static_cast<std::uint64_t>(p) * 2654435761u) % 100;
  return static_cast<int>(coin) < agreementPercent ? right : (right + 1) % kVocabulary;
}

// A draft model whose next token after position p is the oracle's proposal for p + 1.
class OracleDraftModel final : public LanguageModel {
 public:
  explicit OracleDraftModel(int agreementPercent) : agreement_(agreementPercent) {}
  using LanguageModel::operator();
  mx::array operator()(const mx::array& inputs, const std::optional<KVCacheList>& cache) override {
    const int L = inputs.shape(-1);
    const int start = cache && !cache->empty() ? cache->front()->offset() : 0;
    if (cache) {
      const mx::array kv = mx::zeros({1, 1, L, 1});
      for (const auto& c : *cache) c->update(kv, kv);
    }
    std::vector<int> next;
    for (int i = 0; i < L; ++i)
      next.push_back(static_cast<int>(proposal(start + i + 1, agreement_)));
    const mx::array ids(next.data(), {1, L}, mx::int32);
    return mx::astype(mx::equal(mx::expand_dims(ids, -1), mx::arange(kVocabulary, mx::int32)),
                      mx::float32);
  }
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
  KVCacheList newCache(const std::optional<GenerateParameters>&) override {
    return {std::make_shared<KVCacheSimple>()};
  }

 private:
  int agreement_;
};

class OracleMTPDrafter final : public MTPDrafterModel {
 public:
  explicit OracleMTPDrafter(int agreementPercent) : agreement_(agreementPercent) {}
  std::optional<int> maximumBlockSize() const override { return std::nullopt; }
  bool requiresSharedTargetKV() const override { return false; }
  bool requiresPromptPrefill() const override { return false; }
  bool requiresGreedySampling() const override { return true; }
  mx::array draftBlock(LanguageModel&, const mx::array&, const mx::array&, const MTPSharedKV&,
                       const std::optional<mx::array>&, int queryOffset, int blockSize,
                       const LogitSampler&) override {
    std::vector<int> out;
    for (int i = 1; i < blockSize; ++i) {
      out.push_back(static_cast<int>(proposal(queryOffset + i, agreement_)));
    }
    return mx::array(out.data(), {1, static_cast<int>(out.size())}, mx::int32);
  }

 private:
  int agreement_;
};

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

void DraftModel(benchmark::State& state) {
  sequence();
  const int agreement = static_cast<int>(state.range(0));
  auto draft = std::make_shared<OracleDraftModel>(agreement);
  double acceptance = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SpeculativeTokenIterator iterator(LMInput(prompt()), model(), draft, std::nullopt, std::nullopt,
                                      std::nullopt, greedy(), 4);
    state.ResumeTiming();
    drain(state, iterator);
    acceptance = iterator.speculativeDecodingTelemetry()->acceptanceRate();
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
  state.counters["acceptance"] = acceptance;
}

void MultiTokenPrediction(benchmark::State& state) {
  sequence();
  const int agreement = static_cast<int>(state.range(0));
  auto drafter = std::make_shared<OracleMTPDrafter>(agreement);
  double acceptance = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MTPSpeculativeTokenIterator iterator(LMInput(prompt()), model(), drafter, std::nullopt,
                                         greedy(), 5);
    state.ResumeTiming();
    drain(state, iterator);
    acceptance = iterator.speculativeDecodingTelemetry()->acceptanceRate();
  }
  state.SetItemsProcessed(state.iterations() * kTokens);
  state.counters["acceptance"] = acceptance;
}

BENCHMARK(Plain)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(DraftModel)
    ->Arg(0)
    ->Arg(50)
    ->Arg(100)
    ->ArgName("agree%")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(MultiTokenPrediction)
    ->Arg(0)
    ->Arg(50)
    ->Arg(100)
    ->ArgName("agree%")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
