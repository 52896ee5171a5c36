#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "VantrelLLM/paroquant/PairwiseRotation.h"
#include "VantrelLLM/paroquant/RotateQuantizedLinear.h"
#include "VantrelLLM/paroquant/RotateSwitchGLU.h"
#include "nn/Quantized.h"

namespace VantrelLLM {
namespace {

namespace mx = mlx::core;

// Random parameters of a rotation over dims channels: every round of every group pairs a
// random permutation of its channels.
nn::ModuleParameters randomRotation(int dims, int groupSize, int krot, std::uint64_t seed) {
  auto key = mx::random::key(seed);
  std::vector<mx::array> rounds;
  for (int k = 0; k < krot; ++k) {
    for (int g = 0; g < dims / groupSize; ++g) {
      auto [next, sub] = mx::random::split(key);
      key = next;
      rounds.push_back(mx::random::permutation(groupSize, sub));
    }
  }
  auto pairs = mx::astype(mx::reshape(mx::concatenate(rounds), {krot, dims}), mx::int16);
  auto [thetaKey, scalesKey] = mx::random::split(key);
  return nn::ModuleParameters::unflattened(std::vector<std::pair<std::string, mx::array>>{
      {"theta", mx::random::uniform(-3.0f, 3.0f, {krot, dims / 2}, mx::float32, thetaKey)},
      {"pairs", pairs},
      {"channel_scales", mx::random::uniform(0.5f, 2.0f, {1, dims}, mx::float32, scalesKey)}});
}

template <class Layer>
void loadRotation(Layer& layer, const nn::ModuleParameters& rotation) {
  layer.update(rotation);
  mx::eval(layer.prepareDerivedRotationState());
}

TEST(RotateQuantizedLinearTest, HoldsTheQuantizedAndRotationArraysOfItsShape) {
  RotateQuantizedLinear layer(256, 512, false, 64, 4, 2);
  EXPECT_EQ(layer.weight.shape(), (mx::Shape{512, 32}));
  EXPECT_EQ(layer.weight.dtype(), mx::uint32);
  EXPECT_EQ(layer.scales.shape(), (mx::Shape{512, 4}));
  ASSERT_TRUE(layer.biases);
  EXPECT_EQ(layer.biases->shape(), (mx::Shape{512, 4}));
  EXPECT_FALSE(layer.bias);
  EXPECT_EQ(layer.theta.shape(), (mx::Shape{2, 128}));
  EXPECT_EQ(layer.pairs.shape(), (mx::Shape{2, 256}));
  EXPECT_EQ(layer.pairs.dtype(), mx::int16);
  EXPECT_EQ(layer.channelScales.shape(), (mx::Shape{1, 256}));
  EXPECT_EQ(layer.groupSize(), 64);
  EXPECT_EQ(layer.bits(), 4);
  EXPECT_EQ(layer.mode(), nn::QuantizationMode::Affine);
  std::vector<std::string> keys;
  for (const auto& [key, value] : layer.parameters().flattened()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"biases", "channel_scales", "pairs", "scales", "theta",
                                            "weight"}));
  EXPECT_TRUE(layer.trainableParameters().flattened().empty());
  RotateQuantizedLinear biased(256, 512, true, 64, 4, 2);
  ASSERT_TRUE(biased.bias);
  EXPECT_EQ(biased.bias->shape(), (mx::Shape{512}));
}

TEST(RotateQuantizedLinearTest, ProjectsTheRotatedInputThroughTheQuantizedProduct) {
  for (int groupSize : {128, 64}) {
    for (bool hasBias : {false, true}) {
      SCOPED_TRACE("groupSize " + std::to_string(groupSize) + (hasBias ? ", bias" : ""));
      const std::uint64_t seed = static_cast<std::uint64_t>(groupSize) + hasBias;
      auto weight = mx::random::normal({96, 256}, mx::float32, 0.0f, 0.1f, mx::random::key(seed));
      std::optional<mx::array> bias;
      if (hasBias)
        bias = mx::random::normal({96}, mx::float32, 0.0f, 1.0f, mx::random::key(seed + 7));
      nn::QuantizedLinear plain(weight, bias, groupSize, 4);
      RotateQuantizedLinear layer(256, 96, hasBias, groupSize, 4, 3);
      layer.update(plain.parameters());
      // Fresh rotation: the plain layer's output.
      auto x = mx::random::normal({2, 3, 256}, mx::float32, 0.0f, 1.0f, mx::random::key(seed + 1));
      EXPECT_TRUE(mx::array_equal(layer(x), plain(x)).item<bool>());

      const auto rotationParameters = randomRotation(256, groupSize, 3, seed + 2);
      loadRotation(layer, rotationParameters);
      PairwiseRotation rotation(256, groupSize, 3);
      loadRotation(rotation, rotationParameters);
      for (const mx::Shape& shape : {mx::Shape{1, 256}, mx::Shape{5, 256}, mx::Shape{2, 3, 256}}) {
        auto in = mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed + 3));
        auto expected = plain(rotation.rotate(in));
        EXPECT_FALSE(mx::allclose(expected, plain(in), 1e-3, 1e-3).item<bool>());
        EXPECT_TRUE(mx::array_equal(layer(in), expected).item<bool>());
        auto residual = mx::random::normal(expected.shape(), mx::float32, 0.0f, 1.0f,
                                           mx::random::key(seed + 4));
        EXPECT_TRUE(
            mx::allclose(layer.withResidual(in, residual), mx::add(expected, residual), 1e-5, 1e-5)
                .item<bool>());
      }
    }
  }
}

TEST(RotateSwitchGLUTest, BuildsItsTwoRotationsOverTheInputAndHiddenWidths) {
  RotateSwitchGLU glu(2048, 768, 4, 128, 8, false);
  EXPECT_EQ(glu.gateUpRot->theta.shape(), (mx::Shape{8, 1024}));
  EXPECT_EQ(glu.gateUpRot->groupSize, 128);
  EXPECT_EQ(glu.downRot->theta.shape(), (mx::Shape{8, 384}));
  EXPECT_EQ(glu.downRot->pairs.shape(), (mx::Shape{8, 768}));
  EXPECT_TRUE(glu.activationProduct.has_value());
  auto children = glu.children();
  for (const char* key : {"gate_proj", "up_proj", "down_proj", "gate_up_rot", "down_rot"}) {
    EXPECT_TRUE(children.contains(key)) << key;
  }
}

TEST(RotateSwitchGLUDeathTest, TheDownRotationChecksTheHiddenWidth) {
  EXPECT_DEATH(RotateSwitchGLU(128, 100, 2, 64, 8, false),
               "dims must be a positive multiple of groupSize \\(got dims 100, groupSize 64\\)");
}

// The expert MLP with the rotations written out: gate and up read the rotated input, down the
// rotated hidden activations.
mx::array rotatedExperts(VantrelCommon::SwitchGLU& plain, const PairwiseRotation& gateUpRot,
                         const PairwiseRotation& downRot, const mx::array& x,
                         const mx::array& indices) {
  auto rows = gateUpRot.rotate(mx::expand_dims(x, {-2, -3}));
  auto gate = (*plain.gateProj)(rows, indices, false);
  auto up = (*plain.upProj)(rows, indices, false);
  auto h = downRot.rotate(mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), up));
  return mx::squeeze((*plain.downProj)(h, indices, false), -2);
}

TEST(RotateSwitchGLUTest, RotatesTheExpertInputAndHiddenActivations) {
  // Token counts below and above the sorting threshold (64 token-expert assignments).
  for (int tokens : {3, 40}) {
    for (bool quantized : {false, true}) {
      SCOPED_TRACE(std::to_string(tokens) + " tokens" + (quantized ? ", quantized experts" : ""));
      RotateSwitchGLU glu(128, 64, 4, 64, 2, false);
      VantrelCommon::SwitchGLU plain(128, 64, 4);
      if (quantized) {
        nn::quantize(glu, 64, 4);
        nn::quantize(plain, 64, 4);
      }
      glu.update(plain.parameters());
      auto x = mx::random::normal({tokens, 128}, mx::float32, 0.0f, 1.0f, mx::random::key(20));
      auto indices = mx::astype(
          mx::random::randint(0, 4, {tokens, 2}, mx::int32, mx::random::key(21)), mx::uint32);
      auto fresh = glu(x, indices);
      EXPECT_TRUE(mx::allclose(fresh, plain(x, indices), 1e-5, 1e-5).item<bool>());

      loadRotation(*glu.gateUpRot, randomRotation(128, 64, 2, 30));
      loadRotation(*glu.downRot, randomRotation(64, 64, 2, 31));
      auto expected = rotatedExperts(plain, *glu.gateUpRot, *glu.downRot, x, indices);
      EXPECT_FALSE(mx::allclose(expected, fresh, 1e-3, 1e-3).item<bool>());
      EXPECT_TRUE(mx::allclose(glu(x, indices), expected, 1e-4, 1e-4).item<bool>());
      auto weights = mx::random::uniform({tokens, 2}, mx::float32, mx::random::key(22));
      EXPECT_TRUE(mx::allclose(glu.callAndWeightedReduce(x, indices, weights, true),
                               mx::sum(mx::multiply(expected, mx::expand_dims(weights, -1)), -2),
                               1e-4, 1e-4)
                      .item<bool>());
    }
  }
}

}  // namespace
}  // namespace VantrelLLM
