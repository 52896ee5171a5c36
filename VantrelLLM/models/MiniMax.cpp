/*
 * Builds and runs a mixture-of-experts decoder, and turns its checkpoints into the tensors the
 * modules expect. The configuration supplies a layout plus limits that refuse settings the forward
 * pass does not implement. Each block pairs an attention that can normalise queries and keys with
 * a sparse layer that routes every token to a few experts. Loading goes through sanitize, which
 * checks the block scales against their weights, folds them in and only then stacks the experts.
 */
#include "VantrelLLM/models/MiniMax.h"

#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/kernels/GroupedRouting.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/FP8Weights.h"
#include "VantrelCommon/model/FusedLayers.h"
#include "VantrelLLM/SparseMoeBlock.h"

namespace VantrelLLM {

namespace {

constexpr std::string_view kScaleKey = "weight_scale_inv";
constexpr std::string_view kScaleSuffix = "_scale_inv";

// Cuts each "_scale_inv" out of the key, so "w1.weight_scale_inv" becomes "w1.weight", the name of
// the tensor that the scale belongs to.
std::string weightKeyOf(std::string key) {
  for (auto at = key.find(kScaleSuffix); at != std::string::npos; at = key.find(kScaleSuffix))
    key.erase(at, kScaleSuffix.size());
  return key;
}

// Gives text such as "[256, 384]" for the error message; a scalar gives "[]".
std::string shapeText(const mx::array& a) {
  std::string text = "[";
  for (int i = 0; i < static_cast<int>(a.ndim()); ++i)
    text += (i ? ", " : "") + std::to_string(a.shape(i));
  return text + "]";
}

// A block scale must be a matrix with one entry per 128 × 128 block of a weight matrix: a
// smaller grid would leave rows or columns unscaled, a scale of other rank scales no blocks.
void checkBlockScale(const mx::array& weight, const mx::array& scale, const std::string& key) {
  const auto block = VantrelCommon::kFP8ScaleBlock;
  // The rank tests come first, so shape(1) is not read on a vector. The 64-bit product cannot
  // overflow for large grids. The last block may be partial: with blocks of 128, a weight of 300
  // rows needs 3 scale rows, since 2 reach only 256.
  const bool fits = weight.ndim() == 2 && scale.ndim() == 2 &&
                    std::int64_t{block} * scale.shape(0) >= weight.shape(0) &&
                    std::int64_t{block} * scale.shape(1) >= weight.shape(1);
  if (!fits) {
    throw nn::UpdateError(nn::UpdateError::Kind::mismatchedSize, key,
                          "The block scale " + shapeText(scale) + " of " + key +
                              " does not cover the weight " + shapeText(weight) +
                              " in 128 × 128 blocks");
  }
}

}  // namespace

const ConfigurationKeys<MiniMaxConfiguration>& MiniMaxConfiguration::keys() {
  using C = MiniMaxConfiguration;
  // Apart from head_dim no key has a fallback, so a file that lacks one of the others fails to
  // decode instead of building a model from zeros.
  static const auto k = ConfigurationKeys<C>()
                            .required("model_type", &C::modelType)
                            .required("hidden_size", &C::hiddenSize)
                            .required("intermediate_size", &C::intermediateSize)
                            .required("num_attention_heads", &C::attentionHeads)
                            .required("num_key_value_heads", &C::kvHeads)
                            .required("max_position_embeddings", &C::maxPositionEmbeddings)
                            .required("num_experts_per_tok", &C::numExpertsPerTok)
                            .required("num_local_experts", &C::numLocalExperts)
                            .required("shared_intermediate_size", &C::sharedIntermediateSize)
                            .required("num_hidden_layers", &C::hiddenLayers)
                            .required("rms_norm_eps", &C::rmsNormEps)
                            .required("rope_theta", &C::ropeTheta)
                            .required("rotary_dim", &C::rotaryDim)
                            .required("vocab_size", &C::vocabularySize)
                            .required("tie_word_embeddings", &C::tieWordEmbeddings)
                            .required("scoring_func", &C::scoringFunc)
                            .optional("head_dim", &C::headDimensions)
                            .required("use_qk_norm", &C::useQkNorm);
  return k;
}

MiniMaxConfiguration MiniMaxConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void MiniMaxConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

int MiniMaxConfiguration::headDim() const {
  return headDimensionsOr(headDimensions, hiddenSize, attentionHeads);
}

DecoderLayout MiniMaxConfiguration::layout() const {
  auto layout = recordLayout(*this, headDim(), rmsNormEps);
  // The rotation is given rotaryDim, not the head size, so the remaining features of a head carry
  // no position. The values are captured by copy and outlive the record.
  layout.rope = [dims = rotaryDim, base = ropeTheta] {
    return std::make_shared<nn::RoPE>(dims, false, base, 1.0f);
  };
  return layout;
}

void MiniMaxConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  layout().check(context);
  // Rotation works on pairs of features, hence the even size. For a head size of 128, 64 passes
  // while 63 and 130 are refused.
  if (rotaryDim < 2 || rotaryDim % 2 != 0 || rotaryDim > headDim()) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": rotary_dim must be even and between 2 and the head size " +
        std::to_string(headDim()) + ", got " + std::to_string(rotaryDim));
  }
  VantrelCommon::GroupedRouting{.topK = numExpertsPerTok}.check(numLocalExperts, context);
  checkExpertRouting(numLocalExperts, numExpertsPerTok, intermediateSize, hiddenSize, context);
  // The sparse block applies a sigmoid without looking at scoringFunc, so another value would
  // otherwise run with the wrong scores and no error.
  if (scoringFunc != "sigmoid") {
    throw ModelFactoryError::invalidConfiguration(context + ": scoring_func \"" + scoringFunc +
                                                  "\" is not supported, only \"sigmoid\"");
  }
  if (sharedIntermediateSize != 0) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": shared_intermediate_size must be 0, the model has no shared expert");
  }
}

MiniMaxAttention::MiniMaxAttention(const MiniMaxConfiguration& c) {
  const auto layout = c.layout();
  // Must come before the projections: heads, kvHeads and headDim, which size them, are taken from
  // the layout here.
  takeShape(layout);
  // The inner width is heads * headDim, which need not equal hiddenSize when head_dim is given; wo
  // maps it back.
  wq = std::make_shared<nn::Linear>(layout.hiddenSize, heads * headDim, false);
  wk = std::make_shared<nn::Linear>(layout.hiddenSize, kvHeads * headDim, false);
  wv = std::make_shared<nn::Linear>(layout.hiddenSize, kvHeads * headDim, false);
  wo = std::make_shared<nn::Linear>(heads * headDim, layout.hiddenSize, false);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  // Both norms are created together or both stay null; the forward pass tests only qNorm before
  // using the two.
  if (c.useQkNorm) {
    qNorm = std::make_shared<nn::RMSNorm>(heads * headDim, c.rmsNormEps);
    kNorm = std::make_shared<nn::RMSNorm>(kvHeads * headDim, c.rmsNormEps);
    registerModule("q_norm", qNorm);
    registerModule("k_norm", kNorm);
  }
}

mx::array MiniMaxAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                       KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // The results come back in the order of the list: queries, keys, values.
  const auto qkv = jointLinear(x, {wq.get(), wk.get(), wv.get()});
  auto q = qkv[0];
  auto k = qkv[1];
  if (qNorm) {
    q = (*qNorm)(q);
    k = (*kNorm)(k);
  }
  // The split into heads comes after the norms, which were sized for the whole projection. The -1
  // resolves to the head size.
  return attendHeads(mx::reshape(q, {B, L, heads, -1}), mx::reshape(k, {B, L, kvHeads, -1}),
                     mx::reshape(qkv[2], {B, L, kvHeads, -1}), mask, cache);
}

MiniMaxSparseMoeBlock::MiniMaxSparseMoeBlock(const MiniMaxConfiguration& c)
    : numExpertsPerTok(c.numExpertsPerTok),
      router(std::make_shared<nn::Linear>(c.hiddenSize, c.numLocalExperts, false)),
      switchMLP(std::make_shared<VantrelCommon::SwitchGLU>(c.hiddenSize, c.intermediateSize,
                                                           c.numLocalExperts)),
      eScoreCorrectionBias(mx::zeros({c.numLocalExperts})) {
  registerModule("gate", router);
  registerModule("switch_mlp", switchMLP);
  registerParameter("e_score_correction_bias", eScoreCorrectionBias);
}

// Routes each token, then mixes the chosen experts' outputs. With scores 0.9, 0.6, 0.3, bias 0, 0,
// 0.5 and k = 2, the corrected scores are 0.9, 0.6, 0.8, so experts 0 and 2 are chosen. Their
// weights come from the plain scores: 0.9 / 1.2 = 0.75 and 0.3 / 1.2 = 0.25.
mx::array MiniMaxSparseMoeBlock::operator()(const mx::array& x) {
  // The router runs in float32 whatever the activations' type.
  const auto scores = mx::sigmoid((*router)(mx::astype(x, mx::float32)));
  // The bias steers the choice only; the weights are the uncorrected scores.
  auto [indices, weights] = VantrelCommon::routeExperts(
      scores, eScoreCorrectionBias, VantrelCommon::GroupedRouting{.topK = numExpertsPerTok});
  // Normalised for every k, one included; the 1e-20 keeps all-tiny scores finite.
  weights = weights / (mx::sum(weights, -1, true) + mx::array(1e-20f));
  // The weights return to the type of x only after the division, so the normalising keeps float32
  // precision and the output is not promoted.
  return weightedExpertSum((*switchMLP)(x, indices), mx::astype(weights, x.dtype()));
}

MiniMaxModel::MiniMaxModel(const MiniMaxConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(
                            configuration.layout(),
                            [layout = configuration.layout(), &configuration](int) {
                              // The layer index is unused because all blocks have the same shape.
                              // The name configuration means the constructor's argument here; the
                              // member of that name is not initialised until the base class is
                              // built.
                              return std::make_shared<SparseMoeDecoderBlock>(
                                  layout, std::make_shared<MiniMaxAttention>(configuration),
                                  std::make_shared<MiniMaxSparseMoeBlock>(configuration),
                                  "block_sparse_moe");
                            })),
      configuration(configuration) {}

Weights MiniMaxModel::sanitize(Weights weights) {
  weights = DenseDecoderModel::sanitize(std::move(weights));
  // All scales are checked before any is folded, while weights and scales still sit side by side
  // under matching keys.
  for (const auto& [key, scale] : weights) {
    if (key.find(kScaleKey) == std::string::npos) continue;
    const auto weightKey = weightKeyOf(key);
    const auto found = weights.find(weightKey);
    // A scale whose weight is not in the map is passed over by this check.
    if (found != weights.end()) checkBlockScale(found->second, scale, weightKey);
  }
  // Per-expert FP8 weights are decoded one tensor at a time, then stacked.
  return stackW123Experts(VantrelCommon::foldFP8Weights(std::move(weights)),
                          configuration.hiddenLayers, configuration.numLocalExperts);
}

}  // namespace VantrelLLM
