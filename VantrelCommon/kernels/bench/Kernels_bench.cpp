// Throughput of the shared kernels' CPU paths: mixture-of-experts switch layers, router top-k
// and the gated delta update.
#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <memory>

#include "VantrelCommon/kernels/FusedRouterTopK.h"
#include "VantrelCommon/kernels/GatedDelta.h"
#include "VantrelCommon/kernels/SwitchLayers.h"
#include "nn/Quantized.h"

namespace {

namespace mx = mlx::core;
using VantrelCommon::SwitchGLU;

// Input and hidden widths are both multiples of 64, the group size the fixture quantizes with.
constexpr int kInputDims = 512;
constexpr int kHiddenDims = 256;
// Must not exceed the expert count, since routes slices this many columns; the smallest case has
// 64.
constexpr int kTopK = 8;

// A switch layer in 4-bit form with its remaining float32 parameters in bfloat16, matching the
// type of the inputs.
struct SwitchFixture {
  explicit SwitchFixture(int experts)
      : glu(std::make_shared<SwitchGLU>(kInputDims, kHiddenDims, experts)) {
    // Seeding here, before the benchmark draws its input, routes and weights, repeats the same
    // ones for a given token and expert count.
    mx::random::seed(1);
    nn::quantize(*glu, 64, 4);
    // The type test leaves the packed integer weights alone; casting those would destroy the
    // codes.
    glu->update(glu->parameters().mapValues<mx::array>([](const mx::array& a) {
      return a.dtype() == mx::float32 ? mx::astype(a, mx::bfloat16) : a;
    }));
    // MLX is lazy, so without this the first timed iteration would also pay for quantizing and
    // casting.
    for (auto& [name, a] : glu->parameters().flattened()) mx::eval(a);
  }
  std::shared_ptr<SwitchGLU> glu;
};

// Sorting random keys gives each token a permutation of the experts, and its first 8 entries are
// distinct; independent draws could repeat an expert.
mx::array routes(int tokens, int experts) {
  auto order = mx::argsort(mx::random::uniform({tokens, experts}), -1);
  return mx::astype(mx::slice(order, {0, 0}, {tokens, kTopK}), mx::uint32);
}

// Args: tokens, experts, path (0: rule-chosen forward and weighted sum, 1: fused sorted
// reduction, 2: forced unsorted gathered products).
void BM_SwitchGLU(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  const int experts = static_cast<int>(state.range(1));
  const int path = static_cast<int>(state.range(2));
  SwitchFixture f(experts);
  auto x = mx::astype(mx::random::normal({tokens, kInputDims}), mx::bfloat16);
  auto idx = routes(tokens, experts);
  auto w = mx::astype(mx::softmax(mx::random::normal({tokens, kTopK}), -1), mx::bfloat16);
  mx::eval({x, idx, w});
  for (auto _ : state) {
    // An mx::array has no default constructor, so y starts as a cheap handle to x.
    mx::array y = x;
    if (path == 0) {
      y = VantrelCommon::weightedExpertSum((*f.glu)(x, idx), w);
    } else if (path == 1) {
      y = f.glu->callAndWeightedReduce(x, idx, w, true);
    } else {
      // Shapes go from [T, 512] to [T, 1, 1, 512], which broadcasts against the [T, 8] routes. The
      // down projection yields [T, 8, 1, 512], and the squeeze drops the unit axis before the
      // weighted sum.
      auto e = mx::expand_dims(x, {-2, -3});
      auto up = (*f.glu->upProj)(e, idx, false);
      auto gate = (*f.glu->gateProj)(e, idx, false);
      auto h = VantrelCommon::compiledSiluProduct(gate, up);
      y = VantrelCommon::weightedExpertSum(mx::squeeze((*f.glu->downProj)(h, idx, false), -2), w);
    }
    // Forces the computation inside the timed loop; otherwise only graph building would be
    // measured.
    mx::eval(y);
  }
  state.SetItemsProcessed(state.iterations() * tokens);
}
// Argument order must match the state.range indices. Wall-clock time is used because MLX evaluates
// on its own threads, which the calling thread's CPU time would miss.
BENCHMARK(BM_SwitchGLU)
    ->ArgNames({"tokens", "experts", "path"})
    ->Args({1, 64, 0})
    ->Args({1, 128, 0})
    ->Args({512, 64, 0})
    ->Args({512, 128, 0})
    ->Args({512, 64, 1})
    ->Args({512, 128, 1})
    ->Args({512, 64, 2})
    ->Args({512, 128, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Args: rows, experts.
void BM_RouterTopK(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int experts = static_cast<int>(state.range(1));
  auto scores = mx::softmax(mx::random::normal({rows, experts}), -1);
  // Keeps the random draw and softmax out of the timing.
  mx::eval(scores);
  for (auto _ : state) {
    auto [inds, weights] = VantrelCommon::moeRouterTopK(scores, kTopK, true);
    mx::eval({inds, weights});
  }
}
BENCHMARK(BM_RouterTopK)
    ->ArgNames({"rows", "experts"})
    ->Args({1, 64})
    ->Args({1, 128})
    ->Args({1, 1024})
    ->Args({512, 128})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Args: steps, useKernel. Qwen3.5-like heads: Hk 16, Hv 32, Dk = Dv = 128.
void BM_GatedDelta(benchmark::State& state) {
  const int T = static_cast<int>(state.range(0));
  const bool useKernel = state.range(1) != 0;
  const int B = 1, Hk = 16, Hv = 32, D = 128;
  mx::random::seed(2);
  auto q = mx::astype(mx::random::normal({B, T, Hk, D}) * 0.08f, mx::bfloat16);
  auto k = mx::astype(mx::random::normal({B, T, Hk, D}) * 0.08f, mx::bfloat16);
  auto v = mx::astype(mx::random::normal({B, T, Hv, D}), mx::bfloat16);
  auto a = mx::astype(mx::random::normal({B, T, Hv}), mx::bfloat16);
  auto b = mx::astype(mx::random::normal({B, T, Hv}), mx::bfloat16);
  auto aLog = mx::random::uniform({Hv});
  auto dtBias = mx::random::uniform({Hv});
  auto s = mx::zeros({B, Hv, D, D});
  mx::eval({q, k, v, a, b, aLog, dtBias, s});
  for (auto _ : state) {
    // next is not fed back, so each iteration starts from the same zero state and does the same
    // work.
    auto [y, next] =
        VantrelCommon::gatedDeltaUpdate(q, k, v, a, b, aLog, dtBias, s, std::nullopt, useKernel);
    // Both results are evaluated, so the cost of producing the new state is counted too.
    mx::eval({y, next});
  }
  state.SetItemsProcessed(state.iterations() * T);
}
BENCHMARK(BM_GatedDelta)
    ->ArgNames({"steps", "kernel"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({4096, 1})
    ->Args({64, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
