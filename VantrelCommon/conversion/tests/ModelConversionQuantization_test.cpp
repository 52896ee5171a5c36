/*
 * Checks how weights are quantized for a conversion, from the q4Zero arithmetic on single tensors
 * up to whole tiny models. For a model, modelConversionLayerDecisions first asks the predicate
 * about the layers and validates its answers; quantizeModelForConversion then swaps layers for
 * quantized ones and reports the default settings along with the layers that depart from them. A
 * layer whose input width is not a multiple of its group size stays as it is and gets no entry in
 * that report. Since quantizing changes the model in place, each test builds its own.
 */
#include "VantrelCommon/conversion/ModelConversionQuantization.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <filesystem>

#include "TestPaths.h"
#include "VantrelCommon/conversion/ModelConversionError.h"
#include "nn/QuantizedEmbedding.h"
#include "nn/QuantizedLinear.h"
#include "support/TinyConversionModel.h"

namespace {

using namespace VantrelCommon;
using conversiontest::TinyConversionModel;
using Mode = nn::QuantizationMode;
using Decision = ModelConversionQuantizationDecision;
using Calibration = ModelConversionQuantizationCalibration;

// The codes of a packed [out, in/8] uint32 array, [out, in] uint8.
mx::array unpacked(const mx::array& packed) {
  // Bit offsets 0, 4, ..., 28, shaped to broadcast against [out, in/8, 1]. The lowest four bits
  // hold the first code, so the word 0x21 unpacks to 1, 2, 0, 0, 0, 0, 0, 0.
  const auto shifts =
      mx::reshape(mx::multiply(mx::arange(0, 8, mx::uint32), mx::array(4u, mx::uint32)), {1, 1, 8});
  const auto words = mx::expand_dims(packed, -1);
  const auto codes = mx::bitwise_and(mx::right_shift(words, shifts), mx::array(15u, mx::uint32));
  return mx::astype(mx::reshape(codes, {packed.shape(0), packed.shape(1) * 8}), mx::uint8);
}

std::unordered_map<std::string, mx::array> golden() {
  const auto file = std::filesystem::path(kSourceDir) /
                    "VantrelCommon/conversion/tests/fixtures/q4zero-golden.safetensors";
  // load_safetensors returns the arrays together with the file's metadata; only the arrays are
  // needed.
  return mx::load_safetensors(file.string()).first;
}

// Against the Q4_0 row quantizer of make_q4zero_golden.py: equal codes and scales in float32,
// equal dequantized values in float16 (the affine rule in float32, rounded once).
TEST(Q4Zero, MatchesTheReferenceRowQuantizer) {
  auto g = golden();
  const auto q = quantizeQ4Zero(g.at("weight_f32"));
  const auto codes = unpacked(q.packed);
  const auto expected = g.at("codes_f32");
  // Comparing element by element is slow but names the row and column of the first mismatch, where
  // array_equal would only say that one exists.
  for (int r = 0; r < codes.shape(0); ++r) {
    for (int c = 0; c < codes.shape(1); ++c) {
      ASSERT_EQ(mx::slice(codes, {r, c}, {r + 1, c + 1}).item<uint8_t>(),
                mx::slice(expected, {r, c}, {r + 1, c + 1}).item<uint8_t>())
          << "row " << r << " column " << c;
    }
  }
  EXPECT_TRUE(mx::array_equal(q.scales, g.at("scales_f32")).item<bool>());
  // With bias = -8 · scale, code 8 stands for exactly zero: 8 · scale - 8 · scale = 0.
  EXPECT_TRUE(mx::array_equal(q.biases, mx::multiply(q.scales, mx::array(-8.0f))).item<bool>());

  const auto w16 = g.at("weight_f16");
  const auto q16 = quantizeQ4Zero(w16);
  EXPECT_EQ(q16.scales.dtype(), mx::float16);
  EXPECT_EQ(q16.biases.dtype(), mx::float16);
  // The affine rule scale · code + bias in float32, as the script computes it.
  auto perValue = [](const mx::array& a) { return mx::repeat(mx::astype(a, mx::float32), 32, 1); };
  // The cast to float16 comes last on purpose: arithmetic done in float16 would round after the
  // product and again after the sum, and could miss the expected values by a bit.
  const auto dequantized = mx::astype(
      mx::add(mx::multiply(perValue(q16.scales), mx::astype(unpacked(q16.packed), mx::float32)),
              perValue(q16.biases)),
      mx::float16);
  EXPECT_TRUE(mx::array_equal(dequantized, g.at("dequantized_f16")).item<bool>());
}

// Three groups of 32 in one row. The value of largest magnitude, sign included, sets the scale as
// value / -8 and always lands on code 0. For -2 this gives scale 0.25 and bias -2; for +2 it gives
// scale -0.25 and bias 2, so a negative scale is valid. The small values around each extreme have
// the opposite sign or are zero, so they cannot take its place.
TEST(Q4Zero, ExtremeAndZeroGroups) {
  std::vector<float> values(96, 0.0f);
  for (int i = 0; i < 32; ++i)
    values[static_cast<std::size_t>(i)] = 0.01f * static_cast<float>(i % 7);
  values[3] = -2.0f;
  for (int i = 32; i < 64; ++i)
    values[static_cast<std::size_t>(i)] = -0.01f * static_cast<float>(i % 5);
  values[40] = 2.0f;  // the third group stays all zero
  const auto w = mx::array(values.data(), {1, 96}, mx::float32);
  const auto q = quantizeQ4Zero(w);
  const auto scales = q.scales, biases = q.biases;
  const auto codes = unpacked(q.packed);
  EXPECT_EQ(mx::slice(scales, {0, 0}, {1, 1}).item<float>(), 0.25f);
  EXPECT_EQ(mx::slice(biases, {0, 0}, {1, 1}).item<float>(), -2.0f);
  EXPECT_EQ(mx::slice(codes, {0, 3}, {1, 4}).item<uint8_t>(), 0);
  EXPECT_EQ(mx::slice(scales, {0, 1}, {1, 2}).item<float>(), -0.25f);
  EXPECT_EQ(mx::slice(codes, {0, 40}, {1, 41}).item<uint8_t>(), 0);
  EXPECT_EQ(mx::slice(scales, {0, 2}, {1, 3}).item<float>(), 0.0f);
  EXPECT_EQ(mx::slice(biases, {0, 2}, {1, 3}).item<float>(), 0.0f);
  // Any code would decode to 0 with scale and bias 0, but the packed bits are fixed as well: zero
  // is code 8 here, as in other groups.
  EXPECT_TRUE(
      mx::all(mx::equal(mx::slice(codes, {0, 64}, {1, 96}), mx::array(8, mx::uint8))).item<bool>());
  // The extremes come back exactly through the affine rule.
  const auto back = mx::dequantize(q.packed, scales, biases, 32, 4);
  EXPECT_EQ(mx::slice(back, {0, 3}, {1, 4}).item<float>(), -2.0f);
  EXPECT_EQ(mx::slice(back, {0, 40}, {1, 41}).item<float>(), 2.0f);
}

// Spells out the arguments between mode and predicate, since the predicate comes last in make().
// An empty predicate leaves each layer to the defaults.
ModelConversionOptions options(std::optional<int> bits, std::optional<int> group, Mode mode,
                               ModelConversionQuantizationPredicate predicate = {}) {
  return ModelConversionOptions::make(bits, group, mode, Calibration::standard,
                                      kDefaultModelConversionMaxShardSize, false,
                                      std::move(predicate));
}

// Returns null both when no leaf has this path and when the leaf has another type. A bare
// EXPECT_FALSE on the result therefore does not prove that the layer is still there.
template <typename Layer>
std::shared_ptr<Layer> layerAt(TinyConversionModel& model, const std::string& path) {
  for (const auto& [p, m] : model.leafModules().flattened()) {
    if (p == path) return std::dynamic_pointer_cast<Layer>(m);
  }
  return nullptr;
}

TEST(ConversionQuantization, DefaultsWithoutPredicate) {
  TinyConversionModel model;
  const auto o = options(4, 64, Mode::Affine);
  // The decisions are an argument, so they are complete before the first layer is replaced.
  const auto result =
      quantizeModelForConversion(model, o.quantization, modelConversionLayerDecisions(model, o));
  EXPECT_EQ(result.defaultQuantization, (ModelConversionQuantization{4, 64, Mode::Affine}));
  // Empty even though layers.2 stays unquantized: a layer passed over for its width is not
  // recorded as a skip.
  EXPECT_TRUE(result.layerQuantization.empty());
  for (const char* path : {"layers.0", "layers.1", "lm_head"}) {
    auto q = layerAt<nn::QuantizedLinear>(model, path);
    ASSERT_TRUE(q) << path;
    EXPECT_EQ(q->bits(), 4);
    EXPECT_EQ(q->groupSize(), 64);
  }
  EXPECT_TRUE(layerAt<nn::QuantizedEmbedding>(model, "embed_tokens"));
  // Input width 48: group 64 does not divide it.
  EXPECT_FALSE(layerAt<nn::QuantizedLinear>(model, "layers.2"));
  // Pairs with the check above, which a wrong path would also satisfy.
  EXPECT_TRUE(layerAt<nn::Linear>(model, "layers.2"));
}

TEST(ConversionQuantization, PredicateSkipsAndOverrides) {
  TinyConversionModel model;
  std::vector<std::string> asked;
  const auto o = options(4, 64, Mode::Affine, [&](const std::string& path, nn::Module&) {
    asked.push_back(path);
    if (path == "lm_head" || path == "norm") return Decision::skip();
    // Only the bits are given. The group size is filled in from affine mode, which is why the
    // expected entry below reads 8 and 64.
    if (path == "layers.1") return Decision::quantize(ModelConversionQuantization{8, std::nullopt});
    if (path == "layers.2") return Decision::quantize(ModelConversionQuantization{4, 32});
    return Decision::quantize();
  });
  const auto result =
      quantizeModelForConversion(model, o.quantization, modelConversionLayerDecisions(model, o));
  // The predicate is asked once for each of the six leaves: embed_tokens, layers.0 to layers.2,
  // norm and lm_head.
  EXPECT_EQ(asked.size(), 6u);
  // Explicit skips and differing settings are recorded. layers.0 and embed_tokens follow the
  // default and so have no entry.
  const std::map<std::string, Decision> expected{
      {"lm_head", Decision::skip()},
      {"norm", Decision::skip()},
      {"layers.1", Decision::quantize(ModelConversionQuantization{8, 64, Mode::Affine})},
  };
  EXPECT_EQ(result.layerQuantization, expected);
  EXPECT_FALSE(layerAt<nn::QuantizedLinear>(model, "lm_head"));
  ASSERT_TRUE(layerAt<nn::QuantizedLinear>(model, "layers.1"));
  EXPECT_EQ(layerAt<nn::QuantizedLinear>(model, "layers.1")->bits(), 8);
  // Input width 48: group 32 does not divide it either; no entry.
  EXPECT_FALSE(layerAt<nn::QuantizedLinear>(model, "layers.2"));
}

TEST(ConversionQuantization, LearnsTheDefaultTheFrameworkUsed) {
  TinyConversionModel model({64});
  const auto o = options(std::nullopt, std::nullopt, Mode::Mxfp8);
  const auto result =
      quantizeModelForConversion(model, o.quantization, modelConversionLayerDecisions(model, o));
  // The request left bits and group size open; the result must carry the concrete numbers, 8 and
  // 32.
  EXPECT_EQ(result.defaultQuantization, (ModelConversionQuantization{8, 32, Mode::Mxfp8}));
  EXPECT_TRUE(result.layerQuantization.empty());
  EXPECT_EQ(layerAt<nn::QuantizedLinear>(model, "layers.0")->mode(), Mode::Mxfp8);
}

TEST(ConversionQuantization, Q4ZeroLayers) {
  TinyConversionModel model({64, 48});
  const auto o =
      options(std::nullopt, std::nullopt, Mode::Affine, [](const std::string& path, nn::Module&) {
        if (!path.starts_with("layers")) return Decision::skip();
        return Decision::quantize(ModelConversionQuantization{std::nullopt, std::nullopt,
                                                              Mode::Affine, Calibration::q4Zero});
      });
  const auto result =
      quantizeModelForConversion(model, o.quantization, modelConversionLayerDecisions(model, o));
  auto q = layerAt<nn::QuantizedLinear>(model, "layers.0");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->groupSize(), 32);
  // The recorded entry has the resolved numbers and no q4Zero calibration. It is needed because
  // the conversion default is group size 64, while this layer uses 32.
  EXPECT_EQ(result.layerQuantization.at("layers.0"),
            Decision::quantize(ModelConversionQuantization{4, 32, Mode::Affine}));
  // 48 is not a multiple of 32.
  EXPECT_FALSE(layerAt<nn::QuantizedLinear>(model, "layers.1"));
  EXPECT_FALSE(result.layerQuantization.contains("layers.1"));
}

TEST(ConversionQuantization, RejectedPredicateAnswers) {
  // The conversion's own settings are valid in each case, so the error can only come from the
  // predicate's answer. Group sizes of zero or less have their own kind; 48 and 7 bits are
  // positive but unsupported. In the first row the unset bits would fit q4Zero, and the explicit
  // 64 is what clashes.
  const struct {
    ModelConversionQuantization answer;
    ModelConversionError::Kind kind;
  } cases[] = {
      {{std::nullopt, 64, Mode::Affine, Calibration::q4Zero},
       ModelConversionError::Kind::incompatibleCalibration},
      {{4, 0, Mode::Affine}, ModelConversionError::Kind::invalidGroupSize},
      {{4, -32, Mode::Affine}, ModelConversionError::Kind::invalidGroupSize},
      {{4, 48, Mode::Affine}, ModelConversionError::Kind::unsupportedQuantization},
      {{7, std::nullopt, Mode::Affine}, ModelConversionError::Kind::unsupportedQuantization},
      {{8, std::nullopt, Mode::Mxfp4}, ModelConversionError::Kind::unsupportedQuantization},
  };
  for (const auto& c : cases) {
    TinyConversionModel model;
    int calls = 0;
    const auto o = options(4, 64, Mode::Affine, [&](const std::string&, nn::Module&) {
      ++calls;
      return Decision::quantize(c.answer);
    });
    try {
      // Called without quantizeModelForConversion: a bad answer has to be rejected at the decision
      // stage, before any layer is replaced.
      modelConversionLayerDecisions(model, o);
      ADD_FAILURE() << "no error";
    } catch (const ModelConversionError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
    // The first bad answer ends the walk; the remaining layers are not asked about.
    EXPECT_EQ(calls, 1);
  }
}

TEST(ConversionQuantization, InferredSettings) {
  const auto w = mx::zeros({8, 128});
  const auto q = mx::quantize(w, 32, 8);
  // The shapes hold both settings. Width 128 with 4 scales per row means groups of 32, and 32
  // packed uint32 words per row hold 1024 bits, or 8 for each of the 128 values.
  EXPECT_EQ(inferredQuantizationSettings(w, q[0], q[1], Mode::Affine),
            (EffectiveQuantizationSettings{8, 32, Mode::Affine}));
  // With a width of 0 there are no bits per value to work out, so the result is empty.
  EXPECT_FALSE(inferredQuantizationSettings(mx::zeros({8, 0}), q[0], q[1], Mode::Affine));
}

}  // namespace
