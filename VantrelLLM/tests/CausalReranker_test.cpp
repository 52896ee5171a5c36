// Causal reranking over a real tiny Qwen3: one document at a time through chunked prefill with
// caches gives the scores of right-padded batches without caches.

#include <gtest/gtest.h>

#include "VantrelCommon/load/ModelContainer.h"
#include "VantrelCommon/load/UserInputProcessors.h"
#include "VantrelCommon/rerank/CausalRerankerScoring.h"
#include "VantrelLLM/LLMTypeRegistry.h"
#include "VantrelLLM/tests/support/RandomParameters.h"
#include "test-support/ControlTokenizer.h"

using namespace VantrelCommon;

namespace {

TEST(CausalReranker, ChunkedSingleScoresEqualPaddedBatchScores) {
  auto model = VantrelLLM::LLMTypeRegistry::shared().createModel(
      R"({"model_type": "qwen3", "hidden_size": 32, "num_hidden_layers": 2,
          "intermediate_size": 48, "num_attention_heads": 4, "num_key_value_heads": 2,
          "head_dim": 8, "rms_norm_eps": 1e-6, "vocab_size": 1010, "tie_word_embeddings": true})",
      "qwen3");
  test_support::randomizeParameters(*model, 11, 0.3f);
  ModelContainer container(
      ModelContext(ModelConfiguration::fromDirectory("/models/qwen3"), model,
                   std::make_shared<StandInUserInputProcessor>(),
                   std::make_shared<test_support::ControlTokenizer>(
                       std::vector<std::string>{"yes", "no", "<|im_start|>", "<|im_end|>"})));
  const std::vector<std::string> documents{"a longer document about cats", "dogs", "fish tanks"};
  // A prefill step of 16 splits every prompt into several chunks.
  const auto single = causalRerankerScores(container, "pets", documents, std::nullopt, 4096,
                                           {1, 4096, 16, RerankTruncationPolicy::truncate});
  const auto batched = causalRerankerScores(container, "pets", documents, std::nullopt, 4096,
                                            {8, 4096, 16, RerankTruncationPolicy::truncate});
  ASSERT_EQ(single.size(), 3u);
  for (std::size_t i = 0; i < single.size(); ++i) {
    EXPECT_NEAR(batched[i], single[i], 1e-5) << i;
    EXPECT_GT(single[i], 0.0);
    EXPECT_LT(single[i], 1.0);
  }
  EXPECT_NE(single[0], single[1]);
}

}  // namespace
