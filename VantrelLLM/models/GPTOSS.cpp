/*
 * Builds the GPT-OSS decoder from its configuration and brings checkpoint tensors into the shape
 * its modules take. The configuration is decoded through one key table and turned into a
 * DecoderLayout, which the model constructor hands to each block's attention and the decoder
 * around it. In a block, attention rotates queries and keys, then attends with per-head sink
 * logits; the expert block routes each token, runs the chosen experts with the clipped SwiGLU and
 * sums them by weight. sanitize() works on names and dtypes in two passes, and changes the module
 * tree as well as the weights, so it has to run before the weights are assigned.
 */
#include "VantrelLLM/models/GPTOSS.h"

#include <mlx/mlx.h>

#include <cmath>

#include "VantrelCommon/kernels/CompiledDecode.h"
#include "VantrelCommon/kernels/SoftmaxRouterTopK.h"
#include "VantrelCommon/load/ChatMessage.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEScaled.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/SparseMoeBlock.h"
#include "nn/Quantized.h"

namespace VantrelLLM {

namespace {

constexpr float kSwiGLUAlpha = 1.702f;
constexpr float kSwiGLULimit = 7.0f;

// The YaRN settings of "rope_scaling" (factor 32 and the usual betas when it lacks them); the
// map's type is not read, the rotation is always YaRN.
struct YarnSettings {
  // Stays 1 only when there is no "rope_scaling" map at all; a map without "factor" gives 32
  // instead.
  float factor = 1.0f;
  int originalMaxPositionEmbeddings = 4096;
  float betaFast = 32.0f;
  float betaSlow = 1.0f;
  // "truncate": false keeps the correction range unrounded.
  bool truncate = true;
  // "mscale" and "mscale_all_dim", taken when both are given and non-zero.
  YarnMScales mscales;
  // "attention_factor": the magnitude of the rotated features, in place of the derived one.
  std::optional<float> attentionFactor;
};

YarnSettings yarnSettings(const std::optional<StringOrNumberMap>& scaling) {
  YarnSettings s;
  if (!scaling) return s;
  // A missing key and a value that asFloat() yields nothing for look the same to the caller, and
  // both end in the default given to value_or.
  auto number = [&](const char* key) -> std::optional<float> {
    auto it = scaling->find(key);
    return it == scaling->end() ? std::nullopt : it->second.asFloat();
  };
  s.factor = number("factor").value_or(32.0f);
  if (auto it = scaling->find("original_max_position_embeddings"); it != scaling->end()) {
    if (auto v = it->second.asInt()) s.originalMaxPositionEmbeddings = static_cast<int>(*v);
  }
  s.betaFast = number("beta_fast").value_or(32.0f);
  s.betaSlow = number("beta_slow").value_or(1.0f);
  s.truncate = yarnTruncate(scaling);
  s.mscales = yarnMScales(scaling);
  s.attentionFactor = ropeAttentionFactor(scaling, "YaRN");
  return s;
}

std::shared_ptr<nn::RoPELayer> yarnRope(int dims, float base,
                                        const std::optional<StringOrNumberMap>& scaling) {
  const auto s = yarnSettings(scaling);
  return std::make_shared<YarnRoPE>(
      dims, false, 2048, base, s.factor, s.originalMaxPositionEmbeddings, s.betaFast, s.betaSlow,
      s.mscales.mscale, s.mscales.mscaleAllDim, s.attentionFactor, s.truncate);
}

// Compiled on the first call and shared by every expert block. The input order is gate, then up.
const ArrayListFunction& clippedSwiGLUFunction() {
  // Kept for the process: MLX's compile cache may be gone when statics are destroyed.
  static const ArrayListFunction& compiled = *new ArrayListFunction(
      compile(true, ArrayListFunction([](const std::vector<mx::array>& in) {
                // The gate is capped only from above, as the sigmoid already takes large negative
                // gates towards zero. With gate 10 and up -9 the gate becomes 7, the sigmoid of
                // 11.914 is nearly 1, up becomes -7, and the result is about 7 · (-7 + 1) = -42.
                // The constants take the dtype of their operand, since a float32 constant would
                // widen half-precision activations.
                auto gate = mx::minimum(in[0], mx::array(kSwiGLULimit, in[0].dtype()));
                auto up = mx::clip(in[1], mx::array(-kSwiGLULimit, in[1].dtype()),
                                   mx::array(kSwiGLULimit, in[1].dtype()));
                auto glu = gate * mx::sigmoid(gate * mx::array(kSwiGLUAlpha, gate.dtype()));
                return std::vector<mx::array>{glu * (up + mx::array(1.0f, up.dtype()))};
              })));
  return compiled;
}

bool contains(const std::string& name, std::string_view part) {
  return name.find(part) != std::string::npos;
}

// The search resumes behind the inserted text, so a replacement may contain the text it replaces.
// "down_proj" to "down_proj.weight" relies on this: searching again from the start would find the
// new name forever.
std::string replacing(std::string name, std::string_view from, std::string_view to) {
  for (auto at = name.find(from); at != std::string::npos; at = name.find(from, at + to.size())) {
    name.replace(at, from.size(), to);
  }
  return name;
}

// Rows (axis) at even and at odd positions, each contiguous.
std::pair<mx::array, mx::array> deinterleaved(const mx::array& a, int axis) {
  // The axis is used as an index into start and strides, so a negative one is first counted from
  // the front: -2 on a three-dimensional array is 1.
  const int at = axis < 0 ? axis + static_cast<int>(a.ndim()) : axis;
  mx::Shape start(a.ndim(), 0);
  mx::Shape strides(a.ndim(), 1);
  strides[at] = 2;
  auto even = mx::slice(a, start, a.shape(), strides);
  start[at] = 1;
  auto odd = mx::slice(a, start, a.shape(), strides);
  // The slices are strided views of the fused array; contiguous() lays each half's rows out next
  // to each other.
  return {mx::contiguous(even), mx::contiguous(odd)};
}

// MXFP4 blocks [..., N, G, 16] uint8 (two E2M1 codes a byte, the low nibble first) and their
// E8M0 scales [..., N, G] uint8 as the mxfp4 quantized form: codes [..., N, G·4] uint32 (the
// same bytes, eight codes a word from the lowest nibble up) and the scales unchanged.
std::pair<mx::array, mx::array> mxfp4Codes(const std::string& name, const mx::array& blocks,
                                           const mx::array& scales) {
  auto refuse = [&](const std::string& problem) {
    throw nn::UpdateError(nn::UpdateError::Kind::mismatchedSize, name, name + ": " + problem);
  };
  if (blocks.dtype() != mx::uint8 || scales.dtype() != mx::uint8)
    refuse("MXFP4 blocks and scales must be uint8");
  // Must come before the shapes are taken apart: below, the last axis is cut off and the one
  // before it is read with leading.back(), which needs at least two axes.
  if (blocks.ndim() < 2) refuse("MXFP4 blocks need a block axis");
  mx::Shape leading(blocks.shape().begin(), blocks.shape().end() - 1);
  if (leading != scales.shape()) refuse("the MXFP4 blocks do not match their scales");
  if (blocks.shape(-1) != 16) refuse("an MXFP4 block must hold 32 codes in 16 bytes");
  // Only reinterprets the bytes: the 16 bytes of a block become four words, and as the first byte
  // is a word's lowest, the codes keep their order.
  auto codes = mx::view(mx::contiguous(blocks), mx::uint32);
  mx::Shape shape(leading.begin(), leading.end() - 1);
  // Merges the block axis with the words of a block. Rows of 2880 inputs have 90 blocks, so [E, N,
  // 90, 4] becomes [E, N, 360], and 360 words of eight codes are 2880 again.
  shape.push_back(leading.back() * 4);
  return {mx::reshape(codes, shape), scales};
}

}  // namespace

mx::array clippedSwiGLU(const mx::array& gate, const mx::array& up) {
  return clippedSwiGLUFunction()({gate, up})[0];
}

const ConfigurationKeys<GPTOSSConfiguration>& GPTOSSConfiguration::keys() {
  using C = GPTOSSConfiguration;
  // One table serves decode and encode, so the two agree on names. The defaults in the struct do
  // not make a key optional: of the numbers, only "rope_theta" may be left out.
  static const auto k = ConfigurationKeys<C>()
                            .required("model_type", &C::modelType)
                            .required("num_hidden_layers", &C::hiddenLayers)
                            .required("num_local_experts", &C::localExperts)
                            .required("num_experts_per_tok", &C::expertsPerToken)
                            .required("vocab_size", &C::vocabularySize)
                            .required("rms_norm_eps", &C::rmsNormEps)
                            .required("hidden_size", &C::hiddenSize)
                            .required("intermediate_size", &C::intermediateSize)
                            .required("head_dim", &C::headDim)
                            .required("num_attention_heads", &C::attentionHeads)
                            .required("num_key_value_heads", &C::kvHeads)
                            .required("sliding_window", &C::slidingWindow)
                            .defaulted("rope_theta", &C::ropeTheta)
                            .optional("rope_scaling", &C::ropeScaling)
                            .optional("layer_types", &C::layerTypes);
  return k;
}

GPTOSSConfiguration GPTOSSConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void GPTOSSConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

std::vector<std::string> GPTOSSConfiguration::resolvedLayerTypes() const {
  // checkConstructionLimits() calls layout(), and so this method, before the layout is checked.
  // The clamp keeps a negative or huge layer count from asking for an absurd list in the meantime.
  const auto n = static_cast<std::size_t>(std::clamp(hiddenLayers, 0, kMaximumDecoderLayers));
  if (layerTypes) {
    // A longer list is cut to the layer count. A shorter one is returned short, which
    // checkConstructionLimits() refuses beforehand.
    return {layerTypes->begin(), layerTypes->begin() + std::min(n, layerTypes->size())};
  }
  // Filled to the layer count, so an odd count ends on a sliding layer.
  std::vector<std::string> types;
  for (std::size_t i = 0; i < n; ++i) {
    types.push_back(i % 2 == 0 ? "sliding_attention" : "full_attention");
  }
  return types;
}

DecoderLayout GPTOSSConfiguration::layout() const {
  // The head size is passed on its own because it does not follow from the hidden size: the
  // defaults give 2880 / 64 = 45, while headDim is 64.
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  layout.qkvBias = true;
  layout.outputBias = true;
  // The rotary settings are captured by value, so the layout can be copied and used after this
  // configuration is gone.
  layout.rope = [dims = headDim, base = ropeTheta, scaling = ropeScaling] {
    return yarnRope(dims, base, scaling);
  };
  layout.slidingWindow = slidingWindow;
  for (const auto& type : resolvedLayerTypes()) {
    // Only the exact string "full_attention" gives a full layer; any other entry counts as
    // sliding.
    layout.slidingLayers.push_back(type != "full_attention");
  }
  return layout;
}

void GPTOSSConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  // The sign is tested before the cast, as a negative count would turn into a huge std::size_t and
  // be reported as a list that is too short.
  if (layerTypes && hiddenLayers >= 0 &&
      layerTypes->size() < static_cast<std::size_t>(hiddenLayers)) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": layer_types has " + std::to_string(layerTypes->size()) + " entries for " +
        std::to_string(hiddenLayers) + " layers");
  }
  const auto yarn = yarnSettings(ropeScaling);
  // NaN compares false with everything, so "factor <= 0" alone would let it through. Without a
  // scaling map the factor is 1 and passes.
  if (!std::isfinite(yarn.factor) || yarn.factor <= 0) {
    throw ModelFactoryError::invalidConfiguration(context +
                                                  ": the rope_scaling factor must be positive");
  }
  layout().check(context);
  checkExpertRouting(localExperts, expertsPerToken, intermediateSize, hiddenSize, context);
}

GPTOSSAttention::GPTOSSAttention(const DecoderLayout& layout)
    : DecoderAttention(layout), sinks(mx::zeros({layout.attentionHeads})) {
  registerParameter("sinks", sinks);
}

mx::array GPTOSSAttention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                      KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  // Splits [B, L, n · headDim] into [B, n, L, headDim]. Queries use the full head count and keys
  // and values the smaller kvHeads, by default 64 and 8.
  auto heads_ = [&](const mx::array& a, int n) {
    return mx::transpose(mx::reshape(a, {B, L, n, headDim}), {0, 2, 1, 3});
  };
  // Queries and keys are both rotated against the cache as it stands before
  // attentionWithCacheUpdate() adds this step, so they start at the same position. Values are not
  // rotated.
  auto q = applyRotaryPosition(*rope, heads_((*wq)(x), heads), cache);
  auto k = applyRotaryPosition(*rope, heads_((*wk)(x), kvHeads), cache);
  auto v = heads_((*wv)(x), kvHeads);
  // One call on every cache kind, so the sinks also apply over quantized caches.
  auto o = attentionWithCacheUpdate(q, k, v, cache, scale, mask, mx::astype(sinks, q.dtype()));
  // The heads are joined to heads · headDim features, 4096 with the defaults, and the output
  // projection brings them back to the hidden size.
  return (*wo)(mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {B, L, -1}));
}

GPTOSSMLPBlock::GPTOSSMLPBlock(const GPTOSSConfiguration& c)
    : topK(c.expertsPerToken),
      router(std::make_shared<nn::Linear>(c.hiddenSize, c.localExperts, true)),
      experts(std::make_shared<SwitchGLU>(c.hiddenSize, c.intermediateSize, c.localExperts,
                                          nn::silu, true)) {
  // The clipped form also clamps and shifts the up branch, so it needs gate and up together and
  // cannot be expressed by the one-argument activation passed to the constructor.
  experts->activationProduct = clippedSwiGLU;
  registerModule("experts", experts);
  registerModule("router", router);
}

mx::array GPTOSSMLPBlock::operator()(const mx::array& x) {
  // Because the softmax sees just the chosen logits, the weights of a token sum to 1. For logits
  // 2, 1, 0 and k = 2 they are about 0.73 and 0.27; over all three they would be 0.67 and 0.24.
  const auto [indices, weights] =
      softmaxRouterTopK((*router)(x), topK, {.softmax = RouterSoftmax::overChosen});
  return weightedExpertSum((*experts)(x, indices), weights);
}

MessageDictionary GPTOSSMessageGenerator::generate(const Chat::Message& message) const {
  auto dictionary = MessageGenerator::generate(message);
  // A missing, empty or single-entry list is left alone, as is one whose first entry is not an
  // object.
  if (auto it = dictionary.find("tool_calls");
      it != dictionary.end() && it->is_array() && it->size() > 1 && it->at(0).is_object()) {
    // Copied out first, because the assignment below replaces the array that holds it.
    auto first = it->at(0);
    *it = MessageDictionary::array({std::move(first)});
  }
  return dictionary;
}

GPTOSSModel::GPTOSSModel(const GPTOSSConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(),
                        std::make_shared<DecoderModelInner>(
                            configuration.layout(),
                            [layout = configuration.layout(), &configuration](int) {
                              // Every layer gets the same kind of block, whatever its index;
                              // sliding and full layers differ only through the layout. The
                              // configuration is captured by reference, so this factory must not
                              // be kept beyond the constructor.
                              return std::make_shared<SparseMoeDecoderBlock>(
                                  layout, std::make_shared<GPTOSSAttention>(layout),
                                  std::make_shared<GPTOSSMLPBlock>(configuration), "mlp");
                            })),
      configuration(configuration) {}

Weights GPTOSSModel::sanitize(Weights weights) {
  for (const auto& [name, _] : weights) {
    // The fused name "gate_up_proj" does not contain this text, so one match means the experts are
    // already split and only the base class's step is left.
    if (contains(name, "gate_proj.weight")) return DenseDecoderModel::sanitize(std::move(weights));
  }
  // The experts' MXFP4 blocks as mxfp4 codes, each beside its scales.
  Weights converted;
  std::vector<std::string> mxfp4Layers;
  for (auto& [name, value] : weights) {
    // Scales are picked up together with their blocks below, so that both are checked as a pair.
    if (name.ends_with("_scales")) continue;
    if (!name.ends_with("_blocks")) {
      converted.insert_or_assign(name, value);
      continue;
    }
    // The codes take the bare name, "...gate_up_proj_blocks" becoming "...gate_up_proj", just as
    // dense weights are named. The next pass tells the two apart by dtype.
    const auto base = name.substr(0, name.size() - std::string_view("_blocks").size());
    auto scales = weights.find(base + "_scales");
    if (scales == weights.end()) {
      throw nn::UpdateError(nn::UpdateError::Kind::keyNotFound, base + "_scales",
                            name + " has no scales " + base + "_scales");
    }
    auto [codes, codeScales] = mxfp4Codes(name, value, scales->second);
    converted.insert_or_assign(base, codes);
    converted.insert_or_assign(base + "_scales", codeScales);
  }
  weights.clear();

  // The fused projections split, the dense ones from [E, in, out] to [E, out, in].
  Weights out;
  for (auto& [name, value] : converted) {
    const bool quantizedScales = name.ends_with("_scales");
    // mxfp4Codes() returns uint32 words, which marks a tensor as packed codes and not dense
    // weights.
    const bool codes = value.dtype() == mx::uint32;
    auto expertLayer = [&](const std::string& target) {
      if (codes) mxfp4Layers.push_back(target);
    };
    // The bias names contain the projection names, so they have to be tested first; otherwise a
    // bias would be handled as a weight.
    if (contains(name, "gate_up_proj_bias")) {
      auto [gate, up] = deinterleaved(value, -1);
      out.insert_or_assign(replacing(name, "gate_up_proj_bias", "gate_proj.bias"), gate);
      out.insert_or_assign(replacing(name, "gate_up_proj_bias", "up_proj.bias"), up);
    } else if (contains(name, "down_proj_bias")) {
      out.insert_or_assign(replacing(name, "down_proj_bias", "down_proj.bias"),
                           mx::contiguous(value));
    } else if (contains(name, "gate_up_proj")) {
      const std::string suffix = quantizedScales ? "scales" : "weight";
      // The "_scales" ending is part of the replaced text; replacing only "gate_up_proj" would
      // leave "gate_proj.scales_scales".
      const std::string from = quantizedScales ? "gate_up_proj_scales" : "gate_up_proj";
      // Dense experts come in the transformers layout [E, H, 2I].
      auto rows = quantizedScales || codes ? value : mx::swapaxes(value, -1, -2);
      // Axis -2 counts output rows in all forms: codes [E, 2I, G·4], scales [E, 2I, G] and
      // transposed dense weights [E, 2I, H]. Splitting codes and scales alike keeps each row with
      // its own exponents.
      auto [gate, up] = deinterleaved(rows, -2);
      const auto gateName = replacing(name, from, "gate_proj." + suffix);
      out.insert_or_assign(gateName, gate);
      out.insert_or_assign(replacing(name, from, "up_proj." + suffix), up);
      if (!quantizedScales) {
        // Recorded without ".weight", since the list is compared with module paths and not with
        // tensor names.
        expertLayer(replacing(name, from, "gate_proj"));
        expertLayer(replacing(name, from, "up_proj"));
      }
    } else if (contains(name, "down_proj")) {
      const std::string suffix = quantizedScales ? "scales" : "weight";
      const std::string from = quantizedScales ? "down_proj_scales" : "down_proj";
      // Codes and scales already have output rows first, and swapping axes would tear packed words
      // out of their rows, so only dense weights are transposed.
      auto rows = quantizedScales || codes ? value : mx::swapaxes(value, -1, -2);
      out.insert_or_assign(replacing(name, from, "down_proj." + suffix), mx::contiguous(rows));
      if (!quantizedScales) expertLayer(replacing(name, from, "down_proj"));
    } else {
      out.insert_or_assign(name, value);
    }
  }
  converted.clear();

  if (!mxfp4Layers.empty()) {
    // binary_search below needs sorted paths, and they were added in tensor order with gate and up
    // in turn.
    std::sort(mxfp4Layers.begin(), mxfp4Layers.end());
    nn::quantize(*this,
                 [&](const std::string& path, nn::Module&) -> std::optional<nn::QuantizationSpec> {
                   // Layers not on the list, such as the router or dense experts, get no
                   // specification and stay as they are.
                   if (!std::binary_search(mxfp4Layers.begin(), mxfp4Layers.end(), path))
                     return std::nullopt;
                   // Matches the stored blocks: 32 codes of 4 bits are the 16 bytes that
                   // mxfp4Codes() insists on.
                   return nn::QuantizationSpec{32, 4, nn::QuantizationMode::Mxfp4};
                 });
  }
  return DenseDecoderModel::sanitize(std::move(out));
}

std::shared_ptr<const MessageGenerator> GPTOSSModel::messageGenerator(const Tokenizer&) const {
  return std::make_shared<GPTOSSMessageGenerator>();
}

std::optional<ToolCallFormat> GPTOSSModel::toolCallFormat() const {
  return ToolCallFormat::gptOSS;
}

}  // namespace VantrelLLM
