#include <benchmark/benchmark.h>
#include <mlx/mlx.h>

#include "nn/Layers.h"

namespace {

namespace mx = mlx::core;

// One decode-sized step (a single position) through a float and a 4-bit projection.
void BM_LinearDecodeStep(benchmark::State& state) {
  const int d = static_cast<int>(state.range(0));
  auto linear = std::make_shared<nn::Linear>(d, d, false);
  mx::eval(linear->weight);
  auto x = mx::random::normal({1, 1, d});
  mx::eval(x);
  for (auto _ : state) mx::eval((*linear)(x));
}
BENCHMARK(BM_LinearDecodeStep)->Arg(1024)->Arg(4096);

void BM_QuantizedLinearDecodeStep(benchmark::State& state) {
  const int d = static_cast<int>(state.range(0));
  auto q = nn::QuantizedLinear::from(nn::Linear(d, d, false), 64, 4);
  mx::eval(q->weight, q->scales, *q->biases);
  auto x = mx::random::normal({1, 1, d});
  mx::eval(x);
  for (auto _ : state) mx::eval((*q)(x));
}
BENCHMARK(BM_QuantizedLinearDecodeStep)->Arg(1024)->Arg(4096);

// Building a layer tree for loading must stay cheap: nothing is evaluated.
void BM_ConstructLargeLinear(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::make_shared<nn::Linear>(8192, 8192));
}
BENCHMARK(BM_ConstructLargeLinear);

}  // namespace
