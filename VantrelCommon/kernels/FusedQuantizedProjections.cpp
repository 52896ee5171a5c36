/*
 * Stacks several quantized linear layers that read one input into a single layer and swaps row
 * views of it in for the originals. fuseQuantizedLinearProjections checks that the layers match
 * and builds the arrays without touching the owner. The cache's prepare calls it, hands the views
 * to the install callback and publishes the fused layer only once that callback has returned. Its
 * state goes from unprepared through preparing to ready or ineligible, and invalidate leads back
 * to unprepared. prepare does not read the environment switch itself; it obeys its enabled
 * argument.
 */
#include "VantrelCommon/kernels/FusedQuantizedProjections.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <cstdlib>
#include <typeinfo>

#include "runtime/ErrorDescription.h"
#include "unicode/Unicode.h"

namespace VantrelCommon {

namespace mx = mlx::core;

bool qwen35FourGDNSwitch(std::optional<std::string_view> value) {
  if (!value) return true;
  // Foundation's whitespace-and-newline set (Unicode spaces too) and Unicode lower-casing,
  // independent of the C locale.
  const auto lower = unicode::lowercased(unicode::trimmingWhitespaceAndNewlines(*value));
  // Only these three spellings switch off: " OFF " trims and lowers to "off", while "no" stays on.
  return lower != "0" && lower != "false" && lower != "off";
}

bool qwen35FourGDNEnabled() {
  // Static initialization is thread-safe and runs once, so changing the variable later has no
  // effect in this process.
  static const bool enabled = [] {
    const char* value = std::getenv("MLX_QWEN_FOUR_GDN");
    return qwen35FourGDNSwitch(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return enabled;
}

namespace {

// Comparing typeid, unlike a dynamic_cast, also rejects subclasses, whose own behaviour a plain
// fused layer would lose. It also makes the static cast valid.
std::shared_ptr<nn::QuantizedLinear> exactlyQuantized(const std::shared_ptr<nn::Linear>& layer) {
  if (!layer || typeid(*layer) != typeid(nn::QuantizedLinear)) return nullptr;
  return std::static_pointer_cast<nn::QuantizedLinear>(layer);
}

mx::array rows(const mx::array& a, int begin, int end) {
  return mx::slice(a, {begin, 0}, {end, a.shape(1)});
}

// A null rollback pointer selects the wording that the originals were restored.
std::string preparationMessage(const std::exception_ptr& installation,
                               const std::exception_ptr& rollback) {
  std::string text = "unable to install fused projection views (" +
                     runtime::errorDescription(installation) + "); ";
  if (rollback)
    return text + "restoring the original projections also failed (" +
           runtime::errorDescription(rollback) + ")";
  return text + "the original projections were restored";
}

}  // namespace

std::optional<FusedQuantizedLinearProjection> fuseQuantizedLinearProjections(
    const std::vector<std::shared_ptr<nn::Linear>>& linears) {
  if (linears.size() < 2) return std::nullopt;
  std::vector<std::shared_ptr<nn::QuantizedLinear>> layers;
  for (const auto& l : linears) {
    auto q = exactlyQuantized(l);
    if (!q) return std::nullopt;
    layers.push_back(std::move(q));
  }
  const auto& ref = *layers.front();
  if (ref.bias || ref.weight.ndim() != 2 || ref.scales.ndim() != 2) return std::nullopt;
  // The views are cut by output width, so weight and scales must have exactly one row per output.
  const int refOut = ref.shape().first;
  if (ref.weight.shape(0) != refOut || ref.scales.shape(0) != refOut) return std::nullopt;
  if (ref.biases && ref.biases->shape() != ref.scales.shape()) return std::nullopt;
  const bool withBiases = ref.biases.has_value();
  const int inputWidth = ref.shape().second;

  for (const auto& layer : layers) {
    const auto& l = *layer;
    if (l.bias || l.groupSize() != ref.groupSize() || l.bits() != ref.bits() ||
        l.mode() != ref.mode() || l.weight.ndim() != 2 || l.scales.ndim() != 2) {
      return std::nullopt;
    }
    const int out = l.shape().first;
    // Output widths may differ between layers, the other extents may not: joining along axis 0
    // needs equal column counts, and equal types keep the join from promoting one layer's data.
    // Quantization biases must be present in all layers or in none.
    if (l.shape().second != inputWidth || l.weight.shape(0) != out ||
        l.weight.shape(1) != ref.weight.shape(1) || l.weight.dtype() != ref.weight.dtype() ||
        l.scales.shape(0) != out || l.scales.shape(1) != ref.scales.shape(1) ||
        l.scales.dtype() != ref.scales.dtype() || l.biases.has_value() != withBiases) {
      return std::nullopt;
    }
    if (withBiases &&
        (l.biases->shape() != l.scales.shape() || l.biases->dtype() != ref.biases->dtype())) {
      return std::nullopt;
    }
  }

  std::vector<mx::array> weights, scales, biases;
  for (const auto& l : layers) {
    weights.push_back(l->weight);
    scales.push_back(l->scales);
    if (withBiases) biases.push_back(*l->biases);
  }
  auto fusedWeight = mx::concatenate(weights, 0);
  auto fusedScales = mx::concatenate(scales, 0);
  std::optional<mx::array> fusedBiases;
  // Forces the lazy concatenation now, so that array errors surface here, before anything is
  // installed, and the views slice finished data.
  mx::eval({fusedWeight, fusedScales});
  if (withBiases) {
    fusedBiases = mx::concatenate(biases, 0);
    mx::eval(*fusedBiases);
  }
  FusedQuantizedLinearProjection result;
  result.fused = std::make_shared<nn::QuantizedLinear>(
      fusedWeight, std::nullopt, fusedScales, fusedBiases, ref.groupSize(), ref.bits(), ref.mode());
  result.fused->freeze();
  // Counts output rows: widths 64, 64 and 16 give views over rows 0 to 64, 64 to 128 and 128 to
  // 144.
  int offset = 0;
  for (const auto& l : layers) {
    const int width = l->shape().first;
    auto view = std::make_shared<nn::QuantizedLinear>(
        rows(fusedWeight, offset, offset + width), std::nullopt,
        rows(fusedScales, offset, offset + width),
        fusedBiases ? std::optional<mx::array>(rows(*fusedBiases, offset, offset + width))
                    : std::nullopt,
        ref.groupSize(), ref.bits(), ref.mode());
    view->freeze();
    result.sourceViews.push_back(std::move(view));
    offset += width;
  }
  return result;
}

// The base class is initialized first, so the message is built before the two pointers are moved
// into the members.
FusedQuantizedLinearPreparationError::FusedQuantizedLinearPreparationError(
    std::exception_ptr installationError, std::exception_ptr rollbackError)
    : std::runtime_error(preparationMessage(installationError, rollbackError)),
      installationError(std::move(installationError)),
      rollbackError(std::move(rollbackError)) {}

bool FusedQuantizedLinearProjectionCache::prepare(
    bool enabled, const std::vector<std::shared_ptr<nn::Linear>>& linears,
    const Install& installSourceModules) {
  // Being disabled leaves the state alone, so a later enabled call can still fuse or report an
  // earlier fusion.
  if (!enabled) return false;
  switch (state_) {
    case State::ready:
      return fused_ != nullptr;
    // A nested call from inside the install callback ends here instead of starting a second
    // fusion.
    case State::preparing:
    case State::ineligible:
      return false;
    case State::unprepared:
      break;
  }
  state_ = State::preparing;
  std::optional<FusedQuantizedLinearProjection> projection;
  try {
    projection = fuseQuantizedLinearProjections(linears);
  } catch (...) {
    // An array error while stacking: never leave the cache stuck in preparing.
    state_ = State::ineligible;
    throw;
  }
  if (!projection || projection->sourceViews.size() != linears.size()) {
    state_ = State::ineligible;
    return false;
  }
  std::vector<std::shared_ptr<nn::Linear>> views(projection->sourceViews.begin(),
                                                 projection->sourceViews.end());
  try {
    installSourceModules(views);
  } catch (...) {
    auto installationError = std::current_exception();
    std::exception_ptr rollbackError;
    try {
      // The callback may have swapped in some views before it threw, so the whole original list
      // goes through it again. A second failure is kept, not thrown, so that one error can report
      // both.
      installSourceModules(linears);
    } catch (...) {
      rollbackError = std::current_exception();
    }
    fused_ = nullptr;
    state_ = State::ineligible;
    throw FusedQuantizedLinearPreparationError(installationError, rollbackError);
  }
  fused_ = projection->fused;
  state_ = State::ready;
  return true;
}

void FusedQuantizedLinearProjectionCache::invalidate() {
  // A reset during the install callback would let a nested prepare start over.
  if (state_ == State::preparing) return;
  fused_ = nullptr;
  state_ = State::unprepared;
}

}  // namespace VantrelCommon
