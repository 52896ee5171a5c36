/*
 * Runs Jamba's Mamba layers: a chunk is widened into a signal and a gate, the signal is convolved
 * and scanned, and the gated result is projected back to H. operator() reads and refills the cache
 * around processSequence, which convolves the signal and passes it to ssmStep; that derives the
 * time step, B and C from it and leaves the recurrence to the kernel or to mamba1ScanLoop. Chunks
 * sharing a cache must arrive in order, since each continues from the window and state the last
 * one left.
 */
#include "VantrelLLM/models/JambaMambaMixer.h"

#include <mlx/mlx.h>

#include <vector>

#include "VantrelLLM/LastAxisSlice.h"
#include "VantrelLLM/models/Jamba.h"
#include "cpu-kernels/Mamba1Scan.h"
#include "nn/Activations.h"

namespace VantrelLLM {

namespace {

// Adapts mamba1ScanLoop to a flat list: the six fixed inputs in order, then the state as a seventh
// only when there is one.
std::vector<mx::array> scanComposition(const std::vector<mx::array>& in) {
  auto [y, state] = mamba1ScanLoop(in[0], in[1], in[2], in[3], in[4], in[5],
                                   in.size() > 6 ? std::optional(in[6]) : std::nullopt);
  return {y, state};
}

}  // namespace

JambaMambaMixer::JambaMambaMixer(const JambaConfiguration& c)
    : hiddenSize(c.hiddenSize),
      ssmStateSize(c.mambaDState),
      convKernelSize(c.mambaDConv),
      intermediateSize(c.mambaExpand * c.hiddenSize),
      timeStepRank(c.mambaDtRank),
      useConvBias(c.mambaConvBias),
      useBias(c.mambaProjBias),
      aLog(mx::repeat(
          mx::reshape(mx::log(mx::arange(1, c.mambaDState + 1, mx::float32)), {1, c.mambaDState}),
          intermediateSize, 0)),
      d(mx::ones({intermediateSize})) {
  const int I = intermediateSize, N = ssmStateSize, R = timeStepRank;
  inProj = std::make_shared<nn::Linear>(hiddenSize, 2 * I, useBias);
  conv1d = std::make_shared<nn::Conv1d>(I, I, convKernelSize, 1, 0, 1, I, useConvBias);
  xProj = std::make_shared<nn::Linear>(I, R + 2 * N, false);
  dtProj = std::make_shared<nn::Linear>(R, I, true);
  outProj = std::make_shared<nn::Linear>(I, hiddenSize, useBias);
  dtLayerNorm = std::make_shared<nn::RMSNorm>(R, c.rmsNormEps);
  bLayerNorm = std::make_shared<nn::RMSNorm>(N, c.rmsNormEps);
  cLayerNorm = std::make_shared<nn::RMSNorm>(N, c.rmsNormEps);
  registerModule("in_proj", inProj);
  registerModule("conv1d", conv1d);
  registerModule("x_proj", xProj);
  registerModule("dt_proj", dtProj);
  registerParameter("A_log", aLog);
  registerParameter("D", d);
  registerModule("out_proj", outProj);
  registerModule("dt_layernorm", dtLayerNorm);
  registerModule("b_layernorm", bLayerNorm);
  registerModule("c_layernorm", cLayerNorm);
}

mx::array JambaMambaMixer::operator()(const mx::array& x, MambaCache* cache) {
  if (!cache) return processSequence(x, std::nullopt, std::nullopt).output;
  auto sequence = processSequence(x, (*cache)[0], (*cache)[1]);
  // A copy of its own: the window of a long chunk must not keep the chunk's inputs alive.
  cache->setSlot(0, mx::contiguous(sequence.convState));
  cache->setSlot(1, sequence.ssmState);
  const int T = x.shape(1);
  cache->advance(T);
  cache->setOffset(cache->offset() + T);
  return sequence.output;
}

JambaMambaMixer::Sequence JambaMambaMixer::processSequence(
    const mx::array& x, const std::optional<mx::array>& convState,
    const std::optional<mx::array>& ssmState) {
  const int B = x.shape(0), T = x.shape(1), I = intermediateSize, K = convKernelSize;
  auto xz = (*inProj)(x);
  auto hidden = lastAxisSlice(xz, 0, I);
  auto z = lastAxisSlice(xz, I, 2 * I);
  // K − 1 rows of history on the left make the convolution causal and keep T output rows: with K =
  // 4 and T = 5, full has 8 rows.
  auto full = convState ? mx::concatenate({*convState, hidden}, 1)
                        : mx::pad(hidden, {{0, 0}, {K - 1, 0}, {0, 0}});
  // The depthwise convolution as K shifted products: the framework's grouped convolution walks
  // every channel on its own.
  std::optional<mx::array> sum;
  for (int k = 0; k < K; ++k) {
    auto tap = mx::reshape(mx::slice(conv1d->weight, {0, k, 0}, {I, k + 1, 1}), {I});
    auto term = mx::multiply(mx::slice(full, {0, k, 0}, {B, k + T, I}), tap);
    sum = sum ? mx::add(*sum, term) : term;
  }
  if (conv1d->bias) sum = mx::add(*sum, *conv1d->bias);
  const int n = full.shape(1);
  // Cutting the window from full and not from hidden keeps it K − 1 rows long for short chunks
  // too: with K = 4 and T = 1 it holds two old rows and the new one.
  auto window = mx::slice(full, {0, n - (K - 1), 0}, {B, n, I});
  auto u = nn::silu(mx::astype(*sum, x.dtype()));
  auto a = mx::negative(mx::exp(aLog));
  auto [y, state] = ssmStep(u, a, ssmState);
  return {(*outProj)(mx::multiply(nn::silu(z), y)), window, state};
}

std::pair<mx::array, mx::array> JambaMambaMixer::ssmStep(const mx::array& u, const mx::array& a,
                                                         const std::optional<mx::array>& state) {
  const int R = timeStepRank, N = ssmStateSize;
  auto deltaBC = (*xProj)(u);
  auto delta = (*dtLayerNorm)(lastAxisSlice(deltaBC, 0, R));
  auto b = mx::astype((*bLayerNorm)(lastAxisSlice(deltaBC, R, R + N)), u.dtype());
  auto c = mx::astype((*cLayerNorm)(lastAxisSlice(deltaBC, R + N, R + 2 * N)), u.dtype());
  auto projected = (*dtProj)(delta);
  // logaddexp(p, 0) is softplus, ln(1 + e^p), without overflow for a large p; p = 0 gives about
  // 0.693. A step that is never negative, with a below zero, keeps the decay exp(delta · a) at 1
  // or less.
  delta = mx::astype(mx::logaddexp(projected, mx::array(0.0f, projected.dtype())), u.dtype());
  if (auto scanned = cpu_kernels::mamba1Scan(u, delta, a, b, c, d, state, scanComposition))
    return *scanned;
  return mamba1ScanLoop(u, delta, a, b, c, d, state);
}

std::pair<mx::array, mx::array> mamba1ScanLoop(const mx::array& u, const mx::array& delta,
                                               const mx::array& a, const mx::array& b,
                                               const mx::array& c, const mx::array& d,
                                               const std::optional<mx::array>& state) {
  const int B = u.shape(0), T = u.shape(1), I = u.shape(2), N = a.shape(1);
  // [B, T, I, N]: the input contribution of every position, then its decay.
  auto inputs = mx::multiply(mx::expand_dims(mx::multiply(delta, u), -1), mx::expand_dims(b, -2));
  auto decay = mx::exp(mx::multiply(mx::expand_dims(delta, -1), a));
  std::vector<mx::array> states;
  states.reserve(T);
  std::optional<mx::array> running = state;
  for (int t = 0; t < T; ++t) {
    auto take = mx::reshape(mx::slice(inputs, {0, t, 0, 0}, {B, t + 1, I, N}), {B, I, N});
    // Without a state the first position is its input alone, the same as starting from zeros.
    if (running) {
      auto dA = mx::reshape(mx::slice(decay, {0, t, 0, 0}, {B, t + 1, I, N}), {B, I, N});
      take = mx::astype(mx::add(mx::multiply(*running, dA), take), inputs.dtype());
    }
    states.push_back(take);
    running = take;
  }
  // An empty chunk has nothing to stack; it passes the incoming state on, so the recurrence is not
  // reset.
  if (states.empty())
    return {mx::zeros({B, 0, I}, u.dtype()),
            state ? mx::astype(*state, u.dtype()) : mx::zeros({B, I, N}, u.dtype())};
  auto all = mx::stack(states, 1);
  // The product with c as [B, T, N, 1] sums over the N states of each channel.
  auto y = mx::squeeze(mx::matmul(all, mx::expand_dims(c, -1)), -1);
  y = mx::add(y, mx::multiply(d, u));
  return {mx::astype(y, u.dtype()), mx::astype(states.back(), u.dtype())};
}

}  // namespace VantrelLLM
