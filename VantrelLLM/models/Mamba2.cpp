/*
 * Runs a state-space language model in which each layer mixes tokens through a short causal
 * convolution and a recurrent state instead of attention. The configuration becomes a mixer
 * layout, whose check must pass before modules are built from it because the mixer relies on
 * positive, matching sizes. Tokens are embedded, pass through residual blocks and a final norm,
 * and are projected onto the vocabulary. Each layer keeps its history in its own MambaCache: slot
 * 0 holds the last convolution inputs and slot 1 the recurrent state. The mixer, its gated norm
 * and the cache and weight helpers take a layout or plain arguments, so they do not depend on this
 * model's configuration.
 */
#include "VantrelLLM/models/Mamba2.h"

#include <mlx/mlx.h>

#include <string>

#include "VantrelCommon/cache/KVCache.h"
#include "VantrelCommon/load/ModelFactoryError.h"
#include "VantrelLLM/DenseDecoder.h"
#include "VantrelLLM/LastAxisSlice.h"
#include "VantrelLLM/LlamaConfigurationKeys.h"
#include "nn/Activations.h"

namespace VantrelLLM {

const ConfigurationKeys<Mamba2Configuration>& Mamba2Configuration::keys() {
  using C = Mamba2Configuration;
  // The fallback for "ssm_state_size" is a function because it depends on another field, the state
  // size of the same configuration.
  static const auto k =
      ConfigurationKeys<C>()
          .defaulted("model_type", &C::modelType)
          .required("num_heads", &C::numHeads)
          .required("head_dim", &C::headDim)
          .required(llamaKeys::vocabSize, &C::vocabSize)
          .required(llamaKeys::hiddenSize, &C::hiddenSize)
          .required("state_size", &C::stateSize)
          .required(llamaKeys::numHiddenLayers, &C::numHiddenLayers)
          .defaulted("layer_norm_epsilon", &C::layerNormEpsilon)
          .required("conv_kernel", &C::convKernel)
          .defaulted("n_groups", &C::nGroups)
          .defaulted("use_bias", &C::useBias)
          .defaulted("use_conv_bias", &C::useConvBias)
          .defaulted(llamaKeys::tieWordEmbeddings, &C::tieWordEmbeddings)
          .defaulted("time_step_limit", &C::timeStepLimit)
          .defaulted("ssm_state_size", &C::ssmStateSize, [](const C& c) { return c.stateSize; });
  return k;
}

Mamba2Configuration Mamba2Configuration::decode(const json::Decoder& decoder) {
  return keys().decode(decoder.container());
}

void Mamba2Configuration::encode(json::Encoder& e) const {
  keys().encode(e, *this);
}

namespace {

// Fields not set here, such as the norm kind, the chunk size and the length handling, keep the
// defaults of Mamba2MixerLayout.
Mamba2MixerLayout mixerLayout(const Mamba2Configuration& c) {
  Mamba2MixerLayout layout;
  layout.hiddenSize = c.hiddenSize;
  layout.heads = c.numHeads;
  layout.headDim = c.headDim;
  layout.groups = c.nGroups;
  // The mixer uses "ssm_state_size", which equals "state_size" only when the key is missing or
  // says the same.
  layout.stateSize = c.ssmStateSize;
  layout.convKernel = c.convKernel;
  layout.inputBias = c.useBias;
  layout.outputBias = c.useBias;
  layout.convBias = c.useConvBias;
  layout.normEps = c.layerNormEpsilon;
  // A list with one entry sets just the lower limit, since the upper one is then infinite.
  layout.timeStepLimit = timeStepLimitOf(c.timeStepLimit, __builtin_inff());
  return layout;
}

void checkModelSizes(int vocabulary, int hidden, int layers, const std::string& context) {
  if (vocabulary < 1)
    throw ModelFactoryError::invalidConfiguration(context + ": vocab_size must be positive");
  if (!fitsMatrix(vocabulary, hidden))
    throw ModelFactoryError::invalidConfiguration(context + ": the embedding is too large");
  // Zero layers are accepted: the model is then the embedding, the final norm and the head.
  if (layers < 0 || layers > kMaximumDecoderLayers)
    throw ModelFactoryError::invalidConfiguration(context + ": unsupported layer count " +
                                                  std::to_string(layers));
}

}  // namespace

void Mamba2Configuration::checkConstructionLimits() const {
  checkModelSizes(vocabSize, hiddenSize, numHiddenLayers, std::string(kTypeName));
  mixerLayout(*this).check(std::string(kTypeName));
}

void Mamba2MixerLayout::check(const std::string& context, std::optional<int> innerWidth) const {
  // Throws, so each later check can count on the earlier ones; the remainder by groups, for
  // instance, runs only once groups is known to be positive.
  auto fail = [&](const std::string& problem) {
    throw ModelFactoryError::invalidConfiguration(context + ": " + problem);
  };
  if (hiddenSize < 1 || heads < 1 || headDim < 1 || groups < 1 || stateSize < 1 || convKernel < 1 ||
      chunkSize < 1)
    fail("the state-space mixer needs positive sizes");
  if (heads % groups != 0) fail("mamba heads must be a multiple of the groups");
  // Computed in 64 bits so that oversized settings are caught by fitsMatrix instead of overflowing
  // an int. With 24 heads of size 64, one group and state size 128, inner is 1536 and conv is 1536
  // + 256 = 1792.
  const std::int64_t inner = std::int64_t{heads} * headDim;
  const std::int64_t conv = inner + std::int64_t{2} * groups * stateSize;
  // Covers the input projection (1536 + 1792 + 24 = 3352 outputs in the example), the convolution
  // weight and the inner width times the state size.
  if (!fitsMatrix(inner + conv + heads, hiddenSize) || !fitsMatrix(conv, convKernel) ||
      !fitsMatrix(std::int64_t{heads} * headDim, stateSize))
    fail("the state-space mixer's sizes are too large");
  if (innerWidth && *innerWidth != intermediateSize())
    fail("mamba heads x head size must equal the inner width");
  // A group size of 0 stands for one group over the whole width and skips the division.
  if (normGroupSize != 0 && intermediateSize() % normGroupSize != 0)
    fail("the gated norm's groups must divide the inner width");
}

// An empty list sets no upper limit and a lower one of 0. Entries after the second are ignored.
TimeStepLimit timeStepLimitOf(const std::vector<float>& limit, float upperWithOneEntry) {
  if (limit.empty()) return {0.0f, __builtin_inff()};
  if (limit.size() == 1) return {limit[0], upperWithOneEntry};
  return {limit[0], limit[1]};
}

// Resolves a group size of 0 to the full inner width, so the call operator can compare it with the
// real last axis.
Mamba2RMSNormGated::Mamba2RMSNormGated(const Mamba2MixerLayout& layout)
    : weight(mx::ones({layout.intermediateSize()})),
      eps(layout.normEps),
      groupSize(layout.normGroupSize == 0 ? layout.intermediateSize() : layout.normGroupSize),
      normedFirst(layout.norm == Mamba2MixerLayout::Norm::normedFirst) {
  registerParameter("weight", weight);
}

// Applies the norm and the SiLU gate z in one of two orders, which give different results: either
// y is normalized and then gated, or the gated product is normalized.
mx::array Mamba2RMSNormGated::operator()(const mx::array& y, const mx::array& z) const {
  if (normedFirst) return mx::multiply(nn::rmsNorm(y, weight, eps), nn::silu(z));
  auto gated = mx::multiply(y, nn::silu(z));
  if (groupSize == gated.shape(-1)) return nn::rmsNorm(gated, weight, eps);
  // Splits the last axis into groups: width 1536 with group size 384 becomes [..., 4, 384], and
  // each group is normalized by its own root mean square. The weight spans the full width, so it
  // is left out of the grouped norm and multiplied in after the shape is restored.
  mx::Shape grouped = gated.shape();
  grouped.back() /= groupSize;
  grouped.push_back(groupSize);
  auto normed = nn::rmsNorm(mx::reshape(gated, grouped), std::nullopt, eps);
  return mx::multiply(mx::reshape(normed, gated.shape()), weight);
}

Mamba2Mixer::Mamba2Mixer(const Mamba2MixerLayout& layout)
    : layout(layout),
      dtBias(mx::ones({layout.heads})),
      aLog(mx::log(mx::arange(1, layout.heads + 1, mx::float32))),
      d(mx::ones({layout.heads})) {
  const int I = layout.intermediateSize(), C = layout.convDim();
  // One projection yields the gate, the convolution input and a time step per head, in the order
  // in which the call operator slices them.
  inProj = std::make_shared<nn::Linear>(layout.hiddenSize, I + C + layout.heads, layout.inputBias);
  // Depthwise, with one kernel per channel. convolve reads the weight and bias directly and
  // supplies the left context itself, hence the padding of 0.
  conv1d = std::make_shared<nn::Conv1d>(C, C, layout.convKernel, 1, 0, 1, C, layout.convBias);
  outProj = std::make_shared<nn::Linear>(I, layout.hiddenSize, layout.outputBias);
  registerModule("in_proj", inProj);
  registerModule("conv1d", conv1d);
  registerParameter("dt_bias", dtBias);
  registerParameter("A_log", aLog);
  registerParameter("D", d);
  // Without a norm the call operator still applies the gate, so the layout decides whether a
  // checkpoint needs norm weights.
  if (layout.norm != Mamba2MixerLayout::Norm::none) {
    norm = std::make_shared<Mamba2RMSNormGated>(layout);
    registerModule("norm", norm);
  }
  registerModule("out_proj", outProj);
}

// Causal convolution over the cached inputs followed by the new ones. It also replaces the cached
// window, so it must run once per chunk.
mx::array Mamba2Mixer::convolve(const mx::array& xBC, const std::optional<mx::array>& mask,
                                MambaCache* cache) {
  const int B = xBC.shape(0), L = xBC.shape(1), C = xBC.shape(2);
  const int window = std::max(layout.convKernel - 1, 0);
  // Zeroes masked positions first, so that padding reaches neither the neighbouring outputs nor
  // the window saved for the next call.
  mx::array u = mask ? mx::where(mx::expand_dims(*mask, -1), xBC, mx::zeros_like(xBC)) : xBC;
  // A first call, or one without a cache, sees K − 1 zero inputs on the left. The padded length is
  // K − 1 + L, which yields exactly L outputs.
  mx::array previous = cache && (*cache)[0] ? *(*cache)[0] : mx::zeros({B, window, C}, u.dtype());
  auto padded = mx::concatenate({previous, u}, 1);
  if (cache) {
    const auto& lengths = cache->currentLengths();
    if (layout.followsLengths && lengths) {
      // The K − 1 inputs that end with each row's last valid position.
      auto start =
          mx::minimum(mx::maximum(mx::astype(*lengths, mx::int32), mx::array(0)), mx::array(L));
      // With K = 4, L = 5 and a row length of 3 this picks positions 3, 4 and 5 of padded, the
      // row's three valid inputs after the three previous ones. A length of 0 picks 0 to 2 and so
      // keeps the old window; lengths above L count as L.
      auto rows = mx::add(mx::reshape(start, {B, 1, 1}),
                          mx::reshape(mx::arange(0, window, mx::int32), {1, window, 1}));
      cache->setSlot(0, mx::contiguous(mx::take_along_axis(padded, rows, 1)));
    } else {
      const int n = padded.shape(1);
      // Stores the last K − 1 inputs. contiguous is there so that the cache need not hold on to
      // the whole padded buffer behind a slice.
      cache->setSlot(0,
                     mx::contiguous(mx::slice(padded, {0, std::max(n - window, 0), 0}, {B, n, C})));
    }
  }
  // The depthwise convolution as K shifted products: the framework's grouped convolution walks
  // every channel group on its own.
  const int K = layout.convKernel;
  std::optional<mx::array> sum;
  for (int k = 0; k < K; ++k) {
    // Tap k multiplies the inputs shifted by k, so output t is the sum of weight[k] × padded[t +
    // k]. For K = 4 output 0 covers padded positions 0 to 3, and position 3 is the first new
    // input; no output sees a later token.
    auto tap = mx::reshape(mx::slice(conv1d->weight, {0, k, 0}, {C, k + 1, 1}), {C});
    auto term = mx::multiply(mx::slice(padded, {0, k, 0}, {B, k + L, C}), tap);
    sum = sum ? mx::add(*sum, term) : term;
  }
  // The sum has a value here because the layout check demands a kernel of at least 1.
  if (conv1d->bias) sum = mx::add(*sum, *conv1d->bias);
  // Returns to the input's type in case the weights promoted the sum.
  return nn::silu(mx::astype(*sum, xBC.dtype()));
}

mx::array Mamba2Mixer::operator()(const mx::array& x, const std::optional<mx::array>& mask,
                                  MambaCache* cache) {
  const int B = x.shape(0), L = x.shape(1);
  const int I = layout.intermediateSize(), C = layout.convDim(), H = layout.heads;
  const int GN = layout.groups * layout.stateSize;
  auto p = (*inProj)(x);
  // In the 3352 wide example z is columns 0 to 1536, the convolution input 1536 to 3328 and the
  // time steps 3328 to 3352. The time steps bypass the convolution.
  auto z = lastAxisSlice(p, 0, I);
  auto xBC = convolve(lastAxisSlice(p, I, I + C), mask, cache);
  auto dt = lastAxisSlice(p, I + C, I + C + H);
  SSMInputs in{
      mx::reshape(lastAxisSlice(xBC, 0, I), {B, L, H, layout.headDim}),
      aLog,
      mx::reshape(lastAxisSlice(xBC, I, I + GN), {B, L, layout.groups, layout.stateSize}),
      mx::reshape(lastAxisSlice(xBC, I + GN, I + 2 * GN), {B, L, layout.groups, layout.stateSize}),
      d,
      dt,
      dtBias,
      cache ? (*cache)[1] : std::nullopt,
      layout.timeStepLimit,
      mask,
      layout.followsLengths && cache ? cache->currentLengths() : std::nullopt,
      layout.chunkSize};
  auto [y, state] = ssmUpdate(in);
  // The cache moves on only after convolve and ssmUpdate have been given the lengths for this
  // chunk. The offset is kept apart from advance and changes only for layouts that count
  // positions.
  if (cache) {
    cache->setSlot(1, state);
    cache->advance(L);
    if (layout.countsPositions) cache->setOffset(cache->offset() + L);
  }
  y = mx::reshape(y, {B, L, I});
  return (*outProj)(norm ? (*norm)(y, z) : mx::multiply(y, nn::silu(z)));
}

// A null cache stays null and means a run without history. A cache of another kind throws, since
// passing null for it would silently lose the state between calls.
MambaCache* mambaCacheOf(const KVCachePtr& cache, const char* model) {
  if (!cache) return nullptr;
  auto* mamba = dynamic_cast<MambaCache*>(cache.get());
  if (!mamba)
    throw KVCacheError(std::string(model) +
                       ": a state-space layer was given a cache that is not "
                       "a MambaCache");
  return mamba;
}

Weights transposingConvolutionWeights(Weights weights) {
  for (auto& [key, value] : weights) {
    // Turns a [channels, 1, K] kernel into the [channels, K, 1] shape that convolve slices: [1792,
    // 1, 4] becomes [1792, 4, 1]. A last axis of 1 marks a kernel already in that shape, so a
    // second pass changes nothing.
    if (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3 && value.shape(-1) != 1)
      value = mx::swapaxes(value, 1, 2);
  }
  return weights;
}

// The epsilon of this norm is fixed and does not follow the layout's normEps, which goes to the
// gated norm inside the mixer.
Mamba2ResidualBlock::Mamba2ResidualBlock(const Mamba2MixerLayout& layout, int hiddenSize)
    : mixer(std::make_shared<Mamba2Mixer>(layout)),
      norm(std::make_shared<nn::RMSNorm>(hiddenSize, 1e-5f)) {
  registerModule("mixer", mixer);
  registerModule("norm", norm);
}

mx::array Mamba2ResidualBlock::operator()(const mx::array& h, const std::optional<mx::array>& mask,
                                          MambaCache* cache) {
  return mx::add(h, (*mixer)((*norm)(h), mask, cache));
}

Mamba2Backbone::Mamba2Backbone(const Mamba2Configuration& c)
    : embeddings(std::make_shared<nn::Embedding>(c.vocabSize, c.hiddenSize)),
      normF(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.layerNormEpsilon)) {
  const auto layout = mixerLayout(c);
  for (int i = 0; i < c.numHiddenLayers; ++i)
    layers.push_back(std::make_shared<Mamba2ResidualBlock>(layout, c.hiddenSize));
  registerModule("embeddings", embeddings);
  registerModules("layers", layers);
  registerModule("norm_f", normF);
}

mx::array Mamba2Backbone::operator()(const mx::array& tokens,
                                     const std::optional<KVCacheList>& cache) {
  // Must come before the loop, which indexes the cache list by layer.
  checkCacheCount(cache, layers.size());
  auto h = (*embeddings)(tokens);
  std::optional<mx::array> mask;
  // One mask, made from the first layer's cache, serves all layers. It is made before the loop
  // because each mixer advances its cache. If the first cache is of another kind no mask is made,
  // and mambaCacheOf then throws at layer 0.
  if (cache && !cache->empty()) {
    if (auto* first = dynamic_cast<MambaCache*>(cache->front().get()))
      mask = first->makeMask(h.shape(1));
  }
  for (std::size_t i = 0; i < layers.size(); ++i)
    h = (*layers[i])(h, mask, cache ? mambaCacheOf((*cache)[i], "Mamba2") : nullptr);
  return (*normF)(h);
}

Mamba2Model::Mamba2Model(const Mamba2Configuration& configuration)
    : configuration(configuration), backbone(std::make_shared<Mamba2Backbone>(configuration)) {
  registerModule("backbone", backbone);
  // With tied embeddings lmHead stays null, and the call operator uses that to choose the
  // embedding table as the head.
  if (!configuration.tieWordEmbeddings) {
    lmHead = std::make_shared<nn::Linear>(configuration.hiddenSize, configuration.vocabSize, false);
    registerModule("lm_head", lmHead);
  }
}

mx::array Mamba2Model::operator()(const mx::array& tokens,
                                  const std::optional<KVCacheList>& cache) {
  auto h = (*backbone)(tokens, cache);
  return lmHead ? (*lmHead)(h) : backbone->embeddings->asLinear(h);
}

// One cache per layer, in layer order, as the backbone expects. The generation parameters have no
// influence.
KVCacheList Mamba2Model::newCache(const std::optional<GenerateParameters>&) {
  KVCacheList caches;
  for (int i = 0; i < configuration.numHiddenLayers; ++i)
    caches.push_back(std::make_shared<MambaCache>());
  return caches;
}

// Filters the head according to the tie flag, so the remaining keys fit the modules that the
// constructor registered, then fixes the kernel axes.
Weights Mamba2Model::sanitize(Weights weights) {
  return transposingConvolutionWeights(
      filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings));
}

// The list shares the live blocks, so a change made through it affects this model.
std::vector<std::shared_ptr<nn::Module>> Mamba2Model::loraLayers() const {
  return {backbone->layers.begin(), backbone->layers.end()};
}

}  // namespace VantrelLLM
