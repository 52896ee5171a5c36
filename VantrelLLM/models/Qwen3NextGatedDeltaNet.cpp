/*
 * Mixes tokens with a gated linear recurrence instead of attention over past keys. The call
 * operator fetches the convolution window and recurrent state from the cache, hands them to
 * forward, and writes the returned ones back. The forward method touches no cache: it splits two
 * projections into per-head parts, passes them to gatedDeltaNetCore, then applies the gated norm
 * and output projection.
 */
#include "VantrelLLM/models/Qwen3NextGatedDeltaNet.h"

#include <mlx/mlx.h>

#include "VantrelLLM/LastAxisSlice.h"

namespace VantrelLLM {

Qwen3NextGatedDeltaNet::Qwen3NextGatedDeltaNet(int hiddenSize, const GatedDeltaNetShape& shape,
                                               float rmsNormEps)
    : hiddenSize(hiddenSize),
      shape(shape),
      conv1d(std::make_shared<nn::Conv1d>(shape.convDim(), shape.convDim(), shape.convKernelSize, 1,
                                          0, 1, shape.convDim(), false)),
      inProjQKVZ(std::make_shared<nn::Linear>(hiddenSize, 2 * shape.keyDim() + 2 * shape.valueDim(),
                                              false)),
      inProjBA(std::make_shared<nn::Linear>(hiddenSize, 2 * shape.numVHeads, false)),
      dtBias(mx::ones({shape.numVHeads})),
      // A model built without a checkpoint decays like a trained one: A drawn from (0, 16].
      aLog(mx::log(mx::random::uniform(0.0f, 16.0f, {shape.numVHeads}))),
      norm(std::make_shared<Qwen3NextRMSNormGated>(shape.headVDim, rmsNormEps)),
      outProj(std::make_shared<nn::Linear>(shape.valueDim(), hiddenSize, false)) {
  registerModule("conv1d", conv1d);
  registerModule("in_proj_qkvz", inProjQKVZ);
  registerModule("in_proj_ba", inProjBA);
  registerParameter("dt_bias", dtBias);
  registerParameter("A_log", aLog);
  registerModule("norm", norm);
  registerModule("out_proj", outProj);
}

mx::array Qwen3NextGatedDeltaNet::operator()(const mx::array& x,
                                             const std::optional<mx::array>& mask,
                                             VantrelCommon::MambaCache* cache) {
  // The window is obtained even without a cache, because forward always needs one, whereas a
  // missing state stands for zeros.
  const auto window = convolutionWindowOf(cache, shape, x.shape(0), x.dtype());
  std::optional<mx::array> state;
  if (cache) state = (*cache)[1];
  auto [out, nextWindow, nextState] = forward(x, window, state, mask);
  if (cache) {
    // Both slots are replaced together, after forward has used the old values, so window and state
    // describe the same position. Without a cache they are dropped.
    cache->setSlot(0, nextWindow);
    cache->setSlot(1, nextState);
    cache->advance(x.shape(1));
    // The cache counts the positions it has seen, as the attention caches beside it do.
    cache->setOffset(cache->offset() + x.shape(1));
  }
  return out;
}

std::tuple<mx::array, mx::array, mx::array> Qwen3NextGatedDeltaNet::forward(
    const mx::array& x, const mx::array& window, const std::optional<mx::array>& state,
    const std::optional<mx::array>& mask) {
  const int B = x.shape(0), S = x.shape(1);
  // Each key head serves r value heads, so Hv must be a multiple of Hk: with Hk = 4 and Hv = 8, r
  // is 2.
  const int Hk = shape.numKHeads, Hv = shape.numVHeads, r = Hv / Hk;
  const int Dk = shape.headKDim, Dv = shape.headVDim;
  // Grouped by key head: its query, its key, the values and then the gates of its r value
  // heads; and its r step sizes, then its r decays.
  auto qkvz = mx::reshape((*inProjQKVZ)(x), {B, S, Hk, 2 * Dk + 2 * r * Dv});
  auto ba = mx::reshape((*inProjBA)(x), {B, S, Hk, 2 * r});
  auto q = lastAxisSlice(qkvz, 0, Dk);
  auto k = lastAxisSlice(qkvz, Dk, 2 * Dk);
  auto v = lastAxisSlice(qkvz, 2 * Dk, 2 * Dk + r * Dv);
  // With Dk = 4, Dv = 4 and r = 2 a group is 24 wide: query 0-4, key 4-8, values 8-16, gates
  // 16-24.
  auto z = mx::reshape(lastAxisSlice(qkvz, 2 * Dk + r * Dv, 2 * Dk + 2 * r * Dv), {B, S, Hv, Dv});
  auto b = mx::reshape(lastAxisSlice(ba, 0, r), {B, S, Hv});
  auto a = mx::reshape(lastAxisSlice(ba, r, 2 * r), {B, S, Hv});
  // The convolution's channels run over all queries, then all keys, then all values, so the
  // per-key-head grouping is undone here. The gates stay out and bypass the convolution.
  auto mixed = mx::concatenate(
      {mx::reshape(q, {B, S, -1}), mx::reshape(k, {B, S, -1}), mx::reshape(v, {B, S, -1})}, -1);
  // Only the weight of conv1d is used; the module itself is never called here.
  auto core = gatedDeltaNetCore(shape, mixed, b, a, aLog, dtBias, conv1d->weight, window, state,
                                mask, !training());
  auto out = mx::reshape((*norm)(core.y, z), {B, S, shape.valueDim()});
  return {(*outProj)(out), core.window, core.state};
}

}  // namespace VantrelLLM
