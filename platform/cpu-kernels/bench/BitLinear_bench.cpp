// Throughput of the ternary matrix product at the projection shapes of a 2B Bitnet model
// (hidden 2560, intermediate 6912, 640 key/value features): one row as in decoding and 128 rows
// as in prefill, against the framework's float32 matrix product over the same weights unpacked
// (what the packed product saves), and each instruction-set form of the inner loop on one thread
// (what the split over the worker team gains). Counters: packed weight bytes and multiply-adds per
// second.

#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include <vector>

#include "cpu-kernels/BitLinearKernel.h"
#include "cpu-kernels/Isa.h"

namespace {

namespace mx = mlx::core;

mx::array randomPacked(int rows, int columns) {
  return mx::astype(mx::random::randint(0, 170, {rows, columns}), mx::uint8);
}

void setCounters(benchmark::State& state, int rows, int in, int out) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["weight_bytes/s"] = benchmark::Counter(
      iterations * (out / 4.0) * in, benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
  state.counters["MAC/s"] = benchmark::Counter(iterations * rows * static_cast<double>(in) * out,
                                               benchmark::Counter::kIsRate);
}

// Args: rows, in, out, input type (0 float32, 1 bfloat16).
void BM_BitLinearMatmul(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int in = static_cast<int>(state.range(1));
  const int out = static_cast<int>(state.range(2));
  const auto type = state.range(3) == 0 ? mx::float32 : mx::bfloat16;
  mx::random::seed(1);
  auto x = mx::astype(mx::random::normal({rows, in}), type);
  auto packed = randomPacked(out / 4, in);
  auto scale = mx::astype(mx::array({0.5f}), type);
  mx::eval({x, packed, scale});
  for (auto _ : state) {
    auto y = cpu_kernels::bitlinearMatmul(x, packed, scale, false, out);
    mx::eval(y);
  }
  setCounters(state, rows, in, out);
}

// One instruction set's kernel on the calling thread alone, float32 input.
// Args: rows, in, out, set (0 portable, 1 AVX2, 2 AVX-512; skipped where the processor lacks it).
void BM_TernaryRowsOneThread(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int in = static_cast<int>(state.range(1));
  const int out = static_cast<int>(state.range(2));
  const auto isas = cpu_kernels::usableIsas();
  if (state.range(3) >= static_cast<int>(isas.size())) {
    state.SkipWithError("the processor lacks this instruction set");
    return;
  }
  const auto& table = cpu_kernels::kernelsFor(isas[state.range(3)]);
  mx::random::seed(1);
  auto x = mx::random::normal({rows, in});
  auto packed = randomPacked(out / 4, in);
  mx::eval({x, packed});
  std::vector<float> y(static_cast<std::size_t>(rows) * out);
  cpu_kernels::TernaryProduct args;
  args.x = x.data<float>();
  args.w = packed.data<std::uint8_t>();
  args.M = rows;
  args.K = in;
  args.Q = out / 4;
  args.scale = 0.5f;
  args.out = y.data();
  for (auto _ : state) {
    table.ternaryProduct(args, 0, args.Q);
    benchmark::DoNotOptimize(y.data());
  }
  setCounters(state, rows, in, out);
}

// The same product as a float32 matrix product over unpacked weights.
void BM_DenseFloat32Matmul(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int in = static_cast<int>(state.range(1));
  const int out = static_cast<int>(state.range(2));
  mx::random::seed(1);
  auto x = mx::random::normal({rows, in});
  auto w = mx::astype(mx::random::randint(-1, 2, {out, in}), mx::float32);
  auto wt = mx::transpose(w);
  mx::eval({x, w, wt});
  for (auto _ : state) {
    auto y = mx::matmul(x, wt);
    mx::eval(y);
  }
  setCounters(state, rows, in, out);
}

void shapes(benchmark::internal::Benchmark* b, bool withTypes) {
  for (int rows : {1, 128}) {
    for (auto [in, out] : {std::pair{2560, 2560}, {2560, 640}, {2560, 6912}, {6912, 2560}}) {
      if (withTypes) {
        b->Args({rows, in, out, 0});
        b->Args({rows, in, out, 1});
      } else {
        b->Args({rows, in, out});
      }
    }
  }
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_BitLinearMatmul)->Apply([](auto* b) { shapes(b, true); });
BENCHMARK(BM_DenseFloat32Matmul)->Apply([](auto* b) { shapes(b, false); });
BENCHMARK(BM_TernaryRowsOneThread)
    ->ArgsProduct({{1, 128}, {2560}, {6912}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
