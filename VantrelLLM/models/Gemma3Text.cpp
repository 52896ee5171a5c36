/*
 * Builds a text decoder that mixes sliding-window and global attention layers, and prepares its
 * weights, caches and prompts. One test, isGlobalLayer, decides the kind of a layer, and the
 * layout, the attention's rotary base and newCache rely on it, so masks, positions and cache sizes
 * agree. The limits check should pass before a model is built, as the constructors do not repeat
 * it. In a forward pass each block tries a fused operation for its attention and for its MLP, and
 * falls back to the separate layers when none is returned. The message generator at the end builds
 * translation prompts and does not depend on the model.
 */
#include "VantrelLLM/models/Gemma3Text.h"

#include <mlx/mlx.h>

#include <cmath>
#include <iostream>
#include <typeinfo>

#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/cache/KVCacheSimple.h"
#include "VantrelCommon/load/ChatMessage.h"
#include "VantrelCommon/load/DefaultMessageGenerator.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelCommon/load/UserInput.h"
#include "VantrelCommon/model/FusedAttentionBlock.h"
#include "VantrelCommon/model/FusedLayers.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "VantrelLLM/GemmaConfigurationKeys.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"

namespace VantrelLLM {

const ConfigurationKeys<Gemma3TextConfiguration>& Gemma3TextConfiguration::keys() {
  using C = Gemma3TextConfiguration;
  // Only "model_type" is required. Soft caps, attention bias and bidirectional attention are read
  // so that checkConstructionLimits can refuse them instead of letting them be ignored.
  static const auto k = ConfigurationKeys<C>()
                            .required("model_type", &C::modelType)
                            .defaulted(llamaKeys::hiddenSize, &C::hiddenSize)
                            .defaulted(llamaKeys::numHiddenLayers, &C::hiddenLayers)
                            .defaulted(llamaKeys::intermediateSize, &C::intermediateSize)
                            .defaulted(llamaKeys::numAttentionHeads, &C::attentionHeads)
                            .defaulted(llamaKeys::headDim, &C::headDim)
                            .defaulted(llamaKeys::rmsNormEps, &C::rmsNormEps)
                            .defaulted(llamaKeys::vocabSize, &C::vocabularySize)
                            .defaulted(llamaKeys::numKeyValueHeads, &C::kvHeads)
                            .defaulted(llamaKeys::ropeTheta, &C::ropeTheta)
                            .defaulted("rope_local_base_freq", &C::ropeLocalBaseFreq)
                            .defaulted(llamaKeys::ropeTraditional, &C::ropeTraditional)
                            .defaulted("query_pre_attn_scalar", &C::queryPreAttnScalar)
                            .defaulted("sliding_window", &C::slidingWindow)
                            .defaulted("sliding_window_pattern", &C::slidingWindowPattern)
                            .defaulted(llamaKeys::maxPositionEmbeddings, &C::maxPositionEmbeddings)
                            .optional(llamaKeys::ropeScaling, &C::ropeScaling)
                            .optional(gemmaKeys::hiddenActivation, &C::hiddenActivation)
                            .optional("attn_logit_softcapping", &C::attnLogitSoftcapping)
                            .optional("final_logit_softcapping", &C::finalLogitSoftcapping)
                            .optional("layer_types", &C::layerTypes)
                            .optional(llamaKeys::attentionBias, &C::attentionBias)
                            .optional("use_bidirectional_attention", &C::useBidirectionalAttention);
  return k;
}

Gemma3TextConfiguration Gemma3TextConfiguration::decode(const json::Decoder& decoder) {
  return keys().decode(textConfigurationContainer(decoder));
}

void Gemma3TextConfiguration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

bool Gemma3TextConfiguration::isGlobalLayer(int layer) const {
  // A label other than "sliding_attention" counts as global, and a layer beyond the end of the
  // list counts as sliding.
  if (layerTypes) {
    return static_cast<std::size_t>(layer) < layerTypes->size() &&
           (*layerTypes)[layer] != "sliding_attention";
  }
  // The last layer of each group is global: a pattern of 6 makes layers 5, 11 and 17 global. The
  // test for at least 1 comes first to keep the modulo from dividing by zero.
  return slidingWindowPattern >= 1 && layer % slidingWindowPattern == slidingWindowPattern - 1;
}

nn::GELU::Approximation Gemma3TextConfiguration::activation() const {
  // The fallback is the tanh approximation, while Gemma and Gemma2 fall back to the exact GELU.
  return geluActivation(hiddenActivation, nn::GELU::Approximation::tanh, std::string(kTypeName));
}

DecoderLayout Gemma3TextConfiguration::layout() const {
  auto layout = recordLayout(*this, headDim, rmsNormEps);
  // This is the rotation of the global layers, with the main base and the scaling. Gemma3Attention
  // replaces it for sliding layers.
  layout.rope = [dims = headDim, base = ropeTheta, scaling = ropeScaling,
                 positions = maxPositionEmbeddings] {
    return initializeRope(dims, base, false, scaling, positions);
  };
  layout.slidingWindow = slidingWindow;
  // The layout marks sliding layers, hence the negation. The clamp bounds the list even when the
  // layer count has not been checked yet, as in the check that calls layout() itself.
  for (int i = 0; i < std::clamp(hiddenLayers, 0, kMaximumDecoderLayers); ++i)
    layout.slidingLayers.push_back(!isGlobalLayer(i));
  return layout;
}

void Gemma3TextConfiguration::checkConstructionLimits() const {
  const std::string context(kTypeName);
  // With a pattern below 1 and no "layer_types", isGlobalLayer would quietly make every layer
  // sliding.
  if (slidingWindowPattern < 1) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": sliding_window_pattern must be at least 1, got " +
        std::to_string(slidingWindowPattern));
  }
  checkLayerTypes(layerTypes, hiddenLayers, context);
  // The attention scale is query_pre_attn_scalar^-1/2.
  if (!(std::isfinite(queryPreAttnScalar) && queryPreAttnScalar > 0)) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": query_pre_attn_scalar must be positive and finite");
  }
  if (maxPositionEmbeddings < 1) {
    throw ModelFactoryError::invalidConfiguration(
        context + ": max_position_embeddings must be at least 1, got " +
        std::to_string(maxPositionEmbeddings));
  }
  // Neither the attention nor the logits are capped in this model, so a configured cap would
  // change nothing and the output would be off without notice.
  refusePresent(attnLogitSoftcapping, "attn_logit_softcapping", context);
  refusePresent(finalLogitSoftcapping, "final_logit_softcapping", context);
  for (const auto& [key, value] :
       {std::pair{"attention_bias", attentionBias},
        std::pair{"use_bidirectional_attention", useBidirectionalAttention}}) {
    // An explicit false is accepted like a missing key; only true is refused. The projections are
    // built without bias to match.
    if (value.value_or(false)) {
      throw ModelFactoryError::invalidConfiguration(context + ": " + key + " is not supported");
    }
  }
  activation();
  checkRopeScalingFactor(ropeScaling, context);
  layout().check(context);
}

// Uses the default base constructor and sets up the shape and projections itself, because the
// rotation depends on the layer. The query and key norms are one head wide, not the full hidden
// size.
Gemma3Attention::Gemma3Attention(const Gemma3TextConfiguration& configuration, int layer)
    : isSliding(!configuration.isGlobalLayer(layer)),
      queryNorm(std::make_shared<Gemma::RMSNorm>(configuration.headDim, configuration.rmsNormEps)),
      keyNorm(std::make_shared<Gemma::RMSNorm>(configuration.headDim, configuration.rmsNormEps)) {
  auto layout = configuration.layout();
  // Sliding layers rotate with the local base, unscaled.
  if (isSliding) {
    layout.rope = [dims = configuration.headDim, base = configuration.ropeLocalBaseFreq] {
      return initializeRope(dims, base, false, std::nullopt, std::nullopt);
    };
  }
  // Must follow the swap of the rotation above, since the layout is a local copy and later changes
  // to it would have no effect.
  takeShape(layout);
  // Set after takeShape so that this value is the one that stands. A scalar of 168 gives about
  // 0.077.
  scale = std::pow(configuration.queryPreAttnScalar, -0.5f);
  const int H = configuration.hiddenSize;
  // The projection width need not equal the hidden size: with 4 heads of 256 and a hidden size of
  // 1152, queries go from 1152 to 1024, and a single key-value head from 1152 to 256.
  wq = std::make_shared<nn::Linear>(H, heads * headDim, false);
  wk = std::make_shared<nn::Linear>(H, kvHeads * headDim, false);
  wv = std::make_shared<nn::Linear>(H, kvHeads * headDim, false);
  wo = std::make_shared<nn::Linear>(heads * headDim, H, false);
  registerModule("q_proj", wq);
  registerModule("k_proj", wk);
  registerModule("v_proj", wv);
  registerModule("o_proj", wo);
  registerModule("q_norm", queryNorm);
  registerModule("k_norm", keyNorm);
}

mx::array Gemma3Attention::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                      KVCache* cache) {
  const int B = x.shape(0);
  const int L = x.shape(1);
  const auto qkv = jointLinear(x, {wq.get(), wk.get(), wv.get()});
  // The heads are split before the norm because it works over the last axis, which must be one
  // head wide.
  auto q = (*queryNorm)(mx::reshape(qkv[0], {B, L, heads, -1}));
  auto k = (*keyNorm)(mx::reshape(qkv[1], {B, L, kvHeads, -1}));
  auto v = mx::reshape(qkv[2], {B, L, kvHeads, -1});
  // The heads are still on axis 2 here, and nothing has been rotated or cached yet; unlike
  // Gemma2Attention, this method leaves the remaining steps to attendHeads.
  return attendHeads(std::move(q), std::move(k), std::move(v), mask, cache);
}

Gemma3TransformerBlock::Gemma3TransformerBlock(const Gemma3TextConfiguration& configuration,
                                               int layer) {
  const int H = configuration.hiddenSize;
  const float eps = configuration.rmsNormEps;
  // The layer index goes to the attention only; the MLP and the norms are built the same way for
  // every layer.
  attention = std::make_shared<Gemma3Attention>(configuration, layer);
  gatedMLP = std::make_shared<Gemma::GELUGatedMLP>(H, configuration.intermediateSize,
                                                   configuration.activation());
  inputNorm = std::make_shared<Gemma::RMSNorm>(H, eps);
  postAttentionNorm = std::make_shared<Gemma::RMSNorm>(H, eps);
  preFeedforwardNorm = std::make_shared<Gemma::RMSNorm>(H, eps);
  postFeedforwardNorm = std::make_shared<Gemma::RMSNorm>(H, eps);
  // The names must match the checkpoint, as the four norms share one shape and a swap would not
  // show as a size mismatch.
  registerModule("self_attn", attention);
  registerModule("mlp", gatedMLP);
  registerModule("input_layernorm", inputNorm);
  registerModule("post_attention_layernorm", postAttentionNorm);
  registerModule("pre_feedforward_layernorm", preFeedforwardNorm);
  registerModule("post_feedforward_layernorm", postFeedforwardNorm);
}

mx::array Gemma3TransformerBlock::operator()(const mx::array& h, const AttentionMaskMode& mask,
                                             KVCache* cache) {
  // A decoding step takes each half as one fused operation where the kernels and the cache
  // serve it; they serve float32 activations only, so float16 keeps the clipped residual.
  std::optional<mx::array> fused;
  // The exact type is tested, not just a base class, because the fused path reads the layers
  // directly and would bypass a subclass's own operator().
  if (typeid(*attention) == typeid(Gemma3Attention)) {
    auto& a = static_cast<Gemma3Attention&>(*attention);
    AttentionBlockLayers layers = a.blockLayers(inputNorm.get());
    layers.queryNorm = a.queryNorm.get();
    layers.keyNorm = a.keyNorm.get();
    layers.postNorm = postAttentionNorm.get();
    // An empty result sends the step through the ordinary attention, which updates the cache
    // itself. So an empty result has to mean that the cache is untouched, or the tokens would be
    // stored twice.
    fused = fusedResidualAttention(h, layers, mask, cache);
  }
  // Float16 ends at 65504, so a plain add of 40000 and 30000 would become infinite; the clipped
  // add is there for such sums.
  const auto x = fused ? *fused
                       : Gemma::clipResidual(
                             h, (*postAttentionNorm)((*attention)((*inputNorm)(h), mask, cache)));
  // The fused form covers both norms, the MLP and the residual add, so its result is already the
  // block's output.
  if (auto y =
          Gemma::fusedResidualMLP(x, *preFeedforwardNorm, *gatedMLP, postFeedforwardNorm.get()))
    return *y;
  return Gemma::clipResidual(x, (*postFeedforwardNorm)((*gatedMLP)((*preFeedforwardNorm)(x))));
}

Gemma3Model::Gemma3Model(const Gemma3TextConfiguration& configuration)
    : DecoderModelInner(
          configuration.layout(),
          [&configuration](int layer) {
            // The index is passed on because the attention picks its rotary base by layer.
            return std::make_shared<Gemma3TransformerBlock>(configuration, layer);
          },
          std::make_shared<Gemma::RMSNorm>(configuration.hiddenSize, configuration.rmsNormEps)),
      scale_(std::sqrt(static_cast<float>(configuration.hiddenSize))) {}

mx::array Gemma3Model::embed(const mx::array& tokens) {
  auto h = (*embedTokens)(tokens);
  // The factor is rounded to bfloat16 before it takes the embeddings' type. For a hidden size of
  // 1152, the root 33.94 becomes 34.0, as bfloat16 steps by 0.25 in that range. Without the detour
  // every embedding would be scaled slightly differently.
  return h * mx::astype(mx::array(scale_, mx::bfloat16), h.dtype());
}

Gemma3TextModel::Gemma3TextModel(const Gemma3TextConfiguration& configuration)
    : DenseDecoderModel(configuration.layout(), std::make_shared<Gemma3Model>(configuration)),
      configuration(configuration) {}

Weights Gemma3TextModel::sanitize(Weights weights) {
  // Has to come first: the steps below look weights up by names without the "language_model."
  // prefix.
  weights = languageModelWeights(std::move(weights), "language_model.");
  // Trimming before the copy below means that a head made from the embedding table has the trimmed
  // row count too.
  trimRows(weights, {"model.embed_tokens", "lm_head"}, configuration.vocabularySize);
  // A checkpoint with its own head keeps it; otherwise the embedding table serves as the head.
  if (weights.contains("lm_head.weight")) return weights;
  // A quantized table also has scales and biases, which must go along with its weight. In an
  // unquantized checkpoint those two are not found and are skipped.
  for (const char* suffix : {"weight", "scales", "biases"}) {
    auto embedding = weights.find(std::string("model.embed_tokens.") + suffix);
    if (embedding != weights.end())
      weights.insert_or_assign(std::string("lm_head.") + suffix, embedding->second);
  }
  return weights;
}

KVCacheList Gemma3TextModel::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  // The list is in layer order, since the inner model pairs caches with layers by index. With a
  // pattern of 6, layers 0 to 4 get window caches and layer 5 an attention cache.
  for (int i = 0; i < configuration.hiddenLayers; ++i) {
    if (configuration.isGlobalLayer(i)) {
      auto cache = makeAttentionKVCache(parameters);
      // Global layers keep the long history, so their buffer grows in larger steps, with fewer
      // reallocations. The parameters can lead to another cache type, which keeps its own step.
      if (auto simple = std::dynamic_pointer_cast<KVCacheSimple>(cache)) simple->setStep(1024);
      caches.push_back(std::move(cache));
    } else {
      caches.push_back(makeSlidingWindowKVCache(parameters, configuration.slidingWindow));
    }
  }
  return caches;
}

PrepareResult Gemma3TextModel::prepare(const LMInput& input, const KVCacheList& cache,
                                       const std::optional<LMOutput::State>&,
                                       const PrefillParameters& prefill) {
  if (input.text.tokens.size() == 0) return emptyPromptPreparation();
  // An empty list becomes no cache at all, so the model is not handed a list that lacks an entry
  // for each layer.
  const auto modelCache = cache.empty() ? std::nullopt : std::optional<KVCacheList>(cache);
  // Chunks go through the inner model only, for their effect on the caches; the hidden state is
  // dropped and no logits are computed for them.
  return prefillInChunks(input.text, cache, prefill, 1, configuration.slidingWindow,
                         [&](const LMInput::Text& chunk) { (*model)(chunk.tokens, modelCache); });
}

std::vector<MessageDictionary> TranslateGemma3MessageGenerator::generate(
    const UserInput& input) const {
  const auto& context = input.additionalContext;
  // Returns a pointer into the input's context, valid as long as the input is. A missing context,
  // a missing key and a value that is not a string all give null.
  const auto code = [&](const char* key) -> const MessageDictionary* {
    if (!context || !context->is_object()) return nullptr;
    auto it = context->find(key);
    return it != context->end() && it->is_string() ? &*it : nullptr;
  };
  const auto* source = code("source_lang_code");
  const auto* target = code("target_lang_code");
  // Both codes are needed; with just one, the prompt is handled as an ordinary chat.
  if (!source || !target) return DefaultMessageGenerator().generate(input);
  const auto& prompt = input.prompt();
  // Ready-made messages are returned as they are, without the language codes added.
  if (auto messages = prompt.asMessages()) return *messages;
  std::vector<Chat::Message> chat;
  if (auto text = prompt.asText()) {
    chat.push_back(Chat::Message::user(*text));
  } else {
    // Reached only when the prompt is neither messages nor text, so the chat form is the one left
    // to dereference.
    chat = *prompt.asChat();
  }
  std::vector<MessageDictionary> out;
  // Only assistant and user messages are carried over; a system message matches neither branch and
  // is dropped.
  for (const auto& message : chat) {
    if (message.role == Chat::Message::Role::assistant) {
      out.push_back({{"role", "assistant"}, {"content", message.content}});
    } else if (message.role == Chat::Message::Role::user) {
      MessageDictionary part = {{"type", "text"},
                                {"source_lang_code", *source},
                                {"target_lang_code", *target},
                                {"text", message.content}};
      // User content is a list with one part, while assistant content is a plain string. With
      // codes "en" and "de", the text "Hello" becomes one part holding its type, both codes and
      // the text.
      out.push_back({{"role", "user"}, {"content", MessageDictionary::array({part})}});
    }
  }
  return out;
}

// Returns a zero-length int32 token array, so the caller gets a valid result of the usual type; no
// model is run and no cache is touched.
PrepareResult emptyPromptPreparation() {
  std::cout << "Warning: Preparing with empty prompt tokens." << std::endl;
  return PrepareResult::tokens(LMInput::Text(mx::zeros({0}, mx::int32)));
}

}  // namespace VantrelLLM
