/*
 * Checks the fused and shared model layers against references built from plain MLX operations or
 * from the same layers composed. MLX arrays are lazy, so several tests first look at the primitive
 * of an unevaluated result, to learn whether the fused path was taken, and then compare values,
 * which evaluates it. The tests that sweep instruction sets change a setting that outlasts a loop
 * pass, and put the detected set back when they finish. Inputs are random but seeded, and the
 * tolerances of the fused comparisons scale with the largest expected magnitude.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/cache/Gemma4SharedKVState.h"
#include "VantrelCommon/model/FusedLayers.h"
#include "VantrelCommon/model/GatedMLP.h"
#include "VantrelCommon/model/Gemma.h"
#include "VantrelCommon/model/LogitSoftcap.h"
#include "cpu-kernels/Isa.h"
#include "mlx-cpu/PrivateCompileDirectory.h"
#include "nn/Activations.h"
#include "nn/QuantizedLinear.h"
#include "support/ExpectClose.h"
#include "test-support/ArrayValues.h"

namespace {

namespace mx = mlx::core;
using namespace VantrelCommon;

using modeltest::expectClose;

// A newly built norm doubles the plain RMS norm, because its initial weight counts as one on top
// of the implied one. A zero weight gives the plain norm back, here within a looser tolerance
// because the weight is bfloat16.
TEST(SharedLayersTest, GemmaRMSNormWeightIsAnOffsetFromOne) {
  mx::random::seed(1);
  auto x = mx::random::normal({2, 8});
  Gemma::RMSNorm norm(8, 1e-6f);
  auto plain = mx::fast::rms_norm(x, std::nullopt, 1e-6f);
  expectClose(norm(x), mx::multiply(plain, mx::array(2.0f)), 1e-5f);
  norm.weight = mx::zeros({8}, mx::bfloat16);
  auto out = norm(x);
  expectClose(out, plain, 1e-2f);
  // The weight must stay the sole parameter. An extra entry, such as the shifted array, would
  // change the set of names that loading and updating work with.
  EXPECT_THAT(norm.parameters().flattened().size(), 1u);
}

// A decode step shifts no norm weight: 1 + w is made once per weight array, and anew for the
// array an update puts in its place.
TEST(SharedLayersTest, GemmaRMSNormShiftsEachWeightOnce) {
  mx::random::seed(2);
  auto x = mx::random::normal({1, 8});
  Gemma::RMSNorm norm(8, 1e-6f);
  // Evaluating the first call leaves the shifted weight a finished array with no primitive. The
  // second call stays unevaluated so that its graph can still be inspected.
  mx::eval(norm(x));
  const auto step = norm(x);
  // An input still produced by an Add would mean that 1 + w had been put into the graph again for
  // this step.
  for (const auto& input : step.inputs()) {
    EXPECT_FALSE(input.has_primitive() && std::string(input.primitive().name()) == "Add");
  }
  // The new weight of 2 must give a factor of 1 + 2 = 3. A shift kept from the old weight would
  // still give 2.
  norm.update(nn::ModuleParameters::unflattened(
      std::vector<std::pair<std::string, mx::array>>{{"weight", mx::full({8}, 2.0f)}}));
  expectClose(norm(x), mx::multiply(mx::fast::rms_norm(x, std::nullopt, 1e-6f), mx::array(3.0f)),
              1e-5f);
}

// In float16, 60000 + 60000 overflows, so the sum is held at 65504, the largest finite value of
// that type. With float32 on either side the result is float32, and the sum of 120000 passes
// unclipped.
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
  // The length is read from axis 2. The value 37 occurs on no other axis, so reading a wrong one
  // would fail the check.
  auto regular =
      Gemma4SharedKVState::regular(mx::zeros({1, 8, 37, 128}), mx::zeros({1, 8, 37, 128}));
  EXPECT_EQ(regular.sequenceLength(), 37);
  // The shapes match the 8 bits and groups of 64 passed below: 32 words of 32 bits hold 128
  // values, and 128 values in groups of 64 need 2 scales. The last axis therefore differs from the
  // regular case while axis 2 is still the length.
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
  // Parameters are matched by name, so both layers get the same weights although their fields are
  // ordered differently. Without this the two random initialisations could not be compared.
  upDown.update(downUp.parameters(), nn::Verify::all);
  // The flattened keys must follow the chosen field order, which makes that order visible to code
  // that walks the parameters.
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
  // The free function takes gate, up, down. The zero tolerance demands results identical to the
  // layer's own forward pass.
  auto b = swiGLUMLPForwardGateUpDown(*upDown.gateProj, *upDown.upProj, *upDown.downProj, x);
  expectClose(a, b, 0);
  // Weights are stored as outputs by inputs, hence the transposes. The reference spells SiLU out
  // as g * sigmoid(g), so it does not depend on the activation helpers.
  auto g = mx::matmul(x, mx::transpose(downUp.gateProj->weight));
  auto u = mx::matmul(x, mx::transpose(downUp.upProj->weight));
  auto h = mx::multiply(mx::multiply(g, mx::sigmoid(g)), u);
  expectClose(a, mx::matmul(h, mx::transpose(downUp.downProj->weight)), 1e-5f);
  EXPECT_FALSE(downUp.gateProj->bias);
}

// The feed-forward half of a decoder block as one fused operation against the same layers
// composed, at every instruction set: quantized projections of the widths and scale types a
// converted GGUF holds (4 and 8 bits in groups of 32, half-precision scales), float32 scales,
// dense layers, and row counts across the vector products' runs; past 16 rows the layers are
// composed.
TEST(SharedLayersTest, ResidualSwiGLUMLPMatchesTheComposedLayers) {
  mx::random::seed(4);
  constexpr int D = 64, I = 160;
  // Quantizing returns the packed weight, the scales and the biases. The last two are cast to the
  // same type, so one argument selects half or full precision.
  auto quantized = [](int out, int in, int groupSize, int bits, mx::Dtype scaleType) {
    auto q = mx::quantize(mx::random::normal({out, in}), groupSize, bits, "affine");
    return std::make_shared<nn::QuantizedLinear>(q[0], std::nullopt, mx::astype(q[1], scaleType),
                                                 mx::astype(q[2], scaleType), groupSize, bits);
  };
  auto dense = [](int out, int in) {
    return std::make_shared<nn::Linear>(mx::random::normal({out, in}) * 0.1f);
  };
  struct Layers {
    std::shared_ptr<nn::Linear> gate, up, down;
  };
  // The down projection keeps groups of 32 even in the case named for 64, because its input width
  // of 160 divides into 5 groups of 32 but not into whole groups of 64.
  const std::vector<std::pair<std::string, Layers>> cases = {
      {"4/8 bits, half scales",
       {quantized(I, D, 32, 4, mx::float16), quantized(I, D, 32, 4, mx::float16),
        quantized(D, I, 32, 8, mx::float16)}},
      {"float32 scales in groups of 64",
       {quantized(I, D, 64, 4, mx::float32), quantized(I, D, 64, 4, mx::float32),
        quantized(D, I, 32, 4, mx::float32)}},
      {"dense", {dense(I, D), dense(I, D), dense(D, I)}},
  };
  nn::RMSNorm norm(D, 1e-5f);
  // Weights away from one make a skipped or misplaced norm scale show up in the result.
  norm.weight = mx::random::uniform(0.5f, 1.5f, {D});
  for (const auto& [name, layers] : cases) {
    for (int rows : {1, 5, 16, 17}) {
      auto h = mx::random::normal({1, rows, D});
      const auto n = norm(h);
      const auto expected = h + (*layers.down)(nn::siluGated((*layers.gate)(n), (*layers.up)(n)));
      // Float32 sums over different orders: a few units of the last place of the largest value.
      const float tolerance = 1e-5f * mx::max(mx::abs(expected)).item<float>();
      // Reading the tolerance has already evaluated the expected array, so one reference serves
      // all instruction sets instead of being recomputed under each.
      for (auto isa : cpu_kernels::usableIsas()) {
        SCOPED_TRACE(name + ", " + std::to_string(rows) + " rows, " + cpu_kernels::isaName(isa));
        cpu_kernels::setActiveIsa(isa);
        auto y = residualSwiGLUMLP(h, norm, *layers.gate, *layers.up, *layers.down);
        // The name has to be read before the comparison, since evaluation drops the primitive.
        // Rows of 16 and 17 sit on either side of the limit.
        EXPECT_EQ(std::string(y.primitive().name()) == "CpuGatedMLPBlock", rows <= 16);
        expectClose(y, expected, tolerance);
      }
    }
  }
  cpu_kernels::setActiveIsa(cpu_kernels::detectedIsa());
}

// The Gemma pre-norm feed-forward half (norm weight 1 + w) with either GELU, without and with
// the post norm of Gemma 2 and 3 (h + postNorm(mlp(norm(h)))), as one block at every
// instruction set, against its layers composed; more rows than the blocks serve are left to the
// layers.
TEST(SharedLayersTest, GemmaResidualMLPMatchesItsLayers) {
  mx::random::seed(5);
  constexpr int D = 64, I = 96;
  for (auto approximation : {nn::GELU::Approximation::none, nn::GELU::Approximation::tanh}) {
    Gemma::GELUGatedMLP mlp(D, I, approximation);
    mlp.gate = std::make_shared<nn::Linear>(mx::random::normal({I, D}) * 0.1f);
    mlp.up = std::make_shared<nn::Linear>(mx::random::normal({I, D}) * 0.1f);
    mlp.down = std::make_shared<nn::Linear>(mx::random::normal({D, I}) * 0.1f);
    Gemma::RMSNorm norm(D, 1e-6f), post(D, 1e-5f);
    norm.weight = mx::random::uniform(-0.5f, 0.5f, {D});
    post.weight = mx::random::uniform(-0.5f, 0.5f, {D});
    // The cast gives both list elements one pointer type, which the loop needs to deduce its
    // range. Null stands for a block without a post norm.
    for (Gemma::RMSNorm* postNorm : {static_cast<Gemma::RMSNorm*>(nullptr), &post}) {
      for (int rows : {1, 16, 17}) {
        auto h = mx::random::normal({1, rows, D});
        const auto n = norm(h);
        const auto g = (*mlp.gate)(n);
        const auto act =
            approximation == nn::GELU::Approximation::none ? nn::gelu(g) : nn::geluApproximate(g);
        const auto branch = (*mlp.down)(act * (*mlp.up)(n));
        const auto expected = h + (postNorm ? (*postNorm)(branch) : branch);
        const float tolerance = 1e-5f * mx::max(mx::abs(expected)).item<float>();
        for (auto isa : cpu_kernels::usableIsas()) {
          SCOPED_TRACE(std::to_string(rows) + " rows, " + (postNorm ? "post norm, " : "") +
                       cpu_kernels::isaName(isa));
          cpu_kernels::setActiveIsa(isa);
          // The two entry points differ past 16 rows: residualMLP still returns an array, made by
          // the composed layers, while fusedResidualMLP returns an empty optional and leaves the
          // fallback to its caller.
          if (!postNorm) {
            auto y = Gemma::residualMLP(h, norm, mlp);
            EXPECT_EQ(std::string(y.primitive().name()) == "CpuGatedMLPBlock", rows <= 16);
            expectClose(y, expected, tolerance);
            continue;
          }
          auto y = Gemma::fusedResidualMLP(h, norm, mlp, postNorm);
          ASSERT_EQ(y.has_value(), rows <= 16);
          if (!y) continue;
          EXPECT_STREQ(y->primitive().name(), "CpuGatedMLPBlock");
          expectClose(*y, expected, tolerance);
        }
      }
    }
  }
  cpu_kernels::setActiveIsa(cpu_kernels::detectedIsa());
}

// The feed-forward block's gradient is that of its composition: with a post norm, the gradient
// with respect to h is the composed layers'.
TEST(SharedLayersTest, GemmaResidualMLPWithAPostNormHasTheLayersGradient) {
  mx::random::seed(6);
  constexpr int D = 64, I = 96;
  Gemma::GELUGatedMLP mlp(D, I, nn::GELU::Approximation::tanh);
  mlp.gate = std::make_shared<nn::Linear>(mx::random::normal({I, D}) * 0.1f);
  mlp.up = std::make_shared<nn::Linear>(mx::random::normal({I, D}) * 0.1f);
  mlp.down = std::make_shared<nn::Linear>(mx::random::normal({D, I}) * 0.1f);
  Gemma::RMSNorm norm(D, 1e-6f), post(D, 1e-6f);
  norm.weight = mx::random::uniform(-0.5f, 0.5f, {D});
  post.weight = mx::random::uniform(-0.5f, 0.5f, {D});
  // Summing to a scalar lets a cotangent of 1 yield the plain gradient. The lambda returns a
  // value, so it cannot use a fatal assertion, and falls back to its input to keep running after a
  // failed expectation.
  auto fused = [&](const std::vector<mx::array>& in) {
    auto y = Gemma::fusedResidualMLP(in[0], norm, mlp, &post);
    EXPECT_TRUE(y.has_value());
    return std::vector<mx::array>{mx::sum(y ? *y : in[0])};
  };
  auto composed = [&](const std::vector<mx::array>& in) {
    return std::vector<mx::array>{mx::sum(in[0] + post(mlp(norm(in[0]))))};
  };
  // Three rows stay within the 16 that the fused block accepts.
  const auto h = mx::random::normal({1, 3, D});
  const auto expected = mx::vjp(composed, {h}, {mx::array(1.0f)}).second[0];
  const auto actual = mx::vjp(fused, {h}, {mx::array(1.0f)}).second[0];
  expectClose(actual, expected, 1e-5f * mx::max(mx::abs(expected)).item<float>());
}

// Projections of one input read in one pass against each layer on its own, at every instruction
// set: quantized with and without a bias (a Qwen2-style q/k/v), of two widths, and dense.
TEST(SharedLayersTest, JointLinearMatchesEachLayer) {
  mx::random::seed(5);
  constexpr int D = 96;
  auto q = mx::quantize(mx::random::normal({64, D}), 32, 4, "affine");
  auto k = mx::quantize(mx::random::normal({32, D}), 32, 8, "affine");
  nn::QuantizedLinear wq(q[0], mx::random::normal({64}), mx::astype(q[1], mx::float16),
                         mx::astype(q[2], mx::float16), 32, 4);
  nn::QuantizedLinear wk(k[0], std::nullopt, k[1], k[2], 32, 8);
  nn::Linear wv(mx::random::normal({32, D}) * 0.1f, mx::random::normal({32}));
  // The layers differ in output width (64, 32, 32), bias, bit width and scale type, so a mix-up of
  // order or settings between projections would show.
  const std::vector<nn::Linear*> layers = {&wq, &wk, &wv};
  for (int rows : {1, 7, 17}) {
    auto x = mx::random::normal({1, rows, D});
    for (auto isa : cpu_kernels::usableIsas()) {
      SCOPED_TRACE(std::to_string(rows) + " rows, " + cpu_kernels::isaName(isa));
      cpu_kernels::setActiveIsa(isa);
      const auto joint = jointLinear(x, layers);
      ASSERT_EQ(joint.size(), 3u);
      // Before evaluation, which leaves the outputs without their operation.
      for (const auto& y : joint)
        EXPECT_EQ(std::string(y.primitive().name()) == "CpuJointProjections", rows <= 16);
      // Unlike in the feed-forward tests, the reference is rebuilt here under the same instruction
      // set as the joint result.
      for (std::size_t i = 0; i < 3; ++i) {
        const auto expected = (*layers[i])(x);
        expectClose(joint[i], expected, 1e-5f * mx::max(mx::abs(expected)).item<float>());
      }
    }
  }
  cpu_kernels::setActiveIsa(cpu_kernels::detectedIsa());
}

TEST(SharedLayersTest, LogitSoftcap) {
  mlx_cpu::usePrivateCompileDirectory();
  auto cap = mx::array(30.0f);
  auto logits = mx::array({0.0f, 1.0f, -5.0f, 1000.0f, -1000.0f}, {1, 5});
  auto expected = mx::multiply(mx::tanh(mx::divide(logits, cap)), cap);
  // A bfloat16 input with a float32 cap yields float32. The reference sends the logits through
  // bfloat16 as well, so both sides start from the same rounded values.
  auto got = gemma4LogitSoftcap(mx::astype(logits, mx::bfloat16), cap);
  EXPECT_EQ(got.dtype(), mx::float32);
  expectClose(got,
              mx::multiply(mx::tanh(mx::divide(
                               mx::astype(mx::astype(logits, mx::bfloat16), mx::float32), cap)),
                           cap),
              1e-5f);
  auto f32 = test_support::floatValues(gemma4LogitSoftcap(logits, cap));
  // Zero stays exactly zero. For 1000, tanh(33.3) rounds to 1 in float32, so the result can land
  // on the cap itself, which is why the bounds include 30 and -30.
  EXPECT_EQ(f32[0], 0.0f);
  EXPECT_LE(f32[3], 30.0f);
  EXPECT_GE(f32[4], -30.0f);
  expectClose(gemma4LogitSoftcap(logits, cap), expected, 1e-5f);
  // Another shape goes through the same shapeless function.
  EXPECT_EQ(gemma4LogitSoftcap(mx::zeros({2, 3, 7}), cap).shape(), (mx::Shape{2, 3, 7}));
  // The result stays in half precision because the cap is float16 too; a float32 cap would promote
  // it.
  auto halfCap = gemma4LogitSoftcap(mx::astype(logits, mx::float16), mx::array(30.0f, mx::float16));
  EXPECT_EQ(halfCap.dtype(), mx::float16);
}

}  // namespace
