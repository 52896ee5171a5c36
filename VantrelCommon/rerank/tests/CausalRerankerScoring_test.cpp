/*
 * Checks how causal yes/no scoring packs prompts into batches, turns logits into scores, and stops
 * on limits, unusable tokens or cancellation. A toy model derives its "yes" logit from the running
 * sum of token ids, so Fixture::expected can work out the right score independently. The model
 * also records the shape and first row of each forward pass, which shows batch order, padding and
 * length, or that no pass ran. Scoring reaches it through a ModelContainer, while the tests keep a
 * shared pointer to change its settings and read its records.
 */
#include "VantrelCommon/rerank/CausalRerankerScoring.h"

#include <gtest/gtest.h>

#include <cmath>

#include "VantrelCommon/load/ModelContainer.h"
#include "VantrelCommon/load/UserInputProcessors.h"
#include "VantrelCommon/rerank/RerankerError.h"
#include "VantrelCommon/rerank/RerankerInputProcessors.h"
#include "runtime/Cancellation.h"
#include "test-support/ControlTokenizer.h"

namespace VantrelCommon {
namespace {

namespace mx = mlx::core;
using Ids = std::vector<std::int64_t>;
using test_support::ControlTokenizer;

constexpr int kVocabulary = 1010;
// These ids follow from the order of the Fixture's control tokens, which the tokenizer numbers
// from 1000, so "yes" and "no" must stay first and second there.
constexpr int kYes = 1000;
constexpr int kNo = 1001;

// A causal stand-in: at position t the "yes" logit is base + slope * (sum of ids up to t) and the
// "no" logit is 1.0; every other logit is 0. Records the shape of every forward pass.
class YesNoModel : public LanguageModel {
 public:
  double base = 0.0;
  double slope = 1e-4;
  // Both records only grow, so a test that scores more than once must index past the earlier
  // passes or compare with a saved count.
  std::vector<mx::Shape> calls;
  std::vector<Ids> firstRows;

  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    // Hands the whole prompt back unprocessed. The formula needs this because its running sum
    // starts from zero on each forward call.
    return PrepareResult::tokens(input.text);
  }
  using LanguageModel::operator();
  mx::array operator()(const mx::array& inputs, const std::optional<KVCacheList>&) override {
    calls.push_back(inputs.shape());
    const mx::array row = mx::astype(mx::slice(inputs, {0, 0}, {1, inputs.shape(1)}), mx::int64);
    // MLX arrays are lazy, so the row must be evaluated before its data pointer is read.
    mx::eval(row);
    firstRows.emplace_back(row.data<std::int64_t>(), row.data<std::int64_t>() + row.size());
    const int b = inputs.shape(0), l = inputs.shape(1);
    const mx::array sums = mx::cumsum(mx::astype(inputs, mx::float32), 1);
    const mx::array yes = mx::add(mx::array(static_cast<float>(base)),
                                  mx::multiply(mx::array(static_cast<float>(slope)), sums));
    // The last axis is laid out in id order: 1000 zeros, the "yes" logit at 1000, the 1.0 of "no"
    // at 1001, then 1010 - 1001 - 1 = 8 zeros.
    return mx::concatenate({mx::zeros({b, l, kYes}), mx::expand_dims(yes, 2), mx::ones({b, l, 1}),
                            mx::zeros({b, l, kVocabulary - kNo - 1})},
                           2);
  }
  KVCacheList newCache(const std::optional<GenerateParameters>&) override { return {}; }
};

struct Fixture {
  std::shared_ptr<YesNoModel> model = std::make_shared<YesNoModel>();
  std::shared_ptr<ControlTokenizer> tokenizer = std::make_shared<ControlTokenizer>(
      std::vector<std::string>{"yes", "no", "<|im_start|>", "<|im_end|>"});
  // Declared last because members are initialised in declaration order and this one uses the two
  // above.
  ModelContainer container{ModelContext(ModelConfiguration::fromDirectory("/models/causal"), model,
                                        std::make_shared<StandInUserInputProcessor>(), tokenizer)};

  // The score of one document by the stand-in's formula at its last prompt token.
  double expected(const std::string& query, const std::string& document) const {
    const Ids ids =
        Qwen3RerankerInputProcessor()
            .encode(query, document, *tokenizer, std::nullopt, RerankTruncationPolicy::error)
            .tokenIds;
    double sum = 0;
    for (auto id : ids) sum += static_cast<double>(id);
    // Computed in float, as the model does, so that both round alike. The 1.0 subtracted below is
    // the constant "no" logit.
    const float yes = static_cast<float>(model->base) +
                      static_cast<float>(model->slope) * static_cast<float>(sum);
    return apply(RerankerScoreTransform::sigmoid, static_cast<double>(yes) - 1.0);
  }
};

RerankExecutionOptions options(std::int64_t size, std::int64_t tokens) {
  return {size, tokens, 16, RerankTruncationPolicy::truncate};
}

EncodedCausalDocument encoded(std::int64_t index, std::size_t tokens) {
  return {index, RerankerInput{Ids(tokens, 7), std::nullopt, std::nullopt}};
}

std::vector<std::vector<std::size_t>> sizes(
    const std::vector<std::vector<EncodedCausalDocument>>& batches) {
  std::vector<std::vector<std::size_t>> out;
  for (const auto& batch : batches) {
    out.emplace_back();
    for (const auto& document : batch) out.back().push_back(document.input.tokenIds.size());
  }
  return out;
}

TEST(CausalRerankerScoring, BatchPacking) {
  using Sizes = std::vector<std::vector<std::size_t>>;
  // The token limit counts padding: a batch costs its rows times its longest row. With limits 2
  // and 12, {3, 4} is full at two rows, and {4, 6} costs 2 * 6 = 12, which still fits.
  EXPECT_EQ(
      sizes(makeCausalBatches({encoded(0, 3), encoded(1, 4), encoded(2, 4), encoded(3, 6)}, 2, 12)),
      (Sizes{{3, 4}, {4, 6}}));
  // The lengths add up to only 9, but padded together they would cost 2 * 6 = 12, over the limit
  // of 10.
  EXPECT_EQ(sizes(makeCausalBatches({encoded(0, 3), encoded(1, 6)}, 8, 10)), (Sizes{{3}, {6}}));
  // A document longer than the limit gets a batch of its own instead of being dropped.
  EXPECT_EQ(sizes(makeCausalBatches({encoded(0, 20), encoded(1, 2)}, 8, 10)), (Sizes{{20}, {2}}));
  EXPECT_TRUE(makeCausalBatches({}, 2, 12).empty());
}

TEST(CausalRerankerScoring, BatchedScoresEqualSingleScoresInDocumentOrder) {
  Fixture f;
  const std::vector<std::string> documents{"long document", "short", "other length!"};
  const auto one =
      causalRerankerScores(f.container, "q", documents, std::nullopt, 1000, options(1, 1000));
  // Sorted by length: the short document runs first.
  ASSERT_EQ(f.model->calls.size(), 3u);
  EXPECT_LT(f.model->calls[0][1], f.model->calls[1][1]);
  const auto batched =
      causalRerankerScores(f.container, "q", documents, std::nullopt, 1000, options(8, 1000));
  ASSERT_EQ(f.model->calls.size(), 4u);
  EXPECT_EQ(f.model->calls[3][0], 3);
  // Scores come back by document position, not in the length order in which the prompts ran.
  for (std::size_t i = 0; i < documents.size(); ++i) {
    EXPECT_NEAR(one[i], f.expected("q", documents[i]), 1e-6) << i;
    EXPECT_NEAR(batched[i], one[i], 1e-6) << i;
  }
  // The shortest row is padded on the right with id 0.
  EXPECT_EQ(f.model->firstRows.back().back(), 0);
}

TEST(CausalRerankerScoring, ScoreOfTheYesNoDifference) {
  Fixture f;
  f.model->base = 3.0;
  f.model->slope = 0.0;
  const auto scores =
      causalRerankerScores(f.container, "q", {"a"}, std::nullopt, 1000, options(4, 1000));
  // The logits 3.0 and 1.0 differ by 2, and sigmoid(2) is about 0.8808. A zero slope keeps the
  // prompt out of the result.
  EXPECT_NEAR(scores[0], 0.8808, 1e-4);
  f.model->base = 1.0;
  EXPECT_EQ(
      causalRerankerScores(f.container, "q", {"a", "b"}, std::nullopt, 1000, options(4, 1000)),
      (std::vector<double>{0.5, 0.5}));
  // Without documents the result is empty, even with a blank query and zero limits that would
  // otherwise be invalid.
  EXPECT_TRUE(causalRerankerScores(f.container, "", {}, std::nullopt, 0, options(0, 0)).empty());
}

TEST(CausalRerankerScoring, LimitsAndFailures) {
  Fixture f;
  // The encoding limit is the smaller of maxInputTokens and maxBatchTokens.
  const Ids framing = Qwen3RerankerInputProcessor()
                          .encode("", "", *f.tokenizer, std::nullopt, RerankTruncationPolicy::error)
                          .tokenIds;
  // The query "q" takes one of the 40 spare tokens, so truncation keeps 39 of the 500 characters.
  const auto limit = static_cast<std::int64_t>(framing.size()) + 40;
  causalRerankerScores(f.container, "q", {std::string(500, 'x')}, std::nullopt, 1000,
                       options(4, limit));
  EXPECT_EQ(f.model->calls.back()[1], limit);
  try {
    causalRerankerScores(f.container, "q", {std::string(500, 'x')}, std::nullopt, 1000,
                         {4, limit, 16, RerankTruncationPolicy::error});
    ADD_FAILURE();
  } catch (const RerankerError& error) {
    EXPECT_EQ(error.kind(), RerankerError::Kind::inputTooLong);
  }

  // This tokenizer knows "no" but not "yes", which therefore splits into its three bytes.
  auto bytes = std::make_shared<ControlTokenizer>(std::vector<std::string>{"no"});
  ModelContainer plain{ModelContext(ModelConfiguration::fromDirectory("/models/plain"), f.model,
                                    std::make_shared<StandInUserInputProcessor>(), bytes)};
  // The model is shared with the runs above, so only an unchanged count shows that the token check
  // came before any forward pass.
  const auto before = f.model->calls.size();
  try {
    causalRerankerScores(plain, "q", {"a"}, std::nullopt, 1000, options(4, 1000));
    ADD_FAILURE();
  } catch (const RerankerError& error) {
    EXPECT_STREQ(error.what(),
                 "Classifier token 'yes' must encode to exactly one token, but encoded to "
                 "[121, 101, 115].");
  }
  EXPECT_EQ(f.model->calls.size(), before);
}

// Cancels its stop source on the second encoding.
class CancellingTokenizer : public ControlTokenizer {
 public:
  // Copies of a std::stop_source share one stop state, so a stop requested here reaches the token
  // the test hands to scoring.
  explicit CancellingTokenizer(std::stop_source source)
      : ControlTokenizer({"yes", "no"}), source_(std::move(source)) {}
  using ControlTokenizer::encode;
  std::vector<std::int64_t> encode(std::string_view text, bool special) const override {
    // Each document's middle section is encoded on its own and begins with "<Instruct>". Prefix
    // and suffix are not counted, so the stop falls on the second of three documents.
    if (text.starts_with("<Instruct>") && ++middles_ == 2) source_.request_stop();
    return ControlTokenizer::encode(text, special);
  }

 private:
  mutable std::stop_source source_;
  mutable int middles_ = 0;
};

TEST(CausalRerankerScoring, CancellationDuringEncodingReleasesTheContainer) {
  Fixture f;
  std::stop_source source;
  ModelContainer container{ModelContext(ModelConfiguration::fromDirectory("/models/cancel"),
                                        f.model, std::make_shared<StandInUserInputProcessor>(),
                                        std::make_shared<CancellingTokenizer>(source))};
  EXPECT_THROW(causalRerankerScores(container, "q", {"a", "b", "c"}, std::nullopt, 1000,
                                    options(4, 1000), source.get_token()),
               runtime::CancellationError);
  EXPECT_TRUE(f.model->calls.empty());
  // The access was released: the next caller gets it.
  EXPECT_EQ(container.perform([](ModelContext&) { return 1; }), 1);
}

}  // namespace
}  // namespace VantrelCommon
