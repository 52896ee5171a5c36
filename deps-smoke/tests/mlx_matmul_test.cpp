/*
 * Multiplies two 2x2 matrices and reads the product from its raw buffer, which is filled only once
 * eval has run.
 */
#include <gtest/gtest.h>
#include <mlx/mlx.h>

namespace mx = mlx::core;

TEST(MlxSmoke, Matmul) {
  auto a = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
  auto b = mx::array({5.0f, 6.0f, 7.0f, 8.0f}, {2, 2});
  auto c = mx::matmul(a, b);
  mx::eval(c);
  std::vector<float> expected{19, 22, 43, 50};
  auto* p = c.data<float>();
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(p[i], expected[i]) << i;
}
