// The integer route of the quantized vector products against the exact product in float32:
// x is rounded to 8-bit codes with one scale d = max|x| / 127 per run of 4 codes (4 elements
// in order, or for 4-bit codes 4 of every 8 elements in turn), so each x[k] moves by at most
// d/2, and the product y[n] = Σk (s·c[n, k] + b)·x[k] with the biases against the exact sums
// of x moves by at most Σk (d(k)/2)·|s·c[n, k]| (with c − 128 for 8-bit codes, whose 128·s
// joins the bias). The tolerance is that bound with d taken over each 8 elements (which holds
// every run), computed from the data, plus the float32 rounding of both sums.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <optional>

#include "KernelCheck.h"
#include "PackedCodes.h"
#include "cpu-kernels/Matmul.h"
#include "cpu-kernels/ProductDrivers.h"
#include "cpu-kernels/WorkerTeam.h"
#include "test-support/ArrayValues.h"

namespace cpu_kernels {
namespace {

namespace mx = mlx::core;
using testing::forEachIsa;

// The route chosen for a test, and the one before it restored after.
class Route {
 public:
  explicit Route(ProductRoute route) : before_(productRoute()) { setProductRoute(route); }
  ~Route() { setProductRoute(before_); }
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

 private:
  ProductRoute before_;
};

struct Quantized {
  mx::array codes, scales, biases;
};

// For products the kernels must take.
Composition unusedComposition() {
  return [](const std::vector<mx::array>&) -> std::vector<mx::array> {
    ADD_FAILURE() << "the kernels declined";
    return {};
  };
}

Composition composed(int groupSize, int bits) {
  return [=](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{
        mx::quantized_matmul(mx::astype(in[0], mx::float32), in[1], mx::astype(in[2], mx::float32),
                             mx::astype(in[3], mx::float32), true, groupSize, bits, "affine")};
  };
}

// The exact product and, per output, how far the integer route may be from it, and how far
// two sums of the same products in another order may be apart.
struct Expected {
  mx::array y, tolerance, reordering;
};

// For the weights' values w [N, K] whose codes of each group have scale s and bias b (both
// [N, K], repeated over the group), with y the exact product.
Expected expectedFrom(const mx::array& x, const mx::array& w, const mx::array& s,
                      const mx::array& b, int bits, const mx::array& y) {
  const mx::array xf = mx::astype(x, mx::float32);
  const int M = x.shape(0), K = x.shape(1);
  // The bias the integer products leave: b, or b + 128·s for 8-bit codes.
  const mx::array offset = bits == 8 ? mx::add(b, mx::multiply(s, mx::array(128.0f))) : b;
  const mx::array scaled = mx::abs(mx::subtract(w, offset));  // |s·c| [N, K]
  const mx::array d =
      mx::divide(mx::max(mx::abs(mx::reshape(xf, {M, K / 8, 8})), -1, true), mx::array(127.0f));
  // Half a step of x's codes, widened by the float32 rounding of x·(127 / max) against d.
  const mx::array halfStep = mx::reshape(
      mx::broadcast_to(mx::multiply(d, mx::array(0.5f + 1e-4f)), {M, K / 8, 8}), {M, K});
  const mx::array rounding = mx::matmul(halfStep, mx::transpose(scaled));
  const mx::array magnitude =
      mx::matmul(mx::abs(xf), mx::transpose(mx::add(scaled, mx::abs(offset))));
  const mx::array reordering = mx::add(mx::multiply(magnitude, mx::array(2e-5f)), mx::array(1e-5f));
  const mx::array tolerance = mx::add(rounding, reordering);
  return {y, tolerance, reordering};
}

Expected expectedOf(const mx::array& x, const Quantized& q, int groupSize, int bits) {
  const auto wide = [](const mx::array& a) { return mx::astype(a, mx::float32); };
  const mx::array scales = wide(q.scales), biases = wide(q.biases);
  return expectedFrom(
      x, mx::dequantize(q.codes, scales, biases, groupSize, bits, "affine"),
      mx::repeat(scales, groupSize, 1), mx::repeat(biases, groupSize, 1), bits,
      mx::quantized_matmul(wide(x), q.codes, scales, biases, true, groupSize, bits, "affine"));
}

::testing::AssertionResult within(const mx::array& actual, const mx::array& expected,
                                  const mx::array& tolerance) {
  const auto a = test_support::floatValues(actual);
  const auto e = test_support::floatValues(expected);
  const auto t = test_support::floatValues(tolerance);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(std::fabs(a[i] - e[i]) <= t[i])) {
      return ::testing::AssertionFailure()
             << "index " << i << ": " << a[i] << " vs " << e[i] << " (tolerance " << t[i] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

mx::array productOf(const mx::array& x, const Quantized& q, int groupSize, int bits) {
  auto y = quantizedMatmul(x, {q.codes, q.scales, q.biases, groupSize, bits}, true, {}, mx::float32,
                           composed(groupSize, bits));
  if (!y) throw std::runtime_error("no kernel for the product");
  return *y;
}

// Every set with integer dots against the exact product, and against the first such set: the
// same codes of x and the same integer sums, so apart by no more than their float order.
TEST(IntegerProducts, WithinTheRoundingOfXAtEveryWidthGroupAndRowCount) {
  mx::random::seed(21);
  Route route(ProductRoute::integer);
  struct Case {
    int M, N, K;
  };
  // 1 to 16 rows (runs of 4 and their remainders), N leaving every tail of 8, 4 and 2 rows, K
  // of an odd number of blocks of 32 (a vector of 64 codes half filled at the row's end).
  for (const Case c : {Case{1, 45, 128}, Case{2, 23, 256}, Case{3, 14, 384}, Case{4, 9, 128},
                       Case{5, 31, 256}, Case{8, 17, 128}, Case{16, 12, 384}, Case{1, 19, 96},
                       Case{4, 11, 160}, Case{7, 10, 224}, Case{13, 6, 96}}) {
    for (int bits : {4, 5, 6, 8}) {
      for (int groupSize : {32, 64, 128}) {
        if (c.K % groupSize != 0) continue;
        for (auto [xType, scaleType] :
             {std::pair{mx::float32, mx::float32}, {mx::bfloat16, mx::float16}}) {
          SCOPED_TRACE(::testing::Message()
                       << "M " << c.M << " N " << c.N << " K " << c.K << " bits " << bits
                       << " group " << groupSize << " x " << xType << " scales " << scaleType);
          auto parts = mx::quantize(mx::random::normal({c.N, c.K}), groupSize, bits, "affine");
          const Quantized q{parts[0], mx::astype(parts[1], scaleType),
                            mx::astype(parts[2], scaleType)};
          // Rows of different magnitude and blocks with an outlier: the scales differ by block.
          auto x =
              mx::multiply(mx::random::normal({c.M, c.K}), mx::exp(mx::random::normal({c.M, 1})));
          x = mx::astype(
              mx::add(x, mx::multiply(mx::random::bernoulli(mx::array(0.02f), {c.M, c.K}),
                                      mx::array(8.0f))),
              xType);
          const Expected expected = expectedOf(x, q, groupSize, bits);
          std::optional<mx::array> first;
          forEachIsa([&](Isa isa) {
            const mx::array y = productOf(x, q, groupSize, bits);
            EXPECT_TRUE(within(y, expected.y, expected.tolerance));
            if (kernelsFor(isa).prepareIntegerInput == nullptr) return;
            if (first) {
              EXPECT_TRUE(within(y, *first, expected.reordering));
            } else {
              first = y;
            }
          });
        }
      }
    }
  }
}

// Groups of 16 (where the set's integer route takes them: rows of whole blocks of 32, two groups
// to a vector of sums) with and without biases, and signed codes in groups of 32: against the
// product with their values, within the same bound; single rows and a run of them, rows of one
// and of several vectors.
TEST(IntegerProducts, GroupsOf16AndSignedCodesWithinTheRoundingOfX) {
  Route route(ProductRoute::integer);
  struct Form {
    int groupSize, bits;
    bool biases;
  };
  for (const Form f :
       {Form{16, 6, false}, Form{16, 6, true}, Form{16, 8, false}, Form{16, 8, true},
        Form{32, 4, false}, Form{32, 5, false}, Form{32, 6, false}, Form{32, 8, false}}) {
    for (auto [M, K] : {std::pair{1, 32}, {1, 640}, {3, 96}, {16, 640}}) {
      for (auto [xType, scaleType] :
           {std::pair{mx::float32, mx::float32}, {mx::bfloat16, mx::float16}}) {
        SCOPED_TRACE(::testing::Message()
                     << "group " << f.groupSize << " bits " << f.bits << (f.biases ? "" : " signed")
                     << " M " << M << " K " << K << " x " << xType);
        const auto w =
            testing::packedMatrix(37, K, f.groupSize, f.bits, scaleType, M + K, f.biases);
        const mx::array s = mx::repeat(mx::astype(w.scales, mx::float32), f.groupSize, 1);
        const mx::array b =
            w.biases ? mx::repeat(mx::astype(*w.biases, mx::float32), f.groupSize, 1)
                     : mx::multiply(s, mx::array(-static_cast<float>(1 << (f.bits - 1))));
        const mx::array x = mx::astype(
            mx::multiply(
                mx::random::normal({M, K}, mx::float32, 0, 1, mx::random::key(K)),
                mx::exp(mx::random::normal({M, 1}, mx::float32, 0, 1, mx::random::key(M)))),
            xType);
        const Expected expected =
            expectedFrom(x, w.values, s, b, f.bits,
                         mx::matmul(mx::astype(x, mx::float32), mx::transpose(w.values)));
        forEachIsa([&](Isa) {
          auto y = quantizedMatmul(x, {w.codes, w.scales, w.biases, f.groupSize, f.bits}, true, {},
                                   mx::float32, unusedComposition());
          ASSERT_TRUE(y.has_value());
          EXPECT_TRUE(within(*y, expected.y, expected.tolerance));
        });
      }
    }
  }
}

// The largest 8-bit codes against x's largest codes: c·q of 255·127 in pairs would saturate
// 16 bits, c − 128 against q does not. x of one magnitude is exact in 8 bits, so the products
// are exact up to the float32 rounding.
TEST(IntegerProducts, EightBitCodesAtBothEndsDoNotSaturate) {
  Route route(ProductRoute::integer);
  const int N = 8, K = 256;
  std::vector<float> wv(N * K), xv(2 * K);
  for (int n = 0; n < N; ++n)
    for (int k = 0; k < K; ++k) wv[n * K + k] = (n + k) % 3 == 0 ? -1.0f : 1.0f;
  for (int k = 0; k < K; ++k) {
    xv[k] = 1.0f;
    xv[K + k] = (k / 7) % 2 == 0 ? 0.5f : -0.5f;
  }
  auto parts = mx::quantize(mx::array(wv.data(), {N, K}), 64, 8, "affine");
  const Quantized q{parts[0], parts[1], parts[2]};
  const mx::array x(xv.data(), {2, K});
  const Expected expected = expectedOf(x, q, 64, 8);
  forEachIsa([&](Isa) {
    EXPECT_TRUE(testing::allClose(productOf(x, q, 64, 8), expected.y, 1e-5f, 1e-4f));
  });
}

// The exact route is the float product whatever the set; the integer route leaves the widths
// it does not take (2 and 3 bits) to it.
TEST(IntegerProducts, ExactRouteAndTheOtherWidthsMatchTheFloatProduct) {
  mx::random::seed(22);
  auto x = mx::random::normal({3, 256});
  for (auto [route, bits] : {std::pair{ProductRoute::exact, 4},
                             {ProductRoute::exact, 8},
                             {ProductRoute::integer, 2},
                             {ProductRoute::integer, 3}}) {
    SCOPED_TRACE(::testing::Message() << "bits " << bits);
    Route chosen(route);
    auto parts = mx::quantize(mx::random::normal({20, 256}), 64, bits, "affine");
    const Quantized q{parts[0], parts[1], parts[2]};
    const Expected expected = expectedOf(x, q, 64, bits);
    forEachIsa([&](Isa) {
      EXPECT_TRUE(testing::allClose(productOf(x, q, 64, bits), expected.y, 2e-5f, 2e-4f));
    });
  }
}

// The fastest route takes the integer route for the widths the set names and the float route
// for the others, for affine and signed codes alike: a product differs from the float one by
// the rounding of x exactly when the integer route took it.
TEST(IntegerProducts, FastestRouteTakesTheSetsIntegerWidths) {
  mx::random::seed(24);
  auto x = mx::random::normal({2, 256});
  Route chosen(ProductRoute::fastest);
  for (int bits : {4, 5, 6, 8}) {
    for (bool biases : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "bits " << bits << (biases ? "" : " signed"));
      const auto w = testing::packedMatrix(20, 256, 32, bits, mx::float32, bits, biases);
      const mx::array s = mx::repeat(w.scales, 32, 1);
      const mx::array b = biases ? mx::repeat(*w.biases, 32, 1)
                                 : mx::multiply(s, mx::array(-static_cast<float>(1 << (bits - 1))));
      const Expected expected =
          expectedFrom(x, w.values, s, b, bits, mx::matmul(x, mx::transpose(w.values)));
      forEachIsa([&](Isa isa) {
        auto y = quantizedMatmul(x, {w.codes, w.scales, w.biases, 32, bits}, true, {}, mx::float32,
                                 unusedComposition());
        ASSERT_TRUE(y.has_value());
        const bool integer = (kernelsFor(isa).fastestIntegerWidths >> bits & 1u) != 0;
        EXPECT_EQ(integer, !testing::allClose(*y, expected.y, 2e-5f, 2e-4f));
        EXPECT_TRUE(within(*y, expected.y, expected.tolerance));
      });
    }
  }
}

// Split over any number of threads, every row of W is the same integer product.
TEST(IntegerProducts, SameResultOnAnyNumberOfThreads) {
  mx::random::seed(23);
  Route route(ProductRoute::integer);
  auto& team = WorkerTeam::shared();
  const int all = team.threads();
  auto parts = mx::quantize(mx::random::normal({1003, 576}), 32, 4, "affine");
  const Quantized q{parts[0], mx::astype(parts[1], mx::float16), mx::astype(parts[2], mx::float16)};
  auto x = mx::random::normal({1, 576});
  team.setThreads(1);
  const mx::array one = productOf(x, q, 32, 4);
  mx::eval(one);
  for (int threads : {3, all}) {
    team.setThreads(threads);
    EXPECT_TRUE(mx::array_equal(productOf(x, q, 32, 4), one).item<bool>()) << threads;
  }
  team.setThreads(all);
}

}  // namespace
}  // namespace cpu_kernels
