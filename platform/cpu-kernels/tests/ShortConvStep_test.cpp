#include "cpu-kernels/ShortConvStep.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "KernelCheck.h"

namespace cpu_kernels {
namespace {

namespace mx = mlx::core;
using testing::allClose;
using testing::forEachIsa;

// The convolution in double precision over the stored inputs followed by the new ones.
std::pair<mx::array, mx::array> plainConvolution(const mx::array& window, const mx::array& x,
                                                 const mx::array& weight,
                                                 const std::optional<mx::array>& bias) {
  const int B = x.shape(0), L = x.shape(1), C = x.shape(2), K = window.shape(1) + 1;
  const auto wv = test_support::floatValues(window), xv = test_support::floatValues(x),
             tv = test_support::floatValues(weight);
  const auto bv = bias ? test_support::floatValues(*bias) : std::vector<float>(C, 0.0f);
  auto input = [&](int b, int p, int c) {
    return p < K - 1 ? wv[(static_cast<std::size_t>(b) * (K - 1) + p) * C + c]
                     : xv[(static_cast<std::size_t>(b) * L + p - (K - 1)) * C + c];
  };
  std::vector<float> out(xv.size()), next(wv.size());
  for (int b = 0; b < B; ++b) {
    for (int c = 0; c < C; ++c) {
      for (int t = 0; t < L; ++t) {
        double acc = bv[c];
        for (int k = 0; k < K; ++k) acc += double(tv[c * K + k]) * input(b, t + k, c);
        out[(static_cast<std::size_t>(b) * L + t) * C + c] = static_cast<float>(acc);
      }
      for (int j = 0; j < K - 1; ++j)
        next[(static_cast<std::size_t>(b) * (K - 1) + j) * C + c] = input(b, L + j, c);
    }
  }
  return {mx::astype(mx::array(out.data(), x.shape(), mx::float32), x.dtype()),
          mx::astype(mx::array(next.data(), window.shape(), mx::float32), x.dtype())};
}

std::vector<mx::array> unusedComposition(const std::vector<mx::array>& in) {
  return {in[1], in[0]};
}

TEST(ShortConvStep, MatchesAPlainConvolutionForAnyWidthTapsAndTypes) {
  mx::random::seed(31);
  struct Case {
    int B, L, C, K;
    bool bias;
  };
  // Widths below, at and past one vector of every set; one position (decoding), prompts
  // shorter than the window and longer; enough channels to share among threads.
  for (const Case k :
       {Case{1, 1, 5, 3, false}, Case{1, 1, 1024, 3, true}, Case{2, 1, 16, 2, true},
        Case{2, 7, 33, 4, false}, Case{1, 2, 17, 6, true}, Case{3, 64, 96, 3, true}}) {
    for (mx::Dtype type : {mx::float32, mx::float16, mx::bfloat16}) {
      SCOPED_TRACE(::testing::Message()
                   << "B " << k.B << " L " << k.L << " C " << k.C << " K " << k.K << " " << type);
      auto window = mx::astype(mx::random::normal({k.B, k.K - 1, k.C}), type);
      auto x = mx::astype(mx::random::normal({k.B, k.L, k.C}), type);
      auto weight = mx::astype(mx::random::normal({k.C, k.K, 1}), type);
      std::optional<mx::array> bias;
      if (k.bias) bias = mx::astype(mx::random::normal({k.C}), type);
      auto [expectedOut, expectedWindow] = plainConvolution(window, x, weight, bias);
      forEachIsa([&](Isa) {
        auto stepped = shortConvStep(window, x, weight, bias, unusedComposition);
        ASSERT_TRUE(stepped.has_value());
        auto [out, next] = *stepped;
        EXPECT_EQ(out.dtype(), type);
        EXPECT_EQ(next.dtype(), type);
        // The window is the inputs themselves, unchanged.
        EXPECT_TRUE(allClose(next, expectedWindow, 0.0f, 0.0f));
        EXPECT_TRUE(allClose(out, expectedOut, testing::relativeTolerance(type),
                             type == mx::float32 ? 1e-5f : 0.02f));
      });
    }
  }
}

// A sequence fed in one call, in chunks of every length and one position at a time gives the
// same outputs and leaves the same window, also when a chunk is shorter than the window.
TEST(ShortConvStep, ChunksAndStepsGiveWhatOneCallGives) {
  mx::random::seed(32);
  const int B = 2, T = 11, C = 24, K = 4;
  auto x = mx::random::normal({B, T, C});
  auto weight = mx::random::normal({C, K});
  auto bias = mx::random::normal({C});
  auto start = mx::zeros({B, K - 1, C});
  forEachIsa([&](Isa) {
    auto [whole, lastWindow] = *shortConvStep(start, x, weight, bias, unusedComposition);
    for (int chunk : {1, 2, 3, 5, T}) {
      SCOPED_TRACE(::testing::Message() << "chunk " << chunk);
      mx::array window = start;
      std::vector<mx::array> pieces;
      for (int t = 0; t < T; t += chunk) {
        const int end = std::min(T, t + chunk);
        auto [out, next] = *shortConvStep(window, mx::slice(x, {0, t, 0}, {B, end, C}), weight,
                                          bias, unusedComposition);
        pieces.push_back(out);
        window = next;
      }
      EXPECT_TRUE(allClose(mx::concatenate(pieces, 1), whole, 1e-6f, 1e-6f));
      EXPECT_TRUE(allClose(window, lastWindow, 0.0f, 0.0f));
    }
  });
}

TEST(ShortConvStep, StridedInputsGiveTheSameConvolution) {
  mx::random::seed(33);
  // Nine channels, three taps, every input transposed in memory.
  auto window = mx::swapaxes(mx::random::normal({2, 9, 2}), 1, 2);  // [2, 2, 9]
  auto x = mx::swapaxes(mx::random::normal({2, 9, 3}), 1, 2);       // [2, 3, 9]
  auto weight = mx::transpose(mx::random::normal({3, 9}));          // [9, 3]
  auto [expectedOut, expectedWindow] = plainConvolution(window, x, weight, std::nullopt);
  forEachIsa([&](Isa) {
    auto [out, next] = *shortConvStep(window, x, weight, std::nullopt, unusedComposition);
    EXPECT_TRUE(allClose(out, expectedOut, 2e-5f, 1e-5f));
    EXPECT_TRUE(allClose(next, expectedWindow, 0.0f, 0.0f));
  });
}

TEST(ShortConvStep, ArgumentsItDoesNotCoverGiveNothing) {
  auto window = mx::zeros({1, 2, 8});
  auto x = mx::zeros({1, 1, 8});
  auto weight = mx::zeros({8, 3, 1});
  EXPECT_TRUE(shortConvStep(window, x, weight, std::nullopt, unusedComposition).has_value());
  // One tap (no window), more taps than the kernels hold, a window of another width or type,
  // a weight of another shape, a bias of another width, integer inputs, no positions.
  EXPECT_FALSE(shortConvStep(mx::zeros({1, 0, 8}), x, mx::zeros({8, 1, 1}), std::nullopt,
                             unusedComposition));
  EXPECT_FALSE(shortConvStep(mx::zeros({1, kMaxShortConvTaps, 8}), x,
                             mx::zeros({8, kMaxShortConvTaps + 1, 1}), std::nullopt,
                             unusedComposition));
  EXPECT_FALSE(shortConvStep(mx::zeros({1, 2, 4}), x, weight, std::nullopt, unusedComposition));
  EXPECT_FALSE(shortConvStep(mx::zeros({1, 2, 8}, mx::bfloat16), x, weight, std::nullopt,
                             unusedComposition));
  EXPECT_FALSE(shortConvStep(window, x, mx::zeros({8, 1, 3}), std::nullopt, unusedComposition));
  EXPECT_FALSE(shortConvStep(window, x, weight, mx::zeros({4}), unusedComposition));
  EXPECT_FALSE(shortConvStep(mx::zeros({1, 2, 8}, mx::int32), mx::zeros({1, 1, 8}, mx::int32),
                             weight, std::nullopt, unusedComposition));
  EXPECT_FALSE(
      shortConvStep(window, mx::zeros({1, 0, 8}), weight, std::nullopt, unusedComposition));
}

}  // namespace
}  // namespace cpu_kernels
