/*
 * Token ids pass through the embedding, the blocks in order and the head, which gives logits over
 * the vocabulary. Children are registered under names that join into parameter paths such as
 * layers.2.mlp.up_proj, and adapters and weight files address them by these paths. The members are
 * public so that tests can reach single layers. The free functions give a model repeatable
 * weights, build inputs and compare results.
 */
#pragma once

// A small language model for the adapter tests: an embedding, blocks of an attention-like part
// (a projection and a norm) and a gated feed-forward part (two projections), and a head. The
// blocks are its LoRA layers; "mlp.up_proj" and "attn.q_proj" are their default keys.

#include <mlx/mlx.h>

#include <memory>
#include <optional>
#include <vector>

#include "VantrelCommon/model/LanguageModel.h"
#include "VantrelCommon/model/LoRAModel.h"
#include "nn/Embedding.h"
#include "nn/Linear.h"
#include "nn/Normalization.h"

namespace loratest {

namespace mx = mlx::core;
using namespace VantrelCommon;

// Maps hidden to hidden features so that the input can be passed on as the residual. It does not
// mix positions, so a token's output does not depend on its neighbours.
class ToyAttention : public nn::Module {
 public:
  explicit ToyAttention(int hidden)
      : qProj(std::make_shared<nn::Linear>(hidden, hidden, false)),
        norm(std::make_shared<nn::RMSNorm>(hidden)) {
    registerModule("q_proj", qProj);
    registerModule("norm", norm);
  }
  mx::array operator()(const mx::array& x) { return qProj->withResidual((*norm)(x), x); }
  // Tests read lora_a through this member once adapters are attached, so it has to stay the same
  // layer that the call runs.
  std::shared_ptr<nn::Linear> qProj;
  std::shared_ptr<nn::RMSNorm> norm;
};

// Widens to twice the hidden size, applies tanh, narrows again and adds the input. With 16
// features the up projection gives 32, which sets the width of its lora_b. One projection has a
// bias and the other has none, so adapters meet both kinds.
class ToyMLP : public nn::Module {
 public:
  explicit ToyMLP(int hidden)
      : upProj(std::make_shared<nn::Linear>(hidden, 2 * hidden, true)),
        downProj(std::make_shared<nn::Linear>(2 * hidden, hidden, false)) {
    registerModule("up_proj", upProj);
    registerModule("down_proj", downProj);
  }
  mx::array operator()(const mx::array& x) {
    return mx::add(x, (*downProj)(mx::tanh((*upProj)(x))));
  }
  std::shared_ptr<nn::Linear> upProj;
  std::shared_ptr<nn::Linear> downProj;
};

class ToyBlock : public nn::Module {
 public:
  explicit ToyBlock(int hidden)
      : attn(std::make_shared<ToyAttention>(hidden)), mlp(std::make_shared<ToyMLP>(hidden)) {
    registerModule("attn", attn);
    registerModule("mlp", mlp);
  }
  mx::array operator()(const mx::array& x) { return (*mlp)((*attn)(x)); }
  std::shared_ptr<ToyAttention> attn;
  std::shared_ptr<ToyMLP> mlp;
};

class ToyLoRAModel : public LanguageModel, public LoRAModel {
 public:
  ToyLoRAModel(int vocabulary = 128, int hidden = 16, int blocks = 3)
      : embedTokens(std::make_shared<nn::Embedding>(vocabulary, hidden)),
        lmHead(std::make_shared<nn::Linear>(hidden, vocabulary, false)) {
    for (int i = 0; i < blocks; ++i) layers.push_back(std::make_shared<ToyBlock>(hidden));
    registerModule("embed_tokens", embedTokens);
    // Blocks are named by position, layers.0 to layers.2 with the default count.
    registerModules("layers", layers);
    registerModule("lm_head", lmHead);
  }

  using LanguageModel::prepare;
  // Counts its calls so that a test can tell whether preparation happened.
  void prepare() override { ++prepareCalls; }
  PrepareResult prepare(const LMInput& input, const KVCacheList&,
                        const std::optional<LMOutput::State>&, const PrefillParameters&) override {
    // Hands the whole prompt back as tokens still to be processed, without running the model or
    // touching the cache.
    return PrepareResult::tokens(input.text);
  }
  using LanguageModel::operator();
  // The cache is ignored. As no layer mixes positions, feeding a sequence in pieces gives the same
  // logits as feeding it at once.
  mx::array operator()(const mx::array& inputs, const std::optional<KVCacheList>&) override {
    auto x = (*embedTokens)(inputs);
    for (const auto& block : layers) x = (*block)(x);
    return (*lmHead)(x);
  }
  // Order matters: a configuration that covers fewer layers than there are adapts the last ones.
  // The pointers are shared, so changes to the returned blocks reach the model.
  std::vector<std::shared_ptr<nn::Module>> loraLayers() const override {
    return {layers.begin(), layers.end()};
  }

  int prepareCalls = 0;
  std::shared_ptr<nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<ToyBlock>> layers;
  std::shared_ptr<nn::Linear> lmHead;
};

// The model's parameters replaced by seeded normal values of scale 0.3 (evaluated).
inline void randomize(nn::Module& model, std::uint64_t seed) {
  // This seeds MLX's global generator, so it also affects random values drawn later. The same seed
  // and model structure give the same weights.
  mx::random::seed(seed);
  std::vector<std::pair<std::string, mx::array>> values;
  for (const auto& [key, value] : model.parameters().flattened()) {
    values.emplace_back(key, mx::multiply(mx::random::normal(value.shape()), mx::array(0.3f)));
  }
  model.update(nn::ModuleParameters::unflattened(values));
  std::vector<mx::array> arrays;
  // The arrays are read from the model again so that the ones it now holds are evaluated; MLX
  // would otherwise put off the work until first use.
  for (const auto& [_, a] : model.parameters().flattened()) arrays.push_back(a);
  mx::eval(arrays);
}

// Builds a batch of one row, [1, n], the shape the model expects for token ids.
inline mx::array tokens(std::vector<int> ids) {
  const int n = static_cast<int>(ids.size());
  return mx::array(ids.begin(), {1, n}, mx::int32);
}

// Casting both sides to float32 lets results of different precision be compared. Shapes are
// broadcast and not checked, so a test that cares about them must compare them itself.
inline float maxDifference(const mx::array& a, const mx::array& b) {
  return mx::max(mx::abs(mx::subtract(mx::astype(a, mx::float32), mx::astype(b, mx::float32))))
      .item<float>();
}

}  // namespace loratest
