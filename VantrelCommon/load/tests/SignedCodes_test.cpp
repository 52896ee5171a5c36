#include "VantrelCommon/load/SignedCodes.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "VantrelCommon/load/HalfPrecisionScales.h"
#include "nn/QuantizedEmbedding.h"
#include "nn/QuantizedLinear.h"

namespace {

namespace mx = mlx::core;

constexpr int kRows = 48, kColumns = 128;

// Scales [rows, columns/groupSize] in float32 as the GGUF conversions write them (exact in half
// precision), and the biases −2^(bits−1)·scale of signed codes, or those plus a little.
struct Groups {
  mx::array scales, biases;
};
Groups groups(int seed, int groupSize, int bits, bool signedCodes) {
  mx::array scales =
      mx::astype(mx::astype(mx::random::normal({kRows, kColumns / groupSize}, mx::float32, 0, 0.05,
                                               mx::random::key(seed)),
                            mx::float16),
                 mx::float32);
  mx::array biases = mx::multiply(scales, mx::array(-static_cast<float>(1 << (bits - 1))));
  if (!signedCodes) biases = mx::add(biases, mx::array(1e-3f));
  return {scales, biases};
}

mx::array codes(int seed, int bits) {
  return mx::random::randint(0, 1 << 30, {kRows, kColumns * bits / 32}, mx::uint32,
                             mx::random::key(seed));
}

std::shared_ptr<nn::QuantizedLinear> layer(int seed, int groupSize, int bits, bool signedCodes) {
  const Groups g = groups(seed + 1, groupSize, bits, signedCodes);
  return std::make_shared<nn::QuantizedLinear>(codes(seed, bits), std::nullopt, g.scales, g.biases,
                                               groupSize, bits);
}

// Signed and other layers at the widths GGUF converts to (Q8_0, Q5_0, Q4_0) and one more group
// size, a token table of 8-bit codes and its tied head over the table's own arrays.
struct Layers : nn::Module {
  Layers() {
    const Groups g = groups(40, 32, 8, true);
    table = std::make_shared<nn::QuantizedEmbedding>(kRows, kColumns, 32, 8);
    table->weight = codes(41, 8);
    table->scales = g.scales;
    table->biases = g.biases;
    registerModule("table", table);
    head = std::make_shared<nn::QuantizedLinear>(table->weight, std::nullopt, table->scales,
                                                 table->biases, 32, 8);
    registerModule("head", head);
    int seed = 0;
    for (auto [groupSize, bits] : {std::pair{32, 8}, {32, 5}, {32, 4}, {64, 6}}) {
      for (bool signedCodes : {true, false}) {
        layers.push_back(layer(seed += 10, groupSize, bits, signedCodes));
        signedLayers.push_back(signedCodes);
      }
    }
    registerModules("layers", layers);
    for (auto& [path, array] : parameters().flattened()) mx::eval(array);
  }
  std::shared_ptr<nn::QuantizedEmbedding> table;
  std::shared_ptr<nn::QuantizedLinear> head;
  std::vector<std::shared_ptr<nn::QuantizedLinear>> layers;
  std::vector<bool> signedLayers;
};

void expectEqual(const mx::array& a, const mx::array& b) {
  EXPECT_TRUE(mx::array_equal(a, b).item<bool>());
}

// Single rows (the vector products) and a prompt's (the blocked product), in single and half
// precision: the same products and weights without the biases as with them.
TEST(SignedCodes, LayersWithSignedCodesDropTheirBiasesWithTheSameProducts) {
  Layers model;
  const mx::array ids = mx::array({0, 7, 47}, mx::int32);
  std::vector<mx::array> inputs;
  for (int rows : {1, 3, 40})
    for (mx::Dtype type : {mx::float32, mx::bfloat16})
      inputs.push_back(mx::astype(
          mx::random::normal({rows, kColumns}, mx::float32, 0, 1, mx::random::key(rows)), type));
  auto products = [&] {
    std::vector<mx::array> out;
    for (const auto& x : inputs) {
      out.push_back(model.table->asLinear(x));
      out.push_back((*model.head)(x));
      for (const auto& l : model.layers) out.push_back((*l)(x));
    }
    for (const auto& l : model.layers) out.push_back(l->dequantizedWeight());
    out.push_back((*model.table)(ids));
    mx::eval(out);
    return out;
  };
  const auto before = products();

  VantrelCommon::readExactScalesInHalfPrecision(model);
  VantrelCommon::readSignedCodesWithoutBiases(model);

  for (std::size_t i = 0; i < model.layers.size(); ++i)
    EXPECT_EQ(model.layers[i]->biases.has_value(), !model.signedLayers[i]) << "layer " << i;
  EXPECT_FALSE(model.head->biases.has_value());
  EXPECT_FALSE(model.table->productOperands().second.has_value());
  // The rows looked up keep the table's own biases.
  EXPECT_TRUE(model.table->biases.has_value());
  const auto after = products();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    expectEqual(after[i], before[i]);
  }
}

}  // namespace
