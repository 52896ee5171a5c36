/*
 * Builds a decoder whose attention works on compressed latents and whose later layers may use
 * experts. attentionShape() gathers the attention dimensions, from which come the layout, each
 * GLM4MoELiteAttention and the weight conversion. The attention keeps one latent per position for
 * the heads to share: embedQ carries queries into the latent space and unembedOut carries results
 * out of it. Checkpoints may hold one joint kv_b_proj matrix instead, so sanitize() splits it into
 * those two, quantizing the pieces again when the source was quantized.
 */
#include "VantrelLLM/models/GLM4MoELite.h"

#include <mlx/mlx.h>

#include <algorithm>

#include "VantrelCommon/load/ModelConfigurationValidating.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/SparseMoeBlock.h"
#include "VantrelLLM/models/DeepseekV3.h"
#include "nn/Activations.h"

namespace VantrelLLM {

const ConfigurationKeys<GLM4MoELiteConfiguration>& GLM4MoELiteConfiguration::keys() {
  using C = GLM4MoELiteConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .required("model_type", &C::modelType)
                            .required("vocab_size", &C::vocabularySize)
                            .required("hidden_size", &C::hiddenSize)
                            .required("intermediate_size", &C::intermediateSize)
                            .required("moe_intermediate_size", &C::moeIntermediateSize)
                            .required("num_hidden_layers", &C::hiddenLayers)
                            .required("num_attention_heads", &C::attentionHeads)
                            .required("num_key_value_heads", &C::kvHeads)
                            .optional("n_shared_experts", &C::nSharedExperts)
                            .optional("n_routed_experts", &C::nRoutedExperts)
                            .required("routed_scaling_factor", &C::routedScalingFactor)
                            .required("kv_lora_rank", &C::kvLoraRank)
                            .optional("q_lora_rank", &C::qLoraRank)
                            .required("qk_rope_head_dim", &C::qkRopeHeadDim)
                            .required("qk_nope_head_dim", &C::qkNopeHeadDim)
                            .required("v_head_dim", &C::vHeadDim)
                            .defaulted("topk_method", &C::topkMethod)
                            .defaulted("scoring_func", &C::scoringFunc)
                            .required("norm_topk_prob", &C::normTopkProb)
                            .required("n_group", &C::nGroup)
                            .required("topk_group", &C::topkGroup)
                            .required("num_experts_per_tok", &C::numExpertsPerTok)
                            .defaulted("moe_layer_freq", &C::moeLayerFreq)
                            .required("first_k_dense_replace", &C::firstKDenseReplace)
                            .required("max_position_embeddings", &C::maxPositionEmbeddings)
                            .required("rms_norm_eps", &C::rmsNormEps)
                            .required("rope_theta", &C::ropeTheta)
                            .optional("rope_scaling", &C::ropeScaling)
                            .defaulted("rope_traditional", &C::ropeTraditional)
                            .required("attention_bias", &C::attentionBias)
                            .defaulted("attention_dropout", &C::attentionDropout)
                            .required("partial_rotary_factor", &C::partialRotaryFactor)
                            .defaulted("tie_word_embeddings", &C::tieWordEmbeddings)
                            .defaulted("num_nextn_predict_layers", &C::numNextnPredictLayers);
  return k;
}

GLM4MoELiteConfiguration GLM4MoELiteConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void GLM4MoELiteConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

bool GLM4MoELiteConfiguration::isMoELayer(int layer) const {
  // The model constructor dereferences nRoutedExperts once this returns true, so the presence flag
  // has to be part of the decision. checkConstructionLimits() passes the same fields to its own
  // test.
  return isLatentMoELayer(layer, nRoutedExperts.has_value(), firstKDenseReplace, moeLayerFreq);
}

GroupedRouting GLM4MoELiteConfiguration::routing() const {
  GroupedRouting r;
  r.topK = numExpertsPerTok;
  r.groups = nGroup;
  r.keptGroups = topkGroup;
  r.groupScore = GroupScore::topTwoSum;
  r.renormalize = normTopkProb;
  r.scalingFactor = routedScalingFactor;
  return r;
}

namespace {

// The factory treats "deepseek_yarn" as "yarn"; the map says so under "type".
std::optional<StringOrNumberMap> rewrittenRopeScaling(
    const std::optional<StringOrNumberMap>& scaling) {
  if (!scaling) return scaling;
  if (ropeScalingType(scaling) != "deepseek_yarn") return scaling;
  // Works on a copy, so the configuration keeps its original type and encode() writes that back.
  // insert_or_assign also covers a map that has no "type" entry yet.
  auto rewritten = *scaling;
  rewritten.insert_or_assign("type", StringOrNumber::string("yarn"));
  return rewritten;
}

}  // namespace

LatentAttentionShape GLM4MoELiteConfiguration::attentionShape() const {
  LatentAttentionShape s;
  s.hiddenSize = hiddenSize;
  s.heads = attentionHeads;
  s.qLoraRank = qLoraRank;
  s.qkNopeHeadDim = qkNopeHeadDim;
  s.qkRopeHeadDim = qkRopeHeadDim;
  s.vHeadDim = vHeadDim;
  s.kvLoraRank = kvLoraRank;
  s.attentionBias = attentionBias;
  s.latentNormEps = rmsNormEps;
  s.ropeTheta = ropeTheta;
  s.maxPositionEmbeddings = maxPositionEmbeddings;
  s.ropeTraditional = ropeTraditional;
  // The rewrite is applied here alone; the limit checks receive the map as it was decoded.
  s.ropeScaling = rewrittenRopeScaling(ropeScaling);
  return s;
}

DecoderLayout GLM4MoELiteConfiguration::layout() const {
  // One latent head serves every query head.
  return latentDecoderLayout(attentionShape(), hiddenLayers, intermediateSize, vocabularySize,
                             rmsNormEps, kvHeads, 1);
}

void GLM4MoELiteConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  auto require = [&](bool condition, const std::string& problem) {
    if (!condition) throw ModelFactoryError::invalidConfiguration(context + ": " + problem);
  };
  checkLatentRoPEAndHeads(ropeScaling, kvHeads, context);
  // The message is built before the condition is looked at, so value_or(0) is needed even for an
  // absent rank, which is allowed.
  require(!qLoraRank || *qLoraRank >= 1,
          "q_lora_rank must be at least 1, got " + std::to_string(qLoraRank.value_or(0)));
  require(numNextnPredictLayers >= 0, "num_nextn_predict_layers must not be negative");
  // The shape is checked before the layout that is derived from it.
  attentionShape().check(context);
  layout().check(context);
  // A configuration in which no layer uses experts returns here, so its topk_method and routing
  // fields are not judged. The lines below may dereference nRoutedExperts.
  if (!usesLatentExperts(nRoutedExperts, hiddenLayers, firstKDenseReplace, moeLayerFreq, context))
    return;
  require(topkMethod == "noaux_tc", "topk_method must be \"noaux_tc\", got \"" + topkMethod + "\"");
  checkLatentExperts(*nRoutedExperts, routing(), moeIntermediateSize, nSharedExperts.value_or(0),
                     hiddenSize, context);
}

// embedQ maps the unrotated part of each head's query from qkNopeHeadDim to kvLoraRank, and
// unembedOut maps kvLoraRank to vHeadDim. Both hold a separate matrix per head, which
// splitKVUpProjection() fills under the names registered here.
GLM4MoELiteAttention::GLM4MoELiteAttention(const LatentAttentionShape& shape)
    : DeepseekV2Attention(shape, false),
      embedQ(std::make_shared<MultiLinear>(shape.qkNopeHeadDim, shape.kvLoraRank, shape.heads)),
      unembedOut(std::make_shared<MultiLinear>(shape.kvLoraRank, shape.vHeadDim, shape.heads)) {
  registerModule("embed_q", embedQ);
  registerModule("unembed_out", unembedOut);
}

mx::array GLM4MoELiteAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                           KVCache* cache) {
  // Expanding a latent c into a key W c and taking its product with a query q equals the product
  // of c with W transposed times q. The query is therefore moved into the latent space once, and
  // the cached latents need no per-head expansion.
  const int B = x.shape(0), L = x.shape(1);
  // The shape argument of split holds cut positions, not sizes. With qkNopeHeadDim 192 and
  // qkRopeHeadDim 64, cutting at 192 yields parts of 192 and 64; only the second is rotated.
  auto q = mx::split(queries(x), mx::Shape{shape.qkNopeHeadDim}, -1);
  auto compressed = mx::split((*kvAProjWithMqa)(x), mx::Shape{shape.kvLoraRank}, -1);
  // The new axis is a head axis of size 1, giving [B, 1, L, rank], which broadcasts over the query
  // heads.
  auto latent = mx::expand_dims((*kvALayerNorm)(compressed[0]), 1);
  auto kRope =
      mx::transpose(mx::reshape(compressed[1], {B, L, 1, shape.qkRopeHeadDim}), {0, 2, 1, 3});
  // The offset is read before the cache takes this step's positions.
  auto qRope = applyRotaryPosition(*rope, q[1], cache);
  kRope = applyRotaryPosition(*rope, kRope, cache);
  // Latent and rotated part lie side by side: rank 512 and rotary width 64 give keys of width 576.
  // The queries must be joined in the same order for the products to line up.
  auto keys = mx::concatenate({latent, kRope}, -1);
  // This local hides the inherited queries() for the rest of the method, so that call has to stay
  // above.
  auto queries = mx::concatenate({(*embedQ)(q[0]), qRope}, -1);
  // The latent also serves as the values, so attention returns a weighted sum of latents for each
  // head. Since unembedOut is linear, applying it to that sum gives the same result as expanding
  // each value first, at the cost of one projection per query position.
  auto o = attentionWithCacheUpdate(queries, keys, latent, cache, scale, mask);
  return output((*unembedOut)(o));
}

GLM4MoELiteModel::GLM4MoELiteModel(const GLM4MoELiteConfiguration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(
              configuration.layout(),
              [layout = configuration.layout(), &configuration](int layer) {
                // As the base class is built before the configuration member, the callback reads
                // the constructor's argument by reference and must not outlive it.
                std::shared_ptr<DecoderMLP> mlp;
                if (configuration.isMoELayer(layer)) {
                  // isMoELayer() was true, so the expert count is present.
                  mlp = std::make_shared<DeepseekV3MoE>(
                      layout.hiddenSize, configuration.moeIntermediateSize,
                      *configuration.nRoutedExperts, configuration.nSharedExperts.value_or(0),
                      configuration.routing(), false, nn::silu);
                } else {
                  mlp = std::make_shared<DecoderMLP>(layout.hiddenSize, layout.intermediateSize,
                                                     false);
                }
                // Dense and expert layers get the same latent attention; the choice above affects
                // the MLP alone.
                return std::make_shared<SparseMoeDecoderBlock>(
                    layout, std::make_shared<GLM4MoELiteAttention>(configuration.attentionShape()),
                    std::move(mlp), "mlp");
              })),
      configuration(configuration) {}

namespace {

mx::array removed(Weights& weights, const std::string& key) {
  // Takes the entry out of the map along with its tensor. The key must exist, because reading
  // mapped() from an empty node is undefined; the callers test for it first.
  auto node = weights.extract(key);
  return node.mapped();
}

std::string shapeText(const mx::array& a) {
  std::string text = "[";
  for (int i = 0; i < static_cast<int>(a.ndim()); ++i)
    text += (i ? ", " : "") + std::to_string(a.shape(i));
  return text + "]";
}

// "<A>.kv_b_proj" into "<A>.embed_q" [H, rank, nope] and "<A>.unembed_out" [H, v, rank].
void splitKVUpProjection(Weights& weights, const std::string& attention,
                         const LatentAttentionShape& shape) {
  const std::string source = attention + ".kv_b_proj";
  // Without the joint matrix there is nothing to split, so tensors already stored as embed_q and
  // unembed_out stay untouched.
  if (!weights.contains(source + ".weight")) return;
  const bool quantized = weights.contains(source + ".scales");
  // Tested before anything is taken out, since removed() needs the key to exist.
  if (quantized && !weights.contains(source + ".biases")) {
    throw nn::UpdateError(
        nn::UpdateError::Kind::keyNotFound, source + ".biases",
        "Key " + source + ".biases not found in the checkpoint, which has " + source + ".scales");
  }
  auto weight = removed(weights, source + ".weight");
  int bits = 0, groupSize = 0;
  const int rank = shape.kvLoraRank;
  if (quantized) {
    auto scales = removed(weights, source + ".scales");
    auto biases = removed(weights, source + ".biases");
    const int groups = scales.ndim() == 2 ? scales.shape(-1) : 0;
    // Quantized rows are packed into 32-bit words, so the bit width follows from the row length.
    // For rank 512, 64 words give 64 * 32 / 512 = 4 bits, and 8 scales per row give groups of 64.
    // The product is formed in 64 bits to avoid overflow. Tensors that are not 2-D produce 0,
    // which leads into the test below.
    bits = weight.ndim() == 2 ? static_cast<int>(std::int64_t{weight.shape(-1)} * 32 / rank) : 0;
    groupSize = groups > 0 ? rank / groups : 0;
    // The order matters: groups == 0 also covers scales that are not 2-D, so scales.shape(0) is
    // read only once that is ruled out.
    if (weight.dtype() != mx::uint32 || groups == 0 ||
        nn::unsupportedQuantization(groupSize, bits, nn::QuantizationMode::Affine) ||
        scales.shape() != biases.shape() || scales.shape(0) != weight.shape(0)) {
      throw nn::UpdateError(nn::UpdateError::Kind::mismatchedSize, source + ".weight",
                            "The quantized " + source + " " + shapeText(weight) + " with scales " +
                                shapeText(scales) + " does not fit kv_lora_rank " +
                                std::to_string(rank));
    }
    // Quantization groups run along the last axis, and the key half is transposed below, so the
    // packed form cannot simply be rearranged.
    weight = mx::dequantize(weight, scales, biases, groupSize, bits, "affine");
  }
  const int nope = shape.qkNopeHeadDim, v = shape.vHeadDim, heads = shape.heads;
  // Guards the reshape and slices below. With 20 heads, nope 192 and v 256 the matrix must have 20
  // * 448 = 8960 rows.
  if (weight.shape() != mx::Shape{heads * (nope + v), rank}) {
    throw nn::UpdateError(nn::UpdateError::Kind::mismatchedSize, source + ".weight",
                          "The shape " + shapeText(weight) + " of " + source +
                              ".weight is not [heads × (nope + v), kv_lora_rank] = [" +
                              std::to_string(heads * (nope + v)) + ", " + std::to_string(rank) +
                              "]");
  }
  // Each head owns a consecutive block of rows, its key rows before its value rows. With nope 192
  // and v 256, head 1 starts at row 448 and its values at row 640.
  const auto perHead = mx::reshape(weight, {heads, nope + v, rank});
  // Transposed to [heads, rank, nope] because embed_q acts on the query instead of producing keys.
  // contiguous gives the swapped view a plain row-major layout.
  const auto wk =
      mx::contiguous(mx::swapaxes(mx::slice(perHead, {0, 0, 0}, {heads, nope, rank}), -1, -2));
  // The value half keeps its orientation, since unembed_out still maps latents to values.
  const auto wv = mx::contiguous(mx::slice(perHead, {0, nope, 0}, {heads, nope + v, rank}));
  auto store = [&](const std::string& target, const mx::array& w) {
    if (!quantized) {
      // MLX is lazy: evaluating here computes the piece now, so the graph does not keep the source
      // matrices of many layers alive until a later evaluation.
      mx::eval(w);
      weights.insert_or_assign(target + ".weight", w);
      return;
    }
    std::vector<mx::array> parts;
    try {
      // Reuses the source's group size and bit width. The last axis of embed_q is now nope instead
      // of rank, so the group size has to divide it too: 64 fits 192 but not 100. A misfit
      // surfaces as invalid_argument and is reported under the target's name.
      parts = mx::quantize(w, groupSize, bits, "affine");
    } catch (const std::invalid_argument& error) {
      throw nn::UpdateError(
          nn::UpdateError::Kind::mismatchedSize, target + ".weight",
          "The split " + source + " cannot be quantized again as " + target + ": " + error.what());
    }
    mx::eval(parts);
    // Affine quantization returns the packed weight, the scales and the biases in this order.
    weights.insert_or_assign(target + ".weight", parts[0]);
    weights.insert_or_assign(target + ".scales", parts[1]);
    weights.insert_or_assign(target + ".biases", parts[2]);
  };
  store(attention + ".embed_q", wk);
  store(attention + ".unembed_out", wv);
}

}  // namespace

Weights GLM4MoELiteModel::sanitize(Weights weights) {
  const long long first = configuration.hiddenLayers;
  // The range is half open: 47 layers and one prediction layer drop layer 47 alone, and a count of
  // 0 drops nothing. A negative count is treated as 0, and the sum is taken as long long so that
  // it cannot overflow int.
  const long long last = first + std::max(configuration.numNextnPredictLayers, 0);
  std::erase_if(weights, [&](const auto& entry) {
    // A key without a layer number is kept.
    const auto layer = checkpointLayerOf(entry.first);
    return layer && *layer >= first && *layer < last;
  });
  // Runs after the surplus layers are gone, so the later steps see just the layers the model has.
  weights = DenseDecoderModel::sanitize(std::move(weights));
  if (configuration.nRoutedExperts) {
    weights = stackGatedMlpExperts(std::move(weights), configuration.hiddenLayers,
                                   *configuration.nRoutedExperts);
  }
  const auto shape = configuration.attentionShape();
  // Covers dense and expert layers alike, as both use the latent attention. The prefix must match
  // the names under which that attention is registered.
  for (int i = 0; i < configuration.hiddenLayers; ++i)
    splitKVUpProjection(weights, "model.layers." + std::to_string(i) + ".self_attn", shape);
  return weights;
}

std::optional<ToolCallFormat> GLM4MoELiteModel::toolCallFormat() const {
  return ToolCallFormat::glm4;
}

}  // namespace VantrelLLM
