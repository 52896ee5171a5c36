// Throughput of single kernels: quantized and dense vector products (decode) and blocked
// products (prefill) at the shapes of small models, in weight bytes and multiply-adds per
// second, at the team's thread count ($ORLET_CPU_THREADS, else every CPU).
#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <chrono>
#include <optional>
#include <vector>

#include "cpu-kernels/Attention.h"
#include "cpu-kernels/Isa.h"
#include "cpu-kernels/Mamba1Scan.h"
#include "cpu-kernels/Matmul.h"
#include "cpu-kernels/PairwiseRotationKernel.h"
#include "cpu-kernels/ProductDrivers.h"
#include "cpu-kernels/ShortConvStep.h"
#include "cpu-kernels/SsmStep.h"
#include "cpu-kernels/WorkerTeam.h"

namespace {

namespace mx = mlx::core;

// Products per evaluation: enough that the evaluation's own cost does not count.
constexpr int kProductsPerEval = 16;

cpu_kernels::Composition unused() {
  return [](const std::vector<mx::array>& in) { return in; };
}

struct Quantized {
  Quantized(int N, int K, int groupSize, int bits) {
    codes = mx::random::bits({N, K * bits / 32}, 4);
    scales = mx::astype(mx::random::uniform(0.01f, 0.02f, {N, K / groupSize}), mx::float16);
    biases = mx::astype(mx::random::uniform(-0.1f, 0.1f, {N, K / groupSize}), mx::float16);
    mx::eval({codes, scales, biases});
  }
  std::size_t bytes() const { return codes.nbytes() + scales.nbytes() + biases.nbytes(); }
  mx::array codes = mx::array(0), scales = mx::array(0), biases = mx::array(0);
};

// The products' route for one case: 0 exact (float32), 1 integer; the integer route where the
// set has it, the exact one otherwise.
class RouteOf {
 public:
  explicit RouteOf(std::int64_t route) : before_(cpu_kernels::productRoute()) {
    cpu_kernels::setProductRoute(route == 0 ? cpu_kernels::ProductRoute::exact
                                            : cpu_kernels::ProductRoute::integer);
  }
  ~RouteOf() { cpu_kernels::setProductRoute(before_); }
  RouteOf(const RouteOf&) = delete;
  RouteOf& operator=(const RouteOf&) = delete;

 private:
  cpu_kernels::ProductRoute before_;
};

// Args: M, N, K, group size, bits, ISA (0 portable, 1 avx2, 2 avx512, 3 avx512vnni), route
// (0 exact, 1 integer).
void BM_QuantizedMatmul(benchmark::State& state) {
  const int M = state.range(0), N = state.range(1), K = state.range(2);
  const int groupSize = state.range(3), bits = state.range(4);
  const auto isa = static_cast<cpu_kernels::Isa>(state.range(5));
  if (static_cast<int>(isa) > static_cast<int>(cpu_kernels::detectedIsa())) {
    state.SkipWithError("instruction set not available");
    return;
  }
  cpu_kernels::setActiveIsa(isa);
  const RouteOf route(state.range(6));
  Quantized w(N, K, groupSize, bits);
  auto x = mx::astype(mx::random::normal({M, K}), mx::float16);
  mx::eval(x);
  for (auto _ : state) {
    std::vector<mx::array> ys;
    for (int i = 0; i < kProductsPerEval; ++i) {
      ys.push_back(*cpu_kernels::quantizedMatmul(x, {w.codes, w.scales, w.biases, groupSize, bits},
                                                 true, {}, mx::float16, unused()));
    }
    mx::eval(ys);
  }
  state.SetBytesProcessed(state.iterations() * kProductsPerEval *
                          static_cast<std::int64_t>(w.bytes()));
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * M * N * K * kProductsPerEval * state.iterations() / 1e9, benchmark::Counter::kIsRate);
  cpu_kernels::setActiveIsa(cpu_kernels::detectedIsa());
}

// The vector products by route (exact and integer side by side), the blocked ones once.
void quantizedShapes(benchmark::internal::Benchmark* b) {
  for (int isa : {0, 1, 2, 3}) {
    for (int route : {0, 1}) {
      for (auto [N, K] : {std::pair{1536, 576}, std::pair{576, 1536}, std::pair{49152, 576},
                          std::pair{4864, 896}}) {
        for (int groupSize : {32, 64}) b->Args({1, N, K, groupSize, 4, isa, route});
        b->Args({1, N, K, 64, 8, isa, route});
      }
      // Gemma 3 270M's query and gated-MLP products: the GGUF's Q5_0 blocks as 5-bit codes, and
      // its 6-bit blocks; at 1 and 4 rows, and every width at 4 rows.
      for (int M : {1, 4}) {
        for (auto [N, K] : {std::pair{1024, 640}, std::pair{2048, 640}}) {
          b->Args({M, N, K, 32, 5, isa, route});
          b->Args({M, N, K, 32, 6, isa, route});
        }
      }
      for (int bits : {5, 6, 8}) b->Args({4, 1536, 576, 32, bits, isa, route});
      // A few rows (speculative verification, short prefill chunks, forced tokens): the packed
      // weights are read once for all rows, so the time per row falls as rows are added.
      for (int M : {2, 4, 5, 8, 12, 16}) b->Args({M, 1536, 576, 32, 4, isa, route});
    }
    b->Args({512, 1536, 576, 32, 4, isa, 0});
    b->Args({512, 576, 1536, 32, 4, isa, 0});
  }
}
BENCHMARK(BM_QuantizedMatmul)->Apply(quantizedShapes)->UseRealTime();

// Vector products over distinct matrices of a decode step's size, read once each per
// evaluation, as a decode step reads its layers, with half-precision scales and biases (a
// converted GGUF file's: SmolLM2's 4-bit layers and 8-bit head, Gemma 3 270M's 5-bit gated
// MLPs, its 6-bit and 8-bit layers) or signed codes without biases (Gemma's Q8_0 head).
// Args: N, K, group size, bits, matrices, route (0 exact, 1 integer), biases (0 none).
void BM_QuantizedDecodeStream(benchmark::State& state) {
  const int N = state.range(0), K = state.range(1);
  const int groupSize = state.range(2), bits = state.range(3), count = state.range(4);
  const RouteOf route(state.range(5));
  const bool biases = state.range(6) != 0;
  std::vector<cpu_kernels::QuantizedWeight> weights;
  std::int64_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    Quantized w(N, K, groupSize, bits);
    weights.push_back(
        {w.codes, w.scales, biases ? std::optional(w.biases) : std::nullopt, groupSize, bits});
    bytes += static_cast<std::int64_t>(w.bytes() - (biases ? 0 : w.biases.nbytes()));
  }
  auto x = mx::random::normal({1, K});
  mx::eval(x);
  for (auto _ : state) {
    std::vector<mx::array> ys;
    for (const auto& w : weights)
      ys.push_back(*cpu_kernels::quantizedMatmul(x, w, true, {}, mx::float32, unused()));
    mx::eval(ys);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
void decodeStreams(benchmark::internal::Benchmark* b) {
  for (auto shape : {std::vector<std::int64_t>{1536, 576, 32, 4, 180, 1},
                     {49152, 576, 32, 8, 3, 1},
                     {2048, 640, 32, 5, 36, 1},
                     {2048, 640, 32, 6, 36, 1},
                     {2048, 640, 64, 8, 36, 1},
                     {262144, 640, 32, 8, 1, 0}}) {
    for (int route : {0, 1}) {
      auto args = shape;
      args.insert(args.begin() + 5, route);
      b->Args(args);
    }
  }
}
BENCHMARK(BM_QuantizedDecodeStream)->Apply(decodeStreams)->UseRealTime();

// One decode step's attention of a layer over a cache in half precision, kernels only (the
// evaluation's own cost spread over kProductsPerEval layers): SmolLM2's 9 query heads over 3
// key heads of 64, Gemma 3 270M's 4 over 1 of 256. Args: query heads, key heads, head size,
// keys.
void BM_DecodeAttention(benchmark::State& state) {
  const int Hq = state.range(0), Hkv = state.range(1), D = state.range(2), S = state.range(3);
  std::vector<mx::array> keys, values;
  for (int i = 0; i < kProductsPerEval; ++i) {
    keys.push_back(mx::astype(mx::random::normal({1, Hkv, S, D}), mx::float16));
    values.push_back(mx::astype(mx::random::normal({1, Hkv, S, D}), mx::float16));
  }
  auto q = mx::astype(mx::random::normal({1, Hq, 1, D}), mx::float16);
  mx::eval(keys);
  mx::eval(values);
  mx::eval(q);
  for (auto _ : state) {
    std::vector<mx::array> outs;
    for (int i = 0; i < kProductsPerEval; ++i) {
      outs.push_back(*cpu_kernels::scaledDotProductAttention(q, keys[i], values[i], 0.125f, false,
                                                             std::nullopt, unused()));
    }
    mx::eval(outs);
  }
  state.SetItemsProcessed(state.iterations() * kProductsPerEval);
  state.SetBytesProcessed(state.iterations() * kProductsPerEval * 2 * keys[0].nbytes());
}
BENCHMARK(BM_DecodeAttention)
    ->ArgsProduct({{9}, {3}, {64}, {128, 512, 2048}})
    ->ArgsProduct({{4}, {1}, {256}, {128, 512, 2048}})
    ->UseRealTime();

// Args: M, N, K, dtype (0 float32, 1 bfloat16).
void BM_Linear(benchmark::State& state) {
  const int M = state.range(0), N = state.range(1), K = state.range(2);
  const mx::Dtype dtype = state.range(3) ? mx::bfloat16 : mx::float32;
  auto w = mx::astype(mx::random::normal({N, K}), dtype);
  auto x = mx::astype(mx::random::normal({M, K}), dtype);
  mx::eval({w, x});
  for (auto _ : state) {
    std::vector<mx::array> ys;
    for (int i = 0; i < kProductsPerEval; ++i)
      ys.push_back(*cpu_kernels::linear(x, w, {}, unused()));
    mx::eval(ys);
  }
  state.SetBytesProcessed(state.iterations() * kProductsPerEval *
                          static_cast<std::int64_t>(w.nbytes()));
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * M * N * K * kProductsPerEval * state.iterations() / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Linear)
    ->Args({1, 1536, 576, 0})
    ->Args({1, 1536, 576, 1})
    ->Args({512, 1536, 576, 0})
    ->Args({512, 1536, 576, 1})
    ->Args({512, 2048, 2048, 0})
    ->UseRealTime();

// One state-space decoding step of a batch row. Args: heads, head size, state size, groups,
// state dtype (0 float32, 1 bfloat16); bytes are the state read and written.
void BM_SsmStep(benchmark::State& state) {
  const int H = state.range(0), Dh = state.range(1), N = state.range(2), G = state.range(3);
  const mx::Dtype stateType = state.range(4) ? mx::bfloat16 : mx::float32;
  auto x = mx::astype(mx::random::normal({1, 1, H, Dh}), mx::bfloat16);
  auto b = mx::astype(mx::random::normal({1, 1, G, N}), mx::bfloat16);
  auto c = mx::astype(mx::random::normal({1, 1, G, N}), mx::bfloat16);
  auto heads = mx::zeros({H});
  auto dt = mx::full({1, 1, H}, 0.1f);
  auto s = mx::astype(mx::random::normal({1, H, Dh, N}), stateType);
  mx::eval({x, b, c, heads, dt, s});
  auto composition = [](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{in[0], in[6]};
  };
  for (auto _ : state) {
    std::vector<mx::array> outs;
    for (int i = 0; i < kProductsPerEval; ++i) {
      auto [y, next] = *cpu_kernels::ssmStep(x, heads, b, c, heads, dt, s, composition);
      outs.push_back(y);
      outs.push_back(next);
    }
    mx::eval(outs);
  }
  state.SetBytesProcessed(state.iterations() * kProductsPerEval * 2 *
                          static_cast<std::int64_t>(s.nbytes()));
}
BENCHMARK(BM_SsmStep)
    ->Args({32, 64, 128, 1, 0})
    ->Args({32, 64, 128, 1, 1})
    ->Args({128, 64, 128, 8, 1})
    ->UseRealTime();

// The short convolution of a batch row over L new positions. Args: channels, taps, positions;
// bytes are the inputs read and the outputs written (bfloat16).
void BM_ShortConvStep(benchmark::State& state) {
  const int C = state.range(0), K = state.range(1), L = state.range(2);
  auto window = mx::astype(mx::random::normal({1, K - 1, C}), mx::bfloat16);
  auto x = mx::astype(mx::random::normal({1, L, C}), mx::bfloat16);
  auto weight = mx::astype(mx::random::normal({C, K, 1}), mx::bfloat16);
  mx::eval({window, x, weight});
  auto composition = [](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{in[1], in[0]};
  };
  for (auto _ : state) {
    std::vector<mx::array> outs;
    for (int i = 0; i < kProductsPerEval; ++i) {
      auto [y, next] = *cpu_kernels::shortConvStep(window, x, weight, std::nullopt, composition);
      outs.push_back(y);
      outs.push_back(next);
    }
    mx::eval(outs);
  }
  state.SetBytesProcessed(state.iterations() * kProductsPerEval * 2 *
                          static_cast<std::int64_t>(x.nbytes() + window.nbytes()));
}
BENCHMARK(BM_ShortConvStep)
    ->Args({1024, 3, 1})
    ->Args({2048, 3, 1})
    ->Args({1024, 3, 512})
    ->UseRealTime();

// Args: positions T, channels I, state size N (bfloat16 activations, a float32 state in).
void BM_Mamba1Scan(benchmark::State& state) {
  const int T = state.range(0), I = state.range(1), N = state.range(2);
  auto u = mx::astype(mx::random::normal({1, T, I}), mx::bfloat16);
  auto delta = mx::astype(mx::random::uniform(0.01f, 0.5f, {1, T, I}), mx::bfloat16);
  auto a = mx::negative(mx::exp(mx::random::normal({I, N})));
  auto b = mx::astype(mx::random::normal({1, T, N}), mx::bfloat16);
  auto c = mx::astype(mx::random::normal({1, T, N}), mx::bfloat16);
  auto d = mx::ones({I});
  auto s = mx::random::normal({1, I, N});
  mx::eval({u, delta, a, b, c, d, s});
  auto composition = [](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{in[0], in[6]};
  };
  for (auto _ : state) {
    auto [y, next] = *cpu_kernels::mamba1Scan(u, delta, a, b, c, d, s, composition);
    mx::eval({y, next});
  }
  state.SetItemsProcessed(state.iterations() * T);
}
BENCHMARK(BM_Mamba1Scan)->Args({1, 2048, 16})->Args({512, 2048, 16})->UseRealTime();

// Args: rows, group size, ISA (0 portable, 1 avx2, 2 avx512): the pairwise rotation of
// [rows, 4096] bfloat16 activations over 8 rounds (the pairs of each round a shifted pairing of
// the group's channels), four rows to a tile when there are several.
void BM_PairwiseRotation(benchmark::State& state) {
  const int rows = state.range(0), G = state.range(1), D = 4096, K = 8;
  const auto isa = static_cast<cpu_kernels::Isa>(state.range(2));
  if (static_cast<int>(isa) > static_cast<int>(cpu_kernels::detectedIsa())) {
    state.SkipWithError("instruction set not available");
    return;
  }
  cpu_kernels::setActiveIsa(isa);
  std::vector<std::int32_t> words;
  for (int k = 0; k < K; ++k) {
    for (int slot = 0; slot < D / 2; ++slot) {
      const int p = slot % (G / 2);
      words.push_back(((2 * p + k) % G) | (((2 * p + k + 1) % G) << 16));
    }
  }
  auto pairs = mx::array(words.data(), {K, D / 2}, mx::int32);
  auto theta = mx::random::uniform(-3.0f, 3.0f, {K, D / 2});
  auto cosines = mx::cos(theta), sines = mx::sin(theta);
  auto scales = mx::random::uniform(0.5f, 2.0f, {D});
  auto x = mx::astype(mx::random::normal({rows, D}), mx::bfloat16);
  mx::eval({pairs, cosines, sines, scales, x});
  const int tile = rows > 1 ? 4 : 1;
  for (auto _ : state) {
    std::vector<mx::array> ys;
    for (int i = 0; i < kProductsPerEval; ++i) {
      ys.push_back(
          *cpu_kernels::pairwiseRotation(x, pairs, cosines, sines, scales, G, tile, "rotation"));
    }
    mx::eval(ys);
  }
  state.SetItemsProcessed(state.iterations() * kProductsPerEval * rows);
  cpu_kernels::setActiveIsa(cpu_kernels::detectedIsa());
}
BENCHMARK(BM_PairwiseRotation)->ArgsProduct({{1, 512}, {128, 64}, {0, 1, 2}})->UseRealTime();

// The worker team's cost of one job, from its start to the return of its last task: jobs of
// `tasks` tasks that each spin for about `work` nanoseconds, one after another as a decode
// step runs them. Args: tasks, work (ns).
void BM_TeamJob(benchmark::State& state) {
  const auto tasks = static_cast<std::size_t>(state.range(0));
  const std::int64_t work = state.range(1);
  auto& team = cpu_kernels::WorkerTeam::shared();
  for (auto _ : state) {
    team.parallelFor(tasks, [&](std::size_t) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(work);
      while (std::chrono::steady_clock::now() < until) {
      }
    });
  }
  state.counters["threads"] = team.threads();
}
BENCHMARK(BM_TeamJob)->ArgsProduct({{8, 16, 32}, {0, 2000}})->UseRealTime();

}  // namespace
