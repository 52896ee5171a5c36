// Evaluation, compilation and the memory controls the service uses.
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "support_naive.h"

namespace mx = mlx::core;

TEST(MlxRuntime, CompiledFunctionMatchesPlain) {
  auto fn = [](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{mx::add(mx::multiply(in[0], in[1]), mx::exp(in[0]))};
  };
  auto compiled = mx::compile(fn);
  mx::random::seed(1);
  auto a = mx::random::normal({4, 8});
  auto b = mx::random::normal({4, 8});
  EXPECT_LT(smoke::maxAbsDiff(compiled({a, b})[0], fn({a, b})[0]), 1e-6f);
  // A second shape re-traces instead of reusing the first trace.
  auto c = mx::random::normal({3});
  EXPECT_LT(smoke::maxAbsDiff(compiled({c, c})[0], fn({c, c})[0]), 1e-6f);
}

TEST(MlxRuntime, AsyncEvalCompletes) {
  auto x = mx::sum(mx::arange(1000));
  mx::async_eval({x});
  // Reading the item waits for the asynchronous evaluation to finish.
  EXPECT_EQ(x.item<int>(), 999 * 1000 / 2);
}

TEST(MlxRuntime, MemoryLimitPeakAndCache) {
  // The limit is global to the process, so the old value is kept and restored at the end for later
  // tests.
  auto previous = mx::set_memory_limit(size_t(1) << 30);
  EXPECT_EQ(mx::get_memory_limit(), size_t(1) << 30);
  {
    auto big = mx::zeros({1 << 20}, mx::float32);
    mx::eval(big);
    // 2^20 float32 values of 4 bytes take 4 MiB.
    EXPECT_GE(mx::get_peak_memory(), size_t(4) << 20);
  }
  // Once the array leaves its scope, MLX keeps the freed buffer for reuse, so the cache is not
  // empty until it is cleared.
  EXPECT_GT(mx::get_cache_memory(), 0u);
  mx::clear_cache();
  EXPECT_EQ(mx::get_cache_memory(), 0u);
  mx::set_memory_limit(previous);
}
