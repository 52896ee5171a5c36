#pragma once

// Several quantized linear layers that read the same input computed as one quantized matrix
// product over their stacked weights, with the source layers replaced by row-slice views of the
// fused arrays so the weights exist once. `MLX_QWEN_FOUR_GDN` can switch the fusion off.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "nn/Linear.h"
#include "nn/QuantizedLinear.h"

namespace VantrelCommon {

// The value of `MLX_QWEN_FOUR_GDN` read as a switch: absent, or anything but "0", "false" or
// "off" (after trimming whitespace and lower-casing), means on.
bool qwen35FourGDNSwitch(std::optional<std::string_view> value);
// qwen35FourGDNSwitch of the process environment, read once on first use.
bool qwen35FourGDNEnabled();

struct FusedQuantizedLinearProjection {
  std::shared_ptr<nn::QuantizedLinear> fused;
  // One per source layer, in order, each over its rows of the fused arrays.
  std::vector<std::shared_ptr<nn::QuantizedLinear>> sourceViews;
};

// The fused layer and the views, or none when the layers cannot be fused (fewer than two, not
// exactly nn::QuantizedLinear, a bias, or differing quantization, input width or array layout).
// The fused output is the source outputs concatenated along the last axis.
std::optional<FusedQuantizedLinearProjection> fuseQuantizedLinearProjections(
    const std::vector<std::shared_ptr<nn::Linear>>& linears);

// Installing the views failed; what() tells whether the source layers were put back.
class FusedQuantizedLinearPreparationError : public std::runtime_error {
 public:
  FusedQuantizedLinearPreparationError(std::exception_ptr installationError,
                                       std::exception_ptr rollbackError);
  std::exception_ptr installationError;
  std::exception_ptr rollbackError;  // null when the rollback succeeded
};

// Per-owner state of one fusion. Not thread-safe: it belongs to one layer's forward pass.
class FusedQuantizedLinearProjectionCache {
 public:
  enum class State { unprepared, preparing, ready, ineligible };
  using Install = std::function<void(const std::vector<std::shared_ptr<nn::Linear>>& layers)>;

  FusedQuantizedLinearProjectionCache() = default;

  // Whether a fused layer is ready. On the first call (or the first after invalidate) fuses
  // `linears` and installs the views through installSourceModules; layers that cannot be fused
  // make the cache ineligible until invalidated. A failed installation re-installs `linears`
  // and throws FusedQuantizedLinearPreparationError.
  bool prepare(bool enabled, const std::vector<std::shared_ptr<nn::Linear>>& linears,
               const Install& installSourceModules);
  // Forgets the fusion (ignored while preparing), so the next prepare fuses the current layers.
  void invalidate();

  const std::shared_ptr<nn::QuantizedLinear>& fused() const { return fused_; }
  bool isPrepared() const { return state_ == State::ready && fused_ != nullptr; }
  State state() const { return state_; }

 private:
  State state_ = State::unprepared;
  std::shared_ptr<nn::QuantizedLinear> fused_;
};

}  // namespace VantrelCommon
