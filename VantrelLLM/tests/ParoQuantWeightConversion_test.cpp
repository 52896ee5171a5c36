// The rotation-quantized checkpoint's conversion passes: AutoAWQ nibble order and packing, the
// converted layout and its exact dequantization, the element type of scales and biases, the
// in_proj_ba split, expert stacking and the rename of the experts' shared rotations.

#include "VantrelLLM/paroquant/ParoQuantWeightConversion.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <random>

#include "VantrelLLM/paroquant/ParoQuantError.h"
#include "test-support/ArrayValues.h"

using namespace VantrelLLM;
using VantrelCommon::Weights;

namespace {

// Looks the name up with at, so a tensor that a conversion pass did not produce ends the test with
// an exception instead of yielding an empty shape.
mx::Shape shapeOf(const Weights& weights, const std::string& name) {
  return weights.at(name).shape();
}

// Sorting makes the comparison independent of the map's iteration order. Tests compare the full
// list, which catches both a missing result and a source tensor that should have been consumed.
std::vector<std::string> sortedNames(const Weights& weights) {
  std::vector<std::string> names;
  for (const auto& [name, array] : weights) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// An AutoAWQ word holding `values[p]` for output column p of its eight, in the checkpoint's
// interleaved order.
std::uint32_t awqWord(const std::array<int, 8>& values) {
  // order[p] is the 4-bit field that holds output column p, counted from the lowest bits. Column 1
  // goes to field 4 (bits 16 to 19) and column 2 to field 1 (bits 4 to 7). Values must lie in 0 to
  // 15, since a larger one would spill into the next field through the OR.
  static constexpr int order[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  std::uint32_t word = 0;
  for (int p = 0; p < 8; ++p) word |= static_cast<std::uint32_t>(values[p]) << (4 * order[p]);
  return word;
}

// The words are stored as int32, so a word with bit 31 set becomes negative while its bits stay
// the same. The array constructor reads rows · columns elements from the raw pointer, so words
// must hold at least that many.
mx::array int32Words(const std::vector<std::uint32_t>& words, int rows, int columns) {
  std::vector<std::int32_t> signedWords(words.begin(), words.end());
  return mx::array(signedWords.data(), {rows, columns}, mx::int32);
}

// Covers the two halves of the repacking separately: reading AutoAWQ's interleaved fields into
// columns, then writing columns back from the lowest field up.
TEST(ParoQuantWeightConversionTest, NibblesFollowTheAutoAWQOrderAndPackInColumnOrder) {
  // Fields 0 … 7 from the lowest bits up.
  const auto word = mx::array({0x76543210}, {1, 1}, mx::int32);
  // Field k of the word holds the value k, so the unpacked result spells out which field each
  // column was read from.
  EXPECT_EQ(test_support::indexValues(unpackAWQNibbles(word)),
            (std::vector<std::uint32_t>{0, 4, 1, 5, 2, 6, 3, 7}));
  // Packing uses no interleaving: column 0 lands in the lowest field and column 7 in the highest,
  // which turns 0 to 7 into 0x76543210.
  const auto values = mx::array({0, 1, 2, 3, 4, 5, 6, 7}, {1, 8}, mx::uint8);
  const auto packed = packMLXNibbles(values);
  EXPECT_EQ(packed.dtype(), mx::uint32);
  EXPECT_EQ(packed.shape(), (mx::Shape{1, 1}));
  EXPECT_EQ(test_support::indexValues(packed), (std::vector<std::uint32_t>{0x76543210}));
  // A negative int32 unpacks like its unsigned bit pattern.
  const auto negative = int32Words({awqWord({15, 1, 2, 3, 4, 5, 6, 15})}, 1, 1);
  EXPECT_LT(negative.item<std::int32_t>(), 0);
  EXPECT_EQ(test_support::indexValues(unpackAWQNibbles(negative)),
            (std::vector<std::uint32_t>{15, 1, 2, 3, 4, 5, 6, 15}));
}

// An AutoAWQ layer at "layer." of I inputs, O outputs and groups of G, with random 4-bit values
// and zero points and scales that are multiples of 1/16, so that scale·q + bias is exact.
struct AWQLayer {
  // inputs must be a multiple of groupSize, because the number of groups comes from an integer
  // division, and outputs a multiple of 8 for pack. The stored layout has one row per input and
  // one column per output; zeros and scales have one row per group. A fixed seed gives the same
  // layer on every run.
  AWQLayer(int inputs, int outputs, int groupSize, std::uint32_t seed)
      : inputs(inputs), outputs(outputs), groupSize(groupSize) {
    std::mt19937 random(seed);
    q.resize(inputs * outputs);
    zeros.resize((inputs / groupSize) * outputs);
    scales.resize(zeros.size());
    for (auto& v : q) v = static_cast<int>(random() % 16);
    for (auto& v : zeros) v = static_cast<int>(random() % 16);
    // Yields 1/16 to 32/16 and so never a zero scale. These values are exact in float16 and
    // float32 alike, so the type chosen in addTo does not alter them.
    for (auto& v : scales) v = static_cast<float>(1 + random() % 32) / 16.0f;
  }
  // [rows, columns] values -> AutoAWQ words [rows, columns / 8].
  static mx::array pack(const std::vector<int>& values, int rows, int columns) {
    std::vector<std::uint32_t> words;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; c += 8) {
        std::array<int, 8> eight{};
        // Reads eight neighbouring columns of a row-major row into one word. With a column count
        // that is not a multiple of 8 the last step would run into the next row.
        for (int p = 0; p < 8; ++p) eight[p] = values[r * columns + c + p];
        words.push_back(awqWord(eight));
      }
    }
    return int32Words(words, rows, columns / 8);
  }
  // Writes the three AutoAWQ tensors, replacing entries of the same name. scalesType lets a test
  // store scales in a type that differs from the one expected after conversion.
  void addTo(Weights& weights, mx::Dtype scalesType = mx::float16) const {
    weights.insert_or_assign("layer.qweight", pack(q, inputs, outputs));
    weights.insert_or_assign("layer.qzeros", pack(zeros, inputs / groupSize, outputs));
    weights.insert_or_assign(
        "layer.scales",
        mx::astype(mx::array(scales.data(), {inputs / groupSize, outputs}), scalesType));
  }
  // The AutoAWQ value of output o, input i: scale · (q − zero).
  float value(int o, int i) const {
    // The group is found from the input, not the output: with groups of 128, input 200 uses row 1
    // of zeros and scales. This function is the reference that the dequantized weights are
    // compared with.
    const int g = i / groupSize;
    return scales[g * outputs + o] *
           static_cast<float>(q[i * outputs + o] - zeros[g * outputs + o]);
  }
  int inputs, outputs, groupSize;
  std::vector<int> q, zeros;
  std::vector<float> scales;
};

TEST(ParoQuantWeightConversionTest, AnAutoAWQLayerBecomesTheAffineLayoutOfTheSameValues) {
  // 256 inputs in groups of 128 make 2 groups. The stored [256, 512] values become [512, 256], one
  // row per output, which is 256 / 8 = 32 words a row, and the scales turn from [2, 512] into
  // [512, 2].
  const AWQLayer layer(256, 512, 128, 7);
  Weights weights = {{"layer.theta", mx::zeros({8, 128}, mx::float32)},
                     {"layer.pairs", mx::zeros({8, 256}, mx::int16)},
                     {"layer.channel_scales", mx::ones({256}, mx::float32)},
                     {"other.channel_scales", mx::ones({64}, mx::float32)},
                     {"norm.weight", mx::ones({4})}};
  layer.addTo(weights);
  convertAutoAWQWeights(weights);
  EXPECT_EQ(sortedNames(weights),
            (std::vector<std::string>{"layer.biases", "layer.channel_scales", "layer.pairs",
                                      "layer.scales", "layer.theta", "layer.weight", "norm.weight",
                                      "other.channel_scales"}));
  EXPECT_EQ(weights.at("layer.weight").dtype(), mx::uint32);
  EXPECT_EQ(shapeOf(weights, "layer.weight"), (mx::Shape{512, 32}));
  EXPECT_EQ(shapeOf(weights, "layer.scales"), (mx::Shape{512, 2}));
  EXPECT_EQ(shapeOf(weights, "layer.biases"), (mx::Shape{512, 2}));
  // The rotation parameters are float32, so the scales and biases are too.
  EXPECT_EQ(weights.at("layer.scales").dtype(), mx::float32);
  EXPECT_EQ(weights.at("layer.biases").dtype(), mx::float32);
  // The channel scales beside a converted qweight gain a leading axis. Those of "other", which has
  // no qweight, keep their shape.
  EXPECT_EQ(shapeOf(weights, "layer.channel_scales"), (mx::Shape{1, 256}));
  EXPECT_EQ(shapeOf(weights, "other.channel_scales"), (mx::Shape{64}));

  // Group size and bit width must match the layer's 128 and 4. Exact equality is fair here: scale
  // · q and the bias −scale · zero are multiples of 1/16 of magnitude at most 2 · 15 = 30, so no
  // rounding occurs in float32.
  const auto dequantized = test_support::floatValues(mx::dequantize(
      weights.at("layer.weight"), weights.at("layer.scales"), weights.at("layer.biases"), 128, 4));
  ASSERT_EQ(dequantized.size(), 512u * 256u);
  for (int o = 0; o < 512; ++o) {
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(dequantized[o * 256 + i], layer.value(o, i)) << "output " << o << " input " << i;
    }
  }
}

// A hand-computed case: the bias is −0.5 · 8 = −4, and each weight comes back as 0.5 · 8 − 4 = 0.
TEST(ParoQuantWeightConversionTest, ScaleOneHalfAndZeroEightGiveBiasMinusFour) {
  // 32 inputs in one group, 8 outputs, every stored value and zero point 8.
  const auto eights = awqWord({8, 8, 8, 8, 8, 8, 8, 8});
  Weights weights = {
      {"l.qweight", int32Words(std::vector<std::uint32_t>(32, eights), 32, 1)},
      {"l.qzeros", int32Words({eights}, 1, 1)},
      {"l.scales", mx::full({1, 8}, 0.5f, mx::float16)},
  };
  convertAutoAWQWeights(weights);
  EXPECT_EQ(test_support::floatValues(weights.at("l.biases")), std::vector<float>(8, -4.0f));
  const auto values = test_support::floatValues(mx::dequantize(
      weights.at("l.weight"), weights.at("l.scales"), weights.at("l.biases"), 32, 4));
  EXPECT_EQ(values, std::vector<float>(256, 0.0f));
}

TEST(ParoQuantWeightConversionTest, ScalesAndBiasesTakeTheRotationParameterType) {
  struct Case {
    const char* what;
    Weights rotation;
    mx::Dtype expected;
  };
  // The layer's scales go in as float32 for each case. The float16 expected without a rotation
  // therefore shows a default, not the type of the input passed through.
  const std::vector<Case> cases = {
      {"bfloat16 theta", {{"layer.theta", mx::zeros({1, 4}, mx::bfloat16)}}, mx::bfloat16},
      {"float32 channel scales",
       {{"layer.channel_scales", mx::ones({8}, mx::float32)}},
       mx::float32},
      {"no rotation", {}, mx::float16},
  };
  for (const auto& [what, rotation, expected] : cases) {
    EXPECT_EQ(rotationParameterDType(rotation), expected) << what;
    Weights weights = rotation;
    AWQLayer(8, 8, 8, 1).addTo(weights, mx::float32);
    convertAutoAWQWeights(weights);
    EXPECT_EQ(weights.at("layer.scales").dtype(), expected) << what;
    EXPECT_EQ(weights.at("layer.biases").dtype(), expected) << what;
  }
}

TEST(ParoQuantWeightConversionTest, RotationParametersOfOtherTypesAreRefused) {
  // float64 cannot be evaluated on this build and complex64 fails the quantized product: both
  // are load errors naming the tensor, before anything is converted.
  for (const auto& [name, dtype] :
       std::vector<std::pair<std::string, mx::Dtype>>{{"layer.theta", mx::float64},
                                                      {"layer.theta", mx::complex64},
                                                      {"layer.channel_scales", mx::float64},
                                                      {"layer.theta", mx::int32}}) {
    // MLX builds arrays lazily, so creating the float64 tensor succeeds as long as nothing
    // evaluates it. The refusal has to come from a check of the type.
    Weights weights = {{name, mx::zeros({1, 8}, dtype)}};
    AWQLayer(8, 8, 8, 1).addTo(weights);
    try {
      convertAutoAWQWeights(weights);
      // FAIL returns from the whole test, so the remaining types are not tried once one is
      // accepted.
      FAIL() << name << " was accepted";
    } catch (const ParoQuantError& error) {
      EXPECT_EQ(error.kind(), ParoQuantError::Kind::unsupportedTensorType);
      EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
    }
    // A successful conversion removes qweight, so its presence after the error shows that the
    // refusal came before the layer was consumed.
    EXPECT_TRUE(weights.contains("layer.qweight"));
  }
}

TEST(ParoQuantWeightConversionTest, ADictionaryWithoutQWeightsIsNotChanged) {
  // A float64 theta is refused beside a qweight, as the test above shows. Here it passes, because
  // without a qweight there is nothing to convert, and the one-axis channel scales are not
  // reshaped either.
  Weights weights = {{"layer.theta", mx::zeros({1, 4}, mx::float64)},
                     {"layer.scales", mx::ones({2, 3})},
                     {"layer.channel_scales", mx::ones({8})}};
  convertAutoAWQWeights(weights);
  EXPECT_EQ(sortedNames(weights),
            (std::vector<std::string>{"layer.channel_scales", "layer.scales", "layer.theta"}));
  EXPECT_EQ(shapeOf(weights, "layer.scales"), (mx::Shape{2, 3}));
  EXPECT_EQ(shapeOf(weights, "layer.channel_scales"), (mx::Shape{8}));
}

TEST(ParoQuantWeightConversionTest, TheFusedBAProjectionSplitsInHalves) {
  // Row r holds 2r and 2r + 1, so a single value tells which row it came from. The split is after
  // 96 / 2 = 48 rows: the first half becomes in_proj_b and the second in_proj_a.
  const auto rows = mx::reshape(mx::arange(96 * 2, mx::float32), {96, 2});
  Weights weights = {{"m.linear_attn.in_proj_ba.weight", rows},
                     {"m.linear_attn.in_proj_ba.scales", rows},
                     {"k.linear_attn.in_proj_ba.weight", rows},
                     {"k.linear_attn.in_proj_b.weight", rows}};
  splitFusedInProjBA(weights);
  EXPECT_EQ(sortedNames(weights),
            (std::vector<std::string>{
                "k.linear_attn.in_proj_b.weight", "k.linear_attn.in_proj_ba.weight",
                "m.linear_attn.in_proj_a.scales", "m.linear_attn.in_proj_a.weight",
                "m.linear_attn.in_proj_b.scales", "m.linear_attn.in_proj_b.weight"}));
  const auto b = test_support::floatValues(weights.at("m.linear_attn.in_proj_b.weight"));
  const auto a = test_support::floatValues(weights.at("m.linear_attn.in_proj_a.weight"));
  ASSERT_EQ(b.size(), 96u);
  EXPECT_EQ(b.front(), 0.0f);   // row 0
  EXPECT_EQ(b.back(), 95.0f);   // row 47
  EXPECT_EQ(a.front(), 96.0f);  // row 48
  EXPECT_EQ(a.back(), 191.0f);  // row 95
}

TEST(ParoQuantWeightConversionTest, CompleteExpertKindsAreStackedUnderTheSwitchLayer) {
  Weights weights;
  const std::string experts = "model.layers.0.mlp.experts.";
  for (int e = 0; e < 4; ++e) {
    for (const std::string kind : {"weight", "scales", "biases"}) {
      // Expert 2 has no scales, so that kind is incomplete. The scales of experts 0, 1 and 3 must
      // stay under their own names, while weight and biases are still stacked.
      if (e == 2 && kind == "scales") continue;
      // Filling each tensor with its expert's index makes the order of the stack visible in the
      // values.
      weights.insert_or_assign(experts + std::to_string(e) + ".gate_proj." + kind,
                               mx::full({2, 3}, static_cast<float>(e)));
    }
  }
  // Neither name may be taken for an expert to stack: the qweight exists for one expert of four,
  // and "x" is not an index.
  weights.insert_or_assign(experts + "3.gate_proj.qweight", mx::zeros({1}));
  weights.insert_or_assign(experts + "x.gate_proj.weight", mx::zeros({1}));
  stackExpertWeights(weights);
  const std::string target = "model.layers.0.mlp.switch_mlp.gate_proj.";
  EXPECT_EQ(shapeOf(weights, target + "weight"), (mx::Shape{4, 2, 3}));
  EXPECT_EQ(shapeOf(weights, target + "biases"), (mx::Shape{4, 2, 3}));
  // Entry 3 along the new first axis must be expert 3's [2, 3] tensor, six values of 3.
  EXPECT_EQ(test_support::floatValues(mx::take(weights.at(target + "weight"), 3, 0)),
            std::vector<float>(6, 3.0f));
  EXPECT_FALSE(weights.contains(target + "scales"));
  EXPECT_EQ(sortedNames(weights),
            (std::vector<std::string>{
                experts + "0.gate_proj.scales", experts + "1.gate_proj.scales",
                experts + "3.gate_proj.qweight", experts + "3.gate_proj.scales",
                experts + "x.gate_proj.weight", target + "biases", target + "weight"}));
}

TEST(ParoQuantWeightConversionTest, TheExpertsSharedRotationsMoveUnderTheSwitchGLU) {
  const std::string layer = "model.layers.1.mlp";
  // The suffix after "_weight_" becomes a name of its own: gate_up_weight_theta turns into
  // gate_up_rot.theta under switch_mlp. The channel scales come in both forms, [8] and [1, 4]: the
  // first gains a leading axis and the second is already in the wanted shape.
  Weights weights = {{layer + ".experts.gate_up_weight_theta", mx::zeros({8, 4})},
                     {layer + ".experts.gate_up_weight_pairs", mx::zeros({8, 8}, mx::int16)},
                     {layer + ".experts.gate_up_weight_channel_scales", mx::ones({8})},
                     {layer + ".experts.down_weight_theta", mx::zeros({8, 2})},
                     {layer + ".experts.down_weight_pairs", mx::zeros({8, 4}, mx::int16)},
                     {layer + ".experts.down_weight_channel_scales", mx::ones({1, 4})},
                     {layer + ".gate.weight", mx::ones({2, 8})}};
  renameExpertRotations(weights);
  EXPECT_EQ(sortedNames(weights),
            (std::vector<std::string>{
                layer + ".gate.weight", layer + ".switch_mlp.down_rot.channel_scales",
                layer + ".switch_mlp.down_rot.pairs", layer + ".switch_mlp.down_rot.theta",
                layer + ".switch_mlp.gate_up_rot.channel_scales",
                layer + ".switch_mlp.gate_up_rot.pairs", layer + ".switch_mlp.gate_up_rot.theta"}));
  EXPECT_EQ(shapeOf(weights, layer + ".switch_mlp.gate_up_rot.channel_scales"), (mx::Shape{1, 8}));
  EXPECT_EQ(shapeOf(weights, layer + ".switch_mlp.down_rot.channel_scales"), (mx::Shape{1, 4}));
  EXPECT_EQ(weights.at(layer + ".switch_mlp.gate_up_rot.pairs").dtype(), mx::int16);
}

}  // namespace
