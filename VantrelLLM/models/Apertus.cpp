/*
 * Assembles a dense decoder from shared attention and model parts, supplying its own feed-forward
 * block with a trainable activation. The decoded configuration becomes a layout, which the model
 * constructor hands to the inner model and to each block. The blocks fill the slots inherited from
 * the shared decoder block and define no forward pass of their own, so tensors reach the
 * activation through the inherited one.
 */
#include "VantrelLLM/models/Apertus.h"

#include <mlx/mlx.h>

#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "VantrelLLM/models/Llama.h"

namespace VantrelLLM {

const ConfigurationKeys<ApertusConfiguration>& ApertusConfiguration::keys() {
  using C = ApertusConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .required(llamaKeys::hiddenSize, &C::hiddenSize)
                            .required(llamaKeys::intermediateSize, &C::intermediateSize)
                            .required(llamaKeys::numHiddenLayers, &C::numHiddenLayers)
                            .required(llamaKeys::numAttentionHeads, &C::numAttentionHeads)
                            .defaulted(llamaKeys::numKeyValueHeads, &C::numKeyValueHeads,
                                       [](const C& c) { return c.numAttentionHeads; })
                            .required(llamaKeys::rmsNormEps, &C::rmsNormEps)
                            .required(llamaKeys::vocabSize, &C::vocabSize)
                            .optional(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .optional(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .with(llamaRopeKeys<C>);
  return k;
}

ApertusConfiguration ApertusConfiguration::decode(const json::Decoder& decoder) {
  const auto c = decoder.container();
  auto r = keys().decode(c);
  // The check needs the raw container as well as the decoded record, so it runs here while both
  // are at hand.
  if (r.ropeScaling) checkLlamaRopeScaling(c, *r.ropeScaling);
  return r;
}

void ApertusConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

DecoderLayout ApertusConfiguration::layout() const {
  const int headDim = headDimensionsOr(std::nullopt, hiddenSize, numAttentionHeads);
  // The optional tie flag gives three cases: true ties the head, false asks for a separate one,
  // and absent sets tieWordEmbeddings to false but headFromCheckpoint to true, leaving the choice
  // to the weights. The rope closure copies what it needs and does not depend on this
  // configuration's lifetime.
  return {.hiddenSize = hiddenSize,
          .hiddenLayers = numHiddenLayers,
          .intermediateSize = intermediateSize,
          .attentionHeads = numAttentionHeads,
          .kvHeads = numKeyValueHeads,
          .headDim = headDim,
          .vocabularySize = vocabSize,
          .rmsNormEps = rmsNormEps,
          .qkNorm = true,
          .tieWordEmbeddings = tieWordEmbeddings.value_or(false),
          .headFromCheckpoint = !tieWordEmbeddings,
          .rope = [headDim, base = ropeTheta, traditional = ropeTraditional,
                   scaling = effectiveLlamaRopeScaling(ropeScaling),
                   positions = maxPositionEmbeddings] {
            return initializeRope(headDim, base, traditional, scaling, positions);
          }};
}

void ApertusConfiguration::checkConstructionLimits() const {
  // Checked apart from the layout, which carries the scaling only inside its rope closure.
  checkRopeScalingFactor(ropeScaling, std::string(kTypeName));
  layout().check(std::string(kTypeName));
}

// With these starting values softplus(0.55) is about 1.005, so the forward pass begins with ap
// near 1.005 and an near 1.505. Registering the arrays is what lets a checkpoint replace them.
XIELU::XIELU()
    : alphaPParam(mx::array({0.55f})),
      alphaNParam(mx::array({0.55f})),
      betaParam(mx::array(0.5, mx::float64)),
      epsParam(mx::array(-1e-6, mx::float64)) {
  registerParameter("alpha_p", alphaPParam);
  registerParameter("alpha_n", alphaNParam);
  registerParameter("beta", betaParam);
  registerParameter("eps", epsParam);
}

mx::array XIELU::operator()(const mx::array& x) {
  const auto type = x.dtype();
  // softplus(a) = log(exp(a) + exp(0)).
  auto softplus = [&](const mx::array& a) {
    // Written with logaddexp because a direct exp(a) would overflow for large a.
    return mx::logaddexp(mx::astype(a, type), mx::zeros({}, type));
  };
  const auto beta = mx::astype(betaParam, type);
  const auto eps = mx::astype(epsParam, type);
  // Softplus maps any real alpha to a positive number, so ap stays above zero and an above beta
  // however the alphas are trained.
  const auto ap = softplus(alphaPParam);
  const auto an = beta + softplus(alphaNParam);
  const auto positive = ap * x * x + beta * x;
  // Both branches are computed for all elements, so the exponent is clamped at eps; without that,
  // a large positive x would overflow to infinity in the branch that is then discarded, which can
  // still spoil gradients. With the starting values, x = 2 gives about 5.02 from the positive
  // branch and x = -1 gives about 0.054 from this one.
  const auto negative = an * (mx::exp(mx::minimum(x, eps)) - 1) - an * x + beta * x;
  // The comparison is strict, so x = 0 takes the negative branch and yields roughly -1.5e-6
  // instead of exactly 0.
  return mx::where(mx::greater(x, mx::zeros({}, type)), positive, negative);
}

// Deriving from DecoderMLP lets the block keep this in its ordinary mlp slot. There is no gate
// projection, so the activation alone supplies the nonlinearity.
ApertusMLP::ApertusMLP(int dimensions, int hiddenDimensions)
    : upProj(std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false)),
      downProj(std::make_shared<nn::Linear>(hiddenDimensions, dimensions, false)),
      act(std::make_shared<XIELU>()) {
  registerModule("up_proj", upProj);
  registerModule("down_proj", downProj);
  registerModule("act_fn", act);
}

mx::array ApertusMLP::operator()(const mx::array& x) {
  return (*downProj)((*act)((*upProj)(x)));
}

ApertusBlock::ApertusBlock(const DecoderLayout& layout) {
  attention = std::make_shared<DecoderAttention>(layout);
  mlp = std::make_shared<ApertusMLP>(layout.hiddenSize, layout.intermediateSize);
  inputLayerNorm = std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps);
  registerModule("self_attn", attention);
  registerModule("mlp", mlp);
  // The inherited members keep their usual roles while the registered names follow the checkpoint.
  // Renaming these strings would leave the norms without their weights.
  registerModule("attention_layernorm", inputLayerNorm);
  registerModule("feedforward_layernorm", postAttentionLayerNorm);
}

ApertusModel::ApertusModel(const ApertusConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(), std::make_shared<DecoderModelInner>(
                                                    configuration.layout(),
                                                    [layout = configuration.layout()](int) {
                                                      // The layer index is ignored because all blocks are
                                                      // alike.
                                                      return std::make_shared<ApertusBlock>(layout);
                                                    })),
      configuration(configuration) {}

std::shared_ptr<const MessageGenerator> ApertusModel::messageGenerator(
    const Tokenizer& tokenizer) const {
  return systemProbingMessageGenerator(tokenizer);
}

}  // namespace VantrelLLM
