#pragma once

// The Jina listwise reranker: a Qwen3 body whose hidden states at the query and document
// markers pass through a two-layer projector; a document's score is the cosine of its
// projected vector with the query's.

#include <memory>
#include <string>
#include <vector>

#include "VantrelCommon/load/AdditionalWeightFilesProviding.h"
#include "VantrelCommon/rerank/ListwiseRerankerScoring.h"
#include "VantrelLLM/models/Qwen3.h"
#include "nn/Linear.h"

namespace VantrelLLM {

// linear2(ReLU(linear1(x))), hiddenSize -> 512 -> 512, without biases.
class JinaRerankerProjector : public nn::Module {
 public:
  explicit JinaRerankerProjector(int hiddenSize);
  mx::array operator()(const mx::array& x);

  std::shared_ptr<nn::Linear> linear1;  // "linear1" [512, H]
  std::shared_ptr<nn::Linear> linear2;  // "linear2" [512, 512]
};

// Not an LLMModel: no adapter layers, no message generator. score() is not reentrant (the
// container's exclusive access serializes it).
class JinaRerankerModel : public LanguageModel,
                          public ListwiseRerankerModel,
                          public KVCacheDimensionProvider,
                          public AdditionalWeightFilesProviding {
 public:
  explicit JinaRerankerModel(const Qwen3Configuration& configuration);

  std::vector<std::string> additionalWeightFiles() const override {
    return {"projector.safetensors"};
  }
  using LanguageModel::sanitize;
  // Renames the projector keys of the published checkpoints.
  Weights sanitize(Weights weights) override;
  using LanguageModel::prepare;
  // No prefill: the whole text is left to process.
  PrepareResult prepare(const LMInput& input, const KVCacheList& cache,
                        const std::optional<LMOutput::State>& state,
                        const PrefillParameters& prefill) override;
  using LanguageModel::operator();
  // Logits [B, L, V] through the tied token embeddings.
  mx::array operator()(const mx::array& tokens, const std::optional<KVCacheList>& cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<double> score(const RerankerInput& input, std::int64_t documentCount) override;

  int vocabularySize;
  std::shared_ptr<Qwen3ModelInner> model;            // "model"
  std::shared_ptr<JinaRerankerProjector> projector;  // "projector"

 private:
  std::vector<int> kvHeads_;
};

}  // namespace VantrelLLM
