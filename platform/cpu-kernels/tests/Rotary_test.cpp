/*
 * Compares the rotary position kernel with plainRope, a scalar rotation, and in places with the
 * framework's mx::fast::rope. fastRope wraps the framework call as the composition that rope takes
 * along with its arguments. The tests cover both channel layouts, a single offset or one per
 * sequence, angles given by a base or by frequencies, and a transposed input.
 */
#include "cpu-kernels/Rotary.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>
#include <vector>

#include "KernelCheck.h"

namespace cpu_kernels {
namespace {

namespace mx = mlx::core;
using testing::allClose;
using testing::forEachIsa;

// An absent base means the frequencies are the last input, and an absent offset means the offsets
// are input 1. The optionals given here must therefore agree with what is passed to rope.
Composition fastRope(int dims, bool traditional, std::optional<float> base, float scale,
                     std::optional<int> offset) {
  return [=](const std::vector<mx::array>& in) {
    std::optional<mx::array> freqs;
    if (!base) freqs = in.back();
    if (offset) {
      return std::vector<mx::array>{
          mx::fast::rope(in[0], dims, traditional, base, scale, *offset, freqs)};
    }
    return std::vector<mx::array>{
        mx::fast::rope(in[0], dims, traditional, base, scale, in[1], freqs)};
  };
}

// The rotation in double precision from float32 angles: [B, H, L, D] at offsets[b] + l.
mx::array plainRope(const mx::array& x, int dims, bool traditional, float base, float scale,
                    const std::vector<int>& offsets) {
  auto v = test_support::floatValues(x);
  const int B = x.shape(0), H = x.shape(1), L = x.shape(2), D = x.shape(3);
  // Starting from a copy lets the channels from dims onward pass through unrotated, as with D = 64
  // and dims = 32.
  std::vector<float> out(v);
  for (int b = 0; b < B; ++b)
    for (int h = 0; h < H; ++h)
      for (int l = 0; l < L; ++l) {
        // offsets needs one entry per sequence of the batch. With scale 0.5 and offset 1234, the
        // first position is 617.
        const float position = scale * static_cast<float>(offsets[b] + l);
        float* row = out.data() + ((static_cast<std::size_t>(b) * H + h) * L + l) * D;
        const float* in = v.data() + ((static_cast<std::size_t>(b) * H + h) * L + l) * D;
        for (int i = 0; i < dims / 2; ++i) {
          // The power is taken in double, but the frequency and its product with the position are
          // rounded to float32. At far positions that rounding decides the angle: near 20000
          // neighbouring float32 values are about 0.002 apart, so a double angle would give a
          // visibly different rotation.
          const float inverse = static_cast<float>(std::pow(double(base), -2.0 * i / dims));
          const double theta = static_cast<double>(position * inverse);
          // For dims = 8 and i = 1 the traditional layout pairs channels 2 and 3, the other one
          // channels 1 and 5.
          const int a = traditional ? 2 * i : i, c = traditional ? 2 * i + 1 : i + dims / 2;
          // Both lines read from the untouched input, because row[a] is already overwritten when
          // row[c] is computed.
          row[a] = static_cast<float>(in[a] * std::cos(theta) - in[c] * std::sin(theta));
          row[c] = static_cast<float>(in[a] * std::sin(theta) + in[c] * std::cos(theta));
        }
      }
  return mx::astype(mx::array(out.data(), x.shape(), mx::float32), x.dtype());
}

TEST(Rotary, MatchesAPlainRotationInBothLayoutsAndTypes) {
  mx::random::seed(5);
  struct Case {
    int D, dims, L, offset;
  };
  for (const Case c :
       {Case{64, 64, 7, 0}, Case{64, 32, 1, 1234}, Case{80, 80, 3, 40000}, Case{6, 6, 5, 3}}) {
    for (bool traditional : {false, true}) {
      for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
        SCOPED_TRACE(::testing::Message() << "D " << c.D << " dims " << c.dims << " offset "
                                          << c.offset << " traditional " << traditional);
        auto x = mx::astype(mx::random::normal({1, 3, c.L, c.D}), dtype);
        // The batch is 1, so a single offset is enough.
        auto expected = plainRope(x, c.dims, traditional, 10000.0f, 0.5f, {c.offset});
        forEachIsa([&](Isa) {
          auto y = rope(x, c.dims, traditional, 10000.0f, 0.5f, c.offset, std::nullopt,
                        fastRope(c.dims, traditional, 10000.0f, 0.5f, c.offset));
          ASSERT_TRUE(y.has_value());
          EXPECT_TRUE(allClose(*y, expected, testing::relativeTolerance(dtype), 2e-5f));
        });
        // Only float32 is held to the framework's result as well; the half types are judged by the
        // plain rotation alone.
        if (dtype == mx::float32) {
          auto framework = mx::fast::rope(x, c.dims, traditional, 10000.0f, 0.5f, c.offset);
          auto y = rope(x, c.dims, traditional, 10000.0f, 0.5f, c.offset, std::nullopt,
                        fastRope(c.dims, traditional, 10000.0f, 0.5f, c.offset));
          // The framework's composition takes its angles at other roundings; far positions
          // differ by more than the last place of the angle.
          EXPECT_TRUE(allClose(*y, framework, 1e-4f, c.offset > 10000 ? 2e-2f : 1e-4f));
        }
      }
    }
  }
}

TEST(Rotary, PerSequenceOffsetsAndFrequencies) {
  mx::random::seed(6);
  auto x = mx::random::normal({3, 2, 4, 32});
  auto offsets = mx::array({0, 17, 300}, mx::int32);
  // These are 500^(2i/32), the reciprocals of the inverse frequencies plainRope derives from base
  // 500, which is the form the framework expects. Both calls below thus describe the same
  // rotation.
  auto freqs =
      mx::power(mx::array(500.0f), mx::divide(mx::arange(0.0, 32.0, 2.0), mx::array(32.0f)));
  forEachIsa([&](Isa) {
    // No single offset is given to fastRope, since the offsets travel as an array with one entry
    // for each of the three sequences.
    auto y = rope(x, 32, false, 500.0f, 1.0f, offsets, std::nullopt,
                  fastRope(32, false, 500.0f, 1.0f, std::nullopt));
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(allClose(*y, plainRope(x, 32, false, 500.0f, 1.0f, {0, 17, 300}), 1e-5f, 1e-5f));
    // Base and frequencies exclude each other, so the base is left empty here.
    auto viaFreqs = rope(x, 32, false, std::nullopt, 1.0f, offsets, freqs,
                         fastRope(32, false, std::nullopt, 1.0f, std::nullopt));
    ASSERT_TRUE(viaFreqs.has_value());
    EXPECT_TRUE(allClose(
        *viaFreqs, mx::fast::rope(x, 32, false, std::nullopt, 1.0f, offsets, freqs), 1e-4f, 1e-4f));
  });
}

TEST(Rotary, ReadsTheHeadsOfAProjectionThroughTheirTransposedView) {
  // [B, L, H, D] as a projection gives it, viewed as [B, H, L, D] the way attention layers do.
  auto projected = mx::random::normal({2, 5, 3, 16}, mx::float32, 0.0f, 1.0f, mx::random::key(14));
  // In this view neighbouring positions of a head lie 3 · 16 = 48 elements apart, not 16, so a
  // kernel that assumed dense rows would mix the heads.
  auto heads = mx::transpose(projected, {0, 2, 1, 3});
  forEachIsa([&](Isa) {
    auto y = rope(heads, 16, false, 10000.0f, 1.0f, 7, std::nullopt,
                  fastRope(16, false, 10000.0f, 1.0f, 7));
    ASSERT_TRUE(y.has_value());
    // The reference takes one offset per sequence, hence 7 twice for the batch of two, where the
    // kernel gets a single number.
    EXPECT_TRUE(allClose(*y, plainRope(mx::contiguous(heads), 16, false, 10000.0f, 1.0f, {7, 7}),
                         1e-5f, 1e-5f));
  });
}

}  // namespace
}  // namespace cpu_kernels
