#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/cache/Gemma4SharedKVState.h"
#include "VantrelCommon/model/GatedMLP.h"
#include "VantrelCommon/model/Gemma.h"
#include "VantrelCommon/model/LogitSoftcap.h"
#include "mlx-cpu/PrivateCompileDirectory.h"
#include "test-support/ArrayValues.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;

void expectClose(const mx::array& actual, const mx::array& expected, float tol) {
  ASSERT_EQ(actual.shape(), expected.shape());
  auto a = test_support::floatValues(actual), e = test_support::floatValues(expected);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], e[i], tol) << "at index " << i;
}

TEST(SharedLayersTest, GemmaRMSNormWeightIsAnOffsetFromOne) {
  mx::random::seed(1);
  auto x = mx::random::normal({2, 8});
  Gemma::RMSNorm norm(8, 1e-6f);
  auto plain = mx::fast::rms_norm(x, std::nullopt, 1e-6f);
  expectClose(norm(x), mx::multiply(plain, mx::array(2.0f)), 1e-5f);
  norm.weight = mx::zeros({8}, mx::bfloat16);
  auto out = norm(x);
  expectClose(out, plain, 1e-2f);
  EXPECT_THAT(norm.parameters().flattened().size(), 1u);
}

TEST(SharedLayersTest, ClipResidual) {
  auto big = mx::full({2}, 60000.0f, mx::float16);
  auto clipped = Gemma::clipResidual(big, big);
  EXPECT_EQ(clipped.dtype(), mx::float16);
  EXPECT_EQ(test_support::floatValues(clipped)[0], 65504.0f);
  auto wide = Gemma::clipResidual(mx::full({2}, 60000.0f), mx::full({2}, 60000.0f));
  EXPECT_EQ(test_support::floatValues(wide)[0], 120000.0f);
  auto mixed = Gemma::clipResidual(mx::full({1}, 60000.0f), big);
  EXPECT_EQ(mixed.dtype(), mx::float32);
  EXPECT_EQ(test_support::floatValues(mixed)[0], 120000.0f);
}

TEST(SharedLayersTest, SharedKVStateLength) {
  auto regular =
      Gemma4SharedKVState::regular(mx::zeros({1, 8, 37, 128}), mx::zeros({1, 8, 37, 128}));
  EXPECT_EQ(regular.sequenceLength(), 37);
  QuantizedTensor packed{mx::zeros({1, 8, 37, 32}, mx::uint32), mx::zeros({1, 8, 37, 2}),
                         std::nullopt};
  auto quantized = Gemma4SharedKVState::quantized(packed, packed, 64, 8, "affine");
  EXPECT_TRUE(quantized.isQuantized());
  EXPECT_EQ(quantized.sequenceLength(), 37);
}

TEST(SharedLayersTest, GatedMLPBodiesAgree) {
  mx::random::seed(2);
  GatedMLP downUp(8, 16, GatedMLP::FieldOrder::gateDownUp);
  GatedMLP upDown(8, 16, GatedMLP::FieldOrder::gateUpDown);
  upDown.update(downUp.parameters(), nn::Verify::all);
  std::vector<std::string> keys;
  for (auto& [k, _] : downUp.parameters().flattened()) keys.push_back(k);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("gate_proj.weight", "down_proj.weight", "up_proj.weight"));
  keys.clear();
  for (auto& [k, _] : upDown.parameters().flattened()) keys.push_back(k);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("gate_proj.weight", "up_proj.weight", "down_proj.weight"));

  auto x = mx::random::normal({3, 8});
  auto a = downUp(x);
  auto b = swiGLUMLPForwardGateUpDown(*upDown.gateProj, *upDown.upProj, *upDown.downProj, x);
  expectClose(a, b, 0);
  auto g = mx::matmul(x, mx::transpose(downUp.gateProj->weight));
  auto u = mx::matmul(x, mx::transpose(downUp.upProj->weight));
  auto h = mx::multiply(mx::multiply(g, mx::sigmoid(g)), u);
  expectClose(a, mx::matmul(h, mx::transpose(downUp.downProj->weight)), 1e-5f);
  EXPECT_FALSE(downUp.gateProj->bias);
}

TEST(SharedLayersTest, LogitSoftcap) {
  mlx_cpu::usePrivateCompileDirectory();
  auto cap = mx::array(30.0f);
  auto logits = mx::array({0.0f, 1.0f, -5.0f, 1000.0f, -1000.0f}, {1, 5});
  auto expected = mx::multiply(mx::tanh(mx::divide(logits, cap)), cap);
  auto got = gemma4LogitSoftcap(mx::astype(logits, mx::bfloat16), cap);
  EXPECT_EQ(got.dtype(), mx::float32);
  expectClose(got,
              mx::multiply(mx::tanh(mx::divide(
                               mx::astype(mx::astype(logits, mx::bfloat16), mx::float32), cap)),
                           cap),
              1e-5f);
  auto f32 = test_support::floatValues(gemma4LogitSoftcap(logits, cap));
  EXPECT_EQ(f32[0], 0.0f);
  EXPECT_LE(f32[3], 30.0f);
  EXPECT_GE(f32[4], -30.0f);
  expectClose(gemma4LogitSoftcap(logits, cap), expected, 1e-5f);
  // Another shape goes through the same shapeless function.
  EXPECT_EQ(gemma4LogitSoftcap(mx::zeros({2, 3, 7}), cap).shape(), (mx::Shape{2, 3, 7}));
  auto halfCap = gemma4LogitSoftcap(mx::astype(logits, mx::float16), mx::array(30.0f, mx::float16));
  EXPECT_EQ(halfCap.dtype(), mx::float16);
}

}  // namespace
