/*
 * Provides a model that is cheap to build and run, with hooks through which a test can watch and
 * steer preparation. TinyConfiguration sizes both the modules and the tensors of randomWeights, so
 * a checkpoint fits a model only when both come from equal configurations. prepare() touches
 * nothing but the counter and the failure switch, while calling the model is a plain pass through
 * its three stages with no state kept between calls.
 */
#pragma once

// A small language model for the loading tests: an embedding, a stack of linear layers and an
// output head, configured by config.json's "hidden_size", "vocab_size" and "num_hidden_layers".

#include <mlx/mlx.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/model/LanguageModel.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"

namespace loadtest {

namespace mx = mlx::core;

// With the defaults the embedding weight is 16 by 8, the two layers are 8 by 8 and the head weight
// is 16 by 8.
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

  // Counts failed calls too, since prepare() increments it before it throws.
  int prepareCalls = 0;
  // Takes effect at the next prepare() call and stays on until it is cleared.
  bool failPrepare = false;

  std::shared_ptr<nn::Embedding> embedTokens;       // "embed_tokens"
  std::vector<std::shared_ptr<nn::Linear>> layers;  // "layers"
  std::shared_ptr<nn::Linear> lmHead;               // "lm_head"
};

using namespace VantrelCommon;

inline TinyLanguageModel::TinyLanguageModel(const TinyConfiguration& configuration)
    : embedTokens(
          std::make_shared<nn::Embedding>(configuration.vocabularySize, configuration.hiddenSize)),
      lmHead(std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.vocabularySize,
                                          false)) {
  for (int i = 0; i < configuration.layerCount; ++i) {
    layers.push_back(
        std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.hiddenSize, false));
  }
  registerModule("embed_tokens", embedTokens);
  // Registered once the vector is full; an entry's index is part of its parameter path, as in
  // "layers.0.weight".
  registerModules("layers", layers);
  registerModule("lm_head", lmHead);
}

inline void TinyLanguageModel::prepare() {
  ++prepareCalls;
  if (failPrepare) throw std::runtime_error("prepare failed on purpose");
}

// Nothing is prefilled: the whole prompt comes back as tokens, and the cache, state and prefill
// settings go unread.
inline PrepareResult TinyLanguageModel::prepare(const LMInput& input, const KVCacheList&,
                                                const std::optional<LMOutput::State>&,
                                                const PrefillParameters&) {
  return PrepareResult::tokens(input.text);
}

inline mx::array TinyLanguageModel::operator()(const mx::array& inputs,
                                               const std::optional<KVCacheList>&) {
  auto h = (*embedTokens)(inputs);
  // Input and output widths are equal here, so the chain works for any layer count, zero included.
  for (auto& layer : layers) h = (*layer)(h);
  return (*lmHead)(h);
}

inline Weights TinyLanguageModel::randomWeights(const TinyConfiguration& c, std::uint64_t seed) {
  auto random = [&](mx::Shape shape, std::uint64_t offset) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed + offset));
  };
  Weights weights;
  weights.insert({"embed_tokens.weight", random({c.vocabularySize, c.hiddenSize}, 0)});
  for (int i = 0; i < c.layerCount; ++i) {
    weights.insert({"layers." + std::to_string(i) + ".weight",
                    random({c.hiddenSize, c.hiddenSize}, 1 + static_cast<std::uint64_t>(i))});
  }
  // Layer i draws with offset 1 + i, so offset 1000 keeps the head's key apart from theirs for up
  // to 999 layers.
  weights.insert({"lm_head.weight", random({c.vocabularySize, c.hiddenSize}, 1000)});
  return weights;
}

}  // namespace loadtest
