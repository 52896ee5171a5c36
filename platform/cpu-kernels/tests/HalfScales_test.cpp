/*
 * Checks when float32 scales and biases can be served from a half-precision copy, and that
 * products stay right with such scales. Both tests round quantizer output to float16 and widen it
 * again, which makes inputs that qualify.
 */
#include "cpu-kernels/HalfScales.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "KernelCheck.h"
#include "cpu-kernels/Matmul.h"

namespace cpu_kernels {
namespace {

namespace mx = mlx::core;

// Looks the copy up by storage and data pointer, so both arrays must be evaluated before the call.
// A null scales pointer in the result means there is no copy.
HalfScales::Copy copyOf(const mx::array& scales, const mx::array& biases) {
  return HalfScales::shared().of(scales.data_shared_ptr(), scales.data<float>(),
                                 biases.data_shared_ptr(), biases.data<float>(),
                                 static_cast<std::int64_t>(scales.size()), activeKernels());
}

TEST(HalfScales, ExactScalesGetACopyInexactOnesNone) {
  auto q = mx::quantize(mx::random::normal({8, 64}, mx::float32, 0.0f, 1.0f, mx::random::key(3)),
                        32, 4, "affine");
  // Scales and biases that came from half precision, widened: the copy holds the same values.
  auto scales = mx::astype(mx::astype(q[1], mx::float16), mx::float32);
  // Widening float16 is lossless, so narrowing these values again gives back the same numbers.
  auto biases = mx::astype(mx::astype(q[2], mx::float16), mx::float32);
  mx::eval({scales, biases, q[1], q[2]});
  auto copy = copyOf(scales, biases);
  ASSERT_NE(copy.scales, nullptr);
  // The copy is raw half-precision data, so it is viewed as float16 and widened; zero tolerances
  // then demand equality in every element.
  auto back = mx::astype(
      mx::array(reinterpret_cast<const mx::float16_t*>(copy.scales), scales.shape(), mx::float16),
      mx::float32);
  EXPECT_TRUE(testing::allClose(back, scales, 0.0f, 0.0f));
  // The first use is kept: the same storage gives the same copy.
  EXPECT_EQ(copyOf(scales, biases).scales, copy.scales);
  // Scales of full float32 precision keep being read as they are.
  EXPECT_EQ(copyOf(q[1], q[2]).scales, nullptr);
}

TEST(HalfScales, ProductsThroughTheCopyEqualTheFloat32Ones) {
  auto q = mx::quantize(mx::random::normal({40, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(4)),
                        64, 4, "affine");
  // With 128 columns in groups of 64, each of the 40 rows has two scales and two biases.
  auto scales = mx::astype(mx::astype(q[1], mx::float16), mx::float32);
  auto biases = mx::astype(mx::astype(q[2], mx::float16), mx::float32);
  auto x = mx::random::normal({1, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(5));
  auto composition = [](const std::vector<mx::array>& in) { return in; };
  auto y = quantizedMatmul(x, {q[0], scales, biases, 64, 4}, true, {}, mx::float32, composition);
  ASSERT_TRUE(y.has_value());
  // The framework computes the reference from the same widened float32 scales, so the tolerance
  // only has to cover float rounding.
  auto reference = mx::quantized_matmul(x, q[0], scales, biases, true, 64, 4, "affine");
  EXPECT_TRUE(testing::allClose(*y, reference, 2e-6f, 1e-5f));
  EXPECT_NE(copyOf(scales, biases).scales, nullptr);
}

}  // namespace
}  // namespace cpu_kernels
