// The turbo-quant kernels against the numpy reference (turbo_reference.py, goldens committed
// beside it): packed words bit-equal, norms and attention outputs within 1e-5; and the kernel
// choice of the flash entry operations.

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <string>
#include <unordered_map>

#include "VantrelCommon/kernels/TurboQuantEncode.h"
#include "VantrelCommon/kernels/TurboQuantFlash.h"
#include "VantrelCommon/kernels/TurboQuantPacking.h"
#include "VantrelCommon/kernels/TurboQuantScoreValue.h"
#include "VantrelCommon/kernels/tests/TurboGoldens.h"
#include "test-support/ArrayValues.h"

using namespace VantrelCommon;
namespace mx = mlx::core;
using test_support::floatValues;
using test_support::indexValues;
using turbotest::golden;

namespace {

// Compares the largest absolute difference of any element with the tolerance, so one failure is
// reported per array, not one per element. The shapes are asserted first because the loop indexes
// both value lists by the size of the first. A failed ASSERT leaves only this helper; the calling
// test goes on.
void expectNear(const mx::array& actual, const mx::array& expected, float tolerance,
                const std::string& what) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  auto a = floatValues(actual);
  auto e = floatValues(expected);
  float worst = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - e[i]));
  EXPECT_LE(worst, tolerance) << what;
}

// Packed words are compared exactly: they are bit fields, so a numeric tolerance would have no
// meaning for them.
void expectWordsEqual(const mx::array& actual, const mx::array& expected, const std::string& what) {
  ASSERT_EQ(actual.shape(), expected.shape()) << what;
  EXPECT_EQ(indexValues(actual), indexValues(expected)) << what;
}

// Builds the array names from their parts: "fl" and "key" give fl_key_packed and fl_key_norms. The
// codebook is named in full because several prefixes share one.
TurboCodes codes(const std::string& prefix, const std::string& kind, const std::string& codebook,
                 int bits) {
  return {golden(prefix + "_" + kind + "_packed"), golden(prefix + "_" + kind + "_norms"),
          golden(codebook), bits};
}

}  // namespace

TEST(TurboQuantPacking, ThreeBitsSpillAcrossWordsAndRoundTrip) {
  // Dim 64 at 3 bits: 6 words; coordinate 10 starts at bit 30 and spills one bit.
  EXPECT_EQ(turboPackedWidth(64, 3), 6);
  // Adding the coordinate to the pattern gives neighbours different values, and the eight patterns
  // put each 3-bit value at each coordinate, including those that cross a word boundary.
  for (uint32_t pattern = 0; pattern < 8; ++pattern) {
    uint32_t words[6] = {};
    for (int d = 0; d < 64; ++d) packTurboIndex(words, d, 3, (pattern + d) & 7u);
    for (int d = 0; d < 64; ++d) ASSERT_EQ(unpackTurboIndex(words, d, 3), (pattern + d) & 7u);
  }
  uint32_t words[6] = {};
  // Value 7 is three set bits from bit 30: two fill bits 30 and 31 of word 0 (0xC0000000) and the
  // third becomes bit 0 of word 1.
  packTurboIndex(words, 10, 3, 7);
  EXPECT_EQ(words[0], 0xC0000000u);
  EXPECT_EQ(words[1], 1u);
  const float boundaries[3] = {-1.0f, 0.0f, 1.0f};
  EXPECT_EQ(turboBin(0.0f, boundaries, 3), 1u);  // a boundary value takes the lower bin
  // Just above 0.0, two boundaries (-1 and 0) lie strictly below the value, hence bin 2; at
  // exactly 0.0 only -1 does, hence bin 1.
  EXPECT_EQ(turboBin(1e-7f, boundaries, 3), 2u);
}

// Each case finds its arrays by a tag made of dimension and bits, such as wht_128_4, so a new case
// also needs goldens under that tag.
TEST(TurboQuantEncode, WalshHadamardMatchesTheReference) {
  // 128 runs five shuffle stages and two more; 16 only shuffle stages; the last row is zero.
  for (auto [dim, bits] : {std::pair{128, 4}, {64, 3}, {16, 2}}) {
    const std::string tag = "wht_" + std::to_string(dim) + "_" + std::to_string(bits);
    auto [packed, norms] = turboFusedEncodeWHT(golden(tag + "_input"), golden(tag + "_signs"),
                                               golden(tag + "_boundaries"), bits, dim);
    expectWordsEqual(packed, golden(tag + "_packed"), tag);
    expectNear(norms, golden(tag + "_norms"), 1e-5f, tag);
    // The zero row must give exactly 0, which also rules out a NaN from dividing by a zero length.
    EXPECT_EQ(floatValues(norms).back(), 0.0f);
  }
}

TEST(TurboQuantEncode, DenseAndScaledPacksCorrectTheirNorms) {
  auto [packed, norms] =
      turboFusedEncodeRotated(golden("dense_input"), golden("dense_rotation"),
                              golden("dense_boundaries"), golden("dense_codebook"), 3, 96);
  expectWordsEqual(packed, golden("dense_packed"), "dense");
  expectNear(norms, golden("dense_norms"), 1e-5f, "dense");
  EXPECT_EQ(floatValues(norms).back(), 0.0f);  // a zero vector: 0 / recon

  // This entry is given vectors that are already rotated, together with their norms and a scale,
  // so no rotation matrix is passed as in the dense case above.
  auto [scaled, scaledNorms] =
      turboPackScaled(golden("scaled_rotated"), golden("scaled_norms_in"), golden("scaled_scale"),
                      golden("scaled_boundaries"), golden("scaled_codebook"), 4, 128);
  expectWordsEqual(scaled, golden("scaled_packed"), "scaled");
  expectNear(scaledNorms, golden("scaled_norms"), 1e-5f, "scaled");
}

// Scores and values are checked apart: the value step reads its weights from a golden, not from
// the scores computed above, so an error in one does not spread to the other.
TEST(TurboQuantScoreValue, MatchTheReference) {
  // Two KV rows with spare capacity, two heads each, chunks of three positions.
  auto scores = turboScore(golden("sv_q"), golden("sv_key_packed"), golden("sv_key_norms"),
                           golden("sv_key_codebook"), 70, 2, 3, 4, 64);
  expectNear(scores, golden("sv_scores"), 1e-5f, "scores");
  auto values = turboValue(golden("sv_weights"), golden("sv_val_packed"), golden("sv_val_norms"),
                           golden("sv_val_codebook"), 70, 2, 3, 3, 64);
  expectNear(values, golden("sv_values"), 1e-5f, "values (weights below 1e-6 skipped)");
}

// Each case runs with and without the rotation against the same two goldens: the choice of kernel
// or block size may change how the result is computed, but not the result beyond the tolerance.
TEST(TurboQuantFlash, EveryDecodeVariantMatchesTheReference) {
  const TurboCodes keys = codes("fl", "key", "fl_key_codebook", 4);
  const TurboCodes values = codes("fl", "val", "fl_val_codebook", 2);
  const mx::array q = golden("fl_q");
  const mx::array rotation = golden("fl_rotation");
  using Mode = TurboFlashSinglePassMode;
  // One way to steer the kernel choice; an absent block size or NR0 leaves that decision to the
  // planner.
  struct Case {
    const char* what;
    std::optional<int> blockSize;
    Mode mode;
    std::optional<int> nr0;
  };
  // The single pass is asked for with whenEligible because 150 tokens are more than automatic mode
  // takes in one pass (KernelChoice below sees it stop by 129). Blocks of 32 do not divide 150, so
  // the last one holds only 22 tokens.
  for (const Case& c :
       {Case{"single pass", std::nullopt, Mode::whenEligible, std::nullopt},
        Case{"plain pass 1", std::nullopt, Mode::never, 1},
        Case{"NR0 2", std::nullopt, Mode::never, 2}, Case{"NR0 4", std::nullopt, Mode::never, 4},
        Case{"blocks of 32", 32, Mode::automatic, std::nullopt}}) {
    expectNear(
        turboFlashAttention(q, keys, values, 150, 4, 64, rotation, c.blockSize, c.mode, c.nr0),
        golden("fl_out_rotated"), 1e-5f, c.what);
    expectNear(
        turboFlashAttention(q, keys, values, 150, 4, 64, std::nullopt, c.blockSize, c.mode, c.nr0),
        golden("fl_out"), 1e-5f, std::string(c.what) + " without rotation");
  }
}

// The four query positions start at 66 and end at 69, the last of the 70 tokens, so each query has
// a different bound and all but the last must leave out some tokens.
TEST(TurboQuantFlash, CausalVariantsMatchTheReference) {
  // Four heads on two KV rows take the NR0 kernel; three heads on one KV row the plain one.
  for (auto [tag, repeat] : {std::pair{"causal_grouped", 2}, {"causal_plain", 3}}) {
    const std::string t = tag;
    const TurboCodes keys{golden(t + "_key_packed"), golden(t + "_key_norms"),
                          golden("fl_key_codebook"), 4};
    const TurboCodes values{golden(t + "_val_packed"), golden(t + "_val_norms"),
                            golden("fl_val_codebook"), 2};
    auto out = turboFlashAttentionCausal(golden(t + "_q"), keys, values, 70, repeat, 64, 4, 66,
                                         golden("fl_rotation"), std::nullopt);
    expectNear(out, golden(t + "_out"), 1e-5f, t);
  }
}

TEST(TurboQuantFlash, PlainRawAndAffineKeys) {
  const TurboCodes keys = codes("fl", "key", "fl_key_codebook", 4);
  const TurboCodes values = codes("fl", "val", "fl_val_codebook", 2);
  // NR0 is fixed at 1 and the single pass is ruled out, so the name check shows that the call
  // below, made with the same settings, goes through the plain pass 1.
  auto plan = planTurboFlashAttention(8, 150, 4, 4, 2, 64, false, std::nullopt,
                                      TurboFlashSinglePassMode::never, 1, std::nullopt);
  EXPECT_EQ(plan.pass1, "turbo_flash_p1_4_2_64");
  auto viaPass2 = turboFlashAttention(golden("fl_q"), keys, values, 150, 4, 64, std::nullopt,
                                      std::nullopt, TurboFlashSinglePassMode::never, 1);
  expectNear(viaPass2, golden("fl_out"), 1e-5f, "plain");

  // From here only the values are turbo-coded. The keys come in raw or affine form, so pass 1 is
  // called directly and its partial results are handed to pass 2 by hand.
  const TurboCodes rawValues{golden("rawk_val_packed"), golden("rawk_val_norms"),
                             golden("fl_val_codebook"), 2};
  const mx::array q = golden("rawk_q");
  const mx::array rotation = golden("fl_rotation");
  // Each key array has its own expected output, so the tight tolerance can hold for both.
  for (auto [keysName, outName] :
       {std::pair{"rawk_keys", "rawk_out"}, {"rawk_keys_f16", "rawk_out_f16"}}) {
    auto partials = turboFlashPass1RawKeys(q, golden(keysName), rawValues, 100, 2, 64);
    EXPECT_EQ(partials.m.shape(), (mx::Shape{4, 2}));
    expectNear(turboFlashPass2(partials, 64, 2, 4, rotation), golden(outName), 1e-5f, keysName);
  }
  auto affine = turboFlashPass1AffineKeys(q, golden("affk_words"), golden("affk_scales"),
                                          golden("affk_biases"), 32, rawValues, 100, 2, 64);
  expectNear(turboFlashPass2(affine, 64, 2, 4, rotation), golden("affk_out"), 1e-5f, "affine");
  // bfloat16 keeps 8 significant bits, so rounding can shift a scale or bias by up to about 0.4
  // percent. The golden is still the full-precision one, hence the wider tolerance.
  auto halfAffine = turboFlashPass1AffineKeys(
      q, golden("affk_words"), mx::astype(golden("affk_scales"), mx::bfloat16),
      mx::astype(golden("affk_biases"), mx::bfloat16), 32, rawValues, 100, 2, 64);
  expectNear(turboFlashPass2(halfAffine, 64, 2, 4, rotation), golden("affk_out"), 2e-2f,
             "bfloat16 affine scales");
}

TEST(TurboQuantFlash, EmptyBlocksAndRowsGiveZeros) {
  // A causal chunk whose queries all lie before block 1: that block is skipped in pass 2.
  const TurboCodes keys{golden("causal_plain_key_packed"), golden("causal_plain_key_norms"),
                        golden("fl_key_codebook"), 4};
  const TurboCodes values{golden("causal_plain_val_packed"), golden("causal_plain_val_norms"),
                          golden("fl_val_codebook"), 2};
  mx::array q = golden("causal_plain_q");
  // The queries sit at positions 0 to 3 and the blocks hold 64 tokens, so block 1 (tokens 64 to
  // 69) is out of reach for each of them. Cutting the token count to 64 below removes that block
  // and must not change the output.
  auto early = turboFlashAttentionCausal(q, keys, values, 70, 3, 64, 4, 0, std::nullopt, 64);
  auto lateTokensIgnored =
      turboFlashAttentionCausal(q, keys, values, 64, 3, 64, 4, 0, std::nullopt, 64);
  expectNear(early, lateTokensIgnored, 1e-6f, "tokens past every bound");
  // No tokens at all: every row is zero.
  auto none = turboFlashAttention(q, keys, values, 0, 3, 64, std::nullopt, std::nullopt,
                                  TurboFlashSinglePassMode::automatic, std::nullopt);
  // Exact equality also catches NaN, which a normalisation over no tokens could otherwise produce.
  for (float v : floatValues(none)) ASSERT_EQ(v, 0.0f);
}

// Only plans are made here and no kernel runs, so the thresholds and kernel names can be checked
// without arrays. A change to a threshold or a naming scheme has to be matched here.
TEST(TurboQuantFlash, KernelChoice) {
  using Mode = TurboFlashSinglePassMode;
  // Fixes 4-bit keys and values at dimension 128, so the cases below differ only in rows, tokens,
  // repeat count, override and mode.
  auto decode = [](int rows, int tokens, int repeat, std::optional<int> override,
                   Mode mode = Mode::automatic) {
    return planTurboFlashAttention(rows, tokens, repeat, 4, 4, 128, true, std::nullopt, mode,
                                   std::nullopt, override);
  };
  // Automatic mode takes the single pass at 100 tokens and two passes at 129; whenEligible lifts
  // that limit and never forbids the single pass even for short inputs.
  EXPECT_TRUE(decode(32, 100, 4, std::nullopt).singlePass);
  EXPECT_EQ(decode(32, 100, 4, std::nullopt).pass1, "turbo_flash_single_4_4_128_true");
  EXPECT_FALSE(decode(32, 129, 4, std::nullopt).singlePass);
  EXPECT_TRUE(decode(32, 1000, 4, std::nullopt, Mode::whenEligible).singlePass);
  EXPECT_FALSE(decode(32, 100, 4, std::nullopt, Mode::never).singlePass);
  // 129 ... 256 tokens, 16 ... 32 rows at dim 64 or 128: the plain pass 1.
  auto plain = decode(20, 200, 4, std::nullopt);
  EXPECT_EQ(plain.nr0, 1);
  EXPECT_EQ(plain.pass1, "turbo_flash_p1_4_4_128");
  EXPECT_EQ(plain.pass2, "turbo_flash_p2_fused_128");
  EXPECT_EQ(plain.numBlocks, 4);
  // With 40 rows the plan is outside the 16 to 32 range above, so the even repeat count of 4 leads
  // to NR0 2.
  auto grouped = decode(40, 200, 4, std::nullopt);
  EXPECT_EQ(grouped.nr0, 2);
  EXPECT_EQ(grouped.pass1, "turbo_flash_p1_nr0_4_4_128_2");
  EXPECT_EQ(decode(40, 200, 3, std::nullopt).nr0, 1);  // odd repeat count
  // The override: 4 where the divisibility holds, the plain kernel elsewhere; 1 plain always.
  EXPECT_EQ(decode(40, 300, 4, 4).nr0, 4);
  // A repeat count of 2 is not divisible by 4, and the plan then falls back to 1, not to 2.
  EXPECT_EQ(decode(40, 300, 2, 4).nr0, 1);
  EXPECT_EQ(decode(40, 300, 4, 1).nr0, 1);
  EXPECT_EQ(planTurboFlashAttention(8, 100, 4, 4, 8, 128, true, std::nullopt, Mode::automatic,
                                    std::nullopt, std::nullopt)
                .singlePass,
            false);  // value bits outside 2 ... 4
  auto causal =
      planTurboFlashAttentionCausal(16, 70, 2, 4, 2, 64, false, std::nullopt, std::nullopt);
  // The numbers in the name are key bits 4, value bits 2, dimension 64 and NR0 2. An override of
  // 1, below, drops both the nr0 part and the last number.
  EXPECT_EQ(causal.pass1, "turbo_flash_p1_nr0_causal_4_2_64_2");
  EXPECT_EQ(causal.pass2, "turbo_flash_p2_64");
  EXPECT_EQ(planTurboFlashAttentionCausal(16, 70, 2, 4, 2, 64, false, std::nullopt, 1).pass1,
            "turbo_flash_p1_causal_4_2_64");

  EXPECT_EQ(parseTurboFlashNR0("4"), 4);
  EXPECT_EQ(parseTurboFlashNR0("+2"), 2);
  EXPECT_EQ(parseTurboFlashNR0("1"), 1);
  // Besides 3, 0 and negative numbers, text that is empty, not a number, followed by other
  // characters or too large for a 32-bit int yields no value, so it cannot act as an override.
  for (const char* ignored : {"3", "0", "-4", "x", "", "4x", "99999999999"}) {
    EXPECT_FALSE(parseTurboFlashNR0(ignored)) << ignored;
  }
  EXPECT_FALSE(parseTurboFlashNR0(nullptr));
}
