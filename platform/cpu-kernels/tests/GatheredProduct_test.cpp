/*
 * Checks products in which each row of x is multiplied by the weight matrix of the expert that its
 * index names. The first test builds random weights in each form, takes the expected values from
 * the framework through reference, and compares them with gatheredProduct under each Isa that
 * forEachIsa selects. The second packs codes by hand and sums the expected values in plain C++, so
 * it doesn't lean on the framework's own reading of the format. The last checks which arguments
 * yield no result.
 */
#include "cpu-kernels/GatheredProduct.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <string>

#include "KernelCheck.h"

namespace cpu_kernels {
namespace {

namespace mx = mlx::core;
using testing::allClose;
using testing::forEachIsa;

// One form of stacked expert weights: dense in a float type, or quantized.
struct WeightForm {
  ExpertQuantization quantization;
  mx::Dtype dtype;  // of dense weights and of affine scales
  int groupSize;
  int bits;
  std::string name;
};

ExpertWeights makeWeights(const WeightForm& form, int E, int N, int K) {
  auto w = mx::random::normal({E, N, K});
  switch (form.quantization) {
    case ExpertQuantization::none:
      return {.weight = mx::astype(w, form.dtype)};
    case ExpertQuantization::affine: {
      auto q = mx::quantize(mx::astype(w, form.dtype), form.groupSize, form.bits, "affine");
      return {q[0], q[1], q[2], form.quantization, form.groupSize, form.bits};
    }
    case ExpertQuantization::mxfp4: {
      auto q = mx::quantize(w, 32, 4, "mxfp4");
      return {q[0], q[1], std::nullopt, form.quantization, 32, 4};
    }
  }
  // The switch has no default, so this return covers the path past it.
  return {.weight = w};
}

// The framework's gathered product in float32 (gather_mm runs only in float32 here, and
// gather_qmm accumulates half-precision inputs in their own precision), plus the bias, rounded
// once to outType.
mx::array reference(const mx::array& x, const ExpertWeights& w, const mx::array& indices,
                    const std::optional<mx::array>& bias, mx::Dtype outType) {
  auto wide = [](const mx::array& a) { return mx::astype(a, mx::float32); };
  mx::array y = x;
  switch (w.quantization) {
    case ExpertQuantization::none:
      // Weights are stored as [N, K] per expert, so the last two axes are swapped to multiply a
      // row of K values. The gather_qmm calls below get the same effect from their transpose
      // argument, true.
      y = mx::gather_mm(wide(x), mx::swapaxes(wide(w.weight), -1, -2), std::nullopt, indices);
      break;
    case ExpertQuantization::affine:
      y = mx::gather_qmm(wide(x), w.weight, wide(*w.scales), wide(*w.biases), std::nullopt, indices,
                         true, w.groupSize, w.bits, "affine");
      break;
    case ExpertQuantization::mxfp4:
      // The scales go in unwidened here: they are uint8 exponent codes, not float factors.
      y = mx::gather_qmm(wide(x), w.weight, *w.scales, std::nullopt, std::nullopt, indices, true,
                         32, 4, "mxfp4");
      break;
  }
  // take picks one bias row of N values per index, and the added axis of length 1 lines it up with
  // the product's [..., 1, N] shape.
  if (bias) y = mx::add(y, mx::expand_dims(mx::take(wide(*bias), indices, 0), -2));
  return mx::astype(y, outType);
}

TEST(GatheredProduct, MatchesTheFrameworksGatheredProductsForEveryWeightForm) {
  mx::random::seed(11);
  const std::vector<WeightForm> forms = {
      {ExpertQuantization::affine, mx::float32, 32, 4, "affine 4/32"},
      {ExpertQuantization::affine, mx::bfloat16, 64, 4, "affine 4/64 bf16 scales"},
      {ExpertQuantization::affine, mx::float32, 128, 4, "affine 4/128"},
      {ExpertQuantization::affine, mx::float32, 32, 8, "affine 8/32"},
      {ExpertQuantization::affine, mx::float16, 64, 8, "affine 8/64 f16 scales"},
      {ExpertQuantization::affine, mx::float32, 128, 8, "affine 8/128"},
      {ExpertQuantization::mxfp4, mx::float32, 32, 4, "mxfp4"},
      {ExpertQuantization::none, mx::float32, 0, 0, "dense f32"},
      {ExpertQuantization::none, mx::bfloat16, 0, 0, "dense bf16"},
      {ExpertQuantization::none, mx::float16, 0, 0, "dense f16"},
  };
  struct Case {
    int experts, k, tokens, N, K;
    bool sorted, bias;
  };
  // Decode steps (one token, k up to 8), short prompts with each token's rows apart, and sorted
  // prompts whose runs of one expert are short (vector products) or long (blocked products).
  const std::vector<Case> cases = {
      {3, 1, 1, 40, 128, false, false},  {7, 2, 1, 37, 128, false, true},
      {8, 8, 1, 64, 256, false, false},  {5, 4, 9, 24, 128, false, true},
      {7, 3, 20, 33, 128, true, false},  {3, 2, 300, 48, 128, true, true},
      {65, 6, 40, 20, 256, true, false}, {9, 5, 31, 19, 128, false, false},
  };
  for (const WeightForm& form : forms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << form.name << ": E " << c.experts << " k " << c.k
                                        << " tokens " << c.tokens << " N " << c.N << " K " << c.K
                                        << (c.sorted ? " sorted" : "") << (c.bias ? " bias" : ""));
      const ExpertWeights w = makeWeights(form, c.experts, c.N, c.K);
      // Dense weights meet x in their own type. Quantized forms pair float32 scales with bfloat16
      // x, and half-precision scales with float32 x, so the two types differ in every quantized
      // form.
      const mx::Dtype xType = form.quantization == ExpertQuantization::none ? form.dtype
                              : form.dtype == mx::float32                   ? mx::bfloat16
                                                                            : mx::float32;
      // The third axis of length 1 broadcasts over the k experts of a token, matching indices of
      // shape [tokens, k].
      auto x = mx::astype(mx::random::normal({c.tokens, 1, 1, c.K}), xType);
      auto scores = mx::random::uniform({c.tokens, c.experts});
      // The first k entries of an argsort of random scores are k distinct experts, so no token
      // names the same expert twice.
      auto indices = mx::slice(mx::argsort(scores, -1), {0, 0}, {c.tokens, c.k});
      // argsort gives uint32 indices; the cases with 9 and 65 experts switch to int32 so that both
      // index types are read.
      if (c.experts > 8) indices = mx::astype(indices, mx::int32);
      if (c.sorted) {
        auto flat = mx::flatten(indices);
        auto order = mx::argsort(flat);
        // Sorting by expert breaks up the tokens' rows, so each row of x has to be fetched again
        // for its new place. A flat position divided by k is its token: with k = 3, position 7
        // belongs to token 2. x becomes [tokens·k, 1, K] and the indices become flat to match.
        x = mx::take(mx::reshape(x, {c.tokens, 1, c.K}),
                     mx::floor_divide(order, mx::array(c.k, order.dtype())), 0);
        indices = mx::take(flat, order);
      }
      std::optional<mx::array> bias;
      if (c.bias) bias = mx::astype(mx::random::normal({c.experts, c.N}), xType);
      const mx::Dtype outType = form.quantization == ExpertQuantization::none
                                    ? mx::promote_types(xType, form.dtype)
                                    : xType;
      auto expected = reference(x, w, indices, bias, outType);
      mx::eval(expected);
      forEachIsa([&](Isa) {
        // This composition returns x itself, whose rows have K values where the product has N, so
        // its output could not pass for the expected one.
        auto y = gatheredProduct(x, w, indices, bias, [](const std::vector<mx::array>& in) {
          return std::vector<mx::array>{in[0]};
        });
        ASSERT_TRUE(y.has_value());
        ASSERT_EQ(y->dtype(), outType);
        // The framework's float32 product and the kernels' differ in summation order only;
        // the rest is the one rounding to the output type.
        EXPECT_TRUE(allClose(*y, expected, testing::relativeTolerance(outType),
                             outType == mx::float32 ? 2e-4f : 2e-2f));
      });
    }
  }
}

TEST(GatheredProduct, ReadsMxfp4BlocksAsE2m1CodesTimesTheirExponentScale) {
  // Two experts, one output row each, one block of 32 codes: code c of element i is i mod 16
  // (every E2M1 value, both signs), the scales 2^(e − 127) for e = 127 + 3 and 127 − 2.
  const float e2m1[16] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6, -0.0f, -0.5f, -1, -1.5f, -2, -3, -4, -6};
  std::vector<std::uint32_t> words(8);
  // Eight 4-bit codes fill a word, lowest bits first: element 9 has code 9 and goes into word 1,
  // shifted left by 4. The first four words belong to expert 0 and the rest to expert 1.
  for (int i = 0; i < 64; ++i) words[i / 8] |= static_cast<std::uint32_t>(i % 16) << (4 * (i % 8));
  auto codes = mx::array(words.data(), {2, 1, 4}, mx::uint32);
  std::vector<std::uint8_t> exponents = {130, 125};
  auto scales = mx::array(exponents.data(), {2, 1, 1}, mx::uint8);
  std::vector<float> xs(32);
  for (int i = 0; i < 32; ++i) xs[i] = 0.25f * static_cast<float>(i % 7) - 0.5f;
  auto x = mx::array(xs.data(), {1, 1, 32});
  // The experts are named in reverse order, so ignoring the indices would swap the results; the
  // checks below compare values[0] with expected[1] for this reason.
  auto indices = mx::array({1u, 0u}, {2});
  const ExpertWeights w{codes, scales, std::nullopt, ExpertQuantization::mxfp4, 32, 4};
  float expected[2];
  for (int e = 0; e < 2; ++e) {
    double sum = 0;
    // Since 32 is a multiple of 16, both experts hold the same codes and share the sum 1.5. Only
    // the scales tell them apart: 1.5 · 8 = 12 for expert 0 and 1.5 · 0.25 = 0.375 for expert 1.
    for (int i = 0; i < 32; ++i) sum += xs[i] * e2m1[(32 * e + i) % 16];
    expected[e] = static_cast<float>(sum * std::ldexp(1.0, exponents[e] - 127));
  }
  forEachIsa([&](Isa) {
    auto y = gatheredProduct(
        mx::broadcast_to(x, {2, 1, 32}), w, indices, std::nullopt,
        [](const std::vector<mx::array>& in) { return std::vector<mx::array>{in[0]}; });
    ASSERT_TRUE(y.has_value());
    auto values = test_support::floatValues(*y);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_FLOAT_EQ(values[0], expected[1]);
    EXPECT_FLOAT_EQ(values[1], expected[0]);
  });
}

TEST(GatheredProduct, LeavesArgumentsItDoesNotCoverToTheComposition) {
  auto x = mx::random::normal({2, 1, 64});
  auto indices = mx::array({0u, 1u}, {2});
  auto none = [](const std::vector<mx::array>& in) { return std::vector<mx::array>{in[0]}; };
  auto q = mx::quantize(mx::random::normal({2, 8, 64}), 64, 4, "affine");
  // Widths the kernels do not read, indices of another type, a bias of the wrong shape, and
  // x whose batch does not broadcast against the indices.
  EXPECT_FALSE(gatheredProduct(x, {q[0], q[1], q[2], ExpertQuantization::affine, 64, 7}, indices,
                               std::nullopt, none));
  EXPECT_FALSE(gatheredProduct(x, {q[0], q[1], q[2], ExpertQuantization::affine, 64, 4},
                               mx::astype(indices, mx::float32), std::nullopt, none));
  EXPECT_FALSE(gatheredProduct(x, {q[0], q[1], q[2], ExpertQuantization::affine, 64, 4}, indices,
                               mx::zeros({2, 9}), none));
  EXPECT_FALSE(gatheredProduct(mx::random::normal({3, 1, 64}),
                               {q[0], q[1], q[2], ExpertQuantization::affine, 64, 4}, indices,
                               std::nullopt, none));
  // The same weights and indices with nothing out of range are accepted, which ties each refusal
  // above to the one argument changed there.
  EXPECT_TRUE(gatheredProduct(x, {q[0], q[1], q[2], ExpertQuantization::affine, 64, 4}, indices,
                              std::nullopt, none));
}

}  // namespace
}  // namespace cpu_kernels
