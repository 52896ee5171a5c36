// What this CPU build of MLX offers and lacks compared with the GPU platform.
#include <gtest/gtest.h>
#include <mlx/backend/metal/metal.h>
#include <mlx/mlx.h>

#include "support_naive.h"

namespace mx = mlx::core;

TEST(MlxCpuBuild, NoMetalKernelsOrGpu) {
  EXPECT_FALSE(mx::metal::is_available());
  EXPECT_FALSE(mx::is_available(mx::Device::gpu));
  auto kernel = mx::fast::metal_kernel("k", {"a"}, {"out"}, "out[0] = a[0];");
  auto a = mx::array({1.0f});
  // MLX evaluates lazily, so the error may come from the call or only from eval; both stand inside
  // the block.
  EXPECT_ANY_THROW({
    auto out = kernel({a}, {{1}}, {mx::float32}, {1, 1, 1}, {1, 1, 1}, {}, std::nullopt, false, {});
    mx::eval(out);
  });
}

TEST(MlxCpuBuild, HadamardTransform) {
  auto x = mx::eye(4);
  auto h = mx::hadamard_transform(x, 1.0f);
  // Transforming the identity yields the Hadamard matrix itself, unnormalized because the scale is
  // 1. The sign at row i, column j is negative when i & j has an odd number of set bits: row 1,
  // column 3 shares one bit and gives -1, row 3, column 3 shares two and gives 1.
  auto expected = mx::array(
      {1.f, 1.f, 1.f, 1.f, 1.f, -1.f, 1.f, -1.f, 1.f, 1.f, -1.f, -1.f, 1.f, -1.f, -1.f, 1.f},
      {4, 4});
  EXPECT_EQ(smoke::maxAbsDiff(h, expected), 0.0f);
}

TEST(MlxCpuBuild, GatherQmmWithSortedIndices) {
  mx::random::seed(9);
  int experts = 4;
  auto w = mx::random::normal({experts, 32, 64});
  auto parts = mx::quantize(w, 64, 4);
  auto wq = mx::dequantize(parts[0], parts[1], parts[2], 64, 4);
  auto x = mx::random::normal({6, 1, 64});
  // The indices must ascend, because the last argument of gather_qmm promises sorted ones.
  auto idx = mx::array({0, 0, 1, 2, 3, 3}, mx::uint32);
  auto y = mx::gather_qmm(x, parts[0], parts[1], parts[2], std::nullopt, idx, true, 64, 4, "affine",
                          true);
  auto reference = mx::matmul(x, mx::swapaxes(mx::take(wq, idx, 0), -1, -2));
  EXPECT_LT(smoke::maxAbsDiff(y, reference), 1e-3f);
}

TEST(MlxCpuBuild, ErfinvAndQr) {
  auto x = mx::array({-0.5f, 0.0f, 0.5f});
  EXPECT_LT(smoke::maxAbsDiff(mx::erf(mx::erfinv(x)), x), 1e-6f);

  auto a = mx::array({2.f, 1.f, 1.f, 3.f}, {2, 2});
  // The signs in q and r are not unique, so only their product is compared.
  auto [q, r] = mx::linalg::qr(a, mx::Device::cpu);
  EXPECT_LT(smoke::maxAbsDiff(mx::matmul(q, r), a), 1e-5f);
}
