/*
 * Runs token ids through an embedding, a chain of square linear layers and an output head, and
 * makes random checkpoints that fit this network. The constructor registers the modules under the
 * names that randomWeights uses as key prefixes, so the two must change together. The forward pass
 * reads no cache, and the prepare overload that takes an input hands the prompt back unprocessed.
 */
#include "support/TinyLanguageModel.h"

#include <mlx/mlx.h>

#include <stdexcept>

namespace loadtest {

using namespace VantrelCommon;

TinyLanguageModel::TinyLanguageModel(const TinyConfiguration& configuration)
    : embedTokens(
          std::make_shared<nn::Embedding>(configuration.vocabularySize, configuration.hiddenSize)),
      lmHead(std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.vocabularySize,
                                          false)) {
  for (int i = 0; i < configuration.layerCount; ++i) {
    layers.push_back(
        std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.hiddenSize, false));
  }
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("lm_head", lmHead);
}

void TinyLanguageModel::prepare() {
  ++prepareCalls;
  if (failPrepare) throw std::runtime_error("prepare failed on purpose");
}

PrepareResult TinyLanguageModel::prepare(const LMInput& input, const KVCacheList&,
                                         const std::optional<LMOutput::State>&,
                                         const PrefillParameters&) {
  return PrepareResult::tokens(input.text);
}

mx::array TinyLanguageModel::operator()(const mx::array& inputs,
                                        const std::optional<KVCacheList>&) {
  auto h = (*embedTokens)(inputs);
  for (auto& layer : layers) h = (*layer)(h);
  return (*lmHead)(h);
}

Weights TinyLanguageModel::randomWeights(const TinyConfiguration& c, std::uint64_t seed) {
  auto random = [&](mx::Shape shape, std::uint64_t offset) {
    // A key of its own per tensor makes the values depend on the seed and offset alone, not on the
    // order of the calls.
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed + offset));
  };
  Weights weights;
  weights.insert({"embed_tokens.weight", random({c.vocabularySize, c.hiddenSize}, 0)});
  for (int i = 0; i < c.layerCount; ++i) {
    weights.insert({"layers." + std::to_string(i) + ".weight",
                    random({c.hiddenSize, c.hiddenSize}, 1 + static_cast<std::uint64_t>(i))});
  }
  // Weights are stored as output by input, so the head built as (hidden, vocabulary) gets the
  // shape {vocabulary, hidden}.
  weights.insert({"lm_head.weight", random({c.vocabularySize, c.hiddenSize}, 1000)});
  return weights;
}

}  // namespace loadtest
