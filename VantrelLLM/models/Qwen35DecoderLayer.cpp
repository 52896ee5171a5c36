/*
 * Runs one Qwen3.5 decoder block: a normed mixer, either gated DeltaNet or attention, and then a
 * normed feed-forward part, each added back to its input. operator() sends single-token steps with
 * a suitable cache through compiled traces and everything else through the general route. Both
 * routes compute the block from the same submodules. For linear layers the MambaCache carries the
 * window in slot 0 and the recurrent state in slot 1 between calls.
 */
#include "VantrelLLM/models/Qwen35DecoderLayer.h"

#include <mlx/mlx.h>

#include <vector>

#include "VantrelCommon/model/AttentionWithCacheUpdate.h"
#include "VantrelCommon/model/RoPEUtils.h"
#include "runtime/Fatal.h"

namespace VantrelLLM {

namespace vc = VantrelCommon;

namespace {

using Modules = std::vector<std::shared_ptr<nn::Module>>;

// shared_from_this() works once a shared_ptr owns the layer, which is not yet so during
// construction. The constructor therefore hands this function over without calling it.
Modules ownLayer(Qwen35DecoderLayer& self) {
  return {self.shared_from_this()};
}

}  // namespace

// isLinear is settled first and decides which one of linearAttn and selfAttn is created; the other
// stays null. Forcing full attention overrides what the configuration says for this index.
Qwen35DecoderLayer::Qwen35DecoderLayer(const Qwen35TextConfiguration& c, int layerIndex,
                                       bool forceFullAttention)
    : isLinear(!forceFullAttention && c.isLinearLayer(layerIndex)),
      inputLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<nn::RMSNorm>(c.hiddenSize, c.rmsNormEps)),
      compiledLinearLayer(ownLayer,
                          [](Qwen35DecoderLayer& self, const std::vector<mx::array>& in) {
                            auto [h, window, state] = self.linearStep(in[0], in[1], in[2]);
                            // compiledLinearDecode() reads these by position: 0 is the output, 1
                            // the window, 2 the state.
                            return std::vector<mx::array>{h, window, state};
                          }),
      compiledAttentionPre(ownLayer,
                           [](Qwen35DecoderLayer& self, const std::vector<mx::array>& in) {
                             auto p = self.attentionPrologue(in[0]);
                             // The order is fixed for compiledAttentionDecode(), which takes keys
                             // from index 2 and values from index 3, with the gate between them
                             // and the queries.
                             return std::vector<mx::array>{p.queries, p.gate, p.keys, p.values};
                           }),
      compiledAttentionPost(
          ownLayer, [](Qwen35DecoderLayer& self, const std::vector<mx::array>& in) {
            return std::vector<mx::array>{self.attentionEpilogue(in[0], in[1], in[2])};
          }) {
  if (isLinear) {
    linearAttn = std::make_shared<Qwen35GatedDeltaNet>(c);
    registerModule("linear_attn", linearAttn);
  } else {
    selfAttn = std::make_shared<Qwen35Attention>(c);
    registerModule("self_attn", selfAttn);
  }
  registerModule("input_layernorm", inputLayerNorm);
  registerModule("post_attention_layernorm", postAttentionLayerNorm);
  // An expert count of zero selects the dense feed-forward part.
  if (c.numExperts >= 1) {
    mlp = std::make_shared<Qwen35SparseMoeBlock>(c);
  } else {
    mlp = std::make_shared<DecoderMLP>(c.hiddenSize, c.intermediateSize, false);
  }
  registerModule("mlp", mlp);
  registerCompiledTrace(compiledLinearLayer);
  registerCompiledTrace(compiledAttentionPre);
  registerCompiledTrace(compiledAttentionPost);
}

Qwen35GatedDeltaNet& Qwen35DecoderLayer::deltaNet() {
  if (!linearAttn) runtime::fatal("Qwen3.5: a linear layer without its gated DeltaNet");
  return *linearAttn;
}

Qwen35Attention& Qwen35DecoderLayer::attention() {
  if (!selfAttn) runtime::fatal("Qwen3.5: an attention layer without its attention");
  return *selfAttn;
}

// The flag matters just for the sparse block: true enters through its call operator, false goes
// straight to forward(). The traced steps pass false because they already run inside this layer's
// own trace. The dense part ignores it.
mx::array Qwen35DecoderLayer::feedForward(const mx::array& x, bool compiled) {
  if (auto* sparse = dynamic_cast<Qwen35SparseMoeBlock*>(mlp.get()))
    return compiled ? (*sparse)(x) : sparse->forward(x);
  if (auto* dense = dynamic_cast<nn::UnaryLayer*>(mlp.get())) return (*dense)(x);
  runtime::fatal("Qwen3.5: a feed-forward part of an unknown kind");
}

mx::array Qwen35DecoderLayer::operator()(const mx::array& x, const AttentionMaskMode& mask,
                                         const std::optional<mx::array>& ssmMask,
                                         vc::KVCache* cache, std::optional<int> ropeOffset,
                                         std::optional<int> checkpointIndex) {
  const vc::TracedModuleReading reading;
  const int B = x.shape(0), S = x.shape(1);
  auto* mamba = dynamic_cast<vc::MambaCache*>(cache);
  // The traces cover one token without a state mask, since linearStep() has no mask input. A
  // linear layer also needs a MambaCache, and an attention layer a cache on the plain route;
  // otherwise the call falls through to the general code.
  if (S == 1 && !ssmMask) {
    if (isLinear && mamba) return compiledLinearDecode(x, *mamba);
    if (!isLinear && cache && !mamba && vc::usesPlainAttentionCacheRoute(*cache))
      return compiledAttentionDecode(x, mask, *cache);
  }
  const auto h = (*inputLayerNorm)(x);
  mx::array y = h;
  if (isLinear) {
    auto& net = deltaNet();
    // An empty slot 0 or a missing cache starts from the net's initial window. The recurrent state
    // may stay absent, as the net accepts an optional there.
    const bool hasWindow = mamba && (*mamba)[0].has_value();
    const mx::array window = hasWindow ? *(*mamba)[0] : net.makeInitialState(B, h.dtype()).first;
    const std::optional<mx::array> state = mamba ? (*mamba)[1] : std::nullopt;
    auto result = net(h, window, state, ssmMask, checkpointIndex);
    if (mamba) {
      mamba->setSlot(0, result.window);
      mamba->setSlot(1, result.state);
      // A checkpoint is stored when one was requested and the net returned both of its tensors. By
      // then the two slots already hold the result for the whole input.
      if (checkpointIndex && result.checkpointWindow && result.checkpointState)
        mamba->saveSpeculativeCheckpoint(*result.checkpointWindow, *result.checkpointState,
                                         *checkpointIndex);
      mamba->advance(S);
    }
    y = result.output;
  } else {
    // A state cache in an attention slot would take keys it cannot hold.
    if (mamba) throw vc::KVCacheError("Qwen3.5: an attention layer was given a state cache");
    auto& attn = attention();
    auto p = attn.projections(h);
    std::optional<vc::RoPEOffset> offset;
    // An explicit offset wins over the cache's own, and with neither the offset stays empty. It is
    // read once, before the cache update, so that queries and keys are rotated alike and by the
    // position before these tokens are added.
    if (ropeOffset) {
      offset = vc::RoPEOffset::scalar(*ropeOffset);
    } else if (cache) {
      offset = cache->ropeOffset();
    }
    auto q = vc::applyRotaryPosition(*attn.rope, p.queries, offset);
    auto k = vc::applyRotaryPosition(*attn.rope, p.keys, offset);
    auto o = vc::attentionWithCacheUpdate(q, k, p.values, cache, attn.scale, mask);
    y = attn.outputProjection(o, p.gate);
  }
  const auto r = x + y;
  return r + feedForward((*postAttentionLayerNorm)(r), true);
}

// Runs the whole linear block as one trace and keeps the cache writes outside it. The trace takes
// exactly three arrays, so empty slots are filled with the initial window and state here; an
// absent state cannot be passed on as it is in the general route.
mx::array Qwen35DecoderLayer::compiledLinearDecode(const mx::array& x, vc::MambaCache& cache) {
  auto [zeroWindow, zeroState] = deltaNet().makeInitialState(x.shape(0), x.dtype());
  const mx::array window = cache[0].value_or(zeroWindow);
  const mx::array state = cache[1].value_or(zeroState);
  auto out = compiledLinearLayer(*this, std::vector<mx::array>{x, window, state});
  cache.setSlot(0, out[1]);
  cache.setSlot(1, out[2]);
  cache.advance(1);
  return out[0];
}

// The work is split into two traces because the cache has to change on every call. Rotation and
// the cache update run between them as ordinary code, with the offset read before the update.
mx::array Qwen35DecoderLayer::compiledAttentionDecode(const mx::array& x,
                                                      const AttentionMaskMode& mask,
                                                      vc::KVCache& cache) {
  auto& attn = attention();
  auto p = compiledAttentionPre(*this, std::vector<mx::array>{x});
  const auto offset = cache.ropeOffset();
  auto q = vc::applyRotaryPosition(*attn.rope, p[0], offset);
  auto k = vc::applyRotaryPosition(*attn.rope, p[2], offset);
  auto o = vc::attentionWithCacheUpdate(q, k, p[3], &cache, attn.scale, mask);
  // The original x is passed again because the residual adds the input as it was before the norm.
  return compiledAttentionPost(*this, std::vector<mx::array>{x, o, p[1]})[0];
}

// Takes and returns the window and state as plain arrays and leaves the cache alone, which lets
// the step be traced; storing them is up to the caller.
std::tuple<mx::array, mx::array, mx::array> Qwen35DecoderLayer::linearStep(
    const mx::array& x, const mx::array& convState, const mx::array& recurrentState) {
  auto result =
      deltaNet()((*inputLayerNorm)(x), convState, recurrentState, std::nullopt, std::nullopt);
  const auto r = x + result.output;
  return {r + feedForward((*postAttentionLayerNorm)(r), false), std::move(result.window),
          std::move(result.state)};
}

Qwen35AttentionProjections Qwen35DecoderLayer::attentionPrologue(const mx::array& x) {
  return attention().projections((*inputLayerNorm)(x));
}

mx::array Qwen35DecoderLayer::attentionEpilogue(const mx::array& x, const mx::array& attention,
                                                const mx::array& gate) {
  // The parameter named attention hides the method of that name, so the call needs this->.
  const auto r = x + this->attention().outputProjection(attention, gate);
  return r + feedForward((*postAttentionLayerNorm)(r), false);
}

}  // namespace VantrelLLM
