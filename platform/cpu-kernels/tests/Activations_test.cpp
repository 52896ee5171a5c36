/*
 * Compares the activation kernels, on each instruction set that forEachIsa visits, with formulas
 * built from MLX operations in float32. The reference function supplies the expected values, and
 * composed packages the same formulas as the Composition that both entry points take. Results come
 * back as optionals, so a test asserts that a value is present before it dereferences one. The
 * last test covers operands for which the optional must be empty.
 */
#include "cpu-kernels/Activations.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>

#include "KernelCheck.h"

namespace cpu_kernels {
namespace {

namespace mx = mlx::core;
using testing::allClose;
using testing::forEachIsa;

// The activations in float32 by framework operations.
mx::array reference(Activation kind, const mx::array& x) {
  // Narrowing to float keeps the constants float32, so a float32 x gives a float32 result.
  auto f = [&](double v) { return mx::array(static_cast<float>(v)); };
  switch (kind) {
    case Activation::silu:
      return mx::multiply(x, mx::sigmoid(x));
    case Activation::gelu:
      return mx::multiply(mx::multiply(x, f(0.5)),
                          mx::add(f(1.0), mx::erf(mx::divide(x, f(std::sqrt(2.0))))));
    case Activation::geluTanh: {
      auto inner = mx::multiply(f(std::sqrt(2.0 / M_PI)),
                                mx::add(x, mx::multiply(f(0.044715), mx::power(x, f(3.0)))));
      return mx::multiply(mx::multiply(f(0.5), x), mx::add(f(1.0), mx::tanh(inner)));
    }
    case Activation::geluFast:
      return mx::multiply(x, mx::sigmoid(mx::multiply(f(1.702), x)));
    case Activation::relu:
      return mx::maximum(x, f(0.0));
    case Activation::sigmoid:
      return mx::sigmoid(x);
  }
  return x;
}

Composition composed(Activation kind, bool gated) {
  return [kind, gated](const std::vector<mx::array>& in) {
    // The activation is rounded back to the input's type before the gate multiplies it, the order
    // the gated test expects. in[1] is read only when gated, so the plain form needs just one
    // input.
    mx::array y = mx::astype(reference(kind, mx::astype(in[0], mx::float32)), in[0].dtype());
    if (gated) y = mx::multiply(y, in[1]);
    return std::vector<mx::array>{y};
  };
}

TEST(Activations, EveryKindMatchesFloat32FormulasOverAWideRange) {
  // Wide enough for the exponential's clamps and the erf tail; an odd count for the tails.
  auto x = mx::multiply(mx::random::normal({1001}, mx::float32, 0.0f, 1.0f, mx::random::key(8)),
                        mx::array(12.0f));
  x = mx::concatenate({x, mx::array({-100.0f, -88.5f, 0.0f, 88.5f, 100.0f})});
  for (Activation kind : {Activation::silu, Activation::gelu, Activation::geluTanh,
                          Activation::geluFast, Activation::relu, Activation::sigmoid}) {
    SCOPED_TRACE(static_cast<int>(kind));
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
      auto xt = mx::astype(x, dtype);
      // Starts from the already rounded xt, so error from converting the input is not counted
      // against the kernel.
      auto expected = mx::astype(reference(kind, mx::astype(xt, mx::float32)), dtype);
      forEachIsa([&](Isa) {
        auto y = activation(xt, kind, composed(kind, false));
        ASSERT_TRUE(y.has_value());
        // Neighbouring bfloat16 values just above 1 differ by 2^-7, about 0.0078, so 1e-2 allows
        // roughly one step there.
        EXPECT_TRUE(allClose(*y, expected, dtype == mx::float32 ? 1e-5f : 1e-2f, 1e-6f));
      });
    }
  }
}

TEST(Activations, GatedRoundsTheActivationBeforeTheProduct) {
  mx::random::seed(9);
  for (mx::Dtype dtype : {mx::float32, mx::bfloat16, mx::float16}) {
    auto g = mx::astype(mx::multiply(mx::random::normal({5, 77}), mx::array(4.0f)), dtype);
    auto u = mx::astype(mx::random::normal({5, 77}), dtype);
    auto expected =
        mx::multiply(mx::astype(reference(Activation::silu, mx::astype(g, mx::float32)), dtype), u);
    forEachIsa([&](Isa) {
      auto y = gatedActivation(g, u, Activation::silu, composed(Activation::silu, true));
      ASSERT_TRUE(y.has_value());
      EXPECT_TRUE(allClose(*y, expected, testing::relativeTolerance(dtype), 1e-6f));
    });
  }
  // Transposed (not row-contiguous) inputs are read in their logical order.
  auto g = mx::transpose(mx::random::normal({40, 6}));
  // Both operands are 6 by 40 views with the same strides: reading them in memory order would
  // still pair the right elements, but a row-contiguous result would hold them in the wrong
  // places.
  auto u = mx::transpose(mx::random::normal({40, 6}));
  auto y = gatedActivation(g, u, Activation::geluTanh, composed(Activation::geluTanh, true));
  ASSERT_TRUE(y.has_value());
  EXPECT_TRUE(allClose(*y, mx::multiply(reference(Activation::geluTanh, g), u), 1e-5f, 1e-6f));
}

TEST(Activations, MismatchedGatedOperandsAreLeftToTheCaller) {
  auto a = mx::zeros({4, 8});
  EXPECT_FALSE(
      gatedActivation(a, mx::zeros({4, 9}), Activation::silu, composed(Activation::silu, true)));
  // The shapes agree here, so the differing types alone must cause the refusal.
  EXPECT_FALSE(gatedActivation(a, mx::zeros({4, 8}, mx::bfloat16), Activation::silu,
                               composed(Activation::silu, true)));
  EXPECT_FALSE(
      activation(mx::zeros({3}, mx::int32), Activation::relu, composed(Activation::relu, false)));
}

}  // namespace
}  // namespace cpu_kernels
