/*
 * Builds a small decoder whose blocks normalize their own inputs, starting from a configuration
 * read through one key table. The layout method derives the head size, MLP width and rotary
 * factory, and the model constructor gives that layout to the shared decoder together with a
 * factory for the blocks. In a forward pass each block adds the attention result to its input,
 * then adds the MLP result to that sum. Weights go through sanitize, which removes rotary entries
 * before the shared clean-up.
 */
#include "VantrelLLM/models/Lille130m.h"

#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

// The table is built on the first call and then shared. decode and encode both go through it, so a
// key added here is read and written alike.
const ConfigurationKeys<Lille130mConfiguration>& Lille130mConfiguration::keys() {
  using C = Lille130mConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .required("model_type", &C::modelType)
                            .required("block_size", &C::blockSize)
                            .required("layer_norm_eps", &C::layerNormEps)
                            .required("n_embd", &C::hiddenSize)
                            .required("n_head", &C::attentionHeads)
                            .required("n_kv_heads", &C::kvHeads)
                            .required("n_layer", &C::hiddenLayers)
                            .required(llamaKeys::ropeTheta, &C::ropeTheta)
                            .required(llamaKeys::vocabSize, &C::vocabularySize);
  return k;
}

Lille130mConfiguration Lille130mConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Lille130mConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// Passes no explicit head size, as the key table has none. The layout, the rotary embedding and
// the projections all take their head size from here, which keeps their shapes in agreement.
int Lille130mConfiguration::headDim() const {
  return headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
}

int Lille130mConfiguration::mlpWidth() const {
  // The product is taken in 64 bits because 8 × n_embd can exceed an int. The division truncates:
  // n_embd 640 gives 5120 / 3 = 1706, then 1706 / 256 = 6.66 rounds to 7, for a width of 1792.
  const long long t = 8LL * hiddenSize / 3;
  const float u = std::round(static_cast<float>(t) / 256.0f);
  const long long width = 256LL * static_cast<long long>(u);
  // A small model can round to zero, as n_embd 32 does (85 / 256 = 0.33), and then gets width 1.
  // The upper bound of 2^30 keeps the cast to int in range.
  return width < 1 ? 1 : static_cast<int>(std::min<long long>(width, 1LL << 30));
}

DecoderLayout Lille130mConfiguration::layout() const {
  const int dims = headDim();
  return {.hiddenSize = hiddenSize,
          .hiddenLayers = hiddenLayers,
          .intermediateSize = mlpWidth(),
          .attentionHeads = attentionHeads,
          .kvHeads = kvHeads,
          .headDim = dims,
          .vocabularySize = vocabularySize,
          .rmsNormEps = layerNormEps,
          .tieWordEmbeddings = true,
          .rope = [dims, base = ropeTheta]() -> std::shared_ptr<nn::RoPELayer> {
            // The lambda owns copies of dims and base, so it can be called after the configuration
            // is gone. Each call makes a new rotary module.
            return std::make_shared<nn::RoPE>(dims, true, base, 1.0f);
          }};
}

void Lille130mConfiguration::checkConstructionLimits() const {
  layout().check(std::string(kTypeName));
}

Lille130mAttention::Lille130mAttention(const Lille130mConfiguration& args)
    : norm(std::make_shared<nn::RMSNorm>(args.hiddenSize, args.layerNormEps)) {
  heads = args.attentionHeads;
  kvHeads = args.kvHeads;
  headDim = args.headDim();
  // One over the square root of the head size: 64 gives 0.125.
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  // Takes the rotary module from the layout's factory, so the attention and the layout cannot
  // differ in base or pair order.
  rope = args.layout().rope();
  // With 10 heads, 2 key/value heads and head size 64 the output is (10 + 4) × 64 = 896 wide. The
  // forward pass cuts it in the same order and by the same sizes.
  qkvProj = std::make_shared<nn::Linear>(args.hiddenSize, (heads + 2 * kvHeads) * headDim, false);
  outProj = std::make_shared<nn::Linear>(heads * headDim, args.hiddenSize, false);
  registerModule("norm", norm);
  registerModule("qkv_proj", qkvProj);
  registerModule("out_proj", outProj);
}

mx::array Lille130mAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                         KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  auto y = (*qkvProj)((*norm)(x));
  const int qWidth = heads * headDim;
  const int kvWidth = kvHeads * headDim;
  // For the 896 wide example the queries are columns 0 to 640, the keys 640 to 768 and the values
  // 768 to 896. Changing this order would misread trained weights without any shape error when the
  // widths match.
  auto q = mx::slice(y, {0, 0, 0}, {B, L, qWidth});
  auto k = mx::slice(y, {0, 0, qWidth}, {B, L, qWidth + kvWidth});
  auto v = mx::slice(y, {0, 0, qWidth + kvWidth}, {B, L, qWidth + 2 * kvWidth});
  q = mx::transpose(mx::reshape(q, {B, L, heads, -1}), {0, 2, 1, 3});
  k = mx::transpose(mx::reshape(k, {B, L, kvHeads, -1}), {0, 2, 1, 3});
  v = mx::transpose(mx::reshape(v, {B, L, kvHeads, -1}), {0, 2, 1, 3});
  // Both rotations come before attentionWithCacheUpdate, so queries and keys see the cache in the
  // same state.
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*outProj)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

Lille130mMLP::Lille130mMLP(const Lille130mConfiguration& args)
    : norm(std::make_shared<nn::RMSNorm>(args.hiddenSize, args.layerNormEps)) {
  gate = std::make_shared<nn::Linear>(args.hiddenSize, args.mlpWidth(), false);
  up = std::make_shared<nn::Linear>(args.hiddenSize, args.mlpWidth(), false);
  down = std::make_shared<nn::Linear>(args.mlpWidth(), args.hiddenSize, false);
  registerModule("norm", norm);
  registerModule("gate_proj", gate);
  registerModule("up_proj", up);
  registerModule("down_proj", down);
}

// The base class runs the gated MLP on the projections set in the constructor; only the
// normalization is added here.
mx::array Lille130mMLP::operator()(const mx::array& x) {
  return DecoderMLP::operator()((*norm)(x));
}

Lille130mBlock::Lille130mBlock(const Lille130mConfiguration& args) {
  attention = std::make_shared<Lille130mAttention>(args);
  mlp = std::make_shared<Lille130mMLP>(args);
  registerModule("attention", attention);
  registerModule("feed_forward", mlp);
}

// Hands the raw h to the attention and the raw sum to the MLP. Normalizing here as well would
// apply a norm twice.
mx::array Lille130mBlock::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                     KVCache* cache) {
  auto x = h + (*attention)(h, mask, cache);
  return x + (*mlp)(x);
}

// The block factory refers to the constructor's argument rather than to the member, which is
// initialized only after the base class. It ignores its int argument, so the blocks are all built
// alike.
Lille130mModel::Lille130mModel(const Lille130mConfiguration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(
              configuration.layout(),
              [&configuration](int) { return std::make_shared<Lille130mBlock>(configuration); },
              std::make_shared<nn::RMSNorm>(configuration.hiddenSize, configuration.layerNormEps),
              DecoderModelKeys{.embedding = "tok_embeddings"}),
          "transformer"),
      configuration(configuration) {}

Weights Lille130mModel::sanitize(Weights weights) {
  // Matches the text anywhere in the key, so entries nested under a layer go too. The model
  // registers no parameter by that name.
  std::erase_if(weights, [](const auto& entry) {
    return entry.first.find("rotary_emb") != std::string::npos;
  });
  return DenseDecoderModel::sanitize(std::move(weights));
}

}  // namespace VantrelLLM
