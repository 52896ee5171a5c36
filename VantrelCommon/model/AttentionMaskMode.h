#pragma once

#include <mlx/array.h>

#include <string>
#include <vector>

namespace VantrelCommon {

// The mask argument of fused scaled-dot-product attention: no mask, the framework's causal
// rule, one mask array, or several arrays (fused attention uses only the first).
class AttentionMaskMode {
 public:
  enum class Kind { array, arrays, none, causal };

  static AttentionMaskMode none() { return AttentionMaskMode(Kind::none, {}); }
  static AttentionMaskMode causal() { return AttentionMaskMode(Kind::causal, {}); }
  static AttentionMaskMode array(mlx::core::array mask) {
    return AttentionMaskMode(Kind::array, {std::move(mask)});
  }
  static AttentionMaskMode arrays(std::vector<mlx::core::array> masks) {
    return AttentionMaskMode(Kind::arrays, std::move(masks));
  }

  Kind kind() const { return kind_; }
  bool isNone() const { return kind_ == Kind::none; }
  bool isCausal() const { return kind_ == Kind::causal; }
  bool isArray() const { return kind_ == Kind::array; }
  // The mask array of `array`, or the first of `arrays`; nothing for the other kinds or an empty
  // list.
  const mlx::core::array* firstArray() const {
    return (kind_ == Kind::array || kind_ == Kind::arrays) && !masks_.empty() ? &masks_.front()
                                                                              : nullptr;
  }
  const std::vector<mlx::core::array>& masks() const { return masks_; }

  // The mode text of mlx::core::fast::scaled_dot_product_attention ("", "causal" or "array").
  std::string fusedModeText() const {
    if (kind_ == Kind::causal) return "causal";
    return firstArray() != nullptr ? "array" : "";
  }

 private:
  AttentionMaskMode(Kind kind, std::vector<mlx::core::array> masks)
      : kind_(kind), masks_(std::move(masks)) {}

  Kind kind_;
  std::vector<mlx::core::array> masks_;
};

}  // namespace VantrelCommon
