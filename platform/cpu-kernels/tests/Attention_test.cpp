#include "cpu-kernels/Attention.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include "KernelCheck.h"
#include "cpu-kernels/WorkerTeam.h"

namespace cpu_kernels {
namespace {

namespace mx = mlx::core;
using testing::allClose;
using testing::forEachIsa;

Composition fastAttention(float scale, bool causal) {
  return [=](const std::vector<mx::array>& in) {
    std::optional<mx::array> mask;
    if (in.size() > 3) mask = in[3];
    return std::vector<mx::array>{mx::fast::scaled_dot_product_attention(
        in[0], in[1], in[2], scale, causal ? "causal" : (mask ? "array" : ""), mask)};
  };
}

mx::array framework(const mx::array& q, const mx::array& k, const mx::array& v, float scale,
                    bool causal, const std::optional<mx::array>& mask = std::nullopt) {
  auto wide = [](const mx::array& a) { return mx::astype(a, mx::float32); };
  std::optional<mx::array> m;
  if (mask) m = mask->dtype() == mx::bool_ ? *mask : wide(*mask);
  return mx::astype(
      mx::fast::scaled_dot_product_attention(wide(q), wide(k), wide(v), scale,
                                             causal ? "causal" : (m ? "array" : ""), m),
      q.dtype());
}

TEST(Attention, MatchesTheFrameworkForHeadsLengthsAndCausality) {
  mx::random::seed(10);
  struct Case {
    int B, Hq, Hkv, L, S, D, Dv;
    bool causal;
  };
  for (const Case c :
       {Case{1, 9, 3, 1, 1, 64, 64, false}, Case{1, 9, 3, 1, 130, 64, 64, true},
        Case{2, 4, 4, 5, 67, 32, 48, false}, Case{1, 14, 2, 37, 37, 64, 64, true},
        Case{1, 6, 3, 16, 200, 72, 72, true}, Case{1, 2, 1, 3, 9, 7, 5, false},
        // Gemma 3's heads of 256: decode steps over split keys (a long history, and a short
        // one cut into ranges of a block or two, the last one partial), a chunk.
        Case{1, 4, 1, 1, 600, 256, 256, false}, Case{1, 4, 1, 1, 101, 256, 256, true},
        Case{1, 4, 1, 9, 40, 256, 256, true}}) {
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
      SCOPED_TRACE(::testing::Message() << "Hq " << c.Hq << " Hkv " << c.Hkv << " L " << c.L
                                        << " S " << c.S << " D " << c.D << " causal " << c.causal);
      auto q = mx::astype(mx::random::normal({c.B, c.Hq, c.L, c.D}), dtype);
      auto k = mx::astype(mx::random::normal({c.B, c.Hkv, c.S, c.D}), dtype);
      auto v = mx::astype(mx::random::normal({c.B, c.Hkv, c.S, c.Dv}), dtype);
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.D));
      auto expected = framework(q, k, v, scale, c.causal);
      forEachIsa([&](Isa) {
        auto y = scaledDotProductAttention(q, k, v, scale, c.causal, std::nullopt,
                                           fastAttention(scale, c.causal));
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(allClose(*y, expected, testing::relativeTolerance(dtype), 2e-5f));
      });
    }
  }
}

TEST(Attention, DecodeMatchesTheFrameworkForEveryRowCountAndCacheType) {
  mx::random::seed(17);
  // One position per query head: 1 to 8 query heads a key head (in runs of 4 and what is left),
  // blocks of keys whole and partial, value sizes in passes of several vectors and single ones,
  // and a head size out of whole vectors (another way through).
  struct Case {
    int Hq, Hkv, S, D, Dv;
  };
  for (const Case c : {Case{1, 1, 13, 64, 64}, Case{2, 1, 64, 64, 40}, Case{3, 1, 1, 64, 64},
                       Case{6, 2, 29, 32, 64}, Case{7, 1, 70, 64, 128}, Case{8, 1, 9, 64, 64},
                       Case{4, 1, 17, 20, 24}}) {
    for (mx::Dtype dtype : {mx::float32, mx::float16, mx::bfloat16}) {
      SCOPED_TRACE(::testing::Message() << "Hq " << c.Hq << " Hkv " << c.Hkv << " S " << c.S
                                        << " D " << c.D << " Dv " << c.Dv << " " << dtype);
      auto q = mx::astype(mx::random::normal({1, c.Hq, 1, c.D}), dtype);
      auto k = mx::astype(mx::random::normal({1, c.Hkv, c.S, c.D}), dtype);
      auto v = mx::astype(mx::random::normal({1, c.Hkv, c.S, c.Dv}), dtype);
      auto expected = framework(q, k, v, 0.125f, true);
      forEachIsa([&](Isa) {
        auto y = scaledDotProductAttention(q, k, v, 0.125f, true, std::nullopt,
                                           fastAttention(0.125f, true));
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(allClose(*y, expected, testing::relativeTolerance(dtype), 2e-5f));
      });
    }
  }
}

TEST(Attention, ReadsKeysAndValuesInPlaceFromALargerCache) {
  mx::random::seed(11);
  // A cache buffer of 256 positions of which 70 are valid, as the caches hand them out.
  auto kBuffer = mx::random::normal({1, 2, 256, 64});
  auto vBuffer = mx::random::normal({1, 2, 256, 64});
  auto k = mx::slice(kBuffer, {0, 0, 0, 0}, {1, 2, 70, 64});
  auto v = mx::slice(vBuffer, {0, 0, 0, 0}, {1, 2, 70, 64});
  auto q = mx::transpose(mx::random::normal({1, 3, 6, 64}), {0, 2, 1, 3});  // [1, 6, 3, 64] strided
  forEachIsa([&](Isa) {
    auto y =
        scaledDotProductAttention(q, k, v, 0.125f, true, std::nullopt, fastAttention(0.125f, true));
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(allClose(*y, framework(q, k, v, 0.125f, true), 2e-5f, 2e-5f));
  });
}

TEST(Attention, AddsFloatMasksAndKeepsWhereBooleanMasksHold) {
  mx::random::seed(12);
  auto q = mx::random::normal({2, 4, 5, 16});
  auto k = mx::random::normal({2, 2, 11, 16});
  auto v = mx::random::normal({2, 2, 11, 16});
  auto additive = mx::random::normal({5, 11});  // broadcast over B, H
  auto boolean = mx::greater(mx::random::normal({2, 1, 5, 11}), mx::array(-0.5f));
  // Every row keeps one key, so that no row is all masked.
  boolean =
      mx::logical_or(boolean, mx::astype(mx::reshape(mx::eye(5, 11), {1, 1, 5, 11}), mx::bool_));
  forEachIsa([&](Isa) {
    for (const auto& mask : {additive, boolean}) {
      auto y = scaledDotProductAttention(q, k, v, 0.25f, false, mask, fastAttention(0.25f, false));
      ASSERT_TRUE(y.has_value());
      EXPECT_TRUE(allClose(*y, framework(q, k, v, 0.25f, false, mask), 2e-5f, 2e-5f));
    }
  });
}

TEST(Attention, LeavesWhatItDoesNotCoverToTheCaller) {
  auto q = mx::zeros({1, 3, 4, 8});
  auto k = mx::zeros({1, 2, 4, 8});  // 3 query heads over 2 key heads
  EXPECT_FALSE(
      scaledDotProductAttention(q, k, k, 1.0f, false, std::nullopt, fastAttention(1.0f, false)));
  auto k1 = mx::zeros({1, 1, 2, 8});  // causal with more queries than keys
  EXPECT_FALSE(
      scaledDotProductAttention(q, k1, k1, 1.0f, true, std::nullopt, fastAttention(1.0f, true)));
}

TEST(Attention, AttendsOverTheValidPrefixOfACacheStorage) {
  mx::random::seed(13);
  // Storage of 64 positions of which the first 41 hold keys: a decode step and a prefill.
  auto kStorage = mx::random::normal({1, 2, 64, 32});
  auto vStorage = mx::random::normal({1, 2, 64, 32});
  auto prefix = [](const mx::array& a, int n) { return mx::slice(a, {0, 0, 0, 0}, {1, 2, n, 32}); };
  forEachIsa([&](Isa) {
    for (auto [L, causal] : {std::pair{1, false}, std::pair{9, true}}) {
      auto q = mx::random::normal({1, 6, L, 32});
      auto y = scaledDotProductAttention(q, kStorage, vStorage, 0.2f, causal, std::nullopt,
                                         fastAttention(0.2f, causal), 41);
      ASSERT_TRUE(y.has_value());
      EXPECT_TRUE(allClose(*y,
                           framework(q, prefix(kStorage, 41), prefix(vStorage, 41), 0.2f, causal),
                           2e-5f, 2e-5f));
    }
  });
  EXPECT_FALSE(scaledDotProductAttention(mx::zeros({1, 2, 1, 32}), kStorage, vStorage, 1.0f, false,
                                         std::nullopt, fastAttention(1.0f, false), 65));
}

TEST(Attention, LongDecodeSplitsTheKeysAcrossThreadsAndMergesExactly) {
  mx::random::seed(15);
  // One key/value head and one position: too few rows to share, so the keys are cut.
  WorkerTeam::shared().setThreads(4);
  auto q = mx::random::normal({1, 3, 1, 64});
  auto k = mx::random::normal({1, 1, 1500, 64});
  auto v = mx::random::normal({1, 1, 1500, 64});
  auto mask = mx::multiply(mx::random::normal({1500}), mx::array(3.0f));
  forEachIsa([&](Isa) {
    for (bool masked : {false, true}) {
      std::optional<mx::array> m = masked ? std::optional(mask) : std::nullopt;
      auto y = scaledDotProductAttention(q, k, v, 0.125f, false, m, fastAttention(0.125f, false));
      ASSERT_TRUE(y.has_value());
      EXPECT_TRUE(allClose(*y, framework(q, k, v, 0.125f, false, m), 2e-5f, 2e-5f));
    }
  });
  WorkerTeam::shared().setThreads(0);
}

TEST(Attention, SinksJoinEveryHeadsSoftmaxAsTheFrameworksDo) {
  mx::random::seed(16);
  struct Case {
    int Hq, Hkv, L, S;
    bool causal, masked;
    int threads;
  };
  // Decode and prefill, grouped heads, a mask, and a long decode whose keys are split across
  // threads (the sink counted once in the merge).
  for (const Case c : {Case{4, 2, 1, 1, false, false, 0}, Case{4, 2, 1, 70, false, false, 0},
                       Case{6, 3, 13, 13, true, false, 0}, Case{2, 2, 9, 40, false, true, 0},
                       Case{3, 1, 1, 1500, false, false, 4}}) {
    SCOPED_TRACE(::testing::Message()
                 << "Hq " << c.Hq << " Hkv " << c.Hkv << " L " << c.L << " S " << c.S);
    if (c.threads) WorkerTeam::shared().setThreads(c.threads);
    for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
      auto q = mx::astype(mx::random::normal({1, c.Hq, c.L, 64}), dtype);
      auto k = mx::astype(mx::random::normal({1, c.Hkv, c.S, 64}), dtype);
      auto v = mx::astype(mx::random::normal({1, c.Hkv, c.S, 64}), dtype);
      // Sinks above and below the scores, and zero (which still takes weight from the keys).
      auto sinks = mx::astype(mx::array({3.0f, -2.0f, 0.0f, 0.5f, 8.0f, -30.0f}), dtype);
      sinks = mx::slice(sinks, {0}, {c.Hq});
      std::optional<mx::array> mask;
      if (c.masked) mask = mx::multiply(mx::random::normal({c.L, c.S}), mx::array(2.0f, dtype));
      auto wide = [](const mx::array& a) { return mx::astype(a, mx::float32); };
      const std::string mode = c.causal ? "causal" : (mask ? "array" : "");
      auto expected =
          mx::astype(mx::fast::scaled_dot_product_attention(
                         wide(q), wide(k), wide(v), 0.125f, mode,
                         mask ? std::optional<mx::array>(wide(*mask)) : std::nullopt, wide(sinks)),
                     dtype);
      auto composition = [mode](const std::vector<mx::array>& in) {
        return std::vector<mx::array>{mx::fast::scaled_dot_product_attention(
            in[0], in[1], in[2], 0.125f, mode,
            in.size() > 4 ? std::optional<mx::array>(in[3]) : std::nullopt, in.back())};
      };
      forEachIsa([&](Isa) {
        auto y = scaledDotProductAttention(q, k, v, 0.125f, c.causal, mask, composition,
                                           std::nullopt, sinks);
        ASSERT_TRUE(y.has_value());
        EXPECT_TRUE(allClose(*y, expected, testing::relativeTolerance(dtype), 2e-5f));
      });
    }
    if (c.threads) WorkerTeam::shared().setThreads(0);
  }
  // Sinks that are not one per query head are left to the caller.
  EXPECT_FALSE(scaledDotProductAttention(mx::zeros({1, 4, 1, 32}), mx::zeros({1, 2, 5, 32}),
                                         mx::zeros({1, 2, 5, 32}), 1.0f, false, std::nullopt,
                                         fastAttention(1.0f, false), std::nullopt, mx::zeros({2})));
}

}  // namespace
}  // namespace cpu_kernels
