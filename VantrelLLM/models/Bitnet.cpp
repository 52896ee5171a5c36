/*
 * Turns a JSON configuration into a decoder whose projections are ternary layers. One key table
 * drives both decoding and encoding; the decoded values become a DecoderLayout, which
 * checkConstructionLimits tests and the model and its blocks are built from. BitnetModel hands the
 * shared decoder a factory that makes one block per call, each with its own attention and MLP. In
 * both of these an extra RMS norm sits just before the last projection, so its width must match
 * what the earlier projections produce. The limits should be checked before a model is built, as
 * the constructors here take the sizes as given.
 */
#include "VantrelLLM/models/Bitnet.h"

#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "nn/Activations.h"

namespace VantrelLLM {

// The table is built on the first call and shared afterwards. Reading and writing use the same
// entries, so a field added here reaches both decode and encode.
const ConfigurationKeys<BitnetConfiguration>& BitnetConfiguration::keys() {
  using C = BitnetConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .defaulted("model_type", &C::modelType)
                            .with(llamaSizeKeys<C>)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .optional(llamaKeys::headDim, &C::headDimensions)
                            .optional(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .optional(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .defaulted(llamaKeys::attentionBias, &C::attentionBias)
                            .defaulted(llamaKeys::mlpBias, &C::mlpBias)
                            .with(llamaRopeKeys<C>)
                            .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings);
  return k;
}

BitnetConfiguration BitnetConfiguration::decode(const json::Decoder& decoder) {
  auto r = keys().decode(decoder.container());
  // After this step a decoded configuration has kvHeads set. A struct filled by hand may leave it
  // empty, which is why resolvedKVHeads repeats the fallback.
  if (!r.kvHeads) r.kvHeads = r.attentionHeads;
  return r;
}

void BitnetConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// An explicit head_dim wins; without one, a hidden size of 2560 and 20 heads give 128.
int BitnetConfiguration::resolvedHeadDimensions() const {
  return headDimensionsOr(headDimensions, hiddenSize, attentionHeads);
}

DecoderLayout BitnetConfiguration::layout() const {
  const int headDim = resolvedHeadDimensions();
  // The rotary factory captures copies of its settings rather than this object, so a layout may
  // outlive the configuration it came from. The single attention_bias flag sets the bias of the
  // output projection as well as that of the queries, keys and values.
  return {.hiddenSize = hiddenSize,
          .hiddenLayers = hiddenLayers,
          .intermediateSize = intermediateSize,
          .attentionHeads = attentionHeads,
          .kvHeads = resolvedKVHeads(),
          .headDim = headDim,
          .vocabularySize = vocabularySize,
          .rmsNormEps = rmsNormEps,
          .qkvBias = attentionBias,
          .outputBias = attentionBias,
          .mlpBias = mlpBias,
          .tieWordEmbeddings = tieWordEmbeddings,
          .rope = [headDim, base = ropeTheta, traditional = ropeTraditional, scaling = ropeScaling,
                   positions = maxPositionEmbeddings] {
            return initializeRope(headDim, base, traditional, scaling, positions);
          }};
}

void BitnetConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  layout().check(context);
  const int headDim = resolvedHeadDimensions();
  // Takes a 64-bit width so that a product of two ints can be tested without overflow. A width of
  // 90 is rejected, since 90 % 4 is 2.
  auto multipleOf4 = [&](const std::string& what, long long width) {
    if (width % 4 != 0) {
      throw ModelFactoryError::invalidConfiguration(
          context + ": " + what + " must be a multiple of 4 for the ternary layers, got " +
          std::to_string(width));
    }
  };
  multipleOf4(llamaKeys::hiddenSize, hiddenSize);
  multipleOf4(llamaKeys::intermediateSize, intermediateSize);
  multipleOf4("num_key_value_heads × head_dim",
              static_cast<long long>(resolvedKVHeads()) * headDim);
  // The query width needs no multiple-of-4 test of its own, because it must equal hidden_size,
  // which has just passed one. With 20 heads of 128 the joined heads are 2560 wide, the width
  // attn_sub_norm is built for.
  if (static_cast<long long>(attentionHeads) * headDim != hiddenSize) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": num_attention_heads × head_dim (" +
        std::to_string(static_cast<long long>(attentionHeads) * headDim) +
        ") must equal hidden_size (" + std::to_string(hiddenSize) + ") for attn_sub_norm");
  }
}

BitnetAttention::BitnetAttention(const BitnetConfiguration& args) {
  heads = args.attentionHeads;
  kvHeads = args.resolvedKVHeads();
  headDim = args.resolvedHeadDimensions();
  // One over the square root of the head width: 0.125 for a width of 64.
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  rope = args.layout().rope();
  const int h = args.hiddenSize;
  const bool bias = args.attentionBias;
  qProj = std::make_shared<BitLinear>(h, heads * headDim, bias, false);
  kProj = std::make_shared<BitLinear>(h, kvHeads * headDim, bias, false);
  vProj = std::make_shared<BitLinear>(h, kvHeads * headDim, bias, false);
  oProj = std::make_shared<BitLinear>(heads * headDim, h, bias, false);
  attnSubNorm = std::make_shared<nn::RMSNorm>(h, args.rmsNormEps);
  registerModule("q_proj", qProj);
  registerModule("k_proj", kProj);
  registerModule("v_proj", vProj);
  registerModule("o_proj", oProj);
  registerModule("attn_sub_norm", attnSubNorm);
}

mx::array BitnetAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                      KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // The last axis resolves to the head width, and the transpose gives [B, heads, L, headDim], so
  // that attention runs over positions within each head.
  auto q = mx::transpose(mx::reshape((*qProj)(x), {B, L, heads, -1}), {0, 2, 1, 3});
  auto k = mx::transpose(mx::reshape((*kProj)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  auto v = mx::transpose(mx::reshape((*vProj)(x), {B, L, kvHeads, -1}), {0, 2, 1, 3});
  // Rotation comes before the cache update because it takes its position offset from the cache,
  // which must not yet count this step's L tokens.
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1});
  return (*oProj)((*attnSubNorm)(o));
}

BitnetMLP::BitnetMLP(const BitnetConfiguration& args)
    : gateProj(
          std::make_shared<BitLinear>(args.hiddenSize, args.intermediateSize, args.mlpBias, false)),
      downProj(
          std::make_shared<BitLinear>(args.intermediateSize, args.hiddenSize, args.mlpBias, false)),
      upProj(
          std::make_shared<BitLinear>(args.hiddenSize, args.intermediateSize, args.mlpBias, false)),
      ffnSubNorm(std::make_shared<nn::RMSNorm>(args.intermediateSize, args.rmsNormEps)) {
  registerModule("gate_proj", gateProj);
  registerModule("down_proj", downProj);
  registerModule("up_proj", upProj);
  registerModule("ffn_sub_norm", ffnSubNorm);
}

// The gate is zero for negative inputs and grows with the square of positive ones: a gate value of
// 3 and an up value of 0.5 give 4.5, while a gate value of -2 gives 0.
mx::array BitnetMLP::operator()(const mx::array& x) {
  return (*downProj)((*ffnSubNorm)(nn::reluSquared((*gateProj)(x)) * (*upProj)(x)));
}

BitnetTransformerBlock::BitnetTransformerBlock(const BitnetConfiguration& args)
    : DecoderBlock(args.layout(), std::make_shared<BitnetAttention>(args),
                   std::make_shared<BitnetMLP>(args)) {}

BitnetModel::BitnetModel(const BitnetConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(
                            configuration.layout(),
                            [&configuration](int) {
                              // The layer index is ignored because the blocks are built alike. The
                              // captured reference is the constructor's parameter, not the member
                              // of the same name, which is initialized after the base class.
                              return std::make_shared<BitnetTransformerBlock>(configuration);
                            })),
      configuration(configuration) {}

}  // namespace VantrelLLM
