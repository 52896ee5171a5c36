/*
 * Compares dequantizedRows, which looks up rows of a quantized table by id and expands them to
 * real values, with the same rows computed another way. For group sizes the framework supports,
 * the reference is its own take and dequantize; for groups of 16 it is the values packedMatrix
 * computes beside its codes. The last test fixes what ids outside the table produce.
 */
#include "cpu-kernels/QuantizedRows.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "KernelCheck.h"
#include "PackedCodes.h"

namespace cpu_kernels {
namespace {

namespace mx = mlx::core;
using testing::allClose;
using testing::forEachIsa;

// The framework's lookup with scale·code + bias taken in float32 and rounded once (in half
// precision the framework rounds the product and the sum apart).
Composition takeAndDequantize(int groupSize, int bits) {
  // The inputs come in the order codes, scales, biases, ids. Sizes are captured by value, so the
  // closure can outlive this call.
  return [=](const std::vector<mx::array>& in) {
    // Flat ids keep the taken codes a plain matrix; the shape of the ids is put back at the end.
    auto flat = mx::flatten(in[3]);
    auto wide = [&](const mx::array& a) { return mx::astype(mx::take(a, flat, 0), mx::float32); };
    auto rows = mx::astype(mx::dequantize(mx::take(in[0], flat, 0), wide(in[1]), wide(in[2]),
                                          groupSize, bits, "affine"),
                           in[1].dtype());
    auto shape = in[3].shape();
    // The -1 lets reshape work out the column count: ids of shape [2, 3] over 384 columns give [2,
    // 3, 384].
    shape.push_back(-1);
    return std::vector<mx::array>{mx::reshape(rows, shape)};
  };
}

TEST(QuantizedRows, DequantizesTheNamedRowsAtEveryWidth) {
  mx::random::seed(13);
  // Out of order, with row 3 named twice and both the first and last of the 100 rows included.
  auto ids = mx::array({3, 0, 99, 3, 42, 7}, {2, 3}, mx::int32);
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    for (int groupSize : {32, 64, 128}) {
      for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
        SCOPED_TRACE(::testing::Message() << "bits " << bits << " group " << groupSize);
        // 384 columns divide evenly into all three group sizes and fill whole 32-bit words at each
        // width, for example 36 words at 3 bits.
        auto q = mx::quantize(mx::astype(mx::random::normal({100, 384}), dtype), groupSize, bits,
                              "affine");
        auto compose = takeAndDequantize(groupSize, bits);
        auto expected = compose({q[0], q[1], q[2], ids})[0];
        forEachIsa([&](Isa) {
          auto y = dequantizedRows(q[0], q[1], q[2], ids, groupSize, bits, compose);
          ASSERT_TRUE(y.has_value());
          EXPECT_EQ(y->dtype(), dtype);
          EXPECT_TRUE(allClose(*y, expected, testing::relativeTolerance(dtype), 1e-5f));
        });
      }
    }
  }
}

// Groups of 16, which the framework does not dequantize: the rows of the values, rounded once
// to the scales' type.
TEST(QuantizedRows, DequantizesTheNamedRowsInGroupsOf16) {
  auto ids = mx::array({3, 0, 99, 3, 42, 7}, {2, 3}, mx::int32);
  for (int bits : {6, 8}) {
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
      SCOPED_TRACE(::testing::Message() << "bits " << bits << " scales " << dtype);
      // 272 columns are 17 groups, an odd number. At 6 bits a row takes 51 words and some codes
      // straddle two of them, such as code 5 in bits 30 to 35.
      const auto w = testing::packedMatrix(100, 272, 16, bits, dtype, 5);
      auto expected =
          mx::astype(mx::reshape(mx::take(w.values, mx::flatten(ids), 0), {2, 3, 272}), dtype);
      // The framework cannot serve as the composition at this group size, so the expected rows
      // themselves stand in for it.
      auto compose = [&](const std::vector<mx::array>&) {
        return std::vector<mx::array>{expected};
      };
      forEachIsa([&](Isa) {
        auto y = dequantizedRows(w.codes, w.scales, *w.biases, ids, 16, bits, compose);
        ASSERT_TRUE(y.has_value());
        EXPECT_EQ(y->dtype(), dtype);
        EXPECT_TRUE(allClose(*y, expected, testing::relativeTolerance(dtype), 1e-5f));
      });
    }
  }
}

TEST(QuantizedRows, IdsOutsideTheTableGiveZeros) {
  auto q = mx::quantize(mx::random::normal({8, 64}), 32, 4, "affine");
  // One below the table, the first id past its 8 rows, one far beyond, and a valid id to show that
  // its neighbours do not disturb it.
  auto ids = mx::array({-1, 8, 1000, 2}, mx::int32);
  auto y = dequantizedRows(q[0], q[1], q[2], ids, 32, 4, takeAndDequantize(32, 4));
  ASSERT_TRUE(y.has_value());
  auto values = test_support::floatValues(mx::abs(mx::slice(*y, {0, 0}, {3, 64})));
  for (float v : values) EXPECT_EQ(v, 0.0f);
  // Row 2 of the table on its own: 64 columns at 4 bits are 8 words, and groups of 32 give 2
  // scales and 2 biases.
  EXPECT_TRUE(
      allClose(mx::slice(*y, {3, 0}, {4, 64}),
               mx::dequantize(mx::slice(q[0], {2, 0}, {3, 8}), mx::slice(q[1], {2, 0}, {3, 2}),
                              mx::slice(q[2], {2, 0}, {3, 2}), 32, 4, "affine"),
               1e-6f, 1e-6f));
}

}  // namespace
}  // namespace cpu_kernels
