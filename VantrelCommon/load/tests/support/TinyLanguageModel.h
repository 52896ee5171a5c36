#pragma once

// A small language model for the loading tests: an embedding, a stack of linear layers and an
// output head, configured by config.json's "hidden_size", "vocab_size" and "num_hidden_layers".

#include <memory>
#include <string>
#include <vector>

#include "VantrelCommon/model/LanguageModel.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"

namespace loadtest {

namespace mx = mlx::core;

struct TinyConfiguration {
  int hiddenSize = 8;
  int vocabularySize = 16;
  int layerCount = 2;
};

class TinyLanguageModel : public VantrelCommon::LanguageModel {
 public:
  explicit TinyLanguageModel(const TinyConfiguration& configuration);

  using LanguageModel::prepare;
  void prepare() override;
  VantrelCommon::PrepareResult prepare(const VantrelCommon::LMInput& input,
                                       const VantrelCommon::KVCacheList& cache,
                                       const std::optional<VantrelCommon::LMOutput::State>& state,
                                       const VantrelCommon::PrefillParameters& prefill) override;
  using LanguageModel::operator();
  mx::array operator()(const mx::array& inputs,
                       const std::optional<VantrelCommon::KVCacheList>& cache) override;

  // The checkpoint of this model: seeded random tensors by name.
  static VantrelCommon::Weights randomWeights(const TinyConfiguration& configuration,
                                              std::uint64_t seed);

  int prepareCalls = 0;
  bool failPrepare = false;

  std::shared_ptr<nn::Embedding> embedTokens;       // "embed_tokens"
  std::vector<std::shared_ptr<nn::Linear>> layers;  // "layers"
  std::shared_ptr<nn::Linear> lmHead;               // "lm_head"
};

}  // namespace loadtest
