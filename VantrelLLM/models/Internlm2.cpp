/*
 * Decodes and checks the configuration, then builds a decoder whose attention, MLP and block
 * replace the standard ones to match different weight names. Attention makes one packed projection
 * and cuts it into queries, keys and values before the usual rotation and cached attention. The
 * MLP and block only fill in and register the layers, and their forward passes are inherited. The
 * model adds the output head, or reuses the embedding matrix when the two are tied, and drops
 * weights that have no module to receive them.
 */
#include "VantrelLLM/models/Internlm2.h"

#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

namespace {

// Runs only from decode(), where the container can tie the error to its key. A configuration
// filled in by code does not pass through here, so positionScale() looks up both entries for
// itself.
void checkRopeScaling(const json::KeyedContainer& c, const StringOrNumberMap& scaling) {
  if (!scaling.contains("factor") || !scaling.contains("type")) {
    throw c.dataCorruptedError(llamaKeys::ropeScaling,
                               R"(rope_scaling must contain keys ["factor", "type"])");
  }
  // at() finds its entry because of the test above. The pointer is null when the value is not a
  // string, so it is tested before being read.
  const auto* type = scaling.at("type").stringValue();
  if (!type || (*type != "linear" && *type != "dynamic")) {
    throw c.dataCorruptedError(llamaKeys::ropeScaling,
                               "rope_scaling 'type' currently only supports 'linear' or 'dynamic'");
  }
}

}  // namespace

const ConfigurationKeys<InternLM2Configuration>& InternLM2Configuration::keys() {
  using C = InternLM2Configuration;
  static const auto k = ConfigurationKeys<C>()
                            .with(llamaSizeKeys<C>)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .defaulted(llamaKeys::numKeyValueHeads, &C::kvHeads,
                                       [](const C& c) { return c.attentionHeads; })
                            .required(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .with(llamaRopeKeys<C>)
                            .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .defaulted("bias", &C::bias);
  return k;
}

InternLM2Configuration InternLM2Configuration::decode(const json::Decoder& decoder) {
  const auto c = decoder.container();
  auto r = keys().decode(c);
  if (r.ropeScaling) checkRopeScaling(c, *r.ropeScaling);
  return r;
}

void InternLM2Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

// A "linear" type with factor 2 gives 0.5, so position 10 is rotated as position 5. A "dynamic"
// type with the same factor gives 1, and its factor is not read at all.
float InternLM2Configuration::positionScale() const {
  if (!ropeScaling) return 1;
  auto type = ropeScaling->find("type");
  auto factor = ropeScaling->find("factor");
  if (type == ropeScaling->end() || factor == ropeScaling->end()) return 1;
  if (!type->second.stringValue() || *type->second.stringValue() != "linear") return 1;
  const auto value = factor->second.asFloat();
  if (!value) throw ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a float");
  // Writing the test as !(x > 0) also refuses NaN, which x <= 0 would let through. Infinity is
  // refused because its reciprocal would be a scale of 0, putting all positions at the same place.
  if (!(*value > 0) || !std::isfinite(*value)) {
    throw ModelFactoryError::invalidConfiguration("ropeScaling.factor must be a positive number");
  }
  return 1 / *value;
}

DecoderLayout InternLM2Configuration::layout() const {
  const int headDim = headDimensionsOr(std::nullopt, hiddenSize, attentionHeads);
  DecoderLayout layout = recordLayout(*this, headDim, rmsNormEps);
  // The scale is computed here, not when the factory is called, so a bad factor throws from
  // layout() itself and thus also from checkConstructionLimits().
  layout.rope = [headDim, positions = maxPositionEmbeddings, traditional = ropeTraditional,
                 base = ropeTheta, scale = positionScale()]() -> std::shared_ptr<nn::RoPELayer> {
    return std::make_shared<Internlm2DynamicNTKScalingRoPE>(headDim, positions, traditional, base,
                                                            scale);
  };
  return layout;
}

void InternLM2Configuration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  layout().check(context);
  // The rotary embedding divides the position count by this value, so zero has to be refused
  // before a model is built.
  if (maxPositionEmbeddings < 1) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": max_position_embeddings must be at least 1, got " +
        std::to_string(maxPositionEmbeddings));
  }
}

// The base class is default-constructed, so the fields that the call reads are set here. The group
// size is an integer quotient: kvHeads must be nonzero and divide attentionHeads, or the reshapes
// in the call will not fit.
Internlm2Attention::Internlm2Attention(const InternLM2Configuration& args)
    : kvGroups(args.attentionHeads / args.kvHeads) {
  heads = args.attentionHeads;
  kvHeads = args.kvHeads;
  headDim = args.hiddenSize / args.attentionHeads;
  scale = std::pow(static_cast<float>(headDim), -0.5f);
  rope = args.layout().rope();
  // With 32 query heads, 8 key-value heads and a head width of 128, the packed output is (32 + 16)
  // × 128 = 6144 wide.
  wqkv = std::make_shared<nn::Linear>(args.hiddenSize, (heads + 2 * kvHeads) * headDim, args.bias);
  wo = std::make_shared<nn::Linear>(heads * headDim, args.hiddenSize, args.bias);
  registerModule("wqkv", wqkv);
  registerModule("wo", wo);
}

mx::array Internlm2Attention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                         KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // Each group holds its query heads followed by one key and one value. With 4 queries per group
  // that is 6 slots, and 6144 / (6 × 128) gives 8 groups: slots 0 to 3 are queries, slot 4 the key
  // and slot 5 the value.
  auto p = mx::reshape((*wqkv)(x), {B, L, -1, kvGroups + 2, headDim});
  const int groups = p.shape(2);
  auto q = mx::slice(p, {0, 0, 0, 0, 0}, {B, L, groups, kvGroups, headDim});
  auto k = mx::slice(p, {0, 0, 0, kvGroups, 0}, {B, L, groups, kvGroups + 1, headDim});
  auto v = mx::slice(p, {0, 0, 0, kvGroups + 1, 0}, {B, L, groups, kvGroups + 2, headDim});
  // Folding the groups back keeps their order, so query heads 0 to 3 go with key-value head 0, 4
  // to 7 with head 1, and so on.
  q = mx::transpose(mx::reshape(q, {B, L, heads, -1}), {0, 2, 1, 3});
  k = mx::transpose(mx::reshape(k, {B, L, kvHeads, -1}), {0, 2, 1, 3});
  v = mx::transpose(mx::reshape(v, {B, L, kvHeads, -1}), {0, 2, 1, 3});
  q = applyRotaryPosition(*rope, q, cache);
  k = applyRotaryPosition(*rope, k, cache);
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask);
  return (*wo)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

// The registered names do not follow the order of use: "w2" is the projection back to the model
// width, applied last.
Internlm2MLP::Internlm2MLP(int dimensions, int hiddenDimensions) {
  gate = std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false);
  down = std::make_shared<nn::Linear>(hiddenDimensions, dimensions, false);
  up = std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false);
  registerModule("w1", gate);
  registerModule("w2", down);
  registerModule("w3", up);
}

Internlm2TransformerBlock::Internlm2TransformerBlock(const InternLM2Configuration& args) {
  attention = std::make_shared<Internlm2Attention>(args);
  mlp = std::make_shared<Internlm2MLP>(args.hiddenSize, args.intermediateSize);
  inputLayerNorm = std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps);
  registerModule("attention", attention);
  registerModule("feed_forward", mlp);
  registerModule("attention_norm", inputLayerNorm);
  registerModule("ffn_norm", postAttentionLayerNorm);
}

// The kvHeads_ initializer must keep its parentheses: it means hiddenLayers entries of value
// kvHeads, while braces would make a list of two numbers.
InternLM2Model::InternLM2Model(const InternLM2Configuration& configuration)
    : vocabularySize(configuration.vocabularySize),
      model(std::make_shared<DecoderModelInner>(
          configuration.layout(),
          [&configuration](int) {
            return std::make_shared<Internlm2TransformerBlock>(configuration);
          },
          std::make_shared<nn::RMSNorm>(configuration.hiddenSize, configuration.rmsNormEps),
          DecoderModelKeys{.embedding = "tok_embeddings"})),
      tieWordEmbeddings_(configuration.tieWordEmbeddings),
      kvHeads_(configuration.hiddenLayers, configuration.kvHeads) {
  registerModule("model", model);
  // A null output is what tells the call to project with the embedding matrix instead.
  if (!configuration.tieWordEmbeddings) {
    output =
        std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.vocabularySize, false);
    registerModule("output", output);
  }
}

mx::array InternLM2Model::operator()(const mx::array& tokens,
                                     const std::optional<KVCacheList>& cache) {
  auto h = (*model)(tokens, cache);
  return output ? (*output)(h) : model->embedTokens->asLinear(h);
}

Weights InternLM2Model::sanitize(Weights weights) {
  // The frequencies are searched for anywhere in the name, since they sit below a layer prefix.
  // The head must match from the start, so a longer path that merely contains "output." is kept.
  std::erase_if(weights, [tied = tieWordEmbeddings_](const auto& entry) {
    return entry.first.find("attention.rope.inv_freq") != std::string::npos ||
           (tied && entry.first.starts_with("output."));
  });
  return weights;
}

std::vector<std::shared_ptr<nn::Module>> InternLM2Model::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

}  // namespace VantrelLLM
