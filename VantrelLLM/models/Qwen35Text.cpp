/*
 * Runs the text decoder over tokens and caches, turns hidden states into logits and adapts
 * checkpoint tensors. Qwen35TextModel hands tokens to Qwen35TextModelInner, which tries
 * compiledDecode for a single token and otherwise loops over the layers. compiledDecode carries
 * hidden states, linear-layer states and attention results between the traces of
 * decodeSegmentBody, so the two must agree on the order of their arrays. Cache entry i belongs to
 * layer i, and newCache builds the list in that order.
 */
#include "VantrelLLM/models/Qwen35Text.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "VantrelCommon/cache/KVCacheBuilders.h"
#include "VantrelCommon/cache/KVCacheMask.h"
#include "VantrelCommon/generate/stream/QwenReasoningProtocol.h"
#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"

namespace VantrelLLM {

namespace vc = VantrelCommon;

namespace {

// One flag per layer, true for a linear one. With an interval of 4, eight layers give false at 3
// and 7, and the decode segments are cut there.
std::vector<bool> linearFlags(const Qwen35TextConfiguration& c) {
  std::vector<bool> flags;
  for (int i = 0; i < c.hiddenLayers; ++i) flags.push_back(c.isLinearLayer(i));
  return flags;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A last axis other than 1 marks the layout [C, 1, K]. Once sanitize has moved the axes it is 1,
// so a converted weight no longer matches.
bool isUnconvertedConvolution(const std::string& key, const mx::array& value) {
  return key.find("conv1d.weight") != std::string::npos && value.ndim() == 3 &&
         value.shape(-1) != 1;
}

}  // namespace

// Members initialize in declaration order, and compiledSegments takes its count from
// decodeSegments, so decodeSegments has to stay declared before it.
Qwen35TextModelInner::Qwen35TextModelInner(const Qwen35TextConfiguration& c)
    : embedTokens(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize)),
      norm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      faIdx(c.faIdx()),
      decodeSegments(vc::CompiledDecodeSegment::schedule(linearFlags(c))),
      compiledSegments(
          static_cast<int>(decodeSegments.size()),
          [](Qwen35TextModelInner& self, int segment) {
            return self.decodeSegmentModules(segment);
          },
          [](Qwen35TextModelInner& self, const std::vector<mx::array>& inputs, int segment) {
            return self.decodeSegmentBody(segment, inputs);
          }) {
  for (int i = 0; i < c.hiddenLayers; ++i)
    layers.push_back(std::make_shared<Qwen35DecoderLayer>(c, i, false));
  registerModule("embed_tokens", embedTokens);
  registerModules("layers", layers);
  registerModule("norm", norm);
  registerCompiledTrace(compiledSegments);
}

// Adds each linear layer's projection generation to the structure being compared, so a rebuilt
// projection counts as a change. Without it a trace would go on computing with the old arrays.
void Qwen35TextModelInner::refreshCompiledTraces() {
  auto structure = compiledTraceStructure(*this);
  // A trace takes the fused input projection's arrays as constants, not as inputs.
  for (const auto& layer : layers) {
    if (layer->linearAttn) structure.push_back(layer->linearAttn->inputProjectionGeneration());
  }
  if (structure_.changed(std::move(structure))) vc::invalidateCompiledTraces(*this);
}

mx::array Qwen35TextModelInner::operator()(const mx::array& tokens,
                                           const std::optional<KVCacheList>& cache, bool applyNorm,
                                           std::optional<int> checkpointIndex) {
  const vc::TracedModuleReading reading;
  const int S = tokens.shape(-1);
  if (S == 1) {
    // Comes before any single-token work, even without a cache, because an expert block uses its
    // own trace whenever axis 1 has length 1.
    refreshCompiledTraces();
    // The last segment applies the norm itself, so the traces serve only calls that want it. They
    // take no checkpointIndex: a caller that needs a checkpoint passes applyNorm as false, which
    // leads to the layer loop.
    if (applyNorm && cache) {
      if (auto h = compiledDecode(tokens, *cache)) return *h;
    }
  }
  auto h = (*embedTokens)(tokens);
  const std::size_t n = layers.size();
  // Extra caches are ignored here, whereas compiledDecode wants exactly one per layer. A shorter
  // list would be read past its end by entry.
  if (cache && cache->size() < n)
    throw vc::KVCacheError("Qwen3.5: the cache list needs one cache per layer (" +
                           std::to_string(n) + "), got " + std::to_string(cache->size()));
  auto entry = [&](std::size_t i) -> vc::KVCache* { return cache ? (*cache)[i].get() : nullptr; };
  // One mask, made from the cache at faIdx, serves all attention layers, so their caches have to
  // stand at the same offset. Linear layers share ssmMask from the cache at ssmIdx in the same
  // way.
  const auto mask = vc::createAttentionMask(h, entry(static_cast<std::size_t>(faIdx)));
  std::optional<mx::array> ssmMask;
  if (auto* first = dynamic_cast<vc::MambaCache*>(entry(static_cast<std::size_t>(ssmIdx))))
    ssmMask = first->makeMask(S);
  for (std::size_t i = 0; i < n; ++i) {
    auto& layer = *layers[i];
    if (layer.isLinear) {
      h = layer(h, AttentionMaskMode::none(), ssmMask, entry(i), std::nullopt, checkpointIndex);
    } else {
      h = layer(h, mask, std::nullopt, entry(i), std::nullopt, checkpointIndex);
    }
  }
  return applyNorm ? (*norm)(h) : h;
}

// Checks the caches before changing one, so an early return leaves them as they were and the
// caller can run the layer loop on the same list. After the checks, each segment runs, its new
// states go into the caches, and the attention that follows it runs outside the trace.
std::optional<mx::array> Qwen35TextModelInner::compiledDecode(const mx::array& tokens,
                                                              const KVCacheList& cache) {
  const std::size_t n = layers.size();
  if (cache.size() != n) return std::nullopt;
  // A token that needs a mask, on either kind of layer, is left to the layer loop, since the
  // segments carry none.
  if (auto* first = dynamic_cast<vc::MambaCache*>(cache[0].get())) {
    if (first->makeMask(1)) return std::nullopt;
  }
  auto* attentionCache = cache[static_cast<std::size_t>(faIdx)].get();
  if (!attentionCache || !vc::createAttentionMask(tokens, attentionCache).isNone())
    return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    auto* c = cache[i].get();
    if (layers[i]->isLinear) {
      auto* mamba = dynamic_cast<vc::MambaCache*>(c);
      // The segment body takes both slots as arrays, so a linear cache that has not been filled
      // yet is turned away.
      if (!mamba || !(*mamba)[0] || !(*mamba)[1]) return std::nullopt;
    } else if (!c || dynamic_cast<vc::MambaCache*>(c) || !vc::usesPlainAttentionCacheRoute(*c)) {
      return std::nullopt;
    }
  }
  mx::array h = tokens;
  // Attention output and gate for the next segment's epilogue. It is empty for the first segment,
  // whose inputs are then the tokens and the linear states.
  std::vector<mx::array> pending;
  for (std::size_t k = 0; k < decodeSegments.size(); ++k) {
    const auto& segment = decodeSegments[k];
    std::vector<mx::array> inputs{h};
    inputs.insert(inputs.end(), pending.begin(), pending.end());
    for (int l : segment.linearLayers) {
      // The loop above has established the kind of this cache, which the static_cast relies on.
      auto& mamba = static_cast<vc::MambaCache&>(*cache[static_cast<std::size_t>(l)]);
      inputs.push_back(*mamba[0]);
      inputs.push_back(*mamba[1]);
    }
    auto outputs = compiledSegments(*this, static_cast<int>(k), inputs);
    for (std::size_t j = 0; j < segment.linearLayers.size(); ++j) {
      auto& mamba =
          static_cast<vc::MambaCache&>(*cache[static_cast<std::size_t>(segment.linearLayers[j])]);
      // Outputs hold h first, then window and state per linear layer, so the third one (j = 2)
      // reads 5 and 6. advance(1) accounts for the one token just consumed.
      mamba.setSlot(0, outputs[1 + 2 * j]);
      mamba.setSlot(1, outputs[2 + 2 * j]);
      mamba.advance(1);
    }
    pending.clear();
    if (segment.attentionPreLayer) {
      const auto a = static_cast<std::size_t>(*segment.attentionPreLayer);
      // Queries, gate, keys and values follow the states in that order: after three linear layers
      // they lie at 7, 8, 9 and 10.
      const auto o = static_cast<std::size_t>(segment.attentionOutputOffset());
      auto& attn = layers[a]->attention();
      auto* c = cache[a].get();
      // Read once before the cache update, so the query and key of this token are rotated by the
      // same position.
      const auto offset = c->ropeOffset();
      auto q = vc::applyRotaryPosition(*attn.rope, outputs[o], offset);
      auto keys = vc::applyRotaryPosition(*attn.rope, outputs[o + 2], offset);
      auto out = vc::attentionWithCacheUpdate(q, keys, outputs[o + 3], c, attn.scale,
                                              AttentionMaskMode::none());
      pending = {out, outputs[o + 1]};
    }
    // The hidden state from before the attention, which the same layer's epilogue takes along with
    // the attention output. After the last segment it is the normed result.
    h = outputs[0];
  }
  return h;
}

// Lists the modules that decodeSegmentBody reads for segment k, so a module newly used in the body
// belongs here too. A lone segment is both first and last and gets the embedding as well as the
// norm.
std::vector<std::shared_ptr<nn::Module>> Qwen35TextModelInner::decodeSegmentModules(int k) {
  const auto& segment = decodeSegments[static_cast<std::size_t>(k)];
  std::vector<std::shared_ptr<nn::Module>> modules;
  for (int i : segment.layerIndices()) modules.push_back(layers[static_cast<std::size_t>(i)]);
  if (k == 0) modules.push_back(embedTokens);
  if (static_cast<std::size_t>(k) + 1 == decodeSegments.size()) modules.push_back(norm);
  return modules;
}

// The computation that is traced for segment k. It touches no cache: the states come in as inputs
// and leave as outputs, and compiledDecode writes them back.
std::vector<mx::array> Qwen35TextModelInner::decodeSegmentBody(
    int k, const std::vector<mx::array>& inputs) {
  const auto& segment = decodeSegments[static_cast<std::size_t>(k)];
  mx::array h = k == 0 ? (*embedTokens)(inputs[0]) : inputs[0];
  if (segment.attentionPostLayer) {
    h = layers[static_cast<std::size_t>(*segment.attentionPostLayer)]->attentionEpilogue(
        h, inputs[1], inputs[2]);
  }
  std::vector<mx::array> states;
  // With an attention in front, the states begin at 3, behind h, the attention output and the
  // gate; otherwise they begin at 1.
  const auto offset = static_cast<std::size_t>(segment.stateInputOffset());
  for (std::size_t j = 0; j < segment.linearLayers.size(); ++j) {
    auto [next, window, state] =
        layers[static_cast<std::size_t>(segment.linearLayers[j])]->linearStep(
            h, inputs[offset + 2 * j], inputs[offset + 2 * j + 1]);
    h = std::move(next);
    states.push_back(std::move(window));
    states.push_back(std::move(state));
  }
  std::vector<mx::array> outputs;
  if (!segment.attentionPreLayer) {
    if (static_cast<std::size_t>(k) + 1 == decodeSegments.size()) h = (*norm)(h);
    outputs.push_back(h);
    outputs.insert(outputs.end(), states.begin(), states.end());
    return outputs;
  }
  auto p = layers[static_cast<std::size_t>(*segment.attentionPreLayer)]->attentionPrologue(h);
  outputs.push_back(h);
  outputs.insert(outputs.end(), states.begin(), states.end());
  outputs.insert(outputs.end(), {p.queries, p.gate, p.keys, p.values});
  return outputs;
}

// Takes the two state arrays as keys and values. No cache list, an index out of range, a null
// entry or a state of another size gives an empty result, not an error.
vc::MTPSharedKV sharedKVStates(const std::optional<KVCacheList>& cache, int index) {
  if (!cache || index < 0 || static_cast<std::size_t>(index) >= cache->size() ||
      !(*cache)[static_cast<std::size_t>(index)])
    return {};
  const auto state = (*cache)[static_cast<std::size_t>(index)]->state();
  if (state.size() != 2) return {};
  return {{vc::kMTPFullAttentionEntry, {state[0], state[1]}}};
}

// Does not look at the size of the state, so an offset can come back where sharedKVStates is
// empty.
std::optional<vc::MTPSharedKVIntegers> sharedKVOffsets(const std::optional<KVCacheList>& cache,
                                                       int index) {
  if (!cache || index < 0 || static_cast<std::size_t>(index) >= cache->size() ||
      !(*cache)[static_cast<std::size_t>(index)])
    return std::nullopt;
  return vc::MTPSharedKVIntegers{
      {vc::kMTPFullAttentionEntry, (*cache)[static_cast<std::size_t>(index)]->offset()}};
}

// kvHeads_ gets the same count for every layer, linear ones included. lmHead stays null for tied
// embeddings, and head relies on that to choose the embedding table.
Qwen35TextModel::Qwen35TextModel(const Qwen35TextConfiguration& c)
    : vocabularySize(c.vocabularySize),
      model(std::make_shared<Qwen35TextModelInner>(c)),
      configuration(c),
      kvHeads_(static_cast<std::size_t>(c.hiddenLayers), c.kvHeads) {
  registerModule("model", model);
  if (!c.tieWordEmbeddings) {
    lmHead = std::make_shared<nn::Linear>(c.hiddenSize, c.vocabularySize, false);
    registerModule("lm_head", lmHead);
  }
}

mx::array Qwen35TextModel::head(const mx::array& h) {
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

mx::array Qwen35TextModel::operator()(const mx::array& tokens,
                                      const std::optional<KVCacheList>& cache) {
  const vc::TracedModuleReading reading;
  return head((*model)(tokens, cache, true, std::nullopt));
}

LMOutput Qwen35TextModel::operator()(const LMInput::Text& input,
                                     const std::optional<KVCacheList>& cache,
                                     const std::optional<LMOutput::State>& state) {
  const vc::TracedModuleReading reading;
  const bool emit = state && state->get(vc::mtpEmitFlagKey).value_or(false);
  if (!emit) return LMOutput(head((*model)(input.tokens, cache, true, std::nullopt)));
  std::optional<int> checkpoint;
  if (auto index = state->get(vc::mtpCacheCheckpointIndexKey)) {
    // Plain narrowing could turn a large index into an unrelated one; clamping makes 5000000000
    // into 2147483647.
    checkpoint = static_cast<int>(std::clamp<std::int64_t>(*index, std::numeric_limits<int>::min(),
                                                           std::numeric_limits<int>::max()));
  }
  // With applyNorm false even a single token takes the layer loop, where the layers receive the
  // checkpoint. The norm is applied once here, so the drafter and the head get the same h.
  const auto h = (*model->norm)((*model)(input.tokens, cache, false, checkpoint));
  LMOutput::State out = *state;
  out.set(vc::mtpLastHiddenStatesKey, h);
  // Read after the model has run, so the keys, values and offset cover the tokens of this call.
  out.set(vc::mtpSharedKVStatesKey, sharedKVStates(cache, model->faIdx));
  out.set(vc::mtpSharedKVOffsetsKey, sharedKVOffsets(cache, model->faIdx));
  out.set(vc::mtpSharedKVSourceIndicesKey,
          vc::MTPSharedKVIntegers{{vc::kMTPFullAttentionEntry, model->faIdx}});
  return LMOutput(head(h), std::move(out));
}

// The parameters affect only the attention caches. The kind of each entry has to follow isLinear,
// or compiledDecode turns the list down.
KVCacheList Qwen35TextModel::newCache(const std::optional<GenerateParameters>& parameters) {
  KVCacheList caches;
  for (const auto& layer : model->layers) {
    if (layer->isLinear) {
      caches.push_back(std::make_shared<vc::MambaCache>());
    } else {
      caches.push_back(vc::makeAttentionKVCache(parameters));
    }
  }
  return caches;
}

void Qwen35TextModel::prepare() {
  for (const auto& layer : model->layers) {
    if (layer->linearAttn) layer->linearAttn->prepareFusedInputProjection();
  }
}

// The search for unconverted convolutions comes first, because one match decides whether the norm
// scales are shifted and the later loop moves those very tensors. Once the convolutions are [C, K,
// 1], running this again shifts nothing a second time.
Weights Qwen35TextModel::sanitize(Weights weights) {
  bool unconverted = false;
  for (const auto& [key, value] : weights)
    unconverted = unconverted || isUnconvertedConvolution(key, value);
  std::erase_if(weights,
                [](const auto& item) { return item.first.find("mtp.") != std::string::npos; });
  weights = vc::filterLMHeadWeights(std::move(weights), configuration.tieWordEmbeddings);
  static constexpr std::string_view kShiftedNorms[] = {
      ".input_layernorm.weight", ".post_attention_layernorm.weight", "model.norm.weight",
      ".q_norm.weight", ".k_norm.weight"};
  for (auto& [key, value] : weights) {
    if (isUnconvertedConvolution(key, value)) {
      // A weight of [C, 1, 4] becomes [C, 4, 1].
      value = mx::moveaxis(value, 2, 1);
      continue;
    }
    if (!unconverted || value.ndim() != 1) continue;
    for (auto suffix : kShiftedNorms) {
      if (endsWith(key, suffix)) {
        // A stored 0.02 becomes 1.02. The 1 is made in the tensor's own dtype so that the sum
        // keeps it.
        value = value + mx::array(1.0f, value.dtype());
        break;
      }
    }
  }
  return weights;
}

std::vector<std::shared_ptr<nn::Module>> Qwen35TextModel::loraLayers() const {
  return {model->layers.begin(), model->layers.end()};
}

std::optional<ReasoningConfig> Qwen35TextModel::reasoningConfig() const {
  return vc::QwenReasoningProtocol::tagged();
}

std::optional<ToolCallFormat> Qwen35TextModel::toolCallFormat() const {
  return ToolCallFormat::qwen35;
}

}  // namespace VantrelLLM
