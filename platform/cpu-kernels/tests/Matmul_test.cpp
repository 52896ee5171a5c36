#include "cpu-kernels/Matmul.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "KernelCheck.h"
#include "PackedCodes.h"
#include "cpu-kernels/ProductDrivers.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {
namespace {

namespace mx = mlx::core;
using testing::allClose;
using testing::forEachIsa;

// The reference: the framework's quantized product in float32, one rounding.
mx::array referenceQuantized(const mx::array& x, const std::vector<mx::array>& q, int groupSize,
                             int bits, bool transpose, mx::Dtype outType,
                             const std::optional<mx::array>& bias = std::nullopt);

Composition composedQuantized(int groupSize, int bits, bool transpose, mx::Dtype outType) {
  return [=](const std::vector<mx::array>& in) {
    std::optional<mx::array> bias;
    if (in.size() > 4) bias = in[4];
    return std::vector<mx::array>{referenceQuantized(in[0], {in[1], in[2], in[3]}, groupSize, bits,
                                                     transpose, outType, bias)};
  };
}

Composition composedLinear(bool hasBias = true, bool hasResidual = false) {
  return [=](const std::vector<mx::array>& in) {
    mx::array y = hasBias ? mx::addmm(in[2], in[0], mx::transpose(in[1]))
                          : mx::matmul(in[0], mx::transpose(in[1]));
    return std::vector<mx::array>{hasResidual ? mx::add(in.back(), y) : y};
  };
}

mx::array referenceQuantized(const mx::array& x, const std::vector<mx::array>& q, int groupSize,
                             int bits, bool transpose, mx::Dtype outType,
                             const std::optional<mx::array>& bias) {
  auto wide = [](const mx::array& a) { return mx::astype(a, mx::float32); };
  mx::array y = mx::quantized_matmul(wide(x), q[0], wide(q[1]), wide(q[2]), transpose, groupSize,
                                     bits, "affine");
  if (bias) y = mx::add(y, wide(*bias));
  return mx::astype(y, outType);
}

TEST(QuantizedMatmul, MatchesTheFrameworkAtEveryWidthGroupAndShape) {
  mx::random::seed(7);
  struct Case {
    int M, N, K;
  };
  // Up to 16 rows the vector product serves, in runs of 4 rows (5, 7, 12 and 16 rows leave
  // runs of every length); more rows go to the blocked product.
  for (const Case c :
       {Case{1, 37, 96}, Case{3, 64, 128}, Case{4, 5, 256}, Case{5, 70, 128}, Case{7, 70, 384},
        Case{12, 9, 64}, Case{16, 33, 128}, Case{33, 100, 192}, Case{1, 1, 64}, Case{20, 1, 128}}) {
    for (int bits : {2, 3, 4, 5, 6, 8}) {
      for (int groupSize : {32, 64, 128}) {
        if (c.K % groupSize != 0) continue;
        for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
          SCOPED_TRACE(::testing::Message()
                       << "M " << c.M << " N " << c.N << " K " << c.K << " bits " << bits
                       << " group " << groupSize << (dtype == mx::float32 ? " f32" : " bf16"));
          auto w = mx::random::normal({c.N, c.K});
          auto q = mx::quantize(mx::astype(w, dtype), groupSize, bits, "affine");
          auto x = mx::astype(mx::random::normal({c.M, c.K}), dtype);
          auto expected = referenceQuantized(x, q, groupSize, bits, true, dtype);
          forEachIsa([&](Isa) {
            auto y = quantizedMatmul(x, {q[0], q[1], q[2], groupSize, bits}, true, {}, dtype,
                                     composedQuantized(groupSize, bits, true, dtype));
            ASSERT_TRUE(y.has_value());
            EXPECT_TRUE(allClose(*y, expected, testing::relativeTolerance(dtype), 1e-3f));
          });
        }
      }
    }
  }
}

// Groups of 16 (6 and 8 bits), which the framework neither quantizes nor multiplies, with their
// biases and as signed codes (none), against the product with their values: every vector row
// count from 1 to 16 (runs of 4 and their remainders), the blocked product beyond, a row of one
// group and rows of several (the last group read without going past the row), on every route
// where it is the float product (the integer route's, where it takes groups of 16, is tested
// with its rounding of x).
TEST(QuantizedMatmul, GroupsOf16MatchTheProductWithTheirValues) {
  mx::random::seed(17);
  // The composition multiplies by the values themselves.
  auto withValues = [](const mx::array& values, bool transpose) -> Composition {
    return [=](const std::vector<mx::array>& in) {
      return std::vector<mx::array>{
          mx::matmul(mx::astype(in[0], mx::float32), transpose ? mx::transpose(values) : values)};
    };
  };
  const ProductRoute before = productRoute();
  struct Case {
    int M, N, K;
  };
  for (const Case c : {Case{1, 37, 16}, Case{1, 70, 272}, Case{2, 9, 80}, Case{3, 45, 272},
                       Case{4, 12, 48}, Case{5, 33, 80}, Case{7, 20, 272}, Case{8, 17, 96},
                       Case{12, 9, 48}, Case{16, 33, 272}, Case{17, 21, 80}, Case{33, 100, 272}}) {
    for (auto [bits, withBiases] : {std::pair{6, true}, {8, true}, {6, false}, {8, false}}) {
      for (auto [xType, scaleType] :
           {std::pair{mx::float32, mx::float32}, {mx::bfloat16, mx::float16}}) {
        SCOPED_TRACE(::testing::Message()
                     << "M " << c.M << " N " << c.N << " K " << c.K << " bits " << bits << " x "
                     << xType << (withBiases ? "" : " signed"));
        const auto w = testing::packedMatrix(c.N, c.K, 16, bits, scaleType, 100 + c.M, withBiases);
        const auto x = mx::astype(mx::random::normal({c.M, c.K}), xType);
        const auto expected =
            mx::astype(mx::matmul(mx::astype(x, mx::float32), mx::transpose(w.values)), xType);
        for (ProductRoute route :
             {ProductRoute::exact, ProductRoute::integer, ProductRoute::fastest}) {
          setProductRoute(route);
          forEachIsa([&](Isa isa) {
            QuantizedMatrix matrix;
            matrix.bits = bits;
            matrix.groupSize = 16;
            if (c.M <= kernelsFor(isa).maxVectorRows && integerRoute(kernelsFor(isa), matrix, c.K))
              return;
            auto y = quantizedMatmul(x, {w.codes, w.scales, w.biases, 16, bits}, true, {}, xType,
                                     withValues(w.values, true));
            ASSERT_TRUE(y.has_value());
            EXPECT_TRUE(allClose(*y, expected, testing::relativeTolerance(xType), 1e-3f));
          });
        }
      }
    }
  }
  setProductRoute(before);
  // x @ W for W [K, N] quantized along N in groups of 16 (signed codes).
  for (int M : {1, 20}) {
    const auto w = testing::packedMatrix(64, 48, 16, 6, mx::float32, 7, false);
    const auto x = mx::random::normal({M, 64});
    forEachIsa([&](Isa) {
      auto y = quantizedMatmul(x, {w.codes, w.scales, w.biases, 16, 6}, false, {}, mx::float32,
                               withValues(w.values, false));
      ASSERT_TRUE(y.has_value());
      EXPECT_TRUE(allClose(*y, mx::matmul(x, w.values), 2e-5f, 1e-4f)) << "M " << M;
    });
  }
}

// Signed codes in the framework's groups (as GGUF's Q8_0, Q5_0 and Q4_0 convert, once their
// biases are dropped) give exactly the product with their biases −2^(bits−1)·scale written out:
// every width and group, vector and blocked products, on every route.
TEST(QuantizedMatmul, SignedCodesInEveryGroupAreTheProductOfTheirWrittenBiases) {
  auto unused = [](const std::vector<mx::array>&) -> std::vector<mx::array> {
    ADD_FAILURE() << "the kernels declined";
    return {};
  };
  const ProductRoute before = productRoute();
  for (int M : {1, 5, 20}) {
    for (int bits : {2, 3, 4, 5, 6, 8}) {
      for (int groupSize : {32, 64, 128}) {
        for (auto [xType, scaleType] :
             {std::pair{mx::float32, mx::float32}, {mx::bfloat16, mx::float16}}) {
          SCOPED_TRACE(::testing::Message() << "M " << M << " bits " << bits << " group "
                                            << groupSize << " x " << xType);
          const auto w =
              testing::packedMatrix(27, 384, groupSize, bits, scaleType, M + bits, false);
          const mx::array written =
              mx::astype(mx::multiply(mx::astype(w.scales, mx::float32),
                                      mx::array(-static_cast<float>(1 << (bits - 1)))),
                         scaleType);
          const auto x = mx::astype(
              mx::random::normal({M, 384}, mx::float32, 0, 1, mx::random::key(M)), xType);
          for (ProductRoute route :
               {ProductRoute::exact, ProductRoute::integer, ProductRoute::fastest}) {
            setProductRoute(route);
            forEachIsa([&](Isa) {
              auto y = quantizedMatmul(x, {w.codes, w.scales, std::nullopt, groupSize, bits}, true,
                                       {}, xType, unused);
              auto expected = quantizedMatmul(x, {w.codes, w.scales, written, groupSize, bits},
                                              true, {}, xType, unused);
              ASSERT_TRUE(y.has_value() && expected.has_value());
              EXPECT_TRUE(mx::array_equal(*y, *expected).item<bool>());
            });
          }
        }
      }
    }
  }
  setProductRoute(before);
}

TEST(QuantizedMatmul, UntransposedBatchedAndBiasedProducts) {
  mx::random::seed(8);
  forEachIsa([&](Isa) {
    // x @ dequantize(w) with w [K, N] quantized along N, batched over two axes as the quantized
    // attention's weights and values are.
    for (int M : {1, 6, 20}) {
      auto w = mx::random::normal({2, 3, 64, 96});
      auto q = mx::quantize(w, 32, 4, "affine");
      auto x = mx::random::normal({2, 3, M, 64});
      auto y = quantizedMatmul(x, {q[0], q[1], q[2], 32, 4}, false, {}, mx::float32,
                               composedQuantized(32, 4, false, mx::float32));
      ASSERT_TRUE(y.has_value());
      EXPECT_TRUE(allClose(*y, referenceQuantized(x, q, 32, 4, false, mx::float32), 2e-5f, 1e-4f))
          << "M " << M;
      auto k = mx::quantize(mx::random::normal({2, 3, 40, 64}), 64, 8, "affine");
      auto scores = quantizedMatmul(x, {k[0], k[1], k[2], 64, 8}, true, {}, mx::float32,
                                    composedQuantized(64, 8, true, mx::float32));
      ASSERT_TRUE(scores.has_value());
      EXPECT_TRUE(
          allClose(*scores, referenceQuantized(x, k, 64, 8, true, mx::float32), 2e-5f, 1e-4f));
    }
    // A fused bias in its own type, rows of x from a strided view, half-precision output.
    auto q = mx::quantize(mx::astype(mx::random::normal({50, 128}), mx::float16), 64, 4, "affine");
    auto bias = mx::astype(mx::random::normal({50}), mx::float16);
    auto x = mx::slice(mx::astype(mx::random::normal({9, 160}), mx::float16), {0, 16}, {9, 144});
    auto y = quantizedMatmul(x, {q[0], q[1], q[2], 64, 4}, true, {bias, std::nullopt}, mx::float16,
                             composedQuantized(64, 4, true, mx::float16));
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(
        allClose(*y, referenceQuantized(x, q, 64, 4, true, mx::float16, bias), 4e-3f, 2e-3f));
  });
}

TEST(QuantizedMatmul, LargeProductsAndTheirGradient) {
  mx::random::seed(9);
  auto q = mx::quantize(mx::random::normal({300, 576}), 64, 4, "affine");
  auto x = mx::random::normal({2, 130, 576});
  forEachIsa([&](Isa) {
    auto y = quantizedMatmul(x, {q[0], q[1], q[2], 64, 4}, true, {}, mx::float32,
                             composedQuantized(64, 4, true, mx::float32));
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(allClose(*y, referenceQuantized(x, q, 64, 4, true, mx::float32), 2e-5f, 2e-4f));
  });
  auto loss = [&](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{
        mx::sum(*quantizedMatmul(in[0], {q[0], q[1], q[2], 64, 4}, true, {}, mx::float32,
                                 composedQuantized(64, 4, true, mx::float32)))};
  };
  auto reference = [&](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{mx::sum(referenceQuantized(in[0], q, 64, 4, true, mx::float32))};
  };
  auto small = mx::random::normal({3, 576});
  EXPECT_TRUE(allClose(mx::vjp(loss, {small}, {mx::array(1.0f)}).second[0],
                       mx::vjp(reference, {small}, {mx::array(1.0f)}).second[0], 1e-5f, 1e-4f));
}

// Decode-sized vector products split over the team at several sizes of it, with a remainder of
// rows past the last block of eight. Half-precision scales (as a converted GGUF stores them) are
// read directly by float32 products, and float32 scales of the same values (a folder converted
// before) give the same result.
TEST(QuantizedMatmul, VectorProductsSplitOverTheTeam) {
  mx::random::seed(10);
  auto& team = WorkerTeam::shared();
  const int all = team.threads();
  for (int bits : {4, 5, 8}) {
    auto q = mx::quantize(mx::random::normal({1003, 576}), 32, bits, "affine");
    const auto exact = [](const mx::array& a, mx::Dtype type) {
      return mx::astype(mx::astype(a, mx::float16), type);
    };
    auto expected = [&, halves =
                            std::vector<mx::array>{q[0], exact(q[1], mx::float32),
                                                   exact(q[2], mx::float32)}](const mx::array& x) {
      return referenceQuantized(x, halves, 32, bits, true, mx::float32);
    };
    for (auto [M, scaleType] : {std::pair{1, mx::float16}, {3, mx::float16}, {1, mx::float32}}) {
      auto scales = exact(q[1], scaleType), biases = exact(q[2], scaleType);
      auto x = mx::random::normal({M, 576});
      for (int threads : {1, 3, all}) {
        SCOPED_TRACE(::testing::Message() << "bits " << bits << " M " << M << " threads " << threads
                                          << " scales " << scaleType);
        team.setThreads(threads);
        forEachIsa([&](Isa) {
          auto y = quantizedMatmul(x, {q[0], scales, biases, 32, bits}, true, {}, mx::float32,
                                   composedQuantized(32, bits, true, mx::float32));
          ASSERT_TRUE(y.has_value());
          EXPECT_TRUE(allClose(*y, expected(x), 2e-5f, 2e-4f));
        });
      }
    }
  }
  team.setThreads(all);
}

TEST(QuantizedMatmul, ResidualAndBiasAddedBeforeTheOneRounding) {
  mx::random::seed(11);
  auto q = mx::quantize(mx::random::normal({70, 256}), 32, 4, "affine");
  auto bias = mx::random::normal({70});
  forEachIsa([&](Isa) {
    for (int M : {1, 3, 8, 20}) {
      auto x = mx::astype(mx::random::normal({2, M, 256}), mx::bfloat16);
      auto residual = mx::astype(mx::random::normal({2, M, 70}), mx::bfloat16);
      auto y = quantizedMatmul(x, {q[0], q[1], q[2], 32, 4}, true, {bias, residual}, mx::float32,
                               composedQuantized(32, 4, true, mx::float32));
      ASSERT_TRUE(y.has_value());
      auto expected = mx::add(mx::astype(residual, mx::float32),
                              referenceQuantized(x, q, 32, 4, true, mx::float32, bias));
      EXPECT_TRUE(allClose(*y, expected, 2e-5f, 1e-4f)) << "M " << M;
    }
  });
  // A residual of another shape than the output is left to the caller.
  EXPECT_FALSE(quantizedMatmul(mx::zeros({1, 256}), {q[0], q[1], q[2], 32, 4}, true,
                               {std::nullopt, mx::zeros({70})}, mx::float32,
                               composedQuantized(32, 4, true, mx::float32)));
}

TEST(Linear, DenseProductsOfEveryTypeAndShape) {
  mx::random::seed(10);
  struct Case {
    int M, N, K;
  };
  for (const Case c : {Case{1, 37, 19}, Case{4, 64, 576}, Case{5, 3, 1}, Case{9, 21, 40},
                       Case{16, 70, 33}, Case{77, 130, 100}, Case{1, 1, 33}, Case{40, 1, 16}}) {
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16, mx::float16}) {
      SCOPED_TRACE(::testing::Message() << "M " << c.M << " N " << c.N << " K " << c.K);
      auto x = mx::astype(mx::random::normal({c.M, c.K}), dtype);
      auto w = mx::astype(mx::random::normal({c.N, c.K}), dtype);
      auto b = mx::astype(mx::random::normal({c.N}), dtype);
      auto wide = [](const mx::array& a) { return mx::astype(a, mx::float32); };
      auto expected = mx::astype(mx::addmm(wide(b), wide(x), mx::transpose(wide(w))), dtype);
      forEachIsa([&](Isa) {
        auto y = linear(x, w, {b, std::nullopt}, composedLinear());
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(y->dtype(), dtype);
        EXPECT_TRUE(allClose(*y, expected, testing::relativeTolerance(dtype), 1e-4f));
      });
    }
  }
  // A residual connection in one operation, at vector and blocked sizes.
  for (int M : {1, 9}) {
    auto x = mx::random::normal({M, 40});
    auto w = mx::random::normal({24, 40});
    auto residual = mx::random::normal({M, 24});
    forEachIsa([&](Isa) {
      auto y = linear(x, w, {std::nullopt, residual}, composedLinear(false, true));
      ASSERT_TRUE(y.has_value());
      EXPECT_TRUE(allClose(*y, mx::add(residual, mx::matmul(x, mx::transpose(w))), 2e-5f, 1e-4f));
    });
  }
  // Mixed types promote as the framework's product does.
  auto y = linear(mx::astype(mx::ones({2, 8}), mx::bfloat16), mx::ones({3, 8}), {},
                  composedLinear(false));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->dtype(), mx::float32);
}

}  // namespace
}  // namespace cpu_kernels
