#pragma once

// Bicubic and nearest-neighbour resizing of image-like feature maps [B, C, H, W], which the
// array library lacks. Computed in float32 and returned in the input's element type.

#include <mlx/array.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace VantrelCommon {

// (height, width) of the output, or the factors that scale the input's.
using InterpolationSize = std::pair<int, int>;
using InterpolationScale = std::pair<float, float>;

// x [B, C, Hin, Win]; a given size wins over a scale factor. alignCorners maps corner pixel
// centres onto each other (when both output sides exceed 1); antialias widens the filter when
// downsampling. Stops the process for a non-4-D input, for neither size nor scale factor
// ("Either size or scaleFactor must be specified") and for an output size that cannot be
// represented.
mlx::core::array bicubicInterpolate(const mlx::core::array& x,
                                    std::optional<InterpolationSize> size,
                                    std::optional<InterpolationScale> scaleFactor,
                                    bool alignCorners, bool antialias);
mlx::core::array bicubicInterpolate(const mlx::core::array& x, float scaleFactor, bool alignCorners,
                                    bool antialias);

mlx::core::array nearestInterpolate(const mlx::core::array& x,
                                    std::optional<InterpolationSize> size,
                                    std::optional<InterpolationScale> scaleFactor);
mlx::core::array nearestInterpolate(const mlx::core::array& x, float scaleFactor);

// The launch shape one thread per output element is grouped in: powers of two of at least 8
// per side, at most 1024 threads, shaped after the output (width, height).
struct InterpolationThreadGroup {
  int x, y, z;
  bool operator==(const InterpolationThreadGroup&) const = default;
};
InterpolationThreadGroup interpolationThreadGroup(std::int64_t outWidth, std::int64_t outHeight);

}  // namespace VantrelCommon
