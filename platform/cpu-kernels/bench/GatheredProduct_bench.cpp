// The experts' gathered products of one mixture-of-experts block (gate, up and down projections
// of the chosen experts) on the kernels against the framework's gather_qmm (in float32, as the
// switch layers called it), at decode (one token) and prefill (512 tokens, rows sorted by
// expert), at 1 thread and every thread. Bytes per second count the active weights: the chosen
// experts' codes, scales and biases, each expert once per evaluation. "membw GB/s" is the
// machine's read bandwidth at the same thread count (membw: the binary $ORLET_MEMBW names, else
// one built from the shared tools folder), "of membw" the share of it the product reaches.
//
// Shapes: DeepSeek-V2-Lite's experts (hidden 2048, expert width 1408, 64 experts, 6 per token,
// 4-bit affine in groups of 64), gpt-oss-20b's (hidden 2880, width 2880, 32 experts, 4 per
// token, mxfp4), and the DeepSeek width with 8, 64 and 128 experts and 2, 4 and 8 per token.
#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cpu-kernels/GatheredProduct.h"
#include "cpu-kernels/WorkerTeam.h"
#include "test-support/SpeedFigures.h"

namespace {

namespace mx = mlx::core;
using cpu_kernels::ExpertQuantization;
using cpu_kernels::ExpertWeights;

struct ExpertShape {
  const char* name;
  int D, H, E, k;
  bool mxfp4;
};

const ExpertShape kShapes[] = {
    {"DeepSeek-V2-Lite", 2048, 1408, 64, 6, false},
    {"gpt-oss-20b", 2880, 2880, 32, 4, true},
    {"E8k2", 2048, 1408, 8, 2, false},
    {"E64k4", 2048, 1408, 64, 4, false},
    {"E128k8", 2048, 1408, 128, 8, false},
};

// Random stacked experts [E, N, K] in the shape's quantization (bfloat16 scales and biases
// for affine).
ExpertWeights randomExperts(const ExpertShape& s, int N, int K) {
  if (s.mxfp4) {
    return {mx::random::bits({s.E, N, K / 8}, 4),
            mx::astype(mx::random::randint(118, 124, {s.E, N, K / 32}), mx::uint8),
            std::nullopt,
            ExpertQuantization::mxfp4,
            32,
            4};
  }
  return {mx::random::bits({s.E, N, K / 8}, 4),
          mx::astype(mx::random::uniform(0.01f, 0.02f, {s.E, N, K / 64}), mx::bfloat16),
          mx::astype(mx::random::uniform(-0.1f, 0.1f, {s.E, N, K / 64}), mx::bfloat16),
          ExpertQuantization::affine,
          64,
          4};
}

std::int64_t expertBytes(const ExpertWeights& w) {
  std::int64_t bytes = w.weight.nbytes() + w.scales->nbytes() + (w.biases ? w.biases->nbytes() : 0);
  return bytes / w.weight.shape(0);
}

// The three projections of one shape, kept while the benchmarks of that shape run.
struct Experts {
  ExpertWeights gate, up, down;
};

const Experts& expertsFor(int shape) {
  static int current = -1;
  static std::unique_ptr<Experts> experts;
  if (current != shape) {
    experts.reset();
    const ExpertShape& s = kShapes[shape];
    experts = std::make_unique<Experts>(Experts{
        randomExperts(s, s.H, s.D), randomExperts(s, s.H, s.D), randomExperts(s, s.D, s.H)});
    for (const ExpertWeights* w : {&experts->gate, &experts->up, &experts->down})
      mx::eval({w->weight, *w->scales});
    current = shape;
  }
  return *experts;
}

double bandwidthAt(int threads) {
  static const std::string membw = [] {
    const char* given = std::getenv("ORLET_MEMBW");
    return given && *given ? std::string(given) : test_support::buildMembw();
  }();
  static std::map<int, double> measured;
  auto at = measured.find(threads);
  if (at == measured.end())
    at = measured.emplace(threads, test_support::readBandwidth(membw, threads)).first;
  return at->second;
}

mx::array frameworkProduct(const mx::array& x, const ExpertWeights& w, const mx::array& indices) {
  const bool mxfp4 = w.quantization == ExpertQuantization::mxfp4;
  auto wide = [](const mx::array& a) { return mx::astype(a, mx::float32); };
  return mx::astype(mx::gather_qmm(wide(x), w.weight, mxfp4 ? *w.scales : wide(*w.scales),
                                   w.biases ? std::optional(wide(*w.biases)) : std::nullopt,
                                   std::nullopt, indices, true, w.groupSize, w.bits,
                                   mxfp4 ? "mxfp4" : "affine", indices.ndim() == 1),
                    x.dtype());
}

mx::array kernelProduct(const mx::array& x, const ExpertWeights& w, const mx::array& indices) {
  return *cpu_kernels::gatheredProduct(x, w, indices, std::nullopt,
                                       [](const std::vector<mx::array>& in) { return in; });
}

// Args: shape, tokens, threads (0: every CPU), path (0 kernels, 1 gather_qmm).
void BM_ExpertProducts(benchmark::State& state) {
  const ExpertShape& s = kShapes[state.range(0)];
  const int tokens = static_cast<int>(state.range(1));
  const int threads =
      state.range(2) ? static_cast<int>(state.range(2)) : cpu_kernels::WorkerTeam::availableCpus();
  const bool framework = state.range(3) != 0;
  const Experts& experts = expertsFor(static_cast<int>(state.range(0)));
  cpu_kernels::WorkerTeam::shared().setThreads(threads);
  // Distinct experts per token, as a router picks them; prefill rows sorted by expert.
  auto indices = mx::astype(
      mx::slice(mx::argsort(mx::random::uniform({tokens, s.E}), -1), {0, 0}, {tokens, s.k}),
      mx::uint32);
  auto x = mx::astype(mx::random::normal({tokens, 1, 1, s.D}), mx::bfloat16);
  if (tokens > 1) {
    auto flat = mx::flatten(indices);
    auto order = mx::argsort(flat);
    x = mx::take(mx::reshape(x, {tokens, 1, s.D}),
                 mx::floor_divide(order, mx::array(s.k, order.dtype())), 0);
    indices = mx::take(flat, order);
  }
  mx::eval({x, indices});
  std::set<std::uint32_t> active;
  const auto* ids = indices.data<std::uint32_t>();
  for (std::size_t i = 0; i < indices.size(); ++i) active.insert(ids[i]);
  auto product = framework ? frameworkProduct : kernelProduct;
  for (auto _ : state) {
    auto gate = product(x, experts.gate, indices);
    auto up = product(x, experts.up, indices);
    auto hidden = mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), up);
    mx::eval(product(hidden, experts.down, indices));
  }
  const std::int64_t bytes =
      static_cast<std::int64_t>(active.size()) *
      (expertBytes(experts.gate) + expertBytes(experts.up) + expertBytes(experts.down));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
  const double membw = bandwidthAt(threads);
  state.counters["membw GB/s"] = membw;
  state.counters["of membw"] = benchmark::Counter(
      membw > 0 ? static_cast<double>(bytes) * state.iterations() / (membw * 1e9) : 0.0,
      benchmark::Counter::kIsRate);
  state.SetLabel(std::string(s.name) + (framework ? " gather_qmm" : " kernels") + " threads " +
                 std::to_string(threads));
  cpu_kernels::WorkerTeam::shared().setThreads(0);
}

void decodeShapes(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < 5; ++shape)
    for (int threads : {1, 0})
      for (int path : {0, 1}) b->Args({shape, 1, threads, path});
}
BENCHMARK(BM_ExpertProducts)->Apply(decodeShapes)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prefill of the two real shapes; gather_qmm (one thread whatever the team's size) takes tens
// of seconds a step, so it runs once, at one thread.
void prefillShapes(benchmark::internal::Benchmark* b) {
  for (int shape = 0; shape < 2; ++shape)
    for (int threads : {1, 0}) b->Args({shape, 512, threads, 0});
}
BENCHMARK(BM_ExpertProducts)->Apply(prefillShapes)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpertProducts)
    ->Args({0, 512, 1, 1})
    ->Args({1, 512, 1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
