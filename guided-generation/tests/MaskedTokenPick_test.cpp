// The grammar's bitmask applied to the logits where they are read, against the bias as wide as
// the logits that it replaces: −∞ for every id the mask does not allow, added to the logits with
// the extra biases and picked by argmax.
#include "guided-generation/MaskedTokenPick.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <limits>
#include <random>

using namespace GuidedGeneration;
namespace mx = mlx::core;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::int64_t expandedPick(const std::vector<float>& logits, const MaskResult& mask,
                          std::int64_t vocabSize, const std::vector<std::vector<float>>& extras) {
  const int width = static_cast<int>(logits.size());
  std::vector<float> bias(width, -kInf);
  for (int id = 0; id < std::min<std::int64_t>(width, vocabSize); ++id) {
    const auto word = static_cast<std::size_t>(id / 32);
    if (word < mask.mask.size() &&
        ((static_cast<std::uint32_t>(mask.mask[word]) >> (id % 32)) & 1u))
      bias[id] = 0.0f;
  }
  mx::array sum = mx::array(logits.begin(), {width}) + mx::array(bias.begin(), {width});
  if (!extras.empty()) {
    mx::array extra = mx::array(extras[0].begin(), {width});
    for (std::size_t e = 1; e < extras.size(); ++e)
      extra = extra + mx::array(extras[e].begin(), {width});
    sum = sum + extra;
  }
  return mx::argmax(sum, -1).item<std::uint32_t>();
}

std::vector<const float*> pointers(const std::vector<std::vector<float>>& extras) {
  std::vector<const float*> out;
  for (const auto& e : extras) out.push_back(e.data());
  return out;
}

}  // namespace

TEST(MaskedTokenPick, MatchesTheExpandedMask) {
  struct Case {
    const char* name;
    int width;
    std::int64_t vocabSize;
    int words;       // mask words; fewer than the width needs leaves the ids past them out
    double allowed;  // the share of ids the mask allows
    int extras;
    bool ties;  // logits drawn from a few values, so the largest repeats
  };
  const Case cases[] = {
      {"dense mask", 200, 200, 7, 0.5, 0, false},
      {"vocabulary below the width", 230, 190, 8, 0.7, 0, false},
      {"mask shorter than the width", 200, 200, 3, 0.9, 0, false},
      {"one allowed id", 97, 97, 4, 0.0, 0, false},
      {"nothing allowed", 64, 64, 2, -1.0, 0, false},
      {"closing bias", 150, 150, 5, 0.6, 1, false},
      {"closing and whitespace biases", 150, 140, 5, 0.6, 2, false},
      {"ties", 300, 300, 10, 0.5, 0, true},
      {"ties under biases", 300, 300, 10, 0.8, 2, true},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::normal_distribution<float> normal(0.0f, 3.0f);
      std::uniform_int_distribution<int> few(0, 3);
      std::uniform_real_distribution<double> unit(0.0, 1.0);
      std::vector<float> logits(c.width);
      for (float& v : logits) v = c.ties ? static_cast<float>(few(random)) : normal(random);
      MaskResult mask{.mask = std::vector<std::int32_t>(c.words, 0), .needsApply = true};
      for (int id = 0; id < 32 * c.words; ++id) {
        if (unit(random) < c.allowed)
          mask.mask[id / 32] |= static_cast<std::int32_t>(1u << (id % 32));
      }
      if (c.allowed == 0.0) mask.mask[2] = static_cast<std::int32_t>(1u << 5);
      std::vector<std::vector<float>> extras(c.extras, std::vector<float>(c.width, 0.0f));
      for (auto& extra : extras) {
        for (float& v : extra) v = unit(random) < 0.3 ? (c.ties ? -1.0f : -10000.0f) : 0.0f;
      }
      const std::int64_t picked =
          pickMaskedToken(logits.data(), c.width, &mask, c.vocabSize, nullptr, pointers(extras));
      EXPECT_EQ(picked, expandedPick(logits, mask, c.vocabSize, extras));
      if (c.allowed == 0.0) {
        EXPECT_EQ(picked, 69);
      } else if (c.allowed > 0.0) {
        EXPECT_TRUE(maskAllows(mask, picked) && picked < c.vocabSize);
      }
    }
  }
}

TEST(MaskedTokenPick, UnappliedStepsTheVocabularyEndAndBiasesThatCancel) {
  const std::vector<float> logits = {1.0f, 5.0f, 2.0f, 9.0f, 3.0f};
  const std::vector<float> unapplied = {0.0f, 0.0f, 0.0f, -kInf, 0.0f};
  EXPECT_EQ(pickMaskedToken(logits.data(), 5, nullptr, 4, unapplied.data(), {}), 1);
  // The mask ends the ids it allows at the vocabulary size.
  const MaskResult all{.mask = {-1}, .needsApply = true};
  EXPECT_EQ(pickMaskedToken(logits.data(), 5, &all, 3, nullptr, {}), 1);
  // A closing token the whitespace penalty cancels: its logit is compared as it is, not rounded
  // to the step of values near 200 first (that tie would pick id 0).
  const std::vector<float> close = {1.0f, 1.000004f};
  const std::vector<float> closing = {200.0f, 200.0f}, whitespace = {-200.0f, -200.0f};
  EXPECT_EQ(pickMaskedToken(close.data(), 2, &all, 2, nullptr, {closing.data(), whitespace.data()}),
            expandedPick(close, all, 2, {closing, whitespace}));
  EXPECT_EQ(expandedPick(close, all, 2, {closing, whitespace}), 1);
  EXPECT_TRUE(maskAllows(all, 31));
  EXPECT_FALSE(maskAllows(all, 32));
  EXPECT_FALSE(maskAllows(all, -1));
}
