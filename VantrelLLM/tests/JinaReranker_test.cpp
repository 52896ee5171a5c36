/*
 * Checks a listwise reranker that reads a query and its documents from one token sequence and
 * scores each document by the cosine between two projected hidden states. The helpers build a
 * small qwen3 configuration, create the model through the type registry, fill it with random
 * parameters and wrap token ids with the two marker ids. Scoring is compared with a recomputation
 * from the model's own parts and with stored reference scores. The last test wraps models in a
 * container with a tokenizer that knows both markers, and runs the path from text to scores there.
 */
#include "VantrelLLM/models/JinaReranker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "VantrelCommon/load/ModelContainer.h"
#include "VantrelCommon/load/UserInputProcessors.h"
#include "VantrelCommon/rerank/RerankerError.h"
#include "VantrelCommon/rerank/tests/support/ExpectRerankerError.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/tests/support/RandomParameters.h"
#include "support/TinyDecoders.h"
#include "test-support/ControlTokenizer.h"

using namespace VantrelLLM;

namespace {

using Ids = std::vector<std::int64_t>;
using Kind = RerankerError::Kind;
using test_support::ControlTokenizer;

// Markers are ids 1000 and 1001 of the test tokenizer; the vocabulary covers them.
std::string configuration(int layers, int kvHeads, bool reranker) {
  // The architectures entry is the single difference between a reranker and a plain Qwen3 model,
  // so it alone decides which class the registry builds. The head size has to be stated: 8 heads
  // of 4 make 32, not the hidden size 16.
  return R"({"model_type": "qwen3", "hidden_size": 16, "num_hidden_layers": )" +
         std::to_string(layers) + R"(, "intermediate_size": 24, "num_attention_heads": 8,
      "num_key_value_heads": )" +
         std::to_string(kvHeads) + R"(, "head_dim": 4, "rms_norm_eps": 1e-5, "vocab_size": 1010,
      "tie_word_embeddings": true)" +
         (reranker ? R"(, "architectures": ["JinaForRanking"])" : "") + "}";
}

std::shared_ptr<LanguageModel> create(int layers, int kvHeads, bool reranker) {
  return LLMTypeRegistry::shared().createModel(configuration(layers, kvHeads, reranker), "qwen3");
}

std::shared_ptr<JinaRerankerModel> reranker() {
  auto model = std::dynamic_pointer_cast<JinaRerankerModel>(create(2, 2, true));
  test_support::randomizeParameters(*model, 7, 0.2f);
  return model;
}

// Takes the failing call as a callable, so that the exception is raised inside the helper that
// compares its kind and message.
constexpr auto expectError = [](auto&& body, Kind kind, const std::string& message) {
  test_support::expectRerankerError(body, kind, message);
};

// The order of the marker pair matters: 1000 marks the query and 1001 marks a document. Swapped,
// the query would be looked up at the document positions.
RerankerInput markedInput(Ids ids) {
  return RerankerInput{std::move(ids), std::nullopt, RerankerMarkerTokenIds{1000, 1001}};
}

TEST(JinaRerankerModel, ConfigurationFieldsAndWeightFiles) {
  auto model = std::dynamic_pointer_cast<JinaRerankerModel>(create(28, 8, true));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->kvHeads(), std::vector<int>(28, 8));
  EXPECT_EQ(model->vocabularySize, 1010);
  EXPECT_EQ(model->additionalWeightFiles(), std::vector<std::string>{"projector.safetensors"});
  // A linear weight is stored as outputs by inputs, so {512, 16} means the projector takes the
  // hidden size 16 up to 512.
  EXPECT_EQ(model->projector->linear1->weight.shape(), (mx::Shape{512, 16}));
}

TEST(JinaRerankerModel, SanitizeRenamesProjectorKeys) {
  auto model = reranker();
  // Checkpoints may name the projector's layers by index, 0 and 2, or as bare linear1 and linear2;
  // both must end up under "projector.". The size of 3 shows that the old names are replaced and
  // not kept beside the new ones.
  for (const auto& [first, second] : {std::pair{"projector.0.weight", "projector.2.weight"},
                                      {"linear1.weight", "linear2.weight"}}) {
    Weights weights{{first, mx::ones({512, 16})},
                    {second, mx::zeros({512, 512})},
                    {"model.norm.weight", mx::ones({16})}};
    const Weights sanitized = model->sanitize(weights);
    EXPECT_EQ(sanitized.size(), 3u);
    EXPECT_EQ(sanitized.count("projector.linear1.weight"), 1u);
    EXPECT_EQ(sanitized.count("projector.linear2.weight"), 1u);
    EXPECT_EQ(sanitized.count("model.norm.weight"), 1u);
  }
}

TEST(JinaRerankerModel, ScoresAreCosinesAtTheMarkers) {
  auto model = reranker();
  // The document markers are at positions 2 and 5 and the query marker at 7, with ordinary tokens
  // around them, so reading a neighbouring position would change the result.
  const Ids ids{5, 6, 1001, 7, 8, 1001, 9, 1000, 3};
  const auto scores = model->score(markedInput(ids), 2);
  ASSERT_EQ(scores.size(), 2u);

  // The reference: hidden states at the markers through the projector, cosine in doubles.
  std::vector<std::int32_t> row(ids.begin(), ids.end());
  // Calls the inner model to get hidden states instead of logits. Removing the batch axis leaves
  // {9, 16}, one row per token.
  const mx::array hidden =
      mx::squeeze((*model->model)(mx::array(row.data(), {1, 9}, mx::int32), std::nullopt), 0);
  auto projected = [&](int position) {
    mx::array v = (*model->projector)(mx::slice(hidden, {position, 0}, {position + 1, 16}));
    // The raw pointer below needs evaluated, contiguous float32 data; a lazy or strided array
    // could not be read that way.
    v = mx::contiguous(mx::astype(v, mx::float32));
    mx::eval(v);
    return std::vector<double>(v.data<float>(), v.data<float>() + v.size());
  };
  const auto q = projected(7);
  // Pairs each score index with its marker position, which fixes the order of the scores as the
  // order of the documents in the prompt.
  for (const auto& [k, position] : {std::pair{0, 2}, {1, 5}}) {
    const auto d = projected(position);
    double dot = 0, dd = 0, qq = 0;
    for (std::size_t i = 0; i < d.size(); ++i) {
      dot += d[i] * q[i];
      dd += d[i] * d[i];
      qq += q[i] * q[i];
    }
    EXPECT_NEAR(scores[static_cast<std::size_t>(k)], dot / std::sqrt(dd * qq), 1e-5) << k;
  }

  // A projector that maps everything to zero scores 0.0, not nan.
  model->projector->linear2->update(nn::ModuleParameters::unflattened(
      std::vector<std::pair<std::string, mx::array>>{{"weight", mx::zeros({512, 512})}}));
  // With zero vectors the cosine would be 0 / 0. The exact comparison also rejects nan, which
  // equals nothing.
  EXPECT_EQ(model->score(markedInput(ids), 2), (std::vector<double>{0.0, 0.0}));
}

TEST(JinaRerankerModel, InputChecks) {
  auto model = reranker();
  expectError([&] { model->score(markedInput({}), 1); }, Kind::emptyPrompt,
              "Reranker prompt is empty.");
  expectError(
      [&] {
        model->score(RerankerInput{{1, 2}, std::nullopt, std::nullopt}, 1);
      },
      Kind::unsupportedModel, "Jina reranker input is missing marker token IDs.");
  // The ids hold a document marker but no 1000, so there is no query position to compare with.
  expectError(
      [&] {
        model->score(markedInput({1, 1001, 2}), 1);
      },
      Kind::missingSpecialToken, "Unable to resolve required special token '<|rerank_token|>'.");
  expectError(
      [&] {
        model->score(markedInput({1001, 1000, 1000}), 1);
      },
      Kind::unsupportedModel, "Expected exactly one <|rerank_token|>, found 2.");
  // Three documents are announced but the prompt has two 1001 markers. Scoring must stop here, not
  // return fewer scores than documents.
  expectError(
      [&] {
        model->score(markedInput({1001, 1001, 1000}), 3);
      },
      Kind::missingSpecialToken, "Unable to resolve required special token '<|embed_token|>'.");
}

// A tiny random Jina checkpoint over the Qwen3 vocabulary with the two markers after it, against
// the cosines of transformers' hidden states through a numpy projector
// (fixtures/make_tiny_qwen3_rerankers.py).
TEST(JinaRerankerModel, ScoresOfTransformers) {
  const auto golden = nlohmann::json::parse(
      llmtest::readText(llmtest::tinyFolder("tiny-jina-reranker") / "golden.json"));
  auto model =
      std::dynamic_pointer_cast<JinaRerankerModel>(llmtest::loadTinyModel("tiny-jina-reranker"));
  ASSERT_NE(model, nullptr);
  const auto markers = golden["markers"].get<Ids>();
  const auto expected = golden["scores"].get<std::vector<double>>();
  // The marker ids come from the fixture, query marker first, because this checkpoint's vocabulary
  // places them elsewhere than the 1000 and 1001 used above.
  const auto scores = model->score(RerankerInput{golden["token_ids"].get<Ids>(), std::nullopt,
                                                 RerankerMarkerTokenIds{markers[0], markers[1]}},
                                   static_cast<std::int64_t>(expected.size()));
  ASSERT_EQ(scores.size(), expected.size());
  for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], expected[i], 1e-5) << i;
}

// The tokenizer gets the marker strings in the order that gives them ids 1000 and 1001, both
// within the model's vocabulary of 1010.
ModelContainer containerOf(std::shared_ptr<LanguageModel> model) {
  return ModelContainer(ModelContext(ModelConfiguration::fromDirectory("/models/jina"),
                                     std::move(model),
                                     std::make_shared<StandInUserInputProcessor>(),
                                     std::make_shared<ControlTokenizer>(std::vector<std::string>{
                                         "<|rerank_token|>", "<|embed_token|>"})));
}

TEST(JinaRerankerModel, ListwiseScoresThroughTheContainer) {
  const RerankExecutionOptions options{1, 4096, 1, RerankTruncationPolicy::truncate};
  auto jina = containerOf(reranker());
  const auto scores =
      listwiseRerankerScores(jina, "query", {"a", "bb", "ccc"}, std::nullopt, 4096, 8, options);
  ASSERT_EQ(scores.size(), 3u);
  // A cosine lies between -1 and 1, and nan fails both comparisons.
  for (double s : scores) EXPECT_TRUE(s >= -1.0 && s <= 1.0) << s;
  // No documents give an empty result, not an error, even with a document limit of 0. The next
  // call has 3 documents against a limit of 2 and is refused.
  EXPECT_TRUE(listwiseRerankerScores(jina, "q", {}, std::nullopt, 10, 0, options).empty());
  expectError(
      [&] {
        listwiseRerankerScores(jina, "q", {"a", "b", "c"}, std::nullopt, 10, 2, options);
      },
      Kind::tooManyDocuments, "Reranker received 3 documents, exceeding the limit of 2.");

  auto plain = containerOf(create(2, 2, false));
  expectError([&] { listwiseRerankerScores(plain, "q", {"a"}, std::nullopt, 4096, 8, options); },
              Kind::unsupportedModel, "Qwen3Model does not expose listwise reranker scores.");
  // The container must still run work after the refused call, so the exception may not leave it
  // blocked.
  EXPECT_EQ(plain.perform([](ModelContext&) { return 1; }), 1);
}

}  // namespace
