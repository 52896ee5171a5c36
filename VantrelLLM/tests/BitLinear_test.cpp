// The ternary linear layer and its packed matrix product against a plain reference that
// unpacks the weights with array operations, on seeded random inputs of several widths (row
// tiles, column tails), element types and scale settings; and the refusals of widths and
// checkpoint tensors the product cannot serve.

#include "VantrelLLM/models/BitLinear.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <stdexcept>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "cpu-kernels/BitLinearKernel.h"
#include "cpu-kernels/Isa.h"

using namespace VantrelLLM;
using cpu_kernels::bitlinearMatmul;

namespace {

// The packed bytes unpacked to float32 [outFeatures, in]: row p + k·Q from bits 2k of row p.
mx::array unpacked(const mx::array& packed) {
  // Pass k gives the block [Q, in] of output rows k·Q to k·Q + Q - 1, so the order of the
  // concatenation is the row layout itself. Byte 0x06 (00 00 01 10) holds codes 2, 1, 0, 0 and so
  // weights +1, 0, -1, -1 for rows p, p + Q, p + 2Q and p + 3Q.
  std::vector<mx::array> parts;
  for (int k = 0; k < 4; ++k) {
    // The mask drops the codes of later blocks, which the shift leaves in the higher bits.
    auto codes = mx::bitwise_and(mx::right_shift(packed, mx::array(2 * k, mx::uint8)),
                                 mx::array(3, mx::uint8));
    parts.push_back(mx::astype(codes, mx::float32) - 1.0f);
  }
  return mx::concatenate(parts, 0);
}

// The weights unpack to [out, in], hence the transpose. The arithmetic is float32 whatever the
// type of x, and the scale is applied once, after the product.
mx::array reference(const mx::array& x, const mx::array& packed, float scale) {
  return mx::matmul(mx::astype(x, mx::float32), mx::transpose(unpacked(packed))) * scale;
}

// Random bytes whose four codes are each 0, 1 or 2.
mx::array randomPacked(int rows, int columns) {
  // The upper bound of randint is exclusive, so code 3 never occurs; it would unpack to +2, which
  // is no ternary weight.
  auto codes = mx::random::randint(0, 3, {4, rows, columns}, mx::uint8);
  auto out = mx::zeros({rows, columns}, mx::uint8);
  for (int k = 0; k < 4; ++k) {
    // The slice keeps a leading axis of 1, which is squeezed away so that the result stays [rows,
    // columns]. The four shifted codes occupy separate bit pairs, so OR joins them without
    // carries.
    auto slice = mx::squeeze(mx::slice(codes, {k, 0, 0}, {k + 1, rows, columns}), 0);
    out = mx::bitwise_or(out, mx::left_shift(slice, mx::array(2 * k, mx::uint8)));
  }
  return out;
}

nn::ModuleParameters params(std::vector<std::pair<std::string, mx::array>> items) {
  return nn::ModuleParameters::unflattened(items);
}

// Both sides are widened to float32 first, so a half-precision result is not compared in its own
// coarse type. item() also forces the lazy graphs to run here.
float maxAbs(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::astype(a, mx::float32) - mx::astype(b, mx::float32))).item<float>();
}

TEST(BitLinearKernelTest, MatchesTheUnpackedReference) {
  struct Case {
    int rows, in, out;
    mx::Dtype inputType, scaleType;
    bool invert;
    float tolerance;  // relative to the largest reference value
  };
  // The tolerance follows the scale's type, because the result is rounded to it: a bfloat16 input
  // with a float32 scale still meets 1e-5. Widths in and out must be multiples of 4.
  const Case cases[] = {
      {1, 4, 4, mx::float32, mx::float32, false, 1e-5f},
      {1, 132, 36, mx::float32, mx::float32, false, 1e-5f},     // column tail of 4
      {3, 12, 8, mx::float32, mx::float32, true, 1e-5f},        // two-row and one-row tiles
      {5, 256, 260, mx::float32, mx::float32, false, 1e-5f},    // four-row tile plus one
      {17, 520, 2052, mx::float32, mx::float32, false, 1e-5f},  // split over threads
      {2, 64, 16, mx::bfloat16, mx::float32, false, 1e-5f},
      {4, 64, 16, mx::float16, mx::float16, false, 2e-3f},
      {6, 96, 24, mx::float32, mx::bfloat16, true, 1e-2f},
  };
  mx::random::seed(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.in) + " -> " +
                 std::to_string(c.out));
    // The cast comes before both computations, so kernel and reference see the same rounded input
    // and that rounding is not counted as an error.
    auto x = mx::astype(mx::random::normal({c.rows, c.in}), c.inputType);
    auto packed = randomPacked(c.out / 4, c.in);
    auto scale = mx::astype(mx::array({1.75f}), c.scaleType);
    auto y = bitlinearMatmul(x, packed, scale, c.invert, c.out);
    ASSERT_EQ(y.shape(), (mx::Shape{c.rows, c.out}));
    // The result takes the type of the scale, not of the input.
    EXPECT_EQ(y.dtype(), c.scaleType);
    const float s = mx::astype(scale, mx::float32).item<float>();
    auto expected = reference(x, packed, c.invert ? 1.0f / s : s);
    // The floor of 1 keeps the bound from vanishing for small outputs: a largest value of 50
    // allows 5e-4 at 1e-5, one of 0.3 still allows 1e-5.
    const float magnitude = std::max(1.0f, mx::max(mx::abs(expected)).item<float>());
    EXPECT_LT(maxAbs(y, expected), c.tolerance * magnitude);
  }
}

// Every instruction set the processor can run: input row tiles of 4, 2 and 1, and column counts
// that leave tails of every length a set can have; the primitive against its own composition.
TEST(BitLinearKernelTest, EveryInstructionSetMatchesTheReference) {
  mx::random::seed(9);
  for (const auto isa : cpu_kernels::usableIsas()) {
    // The selection outlives the iteration. maxAbs evaluates each lazy result before the next set
    // is chosen, so the comparisons must stay inside the loop.
    cpu_kernels::setActiveIsa(isa);
    for (auto [rows, in] : {std::pair{7, 4}, {3, 12}, {5, 20}, {1, 36}, {6, 68}, {2, 260}}) {
      SCOPED_TRACE(std::string(cpu_kernels::isaName(isa)) + ", " + std::to_string(rows) + "x" +
                   std::to_string(in));
      const int packedRows = 5;
      auto x = mx::random::normal({rows, in});
      auto packed = randomPacked(packedRows, in);
      auto y = bitlinearMatmul(x, packed, mx::array({0.75f}), false, packedRows * 4);
      EXPECT_LT(maxAbs(y, reference(x, packed, 0.75f)), 1e-4f);
      // Only x is differentiated; packed and the scale are captured as constants. Inside the
      // lambda, in is the list of primals and hides the column count.
      auto composed = mx::vjp(
          [&](const std::vector<mx::array>& in) {
            return std::vector<mx::array>{
                bitlinearMatmul(in[0], packed, mx::array({0.75f}), false, packedRows * 4)};
          },
          {x}, {mx::ones({rows, packedRows * 4})});
      // For y = x · Wᵀ · s the gradient is cotangent · W · s, so the unpacked weights are used
      // without a transpose here.
      auto expectedGradient =
          mx::matmul(mx::ones({rows, packedRows * 4}), unpacked(packed)) * 0.75f;
      EXPECT_LT(maxAbs(composed.second[0], expectedGradient), 1e-4f);
    }
  }
  // Restores the detected set for later tests. The checks above are EXPECTs, so a mismatch does
  // not return before this line.
  cpu_kernels::setActiveIsa(cpu_kernels::detectedIsa());
}

TEST(BitLinearKernelTest, OneByteCarriesFourOutputRowsInQuarters) {
  // 0x92 = 10 01 00 10: codes 2, 0, 1, 2 for k = 0..3, weights +1, -1, 0, +1.
  auto packed = mx::array({0x92, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {2, 4}, mx::uint8);
  // The 0x01 bytes hold code 1 (weight 0) in k = 0 and code 0 (weight -1) elsewhere.
  auto x = mx::array({3.0f, 0.0f, 0.0f, 0.0f}, {1, 4});
  // Only input column 0 is nonzero, so each output is 3 · weight · 2 with the weight from the
  // first byte of a packed row.
  auto y = bitlinearMatmul(x, packed, mx::array({2.0f}), false, 8);
  // Rows p + k·Q with Q = 2: row 0 (k 0) +3, row 2 (k 1) -3, row 4 (k 2) 0, row 6 (k 3) +3, times
  // 2; rows 1, 3, 5, 7 come from packed row 1, whose column 0 is 0x01: 0, -3, -3, -3, times 2.
  const std::vector<float> expected{6, 0, -6, -6, 0, -6, 6, -6};
  auto values = mx::reshape(y, {-1});
  // data() reads the buffer directly, so the array has to be evaluated first.
  mx::eval(values);
  for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(values.data<float>()[i], expected[i]) << i;
  // With invert set the scale divides: 3 · 1 / 2 = 1.5.
  auto halved = bitlinearMatmul(x, packed, mx::array({2.0f}), true, 8);
  EXPECT_FLOAT_EQ(mx::slice(halved, {0, 0}, {1, 1}).item<float>(), 1.5f);
}

TEST(BitLinearKernelTest, RefusesWhatItCannotReadSafely) {
  auto packed = mx::zeros({2, 8}, mx::uint8);
  auto scale = mx::array({1.0f});
  auto x = mx::zeros({1, 8});
  // The results are never evaluated, so each refusal has to be thrown by the call itself, not when
  // the graph runs.
  auto refuse = [](auto&& call) { EXPECT_THROW(call(), std::invalid_argument); };
  refuse([&] {
    return bitlinearMatmul(mx::zeros({1, 6}), mx::zeros({2, 6}, mx::uint8), scale, false, 8);
  });
  refuse([&] { return bitlinearMatmul(x, mx::zeros({2, 8}, mx::uint8), scale, false, 6); });
  // The input has 12 columns against 8 packed ones; in the next case one packed row yields 4
  // outputs where 8 are asked for.
  refuse([&] { return bitlinearMatmul(mx::zeros({1, 12}), packed, scale, false, 8); });
  refuse([&] { return bitlinearMatmul(x, mx::zeros({1, 8}, mx::uint8), scale, false, 8); });
  refuse([&] { return bitlinearMatmul(x, mx::zeros({2, 8}, mx::int32), scale, false, 8); });
  // The scale must be a single floating-point element: two values are refused here, an int32 one
  // below.
  refuse([&] { return bitlinearMatmul(x, packed, mx::array({1.0f, 2.0f}), false, 8); });
  refuse([&] { return bitlinearMatmul(x, packed, mx::array({1}), false, 8); });
  refuse([&] { return bitlinearMatmul(mx::zeros({1, 8}, mx::int32), packed, scale, false, 8); });
}

TEST(BitLinearTest, WidthsThatAreNotMultiplesOfFourAreRefusedAtConstruction) {
  // Zero is a multiple of four, yet it is refused too, on either side.
  for (auto [in, out] : {std::pair{6, 8}, {8, 6}, {0, 8}, {8, 0}, {3, 3}}) {
    EXPECT_THROW(BitLinear(in, out, false, false), VantrelCommon::ModelFactoryError)
        << in << " " << out;
  }
  BitLinear layer(8, 12, true, false);
  // Four output rows share a byte, so 12 outputs need 3 packed rows, while the bias keeps one
  // value per output.
  EXPECT_EQ(layer.weight.shape(), (mx::Shape{3, 8}));
  EXPECT_EQ(layer.weight.dtype(), mx::uint8);
  EXPECT_EQ(layer.weightScale.item<float>(), 1.0f);
  ASSERT_TRUE(layer.bias.has_value());
  EXPECT_EQ(layer.bias->shape(), (mx::Shape{12}));
}

TEST(BitLinearTest, ForwardKeepsLeadingDimensionsAndAddsTheBiasAfterScaling) {
  mx::random::seed(3);
  BitLinear layer(16, 8, true, false);
  auto packed = randomPacked(2, 16);
  auto bias = mx::random::normal({8});
  layer.update(params({{"weight", packed}, {"weight_scale", mx::array({0.5f})}, {"bias", bias}}),
               nn::Verify::all);
  auto x = mx::random::normal({2, 3, 16});
  auto y = layer(x);
  ASSERT_EQ(y.shape(), (mx::Shape{2, 3, 8}));
  // The leading dimensions 2 and 3 are flattened to 6 rows for the reference and restored
  // afterwards. A bias added before the scaling would come out halved.
  auto expected = mx::reshape(reference(mx::reshape(x, {6, 16}), packed, 0.5f), {2, 3, 8}) + bias;
  EXPECT_LT(maxAbs(y, expected), 1e-5f);
  EXPECT_EQ(layer(mx::reshape(x, {6, 16})).shape(), (mx::Shape{6, 8}));
  EXPECT_EQ(layer(mx::zeros({16})).shape(), (mx::Shape{8}));
  EXPECT_THROW(layer(mx::zeros({2, 12})), std::invalid_argument);

  BitLinear half(16, 8, false, false);
  half.update(params({{"weight", packed}, {"weight_scale", mx::array({1.0f}, mx::bfloat16)}}));
  // x is float32, so the bfloat16 result shows that the layer also passes on the type of its
  // scale.
  EXPECT_EQ(half(x).dtype(), mx::bfloat16);
}

TEST(BitLinearTest, CheckpointTensorsOfOtherTypesAreRefusedAtLoad) {
  BitLinear layer(8, 8, false, false);
  // The shape [2, 8] is right for 8 outputs, so the element type alone causes the refusal.
  EXPECT_THROW(layer.update(params({{"weight", mx::zeros({2, 8}, mx::float32)},
                                    {"weight_scale", mx::array({1.0f})}}),
                            nn::Verify::all),
               nn::UpdateError);
  BitLinear other(8, 8, false, false);
  EXPECT_THROW(other.update(params({{"weight", mx::zeros({2, 8}, mx::uint8)},
                                    {"weight_scale", mx::array({1}, mx::int32)}}),
                            nn::Verify::all),
               nn::UpdateError);
  // Both types are right here, but [8, 8] has one row per output instead of one per four.
  EXPECT_THROW(other.update(params({{"weight", mx::zeros({8, 8}, mx::uint8)},
                                    {"weight_scale", mx::array({1.0f})}}),
                            nn::Verify::all),
               nn::UpdateError);
}

}  // namespace
