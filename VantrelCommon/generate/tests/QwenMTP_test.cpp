/*
 * Checks the weight clean-up and the drafting loop of a multi-token prediction head. The clean-up
 * keeps the head's tensors, drops the rest of the model, brings expert weights into one stacked
 * layout and can add one to norm weights. The drafting loop embeds the last token, calls a forward
 * function for the head, samples a token and feeds it into the next step. The tests replace the
 * head with simple arithmetic so that the drafted ids can be predicted, and finish with the
 * helpers that choose a seed and normalize token shapes.
 */
#include "VantrelCommon/generate/iterators/QwenMTP.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <memory>
#include <string>
#include <vector>

#include "VantrelCommon/cache/KVCacheSimple.h"
#include "test-support/ArrayValues.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using test_support::floatValues;
using test_support::indexValues;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::vector<std::string> names(const Weights& weights) {
  std::vector<std::string> out;
  for (const auto& [name, array] : weights) out.push_back(name);
  return out;
}

TEST(QwenMTPSanitizeTest, KeepsTheHeadAndStacksItsExperts) {
  Weights weights;
  // This tensor and the output head below lie outside the mtp prefix and must be missing from the
  // result.
  weights.emplace("model.layers.0.self_attn.q_proj.weight", mx::zeros({2, 2}));
  weights.emplace("lm_head.weight", mx::zeros({2, 2}));
  for (int e = 0; e < 3; ++e) {
    for (const char* n : {"gate_proj", "up_proj", "down_proj"}) {
      // Each expert's tensors are filled with its own number, so the stacking order can be read
      // back from the values.
      weights.emplace("mtp.layers.0.mlp.experts." + std::to_string(e) + "." + n + ".weight",
                      mx::full({2, 4}, static_cast<float>(e)));
    }
  }
  weights.emplace("mtp.fc.weight", mx::zeros({4, 8}));
  // The arguments after the weights are the number of head layers, the number of experts and
  // whether norm weights are shifted.
  const Weights out = qwenMTPSanitizeWeights(weights, 1, 3, false);
  EXPECT_THAT(names(out),
              UnorderedElementsAre("mtp.fc.weight", "mtp.layers.0.mlp.switch_mlp.gate_proj.weight",
                                   "mtp.layers.0.mlp.switch_mlp.up_proj.weight",
                                   "mtp.layers.0.mlp.switch_mlp.down_proj.weight"));
  const mx::array& up = out.at("mtp.layers.0.mlp.switch_mlp.up_proj.weight");
  // Stacking puts the expert axis in front: three matrices of 2 × 4 become one array of 3 × 2 × 4.
  EXPECT_EQ(up.shape(), (mx::Shape{3, 2, 4}));
  // Stacked in expert order.
  EXPECT_EQ(floatValues(mx::slice(up, {0, 0, 0}, {3, 1, 1})),
            (std::vector<float>{0.0f, 1.0f, 2.0f}));

  // Without experts the per-expert tensors keep their names.
  const Weights dense = qwenMTPSanitizeWeights(weights, 1, 0, false);
  // Nine expert tensors and mtp.fc.weight remain; the two tensors outside the head are gone here
  // too.
  EXPECT_EQ(dense.size(), 10u);
  EXPECT_TRUE(dense.count("mtp.layers.0.mlp.experts.2.down_proj.weight"));

  // A checkpoint without a head gives nothing.
  EXPECT_TRUE(qwenMTPSanitizeWeights({{"model.norm.weight", mx::ones({2})}}, 1, 0, true).empty());
}

TEST(QwenMTPSanitizeTest, AnIncompleteExpertSetKeepsItsNamesForTheLoaderToRefuse) {
  Weights weights;
  for (int e = 0; e < 2; ++e) {
    for (const char* n : {"gate_proj", "up_proj", "down_proj"}) {
      // Expert 1 has no gate projection. The three projections are judged separately, so up and
      // down still stack while the lone gate tensor keeps its old name.
      if (e == 1 && std::string(n) == "gate_proj") continue;
      weights.emplace("mtp.layers.0.mlp.experts." + std::to_string(e) + "." + n + ".weight",
                      mx::zeros({2, 2}));
    }
  }
  const Weights out = qwenMTPSanitizeWeights(weights, 1, 2, false);
  EXPECT_THAT(names(out), UnorderedElementsAre("mtp.layers.0.mlp.experts.0.gate_proj.weight",
                                               "mtp.layers.0.mlp.switch_mlp.up_proj.weight",
                                               "mtp.layers.0.mlp.switch_mlp.down_proj.weight"));
}

TEST(QwenMTPSanitizeTest, FusedProjectionsSplitAndRename) {
  // An even and an odd row count are both tried. The gate part gets rows / 2 rounded down and the
  // up part the rest, so 5 rows split into 2 and 3.
  for (int rows : {4, 5}) {
    Weights weights;
    // Layer 0 is processed even for a head-layer count of 0.
    weights.emplace("mtp.layers.0.mlp.experts.gate_up_proj",
                    mx::reshape(mx::arange(2.0f * rows * 3), {2, rows, 3}));
    // The down projection is not fused, so it is renamed and keeps its shape.
    weights.emplace("mtp.layers.0.mlp.experts.down_proj", mx::zeros({2, 3, 7}));
    const Weights out = qwenMTPSanitizeWeights(weights, 0, 2, false);
    EXPECT_THAT(names(out), UnorderedElementsAre("mtp.layers.0.mlp.switch_mlp.gate_proj.weight",
                                                 "mtp.layers.0.mlp.switch_mlp.up_proj.weight",
                                                 "mtp.layers.0.mlp.switch_mlp.down_proj.weight"));
    // In the arange data, row r of expert 0 starts with the value r × 3. For both row counts m is
    // 2, so the up projection must begin with 6.
    const int m = rows / 2;
    EXPECT_EQ(out.at("mtp.layers.0.mlp.switch_mlp.gate_proj.weight").shape(), (mx::Shape{2, m, 3}));
    EXPECT_EQ(out.at("mtp.layers.0.mlp.switch_mlp.up_proj.weight").shape(),
              (mx::Shape{2, rows - m, 3}));
    // The up projection starts at row m.
    EXPECT_EQ(floatValues(mx::slice(out.at("mtp.layers.0.mlp.switch_mlp.up_proj.weight"), {0, 0, 0},
                                    {1, 1, 1})),
              std::vector<float>{static_cast<float>(m * 3)});
    EXPECT_EQ(out.at("mtp.layers.0.mlp.switch_mlp.down_proj.weight").shape(), (mx::Shape{2, 3, 7}));
  }
}

TEST(QwenMTPSanitizeTest, ShiftsOneDimensionalNormWeights) {
  const Weights weights = {
      {"mtp.layers.0.input_layernorm.weight", mx::array({0.5f, -1.0f})},
      {"mtp.norm.weight", mx::astype(mx::array({0.25f}), mx::bfloat16)},
      {"mtp.layers.0.self_attn.q_norm.weight", mx::zeros({2, 2})},
      {"mtp.fc.weight", mx::array({0.5f})},
  };
  // With the shift flag off, norm weights pass through as they are.
  const Weights unchanged = qwenMTPSanitizeWeights(weights, 1, 0, false);
  EXPECT_EQ(floatValues(unchanged.at("mtp.layers.0.input_layernorm.weight")),
            (std::vector<float>{0.5f, -1.0f}));
  // With the flag on, one is added to one-dimensional norm weights: 0.5 becomes 1.5 and -1 becomes
  // 0.
  const Weights shifted = qwenMTPSanitizeWeights(weights, 1, 0, true);
  EXPECT_EQ(floatValues(shifted.at("mtp.layers.0.input_layernorm.weight")),
            (std::vector<float>{1.5f, 0.0f}));
  // The shift must not promote the type: a bfloat16 weight stays bfloat16.
  EXPECT_EQ(shifted.at("mtp.norm.weight").dtype(), mx::bfloat16);
  EXPECT_EQ(floatValues(shifted.at("mtp.norm.weight")), std::vector<float>{1.25f});
  // Two dimensions, or a name without a norm suffix: unchanged.
  EXPECT_EQ(floatValues(shifted.at("mtp.layers.0.self_attn.q_norm.weight")),
            std::vector<float>(4, 0.0f));
  // This weight has one dimension, but its name is not that of a norm, so both conditions are
  // needed for a shift.
  EXPECT_EQ(floatValues(shifted.at("mtp.fc.weight")), std::vector<float>{0.5f});
}

TEST(QwenMTPDraftTest, DraftsTheBlockAutoregressively) {
  // Vocabulary 4, hidden 4: the embedding is the identity, the head's step adds its position to
  // the next one-hot slot, so each drafted token is the previous one plus one.
  nn::Embedding embedding(mx::eye(4));
  std::vector<int> positions;
  const MTPHeadForward forward = [&](const mx::array& embeddings, const mx::array& hidden,
                                     const KVCacheList&, int position) {
    // Whatever the block length, a step sees one hidden position for each of the two rows.
    EXPECT_EQ(hidden.shape(), (mx::Shape{2, 1, 4}));
    positions.push_back(position);
    // Rolling the last axis by one moves a one-hot from slot k to k + 1, and slot 3 wraps to 0.
    // The hidden state and the caches play no part in the result.
    return mx::roll(embeddings, 1, 2) * mx::array(10.0f);
  };
  const KVCacheList cache{std::make_shared<KVCacheSimple>()};
  ArgMaxSampler sampler;
  const mx::array lastToken = mx::array({0, 2}, {2}, mx::int32);
  const mx::array lastHidden = mx::zeros({2, 1, 4});
  // The block size counts the last token as well, so a block of 2 drafts one token per row. No
  // output head is given, so the embedding itself turns the hidden state into logits.
  const mx::array one = draftMTPTokenBlock(embedding, nullptr, embedding, lastToken, lastHidden, 7,
                                           2, sampler, cache, forward);
  EXPECT_EQ(one.shape(), (mx::Shape{2, 1}));
  EXPECT_EQ(indexValues(one), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_THAT(positions, ElementsAre(7));

  // The forward function appends to the same list on every call, so it is emptied before the next
  // draft.
  positions.clear();
  const mx::array block = draftMTPTokenBlock(embedding, nullptr, embedding, lastToken, lastHidden,
                                             7, 4, sampler, cache, forward);
  EXPECT_EQ(block.shape(), (mx::Shape{2, 3}));
  // Values are listed row by row: the first row goes from token 0 to 1, 2, 3, the second from
  // token 2 to 3, 0, 1 with a wrap at the vocabulary's end.
  EXPECT_EQ(indexValues(block), (std::vector<std::uint32_t>{1, 2, 3, 3, 0, 1}));
  // The position starts at the given 7 and grows by one with each drafted token.
  EXPECT_THAT(positions, ElementsAre(7, 8, 9));

  // With an output head the head decides: here it reverses the vocabulary.
  nn::Linear reverse(mx::astype(
      mx::equal(mx::expand_dims(mx::arange(4), 1), mx::expand_dims(mx::array({3, 2, 1, 0}), 0)),
      mx::float32));
  // The matrix has its ones where row and column add up to 3. Token 0 moves to slot 1, which the
  // head maps to 2; token 2 moves to slot 3, which it maps to 0.
  EXPECT_EQ(indexValues(draftMTPTokenBlock(embedding, &reverse, embedding, lastToken, lastHidden, 0,
                                           2, sampler, cache, forward)),
            (std::vector<std::uint32_t>{2, 0}));
}

TEST(QwenMTPDraftTest, SeedsAndTokenShapes) {
  nn::Embedding embedding(mx::eye(4));
  ArgMaxSampler sampler;
  // The last position decides.
  const mx::array hidden = mx::reshape(mx::array({1.0f, 0, 0, 0, 0, 0, 1, 0}), {1, 2, 4});
  // The first position points to token 0 and the second to token 2, so a seed of 2 shows which one
  // was used.
  const mx::array seed = sampleMTPSeed(hidden, embedding, nullptr, sampler);
  EXPECT_EQ(seed.shape(), (mx::Shape{1, 1}));
  EXPECT_EQ(indexValues(seed), std::vector<std::uint32_t>{2});

  // A flat list of tokens gains a batch axis of one, while input that already has two dimensions
  // keeps its shape.
  EXPECT_EQ(normalizedMTPTokenBatch(mx::arange(5)).shape(), (mx::Shape{1, 5}));
  EXPECT_EQ(normalizedMTPTokenBatch(mx::zeros({2, 5})).shape(), (mx::Shape{2, 5}));
  // The column holds the last token of each row: 0 to 4 ends in 4, and 5 to 9 ends in 9.
  const mx::array column = normalizedMTPColumn(mx::reshape(mx::arange(10), {2, 5}));
  EXPECT_EQ(column.shape(), (mx::Shape{2, 1}));
  EXPECT_EQ(indexValues(column), (std::vector<std::uint32_t>{4, 9}));
  // A flat list counts as a single row, so the column has one entry, its last token.
  const mx::array fifth = normalizedMTPColumn(mx::arange(5));
  EXPECT_EQ(fifth.shape(), (mx::Shape{1, 1}));
  EXPECT_EQ(indexValues(fifth), std::vector<std::uint32_t>{4});
}

}  // namespace
}  // namespace VantrelCommon
