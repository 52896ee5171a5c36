/*
 * Checks that moving scales and biases to half precision changes how layers read them and not what
 * they compute. Each test builds small 8-bit layers from fixed random keys, runs the pass, and
 * compares dtypes, array identities or outputs. The token table is the special case: it keeps its
 * own arrays for row lookup and uses separate operands for products, which have to follow later
 * updates and be shared with a tied head.
 */
#include "VantrelCommon/load/HalfPrecisionScales.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "nn/QuantizedEmbedding.h"
#include "nn/QuantizedLinear.h"

namespace {

namespace mx = mlx::core;

// Scales and biases [64, 2] in float32, as the GGUF conversions write them: exact in half
// precision, or not.
mx::array groupValues(int seed, bool exact) {
  // Two columns because 64 weights per row form two groups of 32. The round trip through float16
  // leaves only values that type can hold. The other branch keeps float32 detail: its shift of
  // 1e-7 is far below the float16 step near 0.1, about 6e-5.
  mx::array v = mx::random::normal({64, 2}, mx::float32, 0, 0.1, mx::random::key(seed));
  return exact ? mx::astype(mx::astype(v, mx::float16), mx::float32) : mx::add(v, mx::array(1e-7f));
}

// 8-bit codes of 64 rows by 64 columns, packed.
mx::array codes(int seed) {
  // Each uint32 packs four 8-bit codes, so 16 words make the 64 columns of a row.
  return mx::random::randint(0, 1 << 30, {64, 16}, mx::uint32, mx::random::key(seed));
}

// A token table and two heads over groups of 32; with tiedHead, a third head over the table's
// own arrays.
struct Layers : nn::Module {
  explicit Layers(bool tiedHead = false) {
    table = std::make_shared<nn::QuantizedEmbedding>(64, 64, 32, 8);
    table->weight = codes(1);
    table->scales = groupValues(2, true);
    table->biases = groupValues(3, true);
    exact = std::make_shared<nn::QuantizedLinear>(codes(4), std::nullopt, groupValues(5, true),
                                                  groupValues(6, true), 32, 8);
    // Only the biases are inexact here, to show that one such array keeps the whole layer in
    // float32.
    rounded = std::make_shared<nn::QuantizedLinear>(codes(7), std::nullopt, groupValues(8, true),
                                                    groupValues(9, false), 32, 8);
    registerModule("table", table);
    registerModule("exact", exact);
    registerModule("rounded", rounded);
    if (tiedHead) {
      // Copying an mx::array shares its data and id, which makes this head tied to the table.
      head = std::make_shared<nn::QuantizedLinear>(table->weight, std::nullopt, table->scales,
                                                   table->biases, 32, 8);
      registerModule("head", head);
    }
    for (auto& [path, array] : parameters().flattened()) mx::eval(array);
  }
  std::shared_ptr<nn::QuantizedEmbedding> table;
  std::shared_ptr<nn::QuantizedLinear> exact;
  std::shared_ptr<nn::QuantizedLinear> rounded;
  std::shared_ptr<nn::QuantizedLinear> head;
};

void expectEqual(const mx::array& a, const mx::array& b) {
  // array_equal compares values across dtypes, so the tests check the dtype separately where it
  // matters.
  EXPECT_TRUE(mx::array_equal(a, b).item<bool>());
}

TEST(HalfPrecisionScales, ExactScalesAreReadInHalfPrecisionWithTheSameProducts) {
  Layers layers;
  const mx::array x = mx::random::normal({3, 64}, mx::float32, 0, 1, mx::random::key(3));
  const mx::array ids = mx::array({0, 5, 63}, mx::int32);
  // These results are lazy, but their graphs refer to the arrays as they are before the pass, so
  // they serve as the baseline.
  const mx::array head = layers.table->asLinear(x), rows = (*layers.table)(ids);
  const mx::array exact = (*layers.exact)(x), rounded = (*layers.rounded)(x);

  VantrelCommon::readExactScalesInHalfPrecision(layers);

  EXPECT_EQ(layers.exact->scales.dtype(), mx::float16);
  EXPECT_EQ(layers.exact->biases->dtype(), mx::float16);
  EXPECT_EQ(layers.rounded->scales.dtype(), mx::float32);
  // The table keeps its own arrays for the rows it looks up.
  EXPECT_EQ(layers.table->scales.dtype(), mx::float32);
  expectEqual((*layers.exact)(x), exact);
  expectEqual((*layers.rounded)(x), rounded);
  expectEqual(layers.table->asLinear(x), head);
  const mx::array after = (*layers.table)(ids);
  // Looked-up rows take their dtype from the table's scales; float16 here would change the type
  // that later layers receive.
  EXPECT_EQ(after.dtype(), mx::float32);
  expectEqual(after, rows);
}

// A tied head holds the table's own arrays: the two read one copy of them.
TEST(HalfPrecisionScales, ATiedHeadAndItsTableShareOneCopy) {
  Layers layers(true);
  const auto& head = layers.head;
  VantrelCommon::readExactScalesInHalfPrecision(layers);
  const auto [scales, biases] = layers.table->productOperands();
  EXPECT_EQ(head->scales.dtype(), mx::float16);
  // Equal ids prove one shared array; two separate conversions would have equal values but take
  // the memory twice.
  EXPECT_EQ(head->scales.id(), scales.id());
  EXPECT_EQ(head->biases->id(), biases->id());
}

TEST(HalfPrecisionScales, ATableUpdatedAfterwardsIsReadWithItsNewScales) {
  // Both are built from the same keys and start out identical, so after equal updates a difference
  // can only come from the pass.
  Layers passed, plain;
  VantrelCommon::readExactScalesInHalfPrecision(passed);
  for (Layers* layers : {&passed, &plain}) {
    // Scales and biases both grow by 3, so products from a stale half-precision copy would be a
    // third of the right size.
    layers->table->scales = mx::multiply(layers->table->scales, mx::array(3.0f));
    layers->table->biases = mx::multiply(*layers->table->biases, mx::array(3.0f));
  }
  const mx::array x = mx::random::normal({2, 64}, mx::float32, 0, 1, mx::random::key(10));
  expectEqual(passed.table->asLinear(x), plain.table->asLinear(x));
}

}  // namespace
