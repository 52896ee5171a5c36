/*
 * Derives a different head count and feed-forward width for each layer from a few global numbers,
 * then builds a pre-norm decoder from them. decode spreads two multiplier ranges over the layers
 * with linearSequence and rounds the resulting widths with makeDivisible. layout(int) combines
 * those per-layer results with the shared layout(), and each decoder layer is built from what it
 * returns. The per-layer vectors are indexed unchecked, so checkConstructionLimits must succeed
 * before the model is constructed.
 */
#include "VantrelLLM/models/OpenELM.h"

#include <mlx/mlx.h>

#include <cmath>
#include <limits>

#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

namespace {

// The values k * step + start (one fused multiply-add in float) while below end (above for a
// negative step), end itself taken once, each rounded to two decimals.
std::vector<float> linearSequence(float start, float end, float step) {
  // Four layers over 0.5 to 1.0 use a step of 0.5 / 3 and give 0.5, 0.67, 0.83 and 1.0.
  // Multiplying by k instead of adding the step repeatedly keeps rounding errors from piling up.
  std::vector<float> values;
  for (int k = 0;; ++k) {
    // The first value bypasses the multiplication because a single layer makes the step infinite,
    // and 0 times infinity is NaN. That case yields just the start value: the next one is infinite
    // and ends the loop.
    const float v = k == 0 ? start : std::fma(static_cast<float>(k), step, start);
    const bool before = step > 0 ? v < end : v > end;
    // The tests use the unrounded value; rounding to two decimals affects only what is stored.
    // With zero layers the step is negative and start already lies past end, so the list comes out
    // empty.
    if (!before && v != end) break;
    values.push_back(std::round(v * 100) / 100);
    if (v == end) break;
  }
  return values;
}

// The largest int is not representable as a float and rounds up to 2147483648, hence the strict
// comparison at the top. The smallest int is exact and may be included. Casting a float outside
// this range to int would be undefined.
bool fitsInt(float value) {
  return std::isfinite(value) && value >= static_cast<float>(std::numeric_limits<int>::min()) &&
         value < static_cast<float>(std::numeric_limits<int>::max());
}

// "qkv_proj" [B, L, (Nq + 2 Nkv) * D] split into heads; per-head q_norm and k_norm when the
// configuration normalizes them; "out_proj".
class MultiHeadCausalAttention : public DecoderAttention {
 public:
  // The one projection holds queries, keys and values side by side. With 12 query heads, 3
  // key/value heads and a head width of 64 it is (12 + 6) * 64 = 1152 wide.
  MultiHeadCausalAttention(const DecoderLayout& layout, bool normalize)
      : qkv(std::make_shared<nn::Linear>(
            layout.hiddenSize, (layout.attentionHeads + 2 * layout.kvHeads) * layout.headDim,
            false)) {
    // Has to come before the output projection is made, which reads heads and headDim from the
    // members rather than from the layout.
    takeShape(layout);
    wo = std::make_shared<nn::Linear>(heads * headDim, layout.hiddenSize, false);
    registerModule("qkv_proj", qkv);
    registerModule("out_proj", wo);
    if (normalize) {
      qNorm = std::make_shared<nn::RMSNorm>(headDim, layout.rmsNormEps);
      kNorm = std::make_shared<nn::RMSNorm>(headDim, layout.rmsNormEps);
      registerModule("q_norm", qNorm);
      registerModule("k_norm", kNorm);
    }
  }

  mx::array operator()(const mx::array& x, const AttentionMaskMode& mask, KVCache* cache) override {
    const int B = x.shape(0);
    const int L = x.shape(1);
    // The split positions are indices along the head axis, not sizes: with 12 query and 3
    // key/value heads, cuts at 12 and 15 leave groups of 12, 3 and 3.
    const auto parts = mx::split(mx::reshape((*qkv)(x), {B, L, heads + 2 * kvHeads, headDim}),
                                 {heads, heads + kvHeads}, 2);
    auto q = parts[0];
    auto k = parts[1];
    // The heads are already separate here, so the norms work on the last axis of width headDim.
    // Values are left unnormed.
    if (qNorm && kNorm) {
      q = (*qNorm)(q);
      k = (*kNorm)(k);
    }
    return attendHeads(q, k, parts[2], mask, cache);
  }

  std::shared_ptr<nn::Linear> qkv;  // "qkv_proj"
};

// "attn", "ffn" (proj_1, proj_2), "attn_norm" and "ffn_norm".
class OpenELMTransformerDecoderLayer : public DecoderBlock {
 public:
  OpenELMTransformerDecoderLayer(const OpenElmConfiguration& configuration, int layer) {
    const auto layout = configuration.layout(layer);
    // This class has no forward pass of its own. It fills the members that DecoderBlock runs with
    // and registers them under this model's names, so both the member assignments and the
    // registrations are needed.
    attention =
        std::make_shared<MultiHeadCausalAttention>(layout, configuration.normalizeQkProjections);
    mlp = std::make_shared<DecoderFusedGatedMLP>(layout.hiddenSize, layout.intermediateSize,
                                                 "proj_1", "proj_2");
    postAttentionLayerNorm = std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps);
    inputLayerNorm = std::make_shared<nn::RMSNorm>(layout.hiddenSize, layout.rmsNormEps);
    registerModule("attn", attention);
    registerModule("ffn", mlp);
    registerModule("ffn_norm", postAttentionLayerNorm);
    registerModule("attn_norm", inputLayerNorm);
  }
};

}  // namespace

std::optional<int> makeDivisible(float value, int divisor, std::optional<int> minValue) {
  const float d = static_cast<float>(divisor);
  // Adding half a divisor before truncating rounds positive values to the nearest multiple. For
  // 857.6 and 256 the quotient is 3.85, which truncates to 3 and gives 768. That is below 90% of
  // the value (771.84), so the result is raised to 1024.
  const float quotient = (value + d * 0.5f) / d;
  // A zero divisor has already been divided by at this point, which in floating point gives an
  // infinity or NaN instead of a trap; it is turned away here.
  if (divisor == 0 || !fitsInt(quotient)) return std::nullopt;
  // The product is formed in 64 bits so that an overflow can be detected instead of wrapping.
  const auto multiple = std::int64_t{static_cast<int>(quotient)} * divisor;
  if (multiple > std::numeric_limits<int>::max() || multiple < std::numeric_limits<int>::min()) {
    return std::nullopt;
  }
  // Small values are lifted to the minimum: 100 with a divisor of 256 rounds to 0 and comes out as
  // 256.
  float r = std::max(static_cast<float>(multiple), static_cast<float>(minValue.value_or(divisor)));
  if (r < 0.9f * value) r += d;
  if (!fitsInt(r)) return std::nullopt;
  return static_cast<int>(r);
}

OpenElmConfiguration OpenElmConfiguration::decode(const json::Decoder& decoder) {
  const auto c = decoder.container();
  OpenElmConfiguration r;
  r.modelType = c.required<std::string>("model_type");
  r.headDimensions = c.required<int>(llamaKeys::headDim);
  r.numTransformerLayers = c.required<int>("num_transformer_layers");
  r.modelDim = c.required<int>("model_dim");
  r.vocabularySize = c.required<int>(llamaKeys::vocabSize);
  r.ffnDimDivisor = c.required<int>("ffn_dim_divisor");
  if (r.headDimensions < 1)
    throw c.dataCorruptedError(llamaKeys::headDim, "head_dim must be at least 1");
  // The bound is applied before the sequences are generated, because their length grows with the
  // layer count.
  if (r.numTransformerLayers < 0 || r.numTransformerLayers > kMaximumDecoderLayers) {
    throw c.dataCorruptedError(
        "num_transformer_layers",
        "num_transformer_layers must be between 0 and " + std::to_string(kMaximumDecoderLayers));
  }
  // The number of steps between layers, one less than the layers themselves.
  const float s = static_cast<float>(r.numTransformerLayers - 1);
  const auto attentionMultipliers = linearSequence(r.qkvMultiplier[0], r.qkvMultiplier[1],
                                                   (r.qkvMultiplier[1] - r.qkvMultiplier[0]) / s);
  // Query widths are rounded to whole groups of heads, so that the query heads can be shared out
  // evenly among the key/value heads.
  const std::int64_t headGroup = std::int64_t{r.headDimensions} * r.numGqaGroups;
  if (headGroup > std::numeric_limits<int>::max()) {
    throw c.dataCorruptedError(llamaKeys::headDim, "head_dim is too large");
  }
  r.numQueryHeads.clear();
  r.kvHeads.clear();
  for (const float m : attentionMultipliers) {
    // With a model width of 1280, a head width of 64 and a multiplier of 0.67, the query width is
    // 1024, which gives 16 query heads and 4 key/value heads.
    const auto qkvDim =
        makeDivisible(m * static_cast<float>(r.modelDim), static_cast<int>(headGroup));
    if (!qkvDim) throw c.dataCorruptedError("model_dim", "model_dim is out of range");
    r.numQueryHeads.push_back(*qkvDim / r.headDimensions);
    r.kvHeads.push_back(r.numQueryHeads.back() / r.numGqaGroups);
  }
  // The two ends are saved first because the vector holding them is then replaced by one
  // multiplier per layer.
  const float first = r.ffnMultipliers[0];
  const float last = r.ffnMultipliers[1];
  r.ffnMultipliers = linearSequence(first, last, (last - first) / s);
  r.ffnWithGlu = c.optionalOr<bool>("ffn_with_glu", r.ffnWithGlu);
  r.normalizeQkProjections =
      c.optionalOr<bool>("normalize_qk_projections", r.normalizeQkProjections);
  r.shareInputOutputLayers =
      c.optionalOr<bool>("share_input_output_layers", r.shareInputOutputLayers);
  return r;
}

// The per-layer head counts are not written; decode computes them again from the sizes that are.
void OpenElmConfiguration::encode(json::Encoder& e) const {
  e.encode("model_type", modelType);
  e.encode(llamaKeys::headDim, headDimensions);
  e.encode("num_transformer_layers", numTransformerLayers);
  e.encode("model_dim", modelDim);
  e.encode(llamaKeys::vocabSize, vocabularySize);
  e.encode("ffn_dim_divisor", ffnDimDivisor);
  e.encode("ffn_multipliers", ffnMultipliers);
  e.encode("ffn_with_glu", ffnWithGlu);
  e.encode("normalize_qk_projections", normalizeQkProjections);
  e.encode("share_input_output_layers", shareInputOutputLayers);
}

// A width that cannot be represented becomes 0 here. checkConstructionLimits repeats the
// calculation to report that case by its own message.
int OpenElmConfiguration::ffnDimensions(int layer) const {
  return makeDivisible(static_cast<float>(modelDim) * ffnMultipliers[layer], ffnDimDivisor)
      .value_or(0);
}

// The head counts and feed-forward width of 1 are placeholders that layout(int) overwrites. The
// real key/value head counts travel in layerKVHeads, cut to the number of layers.
DecoderLayout OpenElmConfiguration::layout() const {
  return {.hiddenSize = modelDim,
          .hiddenLayers = numTransformerLayers,
          .intermediateSize = 1,
          .attentionHeads = 1,
          .kvHeads = 1,
          .headDim = headDimensions,
          .vocabularySize = vocabularySize,
          .rmsNormEps = rmsNormEps,
          .tieWordEmbeddings = shareInputOutputLayers,
          .layerKVHeads = std::vector<int>(
              kvHeads.begin(),
              kvHeads.begin() +
                  std::min<std::size_t>(kvHeads.size(), std::max(numTransformerLayers, 0))),
          .rope = [dims = headDimensions, traditional = ropeTraditional, base = ropeTheta] {
            return std::make_shared<nn::RoPE>(dims, traditional, base);
          }};
}

DecoderLayout OpenElmConfiguration::layout(int layer) const {
  auto l = layout();
  l.attentionHeads = numQueryHeads[layer];
  l.kvHeads = kvHeads[layer];
  l.intermediateSize = ffnDimensions(layer);
  return l;
}

void OpenElmConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  const auto layers = static_cast<std::size_t>(std::max(numTransformerLayers, 0));
  // Must precede the loop below, which indexes these vectors by layer. Their length comes from a
  // floating-point sequence, so it is compared with the layer count instead of being assumed.
  if (numQueryHeads.size() < layers || kvHeads.size() < layers || ffnMultipliers.size() < layers) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": the per-layer head counts and multipliers do not cover every layer");
  }
  layout().check(context);
  for (int i = 0; i < numTransformerLayers; ++i) {
    if (!makeDivisible(static_cast<float>(modelDim) * ffnMultipliers[i], ffnDimDivisor)) {
      throw ModelFactoryError::invalidConfiguration(context +
                                                    ": the feed-forward widths are out of range");
    }
    layout(i).check(context + " layer " + std::to_string(i));
  }
}

OpenELMModel::OpenELMModel(const OpenElmConfiguration& configuration)
    : DenseDecoderModel(
          configuration.layout(),
          std::make_shared<DecoderModelInner>(
              configuration.layout(),
              [&configuration](int layer) {
                // Each layer receives its index because its shapes depend on it. The configuration
                // read here is the parameter, as the member is not yet initialized while the base
                // class is being built.
                return std::make_shared<OpenELMTransformerDecoderLayer>(configuration, layer);
              },
              std::make_shared<nn::RMSNorm>(configuration.modelDim, configuration.rmsNormEps),
              DecoderModelKeys{.embedding = "token_embeddings"}),
          "transformer"),
      configuration(configuration) {}

}  // namespace VantrelLLM
