/*
 * Exercises linear layers that hold one weight matrix per expert, and the gated block built from
 * three of them, against double-precision loops, framework operations and each other. A call takes
 * token rows and a table of K chosen experts per token; larger tables are sorted by expert for the
 * products and put back in order afterwards, and the result must not depend on that route. The
 * weighted sum over the experts is tested as array operations and as a fused kernel with narrow
 * entry conditions, where refused input must still be reduced correctly. Tests that compare random
 * data seed the generator first, so the order of the random calls determines the data.
 */
#include "VantrelCommon/kernels/SwitchLayers.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>
#include <mlx/primitives.h>

#include <cmath>
#include <memory>
#include <vector>

#include "nn/Activations.h"
#include "nn/Quantized.h"
#include "test-support/ArrayValues.h"

namespace VantrelCommon {
namespace {

// Weights of one projection as the reference reads them: [E, out, in], dequantized if needed.
std::vector<float> denseWeights(const SwitchLinear& layer) {
  // The quantized type has to be tried first, because its weight holds packed codes and not
  // values. No mode is passed to dequantize, so this reading fits the framework's default
  // quantization and not the Mxfp4 layers tested further down.
  if (auto q = dynamic_cast<const QuantizedSwitchLinear*>(&layer)) {
    return test_support::floatValues(
        mx::dequantize(q->weight, q->scales, q->biases, q->groupSize(), q->bits()));
  }
  return test_support::floatValues(layer.weight);
}

// Per token and chosen expert, the dense products of that expert: [N, K, D].
std::vector<double> referenceGLU(SwitchGLU& glu, const mx::array& x, const mx::array& indices) {
  const int D = glu.inputDims, H = glu.hiddenDims;
  const auto wg = denseWeights(*glu.gateProj), wu = denseWeights(*glu.upProj),
             wd = denseWeights(*glu.downProj);
  const auto xs = test_support::floatValues(x);
  const auto idx = test_support::indexValues(indices);
  const int K = indices.shape(-1);
  // Every leading axis of the indices is flattened into N, so x must hold one row of D values for
  // each of these N tokens.
  const int N = static_cast<int>(idx.size()) / K;
  std::vector<double> out(static_cast<std::size_t>(N) * K * D);
  std::vector<double> h(H);
  for (int n = 0; n < N; ++n) {
    for (int k = 0; k < K; ++k) {
      const std::size_t e = idx[n * K + k];
      for (int j = 0; j < H; ++j) {
        double g = 0, u = 0;
        for (int i = 0; i < D; ++i) {
          // The gate and up weights are [E, H, D], so row j of expert e starts at (e · H + j) · D.
          g += wg[(e * H + j) * D + i] * xs[n * D + i];
          u += wu[(e * H + j) * D + i] * xs[n * D + i];
        }
        // The gate passes through g / (1 + e^-g), the SiLU function, and then scales the up value;
        // a gate of 0 gives 0.
        h[j] = g / (1 + std::exp(-g)) * u;
      }
      for (int i = 0; i < D; ++i) {
        double acc = 0;
        // The down weights are [E, D, H], so here D counts the rows and H the columns.
        for (int j = 0; j < H; ++j) acc += wd[(e * D + i) * H + j] * h[j];
        out[(static_cast<std::size_t>(n) * K + k) * D + i] = acc;
      }
    }
  }
  return out;
}

void expectClose(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  // Stops before the loop, which indexes want by the size of got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << "index " << i;
  }
}

mx::array randomIndices(int N, int K, int E) {
  // Distinct experts per token, as a router picks them.
  auto scores = mx::random::uniform({N, E});
  // Sorting random scores yields a permutation of the E experts per token, so its first K entries
  // cannot repeat. K must not exceed E; with K = E every expert is chosen.
  auto order = mx::argsort(scores, -1);
  // The cast matters for the fused reduction, which refuses int32 indices.
  return mx::astype(mx::slice(order, {0, 0}, {N, K}), mx::uint32);
}

// One run of the block: token count, experts per token, and the weight form and type to use.
struct GLUCase {
  int N, K;
  bool quantized;
  mx::Dtype dtype = mx::float32;
};

class SwitchGLUAgainstReference : public ::testing::TestWithParam<GLUCase> {};

TEST_P(SwitchGLUAgainstReference, MatchesPerExpertProducts) {
  const auto c = GetParam();
  mx::random::seed(7);
  SwitchGLU glu(64, 32, 8);
  // The group size of 32 divides the 64 inputs of the gate and up projections as well as the 32
  // inputs of the down projection.
  if (c.quantized) nn::quantize(glu, 32, 4);
  // Runs after quantization so that only the floating-point arrays change type; the packed integer
  // codes pass through untouched.
  glu.update(glu.parameters().mapValues<mx::array>(
      [&](const mx::array& a) { return a.dtype() == mx::float32 ? mx::astype(a, c.dtype) : a; }));
  auto x = mx::astype(mx::random::normal({c.N, 64}), c.dtype);
  auto idx = randomIndices(c.N, c.K, 8);
  auto y = glu(x, idx);
  ASSERT_EQ(y.shape(), (mx::Shape{c.N, c.K, 64}));
  ASSERT_EQ(y.dtype(), c.dtype);
  // bfloat16: the three products each round once, and the hidden activations in between.
  expectClose(test_support::floatValues(y), referenceGLU(glu, x, idx),
              c.dtype == mx::float32 ? 1e-4 : 3e-2);
}

// The element count is N · K: 7 · 8 = 56 stays unsorted and 16 · 8 = 128 is sorted. Each pairing
// of weight form and type has a case on both sides of 64.
INSTANTIATE_TEST_SUITE_P(Cases, SwitchGLUAgainstReference,
                         ::testing::Values(GLUCase{63, 1, false},  // 63 elements: unsorted
                                           GLUCase{64, 1, false},  // 64: sorted
                                           GLUCase{5, 2, false}, GLUCase{16, 8, false},
                                           GLUCase{7, 8, true}, GLUCase{16, 8, true},
                                           GLUCase{3, 2, false, mx::bfloat16},
                                           GLUCase{16, 8, false, mx::bfloat16},
                                           GLUCase{2, 8, true, mx::bfloat16},
                                           GLUCase{16, 8, true, mx::bfloat16}));

TEST(SwitchGLU, LeadingAxesAreKept) {
  mx::random::seed(8);
  SwitchGLU glu(64, 16, 4);
  auto x = mx::random::normal({2, 5, 64});
  // Row-major reshaping keeps the token order, so the reference can treat the 2 x 5 tokens as 10
  // rows.
  auto idx = mx::reshape(randomIndices(10, 2, 4), {2, 5, 2});
  auto y = glu(x, idx);
  ASSERT_EQ(y.shape(), (mx::Shape{2, 5, 2, 64}));
  expectClose(test_support::floatValues(y),
              referenceGLU(glu, mx::reshape(x, {10, 64}), mx::reshape(idx, {10, 2})), 1e-4);
}

TEST(SwitchGLU, QuantizationReplacesProjectionsAndFreezesThem) {
  SwitchGLU glu(64, 64, 4);
  nn::quantize(glu, 64, 4);
  for (const auto& p : {glu.gateProj, glu.upProj, glu.downProj}) {
    EXPECT_NE(dynamic_cast<QuantizedSwitchLinear*>(p.get()), nullptr);
  }
  // Quantized projections leave nothing for training, so the trainable set must be empty.
  EXPECT_TRUE(glu.trainableParameters().flattened().empty());
  std::vector<std::string> names;
  for (const auto& [name, value] : glu.parameters().flattened()) names.push_back(name);
  // Pins both the names and their order. No bias appears, because the block was built without one.
  EXPECT_EQ(names,
            (std::vector<std::string>{"gate_proj.weight", "gate_proj.scales", "gate_proj.biases",
                                      "up_proj.weight", "up_proj.scales", "up_proj.biases",
                                      "down_proj.weight", "down_proj.scales", "down_proj.biases"}));
}

TEST(SwitchGLU, OwnActivationMatchesCompiledProduct) {
  mx::random::seed(9);
  SwitchGLU compiled(64, 16, 4);
  // Passing the same activation explicitly turns the combined activation product off, which gives
  // a second route to the same values.
  SwitchGLU plain(64, 16, 4, nn::silu);
  EXPECT_TRUE(compiled.activationProduct.has_value());
  EXPECT_FALSE(plain.activationProduct.has_value());
  // Both blocks start with their own random weights, so one set must be copied before the outputs
  // can be compared.
  plain.update(compiled.parameters());
  auto x = mx::random::normal({70, 64});
  auto idx = randomIndices(70, 2, 4);
  EXPECT_TRUE(mx::allclose(compiled(x, idx), plain(x, idx), 1e-5, 1e-5).item<bool>());
}

TEST(SwitchGLU, BiasIsAddedPerExpert) {
  mx::random::seed(10);
  SwitchLinear layer(8, 4, 3, true);
  // Random values per expert make a bias that is dropped, or taken from the wrong expert, visible.
  layer.bias = mx::random::normal({3, 4});
  auto x = mx::random::normal({2, 1, 8});
  // Token 0 uses expert 2 and token 1 uses expert 0, so the expert number never equals the token
  // number.
  auto idx = mx::array({2u, 0u}, {2, 1});
  auto y = layer(mx::expand_dims(x, -2), idx, false);  // [2, 1, 1, 4]
  // Each token is multiplied by the transposed [out, in] matrix of its expert, [1, 1, 8] times [1,
  // 8, 4], before that expert's bias row is added.
  auto want = mx::concatenate(
      {mx::matmul(mx::slice(x, {0, 0, 0}, {1, 1, 8}),
                  mx::transpose(mx::slice(layer.weight, {2, 0, 0}, {3, 4, 8}), {0, 2, 1})) +
           mx::slice(layer.bias.value(), {2, 0}, {3, 4}),
       mx::matmul(mx::slice(x, {1, 0, 0}, {2, 1, 8}),
                  mx::transpose(mx::slice(layer.weight, {0, 0, 0}, {1, 4, 8}), {0, 2, 1})) +
           mx::slice(layer.bias.value(), {0, 0}, {1, 4})},
      0);
  EXPECT_TRUE(
      mx::allclose(mx::reshape(y, {2, 4}), mx::reshape(want, {2, 4}), 1e-5, 1e-5).item<bool>());
}

TEST(SwitchGLU, UnfusedWeightedReduceIsTheWeightedSum) {
  mx::random::seed(11);
  SwitchGLU glu(64, 32, 8);
  auto x = mx::random::normal({9, 64});
  auto idx = randomIndices(9, 8, 8);
  auto w = mx::softmax(mx::random::normal({9, 8}), -1);
  auto reduced = glu.callAndWeightedReduce(x, idx, w, false);
  ASSERT_EQ(reduced.shape(), (mx::Shape{9, 64}));
  // Equality is exact because the unfused call has to perform the same operations as the layer
  // followed by weightedExpertSum.
  EXPECT_TRUE(mx::array_equal(reduced, weightedExpertSum(glu(x, idx), w)).item<bool>());
}

// The fused un-sort: every product rounded to bfloat16, summed in bfloat16 in slot order.
std::vector<float> referenceUnsort(const std::vector<float>& expertOutputs,
                                   const std::vector<float>& weights, int N, int F) {
  std::vector<float> out(static_cast<std::size_t>(N) * F);
  for (int n = 0; n < N; ++n) {
    for (int f = 0; f < F; ++f) {
      mx::bfloat16_t acc(0.0f);
      // The fused reduction is defined for eight experts per token, so the slot count is fixed.
      for (int slot = 0; slot < 8; ++slot) {
        mx::bfloat16_t product(expertOutputs[(n * 8 + slot) * F + f] * weights[n * 8 + slot]);
        // Rounding after each addition makes the order matter. In bfloat16, 256 + 1 rounds back to
        // 256, so 256, 1, 1 sums to 256 while 1, 1, 256 sums to 258.
        acc = mx::bfloat16_t(static_cast<float>(acc) + static_cast<float>(product));
      }
      out[n * F + f] = static_cast<float>(acc);
    }
  }
  return out;
}

// Prepares a block and inputs that meet the conditions of the fused reduction: 4-bit quantized
// weights with bfloat16 scales, 12 tokens, 8 of 16 experts each and uint32 indices. SetUp runs
// before each test and reseeds, so every test starts from the same data.
class DirectReduction : public ::testing::Test {
 protected:
  void SetUp() override {
    mx::random::seed(12);
    glu = std::make_shared<SwitchGLU>(128, 64, 16);
    nn::quantize(*glu, 64, 4);
    glu->update(glu->parameters().mapValues<mx::array>([](const mx::array& a) {
      return a.dtype() == mx::float32 ? mx::astype(a, mx::bfloat16) : a;
    }));
    x = mx::astype(mx::random::normal({12, 128}), mx::bfloat16);
    idx = randomIndices(12, 8, 16);
    w = mx::astype(mx::softmax(mx::random::normal({12, 8}), -1), mx::bfloat16);
  }
  std::shared_ptr<SwitchGLU> glu;
  // An array has no default constructor, so the members hold scalars until SetUp replaces them.
  mx::array x = mx::array(0.0f), idx = mx::array(0.0f), w = mx::array(0.0f);
};

TEST_F(DirectReduction, KernelRoundsEveryProductInSlotOrder) {
  // Without support the call below would quietly take the array path and the comparison would not
  // reach the kernel.
  ASSERT_TRUE(glu->supportsDirectWeightedReduction(x, idx, w));
  auto fused = glu->callAndWeightedReduce(x, idx, w, true);
  // The name is read before evaluation, which would detach the primitive.
  EXPECT_STREQ(fused.primitive().name(), "WeightedExpertUnsort");
  ASSERT_EQ(fused.shape(), (mx::Shape{12, 128}));
  ASSERT_EQ(fused.dtype(), mx::bfloat16);
  auto perExpert = (*glu)(x, idx);  // [12, 8, 128] bf16
  auto want =
      referenceUnsort(test_support::floatValues(perExpert), test_support::floatValues(w), 12, 128);
  auto got = test_support::floatValues(fused);
  // The comparison is exact: the place and order of the roundings are part of what the kernel must
  // reproduce.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "index " << i;
  // The array-operation path agrees within bfloat16 rounding.
  auto unfused = glu->callAndWeightedReduce(x, idx, w, false);
  EXPECT_TRUE(mx::allclose(fused, unfused, 2e-2, 2e-2).item<bool>());
}

TEST_F(DirectReduction, RefusedInputsTakeTheArrayPath) {
  struct Row {
    const char* what;
    mx::array x, idx, w;
  };
  auto idx4 = mx::slice(idx, {0, 0}, {12, 4});
  auto w4 = mx::slice(w, {0, 0}, {12, 4});
  // Each row departs from the accepted inputs in one respect. Seven tokens give only 7 · 8 = 56
  // elements, below the 64 at which rows are sorted.
  std::vector<Row> rows{
      {"float16 activations", mx::astype(x, mx::float16), idx, mx::astype(w, mx::float16)},
      {"K = 4", x, idx4, w4},
      {"7 tokens", mx::slice(x, {0, 0}, {7, 128}), mx::slice(idx, {0, 0}, {7, 8}),
       mx::slice(w, {0, 0}, {7, 8})},
      {"int32 indices", x, mx::astype(idx, mx::int32), w},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(glu->supportsDirectWeightedReduction(row.x, row.idx, row.w)) << row.what;
    // Passing true only permits the kernel. Refused input must fall back and then equal the plain
    // weighted sum exactly.
    auto got = glu->callAndWeightedReduce(row.x, row.idx, row.w, true);
    EXPECT_STRNE(got.primitive().name(), "WeightedExpertUnsort") << row.what;
    EXPECT_TRUE(mx::array_equal(got, weightedExpertSum((*glu)(row.x, row.idx), row.w)).item<bool>())
        << row.what;
  }
}

TEST_F(DirectReduction, RefusedLayers) {
  auto unfrozen = std::make_shared<SwitchGLU>(128, 64, 16);
  nn::quantize(*unfrozen, 64, 4);
  // Quantization froze the projections, so one has to be unfrozen by hand to obtain a trainable
  // parameter.
  unfrozen->downProj->unfreeze();
  EXPECT_FALSE(unfrozen->supportsDirectWeightedReduction(x, idx, w)) << "trainable parameter";

  SwitchGLU dense(128, 64, 16);
  EXPECT_FALSE(dense.supportsDirectWeightedReduction(x, idx, w)) << "unquantized";

  SwitchGLU biased(128, 64, 16, true);
  nn::quantize(biased, 64, 4);
  // Freezing everything keeps trainable parameters out of this case.
  biased.freeze();
  EXPECT_FALSE(biased.supportsDirectWeightedReduction(x, idx, w)) << "bias";

  // Adds no behaviour of its own. It represents a subclass that might compute its product
  // differently, which a fused kernel would bypass.
  struct Rotated : QuantizedSwitchLinear {
    using QuantizedSwitchLinear::QuantizedSwitchLinear;
  };
  auto sub = std::make_shared<SwitchGLU>(128, 64, 16);
  nn::quantize(*sub, 64, 4);
  sub->upProj = std::make_shared<Rotated>(SwitchLinear(128, 64, 16, false), 64, 4);
  EXPECT_FALSE(sub->supportsDirectWeightedReduction(x, idx, w)) << "subclass";

  SwitchGLU narrow(96, 64, 16);
  // 96 is not a multiple of 64, so the group size drops to 32, which divides both 96 and 64.
  nn::quantize(narrow, 32, 4);
  auto x96 = mx::astype(mx::random::normal({12, 96}), mx::bfloat16);
  EXPECT_FALSE(narrow.supportsDirectWeightedReduction(x96, idx, w)) << "96 input dims";
}

TEST(WeightedExpertUnsort, MatchesTheSlotOrderReference) {
  mx::random::seed(13);
  const int N = 9, F = 64;
  auto sorted = mx::astype(mx::random::normal({N * 8, F}), mx::bfloat16);
  auto inverse = mx::astype(mx::random::permutation(N * 8), mx::uint32);
  auto w = mx::astype(mx::random::uniform({N, 8}), mx::bfloat16);
  auto got = test_support::floatValues(weightedExpertUnsort(sorted, inverse, w));
  // Row n · 8 + slot of the result is sorted row inverse[n · 8 + slot], the order in which the
  // kernel must visit the products.
  auto expertOutputs = test_support::floatValues(mx::take(sorted, inverse, 0));
  auto want = referenceUnsort(expertOutputs, test_support::floatValues(w), N, F);
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "index " << i;
}

TEST(WeightedExpertUnsortDeathTest, ArgumentsOutsideTheConditionsStop) {
  auto sorted = mx::zeros({64, 64}, mx::bfloat16);
  auto inverse = mx::arange(64, mx::uint32);
  // 16 · 4 = 64 still matches the number of sorted rows, so the slot count is what is wrong here.
  // The next call keeps eight slots and narrows the rows to 32. Called directly, the function
  // aborts instead of falling back.
  EXPECT_DEATH(weightedExpertUnsort(sorted, inverse, mx::zeros({16, 4}, mx::bfloat16)),
               "outside the kernel's conditions");
  EXPECT_DEATH(weightedExpertUnsort(mx::zeros({64, 32}, mx::bfloat16), inverse,
                                    mx::zeros({8, 8}, mx::bfloat16)),
               "outside the kernel's conditions");
}

TEST(FusedGateUpSwitchGLU, FirstHalfIsTheGate) {
  mx::random::seed(14);
  SwitchGLU separate(64, 16, 4);
  FusedGateUpSwitchGLU fused(64, 16, 4);
  // Axis 1 is the output axis, so the 16 gate rows come first and the 16 up rows follow. In the
  // opposite order the activation would be applied to the up values.
  fused.gateUpProj->weight =
      mx::concatenate({separate.gateProj->weight, separate.upProj->weight}, 1);
  fused.downProj->weight = separate.downProj->weight;
  EXPECT_EQ(fused.gateUpProj->outputDims, 32);
  // 5 · 2 = 10 elements stay unsorted and 40 · 2 = 80 are sorted, so both routes see the fused
  // projection.
  for (int N : {5, 40}) {
    auto x = mx::random::normal({N, 64});
    auto idx = randomIndices(N, 2, 4);
    EXPECT_TRUE(mx::allclose(fused(x, idx), separate(x, idx), 1e-5, 1e-5).item<bool>()) << N;
  }
}

TEST(FusedGateUpSwitchGLUDeathTest, DoubledWidthOverflowStops) {
  // Doubling 2^30 gives 2^31, one more than a 32-bit int can hold.
  EXPECT_DEATH(FusedGateUpSwitchGLU(8, 1 << 30, 2), "overflows");
}

TEST(SwitchSorting, GatherSortAndScatterUnsortRoundTrip) {
  auto x = mx::reshape(mx::arange(6.0f), {3, 1, 1, 2});
  auto idx = mx::array({2u, 0u, 1u, 0u, 2u, 1u}, {3, 2});
  // The flat expert list 2, 0, 1, 0, 2, 1 sorts to 0, 0, 1, 1, 2, 2. The first two rows therefore
  // belong to flat slots 1 and 3, which are tokens 0 and 1.
  auto [rows, sortedIdx, inverse] = gatherSort(x, idx);
  EXPECT_EQ(rows.shape(), (mx::Shape{6, 1, 2}));
  auto sortedList = test_support::indexValues(sortedIdx);
  EXPECT_TRUE(std::is_sorted(sortedList.begin(), sortedList.end()));
  auto back = scatterUnsort(rows, inverse, mx::Shape{3, 2});
  EXPECT_EQ(back.shape(), (mx::Shape{3, 2, 1, 2}));
  // Row (n, k) of the un-sorted result is token n.
  EXPECT_EQ(test_support::floatValues(back),
            (std::vector<float>{0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5}));
}

// The checkpoint layout of mxfp4 experts (blocks of 32 E2M1 codes, one E8M0 exponent byte per
// block) as a switch layer equals the plain expansion code value × 2^(e − 127), for decode rows
// and for rows sorted by expert (long runs of one expert).
TEST(QuantizedSwitchLinear, Mxfp4BlocksEqualTheirE2m1Expansion) {
  // Indexed by the 4-bit code; entries 8 to 15 are the negatives of entries 0 to 7.
  const double e2m1[16] = {0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6};
  const int D = 64, O = 5, E = 3;
  mx::random::seed(21);
  SwitchLinear dense(D, O, E, false);
  auto quantized = std::dynamic_pointer_cast<QuantizedSwitchLinear>(
      dense.toQuantized(32, 4, nn::QuantizationMode::Mxfp4));
  ASSERT_TRUE(quantized);
  EXPECT_EQ(quantized->scales.dtype(), mx::uint8);
  EXPECT_FALSE(quantized->biases.has_value());
  // Blocks as a checkpoint holds them: random codes and exponents around 2^0.
  quantized->weight = mx::random::bits({E, O, D / 8}, 4);
  // The upper bound is exclusive, so the block scales run from 2^-7 to 2^4.
  quantized->scales = mx::astype(mx::random::randint(120, 132, {E, O, D / 32}), mx::uint8);
  // The raw pointers below need evaluated arrays. They stay valid because the layer keeps holding
  // both.
  mx::eval(quantized->weight, quantized->scales);
  const auto* codes = quantized->weight.data<std::uint32_t>();
  const auto* exponents = quantized->scales.data<std::uint8_t>();
  auto expand = [&](const std::vector<float>& x, int token, int e, int o) {
    double sum = 0;
    for (int i = 0; i < D; ++i) {
      // A 32-bit word packs eight codes, lowest bits first. Code 13 of a row is in word 1 at bit
      // 20.
      const std::uint32_t word = codes[(e * O + o) * (D / 8) + i / 8];
      const int code = static_cast<int>((word >> (4 * (i % 8))) & 15u);
      // Each run of 32 codes shares one exponent byte, so a row of 64 has two; a byte of 129
      // scales its block by 2^2 = 4.
      sum += x[token * D + i] * e2m1[code] *
             std::ldexp(1.0, static_cast<int>(exponents[(e * O + o) * (D / 32) + i / 32]) - 127);
    }
    return sum;
  };
  for (int tokens : {1, 60}) {
    SCOPED_TRACE(tokens);
    auto x = mx::random::normal({tokens, 1, 1, D});
    auto indices = randomIndices(tokens, 2, E);
    mx::array y = x;
    // The layer does not sort by itself: the caller sorts, says so with the last argument and
    // restores the order. 60 · 2 = 120 elements take this branch, 1 · 2 the other.
    if (tokens * 2 >= 64) {
      auto [rows, sortedIndices, inverse] = gatherSort(x, indices);
      y = scatterUnsort((*quantized)(rows, sortedIndices, true), inverse, indices.shape());
    } else {
      y = (*quantized)(x, indices, false);
    }
    ASSERT_EQ(y.shape(), (mx::Shape{tokens, 2, 1, O}));
    const auto xs = test_support::floatValues(x);
    const auto idx = test_support::indexValues(indices);
    std::vector<double> want;
    for (int t = 0; t < tokens; ++t)
      for (int k = 0; k < 2; ++k)
        for (int o = 0; o < O; ++o)
          want.push_back(expand(xs, t, static_cast<int>(idx[t * 2 + k]), o));
    expectClose(test_support::floatValues(y), want, 1e-4);
  }
}

// The layers' products run on the kernels for every weight form and agree with the
// framework's gathered products that compose them.
TEST(SwitchLinear, KernelProductsMatchTheFrameworksGatheredProducts) {
  mx::random::seed(22);
  const int D = 64, O = 40, E = 5;
  // The empty optional stands for the dense layer.
  for (auto mode :
       {std::optional<nn::QuantizationMode>(), std::optional(nn::QuantizationMode::Affine),
        std::optional(nn::QuantizationMode::Mxfp4)}) {
    SwitchLinear dense(D, O, E, true);
    dense.bias = mx::random::normal({E, O});
    std::shared_ptr<SwitchLinear> layer;
    if (mode) {
      // The affine form uses groups of 64, the Mxfp4 form its blocks of 32.
      layer = std::dynamic_pointer_cast<SwitchLinear>(
          dense.toQuantized(*mode == nn::QuantizationMode::Affine ? 64 : 32, 4, *mode));
    } else {
      layer = std::make_shared<SwitchLinear>(D, O, E, dense.weight, dense.bias);
    }
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
      auto x = mx::astype(mx::random::normal({3, 1, 1, D}), dtype);
      auto indices = randomIndices(3, 2, E);
      auto y = (*layer)(x, indices, false);
      // The expected product is computed in float32 even for bfloat16 input, so only the layer's
      // own rounding can separate the two.
      auto wide = mx::astype(x, mx::float32);
      mx::array expected = wide;
      if (auto q = std::dynamic_pointer_cast<QuantizedSwitchLinear>(layer)) {
        expected =
            mx::gather_qmm(wide, q->weight, q->scales, q->biases, std::nullopt, indices, true,
                           q->groupSize(), q->bits(), nn::quantizationModeName(q->mode()));
      } else {
        // The weights are [E, out, in] while the product needs [in, out], hence the swap;
        // gather_qmm gets the same effect from its transpose flag.
        expected = mx::gather_mm(wide, mx::swapaxes(layer->weight, -1, -2), std::nullopt, indices);
      }
      // Taking the bias by expert gives [3, 2, O]; the added axis lines it up with the product's
      // [3, 2, 1, O].
      expected = mx::add(expected, mx::expand_dims(mx::take(*layer->bias, indices, 0), -2));
      // The float32 bias (and dense weights) promote the result, as the framework's sum does.
      EXPECT_EQ(y.dtype(), mx::float32);
      std::vector<double> want;
      for (float v : test_support::floatValues(expected)) want.push_back(v);
      expectClose(test_support::floatValues(y), want, 1e-4);
    }
  }
}

// One expert per token: the framework's CPU sum over an axis of size one faults inside a
// shapeless graph, so the weighted sum must still give each token its expert's output times
// its weight, exactly as the plain sum over that axis does.
TEST(WeightedExpertSum, OneExpertPerTokenIsTheWeightedOutput) {
  mx::random::seed(13);
  for (auto type : {mx::float32, mx::bfloat16}) {
    for (const auto& shape : {mx::Shape{1, 1, 8}, mx::Shape{5, 1, 16}, mx::Shape{2, 3, 1, 8}}) {
      auto y = mx::astype(mx::random::normal(shape), type);
      // One weight per token and expert: the shape of y without its last axis.
      auto w = mx::astype(mx::random::uniform(mx::Shape(shape.begin(), shape.end() - 1)), type);
      auto got = weightedExpertSum(y, w);
      auto plainSum = mx::sum(y * mx::expand_dims(w, -1), -2);
      ASSERT_EQ(got.shape(), plainSum.shape()) << shape.size() << "-d, type " << type;
      EXPECT_EQ(got.dtype(), plainSum.dtype());
      EXPECT_TRUE(mx::array_equal(got, plainSum).item<bool>()) << shape.size() << "-d";
      // With one expert the sum has a single term, so dropping the axis and scaling must match to
      // the last bit.
      EXPECT_TRUE(mx::array_equal(got, mx::squeeze(y, -2) * w).item<bool>()) << shape.size();
    }
  }
  // A later call with two experts still sums them.
  auto y = mx::array({1.0f, 2.0f, 3.0f, 4.0f}, {1, 2, 2});
  auto w = mx::array({0.25f, 0.5f}, {1, 2});
  // 1 · 0.25 + 3 · 0.5 = 1.75 and 2 · 0.25 + 4 · 0.5 = 2.5. All the values are exact in binary, so
  // equality can be exact.
  EXPECT_TRUE(
      mx::array_equal(weightedExpertSum(y, w), mx::array({1.75f, 2.5f}, {1, 2})).item<bool>());
}

TEST(SwitchGLU, OneExpertPerTokenThroughTheLayerAndItsReduction) {
  mx::random::seed(14);
  SwitchGLU glu(16, 8, 4);
  auto x = mx::random::normal({2, 3, 16});
  // Six tokens with one expert each; the trailing axis of length 1 must be gone after the
  // reduction.
  auto idx = mx::array({0u, 1u, 2u, 3u, 0u, 1u}, {2, 3, 1});
  auto w = mx::random::uniform({2, 3, 1});
  auto perExpert = glu(x, idx);  // [2, 3, 1, 16]
  auto got = weightedExpertSum(perExpert, w);
  ASSERT_EQ(got.shape(), (mx::Shape{2, 3, 16}));
  EXPECT_TRUE(mx::array_equal(got, mx::squeeze(perExpert, -2) * w).item<bool>());
  auto flat = mx::reshape(x, {6, 16});
  // The last argument allows the fused kernel, but a dense block with one expert per token does
  // not qualify, so the array path has to handle it.
  auto reduced =
      glu.callAndWeightedReduce(flat, mx::reshape(idx, {6, 1}), mx::reshape(w, {6, 1}), true);
  EXPECT_TRUE(mx::allclose(reduced, mx::reshape(got, {6, 16}), 1e-6, 1e-6).item<bool>());
}

}  // namespace
}  // namespace VantrelCommon
