/*
 * Mixes tokens by projecting the hidden states, convolving them over the carried window and
 * running a recurrence whose state goes back to the caller. projectInputs picks either one fused
 * product or four separate layers, and the later steps see the same four arrays either way. The
 * fused product is derived from those layers, so changing one through update or updateModule drops
 * it until prepareFusedInputProjection runs again. A generation counter rises with each
 * preparation or drop, which lets holders of compiled traces notice that theirs are stale.
 */
#include "VantrelLLM/models/Qwen35GatedDeltaNet.h"

#include <mlx/mlx.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "VantrelCommon/kernels/GatedDelta.h"
#include "VantrelLLM/LastAxisSlice.h"

namespace VantrelLLM {

namespace {

// The order must match the layer list given to prepare and the split offsets in projectInputs: the
// install callback pairs names and layers by index alone.
constexpr std::array<std::string_view, 4> kProjectionKeys = {"in_proj_qkv", "in_proj_z",
                                                             "in_proj_b", "in_proj_a"};

// Exact match on a bare layer name: "in_proj_z" counts, "in_proj_z.weight" does not, so update
// cuts its keys at the first dot before asking.
bool isProjectionKey(std::string_view key) {
  for (auto k : kProjectionKeys)
    if (key == k) return true;
  return false;
}

// Takes [begin, end) of axis 1 and leaves the other axes whole, so the same helper cuts the rank 2
// mask and the rank 4 queries, keys and values.
mx::array positions(const mx::array& x, int begin, int end) {
  mx::Shape start(x.ndim(), 0), stop = x.shape();
  start[1] = begin;
  stop[1] = end;
  return mx::slice(x, start, stop);
}

}  // namespace

// Later initialisers read shape, so it has to stay declared before them. The convolution has no
// padding of its own, since its left context is the carried window.
Qwen35GatedDeltaNet::Qwen35GatedDeltaNet(const Qwen35TextConfiguration& c)
    : hiddenSize(c.hiddenSize),
      shape(c.linearShape()),
      conv1d(std::make_shared<nn::Conv1d>(shape.convDim(), shape.convDim(), shape.convKernelSize, 1,
                                          0, 1, shape.convDim(), false)),
      inProjQKV(std::make_shared<nn::Linear>(c.hiddenSize, shape.convDim(), false)),
      inProjZ(std::make_shared<nn::Linear>(c.hiddenSize, shape.valueDim(), false)),
      inProjB(std::make_shared<nn::Linear>(c.hiddenSize, shape.numVHeads, false)),
      inProjA(std::make_shared<nn::Linear>(c.hiddenSize, shape.numVHeads, false)),
      fusedInputProjectionEnabled(VantrelCommon::qwen35FourGDNEnabled()),
      dtBias(mx::ones({shape.numVHeads}, mx::float32)),
      aLog(mx::log(mx::random::uniform(0.0f, 16.0f, {shape.numVHeads}, mx::float32))),
      norm(std::make_shared<Qwen3NextRMSNormGated>(shape.headVDim, c.rmsNormEps)),
      outProj(std::make_shared<nn::Linear>(shape.valueDim(), c.hiddenSize, false)) {
  // These names are the keys that update matches on; the four in_proj names must also agree with
  // kProjectionKeys, or a changed projection would leave an outdated fused product in use.
  registerModule("conv1d", conv1d);
  registerModule("in_proj_qkv", inProjQKV);
  registerModule("in_proj_z", inProjZ);
  registerModule("in_proj_b", inProjB);
  registerModule("in_proj_a", inProjA);
  registerParameter("dt_bias", dtBias);
  registerParameter("A_log", aLog);
  registerModule("norm", norm);
  registerModule("out_proj", outProj);
}

Qwen35ProjectedInputs Qwen35GatedDeltaNet::projectInputs(const mx::array& x, int batchSize,
                                                         int length) {
  const int convDim = shape.convDim(), valueDim = shape.valueDim(), hv = shape.numVHeads;
  if (fusedInputProjectionEnabled && fusedInputProjection.isPrepared()) {
    auto r = (*fusedInputProjection.fused())(x);
    // The fused output is cut in the order qkv, z, b, a. With convDim 12, valueDim 4 and 2 value
    // heads the ranges are 0-12, 12-16, 16-18 and 18-20. b and a have equal widths, so swapping
    // them would raise no shape error.
    return {lastAxisSlice(r, 0, convDim),
            mx::reshape(lastAxisSlice(r, convDim, convDim + valueDim),
                        {batchSize, length, hv, shape.headVDim}),
            lastAxisSlice(r, convDim + valueDim, convDim + valueDim + hv),
            lastAxisSlice(r, convDim + valueDim + hv, convDim + valueDim + 2 * hv)};
  }
  return {(*inProjQKV)(x), mx::reshape((*inProjZ)(x), {batchSize, length, hv, shape.headVDim}),
          (*inProjB)(x), (*inProjA)(x)};
}

std::pair<mx::array, mx::array> Qwen35GatedDeltaNet::makeInitialState(int batchSize,
                                                                      mx::Dtype dtype) const {
  // Only the window follows dtype; the recurrent state is float32 even when the activations are of
  // lower precision.
  return {zeroConvolutionWindow(shape, batchSize, dtype),
          mx::zeros({batchSize, shape.numVHeads, shape.headVDim, shape.headKDim}, mx::float32)};
}

Qwen35GatedDeltaNetResult Qwen35GatedDeltaNet::operator()(
    const mx::array& x, const mx::array& convState, const std::optional<mx::array>& recurrentState,
    const std::optional<mx::array>& mask, std::optional<int> checkpointIndex) {
  const int B = x.shape(0), S = x.shape(1);
  const int keyDim = shape.keyDim(), K = shape.convKernelSize;
  auto [qkv, z, b, a] = projectInputs(x, B, S);
  // The masked input is kept under its own name because the checkpoint window below is rebuilt
  // from it. The convolution runs once over the whole call, even when the recurrence is split.
  const auto mixed = maskedConvolutionInput(qkv, mask);
  auto [convolved, window] = causalConvolution(convState, mixed, conv1d->weight);
  convolved = mx::sigmoid(convolved) * convolved;
  auto q =
      mx::reshape(lastAxisSlice(convolved, 0, keyDim), {B, S, shape.numKHeads, shape.headKDim});
  auto k = mx::reshape(lastAxisSlice(convolved, keyDim, 2 * keyDim),
                       {B, S, shape.numKHeads, shape.headKDim});
  auto v = mx::reshape(lastAxisSlice(convolved, 2 * keyDim, shape.convDim()),
                       {B, S, shape.numVHeads, shape.headVDim});
  std::tie(q, k) = normalizedQueriesAndKeys(q, k, x.dtype());
  const bool useKernel = !training();

  std::optional<mx::array> checkpointWindow, checkpointState;
  // mx::array has no default constructor, so q merely fills y and state until one of the two
  // branches assigns them.
  mx::array y = q;
  mx::array state = q;
  // At 0 or S there is nothing to split: the state after no tokens is the caller's input, and the
  // one after S tokens is the ordinary result.
  if (checkpointIndex && *checkpointIndex > 0 && *checkpointIndex < S) {
    const int c = *checkpointIndex;
    auto part = [&](const mx::array& t, int begin, int end) { return positions(t, begin, end); };
    std::optional<mx::array> firstMask, secondMask;
    if (mask) {
      firstMask = part(*mask, 0, c);
      secondMask = part(*mask, c, S);
    }
    auto [y1, s1] = VantrelCommon::gatedDeltaUpdate(part(q, 0, c), part(k, 0, c), part(v, 0, c),
                                                    part(a, 0, c), part(b, 0, c), aLog, dtBias,
                                                    recurrentState, firstMask, useKernel);
    // Starts from s1, not from recurrentState, so the two parts chain into the same recurrence as
    // one unsplit run.
    auto [y2, s2] =
        VantrelCommon::gatedDeltaUpdate(part(q, c, S), part(k, c, S), part(v, c, S), part(a, c, S),
                                        part(b, c, S), aLog, dtBias, s1, secondMask, useKernel);
    y = mx::concatenate({y1, y2}, 1);
    state = s2;
    checkpointState = s1;
    if (K < 2) {
      checkpointWindow = mx::zeros({B, 0, shape.convDim()}, qkv.dtype());
    } else {
      // The window as it stands after the first c tokens.
      const auto all = mx::concatenate({convState, mixed}, 1);
      // The joined array holds K − 1 old positions before the new ones. With K = 4 and c = 2,
      // positions 2 to 4 are taken: one from the old window and the two new tokens.
      checkpointWindow = mx::contiguous(part(all, c, c + K - 1));
    }
  } else {
    std::tie(y, state) = VantrelCommon::gatedDeltaUpdate(q, k, v, a, b, aLog, dtBias,
                                                         recurrentState, mask, useKernel);
  }
  auto out = mx::reshape((*norm)(y, z), {B, S, shape.valueDim()});
  return {(*outProj)(out), std::move(window), std::move(state), std::move(checkpointWindow),
          std::move(checkpointState)};
}

bool Qwen35GatedDeltaNet::prepareFusedInputProjection() {
  // Counted before the attempt, so the number moves even when prepare declines or throws.
  ++inputProjectionGeneration_;
  return fusedInputProjection.prepare(
      fusedInputProjectionEnabled, {inProjQKV, inProjZ, inProjB, inProjA},
      [this](const std::vector<std::shared_ptr<nn::Linear>>& layers) {
        nn::ModuleChildren children;
        for (std::size_t i = 0; i < kProjectionKeys.size(); ++i) {
          children.set(std::string(kProjectionKeys[i]),
                       nn::ModuleChildren::Item(std::shared_ptr<nn::Module>(layers[i])));
        }
        update(children, nn::Verify::none);
      });
}

void Qwen35GatedDeltaNet::invalidateFused() {
  fusedInputProjection.invalidate();
  ++inputProjectionGeneration_;
}

void Qwen35GatedDeltaNet::invalidateFusedIfProjection(const std::string& key) {
  if (isProjectionKey(key)) invalidateFused();
}

nn::Module& Qwen35GatedDeltaNet::update(const nn::ModuleParameters& parameters, nn::Verify verify,
                                        const nn::KeyPath& path, const nn::KeyPath& modulePath) {
  bool touchesProjection = false;
  for (const auto& [key, _] : parameters.flattened()) {
    // "in_proj_z.weight" gives "in_proj_z" and marks the update as touching a projection; "A_log"
    // has no dot and "norm.weight" has another head, so neither does.
    const auto head = key.substr(0, key.find('.'));
    touchesProjection =
        touchesProjection || (key.find('.') != std::string::npos && isProjectionKey(head));
  }
  try {
    nn::Module::update(parameters, verify, path, modulePath);
  } catch (...) {
    // An update that throws may already have replaced some weights, so the fused product can no
    // longer be relied on to match them.
    if (touchesProjection) invalidateFused();
    throw;
  }
  if (touchesProjection) invalidateFused();
  return *this;
}

void Qwen35GatedDeltaNet::updateModule(const std::string& key,
                                       const nn::ModuleChildren::Item& value) {
  nn::Module::updateModule(key, value);
  invalidateFusedIfProjection(key);
}

}  // namespace VantrelLLM
