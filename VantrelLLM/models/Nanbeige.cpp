/*
 * Runs one stack of decoder blocks several times over the same hidden states, reusing the weights
 * but giving each run its own caches. The configuration side decodes the settings, derives the run
 * count in loopCount() and bounds it before anything is allocated. The model side fixes that count
 * at construction, and operator(), newCache() and kvHeads() all size their work as runs times
 * blocks. These three must agree on that size and order, or a run would read another run's keys
 * and values.
 */
#include "VantrelLLM/models/Nanbeige.h"

#include <mlx/mlx.h>

#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/generate/stream/QwenReasoningProtocol.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/BlockStack.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

namespace {

// Caches of all runs together: a hostile loop count must not exhaust memory.
constexpr long long kMaximumCaches = 4096;

}  // namespace

const ConfigurationKeys<NanbeigeConfiguration>& NanbeigeConfiguration::keys() {
  using C = NanbeigeConfiguration;
  static const auto k = ConfigurationKeys<C>()
                            .with(llamaSizeKeys<C>)
                            .with(llamaNormAndVocabularyKeys<C>)
                            .required(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .optional(llamaKeys::headDim, &C::headDim)
                            .optional(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .optional(llamaKeys::ropeScaling, &C::ropeScaling)
                            .defaulted(llamaKeys::attentionBias, &C::attentionBias)
                            .defaulted(llamaKeys::mlpBias, &C::mlpBias)
                            .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
                            .defaulted("num_loops", &C::numLoops)
                            .optional("loop_loss_weights", &C::loopLossWeights)
                            .defaulted("skip_loop_final_norm", &C::skipLoopFinalNorm)
                            .defaulted("enable_double_loop_split", &C::enableDoubleLoopSplit)
                            .defaulted("loop_share_kv", &C::loopShareKV)
                            .defaulted("enable_depth_attention", &C::enableDepthAttention);
  return k;
}

NanbeigeConfiguration NanbeigeConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void NanbeigeConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

void NanbeigeConfiguration::validateModelConfiguration() const {
  validateRoPEConfiguration(ropeScaling, "NanbeigeConfiguration.rope_scaling");
  // The three flags are decoded so that a configuration turning one on is refused here instead of
  // running with the feature silently ignored. They default to false, so leaving them out passes.
  if (enableDoubleLoopSplit || loopShareKV || enableDepthAttention) {
    throw ModelFactoryError::invalidConfiguration(
        "NanbeigeConfiguration: enable_double_loop_split, loop_share_kv, and "
        "enable_depth_attention are not yet supported.");
  }
}

int NanbeigeConfiguration::resolvedHeadDim() const {
  return headDimensionsOr(headDim, hiddenSize, attentionHeads);
}

int NanbeigeConfiguration::loopCount() const {
  // Only the number of entries matters here, not their values: two weights mean three runs,
  // whatever num_loops says. An empty list falls back to num_loops.
  if (loopLossWeights && !loopLossWeights->empty()) {
    return static_cast<int>(loopLossWeights->size()) + 1;
  }
  return numLoops;
}

DecoderLayout NanbeigeConfiguration::layout() const {
  const int dims = resolvedHeadDim();
  DecoderLayout layout = recordLayout(*this, dims, rmsNormEps);
  // One setting governs the biases of the query, key and value projections and of the output
  // projection.
  layout.qkvBias = attentionBias;
  layout.outputBias = attentionBias;
  layout.mlpBias = mlpBias;
  // Captures copies, so the layout can outlive the configuration it came from.
  layout.rope = [dims, base = ropeTheta, scaling = ropeScaling, positions = maxPositionEmbeddings] {
    return initializeRope(dims, base, false, scaling, positions);
  };
  return layout;
}

void NanbeigeConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  checkRopeScalingFactor(ropeScaling, context);
  layout().check(context);
  // Held in 64 bits so that the product with hiddenLayers below cannot overflow: 4096 loops of
  // 1048576 layers would already exceed an int.
  const long long loops = loopCount();
  // Zero passes this check; operator() then runs no block and newCache() returns an empty list.
  if (loops < 0) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": num_loops must not be negative, got " + std::to_string(loops));
  }
  // Bounded separately because the product below stays 0 when there are no layers, however large
  // the loop count is.
  if (loops > kMaximumCaches) {
    throw ModelFactoryError::invalidConfiguration(context + ": the loop count must be at most " +
                                                  std::to_string(kMaximumCaches) + ", got " +
                                                  std::to_string(loops));
  }
  // One cache is needed for each run of each block: 128 loops of 32 layers make exactly 4096 and
  // pass, while 33 layers make 4224 and are refused.
  if (loops * hiddenLayers > kMaximumCaches) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": the loops times num_hidden_layers must be at most " +
        std::to_string(kMaximumCaches) + ", got " + std::to_string(loops * hiddenLayers));
  }
}

// The base class gets a single stack of hiddenLayers blocks, however many loops there are.
// numLoops and skipLoopFinalNorm are copied out, so changing the configuration member later does
// not change how the model runs.
NanbeigeModel::NanbeigeModel(const NanbeigeConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(configuration.layout())),
      configuration(configuration),
      numLoops(configuration.loopCount()),
      skipLoopFinalNorm(configuration.skipLoopFinalNorm) {}

mx::array NanbeigeModel::operator()(const mx::array& tokens,
                                    const std::optional<KVCacheList>& cache) {
  const std::size_t blocks = model->layers.size();
  checkCacheCount(cache, static_cast<std::size_t>(numLoops) * blocks);
  auto h = (*model->embedTokens)(tokens);
  // Built once, before a run advances its caches, and reused by every run. That holds because each
  // call feeds the same number of positions to the caches of all runs, keeping them at equal
  // lengths.
  const auto mask = stackMask(h, cache);
  for (int run = 0; run < numLoops; ++run) {
    // The last argument is the index of this run's first cache. With 3 blocks, run 0 uses caches 0
    // to 2 and run 1 uses 3 to 5.
    h = runBlocks(h, model->layers, mask, cache, run * blocks);
    // Here the next run starts from normalized states, and the last run's norm also serves as the
    // final one.
    if (!skipLoopFinalNorm) h = (*model->norm)(h);
  }
  // Applies the norm that the loop left out; running it in both cases would normalize the last
  // states twice.
  if (skipLoopFinalNorm) h = (*model->norm)(h);
  // Without an output head of its own, the model projects onto the vocabulary with the embedding
  // matrix.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

KVCacheList NanbeigeModel::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  const std::size_t count = static_cast<std::size_t>(numLoops) * model->layers.size();
  caches.reserve(count);
  // Each slot needs a cache of its own: sharing one between runs would append the second run's
  // keys to those of the first.
  for (std::size_t i = 0; i < count; ++i) caches.push_back(makeAttentionKVCache(parameters));
  return caches;
}

std::vector<int> NanbeigeModel::kvHeads() const {
  // Has as many entries as newCache() returns: 2 runs of 3 blocks give six equal values.
  return std::vector<int>(static_cast<std::size_t>(numLoops) * model->layers.size(),
                          configuration.kvHeads);
}

std::optional<ToolCallFormat> NanbeigeModel::toolCallFormat() const {
  return ToolCallFormat::xmlFunction;
}

std::optional<ReasoningConfig> NanbeigeModel::reasoningConfig() const {
  return QwenReasoningProtocol::tagged();
}

}  // namespace VantrelLLM
