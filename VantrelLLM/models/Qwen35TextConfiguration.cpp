/*
 * Reads the text model's settings from JSON, writes them back, derives layer kinds and shapes, and
 * refuses values the model cannot be built from. Decoding fills the plain fields through a key
 * table and then settles the rotary fields and the head width, which depend on what else is
 * present. Decoding does not check ranges; checkConstructionLimits does that and throws on the
 * first problem it finds.
 */
#include "VantrelLLM/models/Qwen35TextConfiguration.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/SparseMoeBlock.h"

namespace VantrelLLM {

namespace {

using C = Qwen35TextConfiguration;

// The keys of the table before the rotary ones, then (withRotary) the rotary keys in their
// places; decoding reads the rotary keys itself because "rope_parameters" replaces them.
ConfigurationKeys<C> qwen35Keys(bool withRotary) {
  ConfigurationKeys<C> k;
  k.defaulted("model_type", &C::modelType)
      .defaulted("hidden_size", &C::hiddenSize)
      .defaulted("num_hidden_layers", &C::hiddenLayers)
      .defaulted("intermediate_size", &C::intermediateSize)
      .defaulted("num_attention_heads", &C::attentionHeads)
      .defaulted("num_key_value_heads", &C::kvHeads)
      .defaulted("linear_num_value_heads", &C::linearNumValueHeads)
      .defaulted("linear_num_key_heads", &C::linearNumKeyHeads)
      .defaulted("linear_key_head_dim", &C::linearKeyHeadDim)
      .defaulted("linear_value_head_dim", &C::linearValueHeadDim)
      .defaulted("linear_conv_kernel_dim", &C::linearConvKernelDim)
      .defaulted("rms_norm_eps", &C::rmsNormEps)
      .defaulted("vocab_size", &C::vocabularySize);
  if (withRotary) {
    k.defaulted("rope_theta", &C::ropeTheta)
        .defaulted("partial_rotary_factor", &C::partialRotaryFactor);
  }
  k.defaulted("max_position_embeddings", &C::maxPositionEmbeddings)
      .defaulted("tie_word_embeddings", &C::tieWordEmbeddings)
      .defaulted("attention_bias", &C::attentionBias)
      .optional("head_dim", &C::headDim);
  if (withRotary) k.optional("rope_scaling", &C::ropeScaling);
  k.defaulted("full_attention_interval", &C::fullAttentionInterval)
      .defaulted("mtp_num_hidden_layers", &C::mtpNumHiddenLayers)
      .defaulted("mtp_use_dedicated_embeddings", &C::mtpUseDedicatedEmbeddings)
      .defaulted("num_experts", &C::numExperts)
      .defaulted("num_experts_per_tok", &C::numExpertsPerTok)
      .defaulted("decoder_sparse_step", &C::decoderSparseStep)
      .defaulted("shared_expert_intermediate_size", &C::sharedExpertIntermediateSize)
      .defaulted("moe_intermediate_size", &C::moeIntermediateSize)
      .defaulted("norm_topk_prob", &C::normTopkProb);
  return k;
}

const ConfigurationKeys<C>& tableKeys() {
  static const auto k = qwen35Keys(false);
  return k;
}

const ConfigurationKeys<C>& encodingKeys() {
  static const auto k = qwen35Keys(true);
  return k;
}

// Used when a checkpoint names no rotary settings at all; it does not follow "rope_theta".
StringOrNumberMap defaultRopeScaling() {
  using VantrelCommon::StringOrNumber;
  return {{"type", StringOrNumber::string("default")},
          {"mrope_section", StringOrNumber::ints({11, 11, 10})},
          {"rope_theta", StringOrNumber::float_(100000)},
          {"partial_rotary_factor", StringOrNumber::float_(0.25f)}};
}

// A key that is missing and an entry that does not read as a number both give the fallback.
float numberOr(const StringOrNumberMap& map, const std::string& key, float fallback) {
  const auto entry = map.find(key);
  if (entry == map.end()) return fallback;
  return entry->second.asFloat().value_or(fallback);
}

void refuse(const std::string& problem) {
  throw ModelFactoryError::invalidConfiguration(std::string(C::kTypeName) + ": " + problem);
}

}  // namespace

// The rotary settings come from one of two places. When "rope_parameters" exists, the top-level
// rotary keys are not consulted, and a theta or factor missing from it falls back to the constants
// here, not to the record's defaults.
Qwen35TextConfiguration Qwen35TextConfiguration::decode(const json::Decoder& decoder) {
  const auto container = decoder.container();
  auto record = tableKeys().decode(container);
  if (auto parameters = container.optional<StringOrNumberMap>("rope_parameters")) {
    // An existing "type" wins; otherwise "rope_type" is copied under that name and also stays in
    // the map.
    if (!parameters->contains("type")) {
      if (const auto type = parameters->find("rope_type"); type != parameters->end())
        parameters->emplace("type", type->second);
    }
    record.ropeTheta = numberOr(*parameters, "rope_theta", 100000);
    record.partialRotaryFactor = numberOr(*parameters, "partial_rotary_factor", 0.25f);
    // The map is moved from here, so theta and the factor have to be read before this step.
    record.ropeScaling = std::move(*parameters);
  } else {
    record.ropeTheta = container.optionalOr<float>("rope_theta", record.ropeTheta);
    record.partialRotaryFactor =
        container.optionalOr<float>("partial_rotary_factor", record.partialRotaryFactor);
    record.ropeScaling = container.optional<StringOrNumberMap>("rope_scaling");
    // Reached even when "rope_theta" stands at the top level: a value of 1000000 then goes into
    // ropeTheta while this map keeps 100000.
    if (!record.ropeScaling) record.ropeScaling = defaultRopeScaling();
  }
  // Integer division: 4096 over 32 heads gives 128. With no positive head count the width stays
  // unset, which avoids dividing by zero and leaves the refusal to checkConstructionLimits.
  if (!record.headDim && record.attentionHeads > 0)
    record.headDim = record.hiddenSize / record.attentionHeads;
  return record;
}

// Writes the rotary fields as top-level keys, which is where decode looks when "rope_parameters"
// is absent.
void Qwen35TextConfiguration::encode(json::Encoder& e) const {
  encodingKeys().encode(e, *this);
}

bool Qwen35TextConfiguration::isLinearLayer(int layer) const {
  // Layers count from 0, so an interval of 4 makes 3, 7 and 11 full attention, and an interval of
  // 1 makes every layer so. The first test also keeps a zero interval out of the modulo.
  return fullAttentionInterval < 1 || (layer + 1) % fullAttentionInterval != 0;
}

// The part of each head that is rotated, cut to a whole number: 0.25 of 128 gives 32, and 0.25 of
// 2 gives 0.5, which is raised to 1.
int Qwen35TextConfiguration::rotaryDimensions() const {
  const float rotated = partialRotaryFactor * static_cast<float>(headDimension());
  // Written as a negated comparison so that NaN also ends here, since converting NaN or a value
  // too large for int is undefined.
  if (!(std::fabs(rotated) < 1e9f)) return 0;
  return std::max(1, static_cast<int>(rotated));
}

GatedDeltaNetShape Qwen35TextConfiguration::linearShape() const {
  return {.numKHeads = linearNumKeyHeads,
          .numVHeads = linearNumValueHeads,
          .headKDim = linearKeyHeadDim,
          .headVDim = linearValueHeadDim,
          .convKernelSize = linearConvKernelDim};
}

// Goes from single fields to sizes computed from them, so later steps can build on earlier ones:
// the layer count is bounded before it serves as the upper limit of the interval. That limit
// ensures at least one attention layer, as 4 layers with an interval of 5 would have none.
void Qwen35TextConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  if (attentionHeads < 1 && !headDim)
    refuse("num_attention_heads must be at least 1, got " + std::to_string(attentionHeads));
  if (hiddenLayers < 1 || hiddenLayers > kMaximumDecoderLayers)
    refuse("num_hidden_layers must be between 1 and " + std::to_string(kMaximumDecoderLayers) +
           ", got " + std::to_string(hiddenLayers));
  // The attention mask of every layer comes from the cache of the first attention layer.
  if (fullAttentionInterval < 1 || fullAttentionInterval > hiddenLayers)
    refuse("full_attention_interval must be between 1 and num_hidden_layers (" +
           std::to_string(hiddenLayers) + "), got " + std::to_string(fullAttentionInterval));
  // NaN would pass both comparisons, so it needs the isfinite test.
  if (!std::isfinite(partialRotaryFactor) || partialRotaryFactor <= 0 || partialRotaryFactor > 1)
    refuse("partial_rotary_factor must be a number in (0, 1]");
  DecoderLayout layout;
  layout.hiddenSize = hiddenSize;
  layout.hiddenLayers = hiddenLayers;
  // With experts, the plain feed-forward network is the shared expert, so its width is the one to
  // check.
  layout.intermediateSize = numExperts >= 1 ? sharedExpertIntermediateSize : intermediateSize;
  layout.attentionHeads = attentionHeads;
  layout.kvHeads = kvHeads;
  layout.headDim = headDimension();
  layout.vocabularySize = vocabularySize;
  layout.rmsNormEps = rmsNormEps;
  // The lambda holds this by pointer, which is enough because layout ends with this function.
  layout.rope = [this] {
    return initializeRope(rotaryDimensions(), ropeTheta, false, ropeScaling, maxPositionEmbeddings);
  };
  // Tested ahead of layout.check, which sees this width only as intermediateSize, so that the
  // message can name the right key.
  if (numExperts >= 1 && sharedExpertIntermediateSize < 1)
    refuse("shared_expert_intermediate_size must be at least 1, got " +
           std::to_string(sharedExpertIntermediateSize));
  layout.check(context);
  // The query projection carries a gate beside every query.
  if (!fitsMatrix(std::int64_t{2} * attentionHeads * headDimension(), hiddenSize))
    refuse("the query projection is too large");
  checkGatedDeltaNetShape(linearShape(), context);
  // The head counts and sizes have passed the check above before the projection widths are taken
  // from them.
  const auto shape = linearShape();
  if (!fitsMatrix(shape.convDim(), hiddenSize) || !fitsMatrix(shape.valueDim(), hiddenSize))
    refuse("the linear-attention projections are too large");
  // Without experts the routing fields are not used here, so their values are not looked at.
  if (numExperts >= 1)
    checkExpertRouting(numExperts, numExpertsPerTok, moeIntermediateSize, hiddenSize, context);
}

}  // namespace VantrelLLM
