/*
 * Resizes [B, C, H, W] maps by running a custom array primitive on the CPU. The public functions
 * turn a size or a scale factor into a checked plan, launch flattens the input to contiguous
 * float32 and passes dimensions and filter settings as extra input arrays, and the primitive
 * splits the work by output row over the shared thread pool. Bicubic rows use weights prepared per
 * axis and normalised per pixel, while nearest rows copy one source pixel each. The order of the
 * dims and params entries is a contract between the code that builds them and the row functions
 * that read them by index.
 */
#include "VantrelCommon/kernels/InterpolationUtils.h"

#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>
#include <mlx/utils.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/Fatal.h"
#include "runtime/ThreadPool.h"

namespace VantrelCommon {

namespace mx = mlx::core;

namespace {

enum class InterpolationKind { bicubic, nearest };

// Kept in 64 bits so that offsets such as bc * Hin * Win are not computed in the 32-bit type the
// dims array is stored in.
struct Dims {
  std::int64_t B, C, Hin, Win, Hout, Wout;
};

// Cubic convolution weight with a = -0.5.
inline float cubicWeight(float x) {
  constexpr float a = -0.5f;
  const float u = std::fabs(x);
  if (u <= 1.0f) return (a + 2.0f) * u * u * u - (a + 3.0f) * u * u + 1.0f;
  if (u < 2.0f) return a * u * u * u - 5.0f * a * u * u + 8.0f * a * u - 4.0f * a;
  return 0.0f;
}

// Dividing the distance by the filter scale stretches the curve: at scale 2 a pixel 3 away gets
// the weight of distance 1.5. The weights are not scaled down to match, because the caller divides
// by their sum.
inline float filterWeight(float x, bool antialias, float filterScale) {
  return antialias ? cubicWeight(x / filterScale) : cubicWeight(x);
}

// Source window and weights along one axis for each output coordinate, as each thread of the
// kernel computes them for itself.
struct AxisTaps {
  std::vector<std::int64_t> first;  // first source index per output coordinate
  std::vector<std::vector<float>> weights;
};

// The window is half open, lo to hi, and clipped to the input, so border coordinates get fewer
// taps. For in = 4, out = 2, support 2 and no corner alignment, output 0 lies at source 0.5 and
// takes pixels 0, 1 and 2 with weights 0.5625, 0.5625 and -0.0625.
AxisTaps axisTaps(std::int64_t in, std::int64_t out, bool alignCorners, bool antialias,
                  float filterScale, float support) {
  AxisTaps taps;
  taps.first.resize(static_cast<std::size_t>(out));
  taps.weights.resize(static_cast<std::size_t>(out));
  for (std::int64_t o = 0; o < out; ++o) {
    // The aligned form divides by out - 1 and so needs at least two outputs: 4 pixels to 7 places
    // output 6 at 6 * 3 / 6 = 3, the last pixel. The other form matches pixel centres, hence the
    // half added and taken off again.
    const float src =
        alignCorners
            ? static_cast<float>(o) * static_cast<float>(in - 1) / static_cast<float>(out - 1)
            : ((static_cast<float>(o) + 0.5f) / static_cast<float>(out)) * static_cast<float>(in) -
                  0.5f;
    // Adding 1 after the floor leaves out a pixel lying exactly support away on the left, where
    // the cubic weight is 0 anyway.
    const auto lo =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(src - support)) + 1);
    const auto hi =
        std::min<std::int64_t>(in, static_cast<std::int64_t>(std::floor(src + support)) + 1);
    taps.first[o] = lo;
    for (std::int64_t i = lo; i < hi; ++i) {
      taps.weights[o].push_back(filterWeight(static_cast<float>(i) - src, antialias, filterScale));
    }
  }
  return taps;
}

// A unit is one output row of one plane, and planes are numbered across batch and channel
// together. Calls with disjoint unit ranges write disjoint rows, so they can run in parallel
// without locking.
void bicubicPlaneRows(const float* input, float* output, const Dims& d, const float* params,
                      std::int64_t unitBegin, std::int64_t unitEnd) {
  // Both sides must exceed 1, even if only one of them is 1, since the aligned mapping divides by
  // the side minus 1.
  const bool align = params[2] != 0.0f && d.Wout > 1 && d.Hout > 1;
  const bool antialias = params[3] != 0.0f;
  const float support = params[6];
  // The window has to grow with the stretched filter, or its tails would be cut off: a filter
  // scale of 2 reaches 4 pixels instead of 2.
  const float supportH = antialias ? support * params[4] : support;
  const float supportW = antialias ? support * params[5] : support;
  // Weights depend only on the row or the column, so they are built once per call and reused for
  // the planes and rows in the range.
  const auto ty = axisTaps(d.Hin, d.Hout, align, antialias, params[4], supportH);
  const auto tx = axisTaps(d.Win, d.Wout, align, antialias, params[5], supportW);
  for (std::int64_t unit = unitBegin; unit < unitEnd; ++unit) {
    // With Hout = 4, unit 9 is row 1 of plane 2.
    const std::int64_t bc = unit / d.Hout;
    const std::int64_t yo = unit % d.Hout;
    const float* plane = input + bc * d.Hin * d.Win;
    float* row = output + (bc * d.Hout + yo) * d.Wout;
    const auto& wys = ty.weights[yo];
    for (std::int64_t xo = 0; xo < d.Wout; ++xo) {
      const auto& wxs = tx.weights[xo];
      float sum = 0.0f;
      float weightSum = 0.0f;
      for (std::size_t iy = 0; iy < wys.size(); ++iy) {
        const float* src =
            plane + (ty.first[yo] + static_cast<std::int64_t>(iy)) * d.Win + tx.first[xo];
        for (std::size_t ix = 0; ix < wxs.size(); ++ix) {
          const float w = wys[iy] * wxs[ix];
          sum += src[ix] * w;
          weightSum += w;
        }
      }
      // Clipped windows and stretched filters do not sum to 1; the division keeps a constant image
      // constant up to the border. An empty window has weight sum 0 and yields the plain sum, 0,
      // instead of a division by zero.
      row[xo] = weightSum > 1e-8f ? sum / weightSum : sum;
    }
  }
}

void nearestPlaneRows(const float* input, float* output, const Dims& d, std::int64_t unitBegin,
                      std::int64_t unitEnd) {
  // The source index is the floor of the output index times this ratio, with no half-pixel shift:
  // 4 rows to 8 take rows 0, 0, 1, 1, 2, 2, 3, 3.
  const float scaleH = static_cast<float>(d.Hin) / static_cast<float>(d.Hout);
  const float scaleW = static_cast<float>(d.Win) / static_cast<float>(d.Wout);
  for (std::int64_t unit = unitBegin; unit < unitEnd; ++unit) {
    const std::int64_t bc = unit / d.Hout;
    const std::int64_t yo = unit % d.Hout;
    float* row = output + (bc * d.Hout + yo) * d.Wout;
    // An empty input has no pixel to take: its output is 0, as bicubic's empty window gives.
    if (d.Hin == 0 || d.Win == 0) {
      std::fill(row, row + d.Wout, 0.0f);
      continue;
    }
    auto yi = static_cast<std::int64_t>(std::floor(static_cast<float>(yo) * scaleH));
    // Guards the last index against float rounding that would land on Hin; the empty input, for
    // which the bounds would cross, has already been handled.
    yi = std::clamp<std::int64_t>(yi, 0, d.Hin - 1);
    const float* src = input + (bc * d.Hin + yi) * d.Win;
    for (std::int64_t xo = 0; xo < d.Wout; ++xo) {
      auto xi = static_cast<std::int64_t>(std::floor(static_cast<float>(xo) * scaleW));
      row[xo] = src[std::clamp<std::int64_t>(xi, 0, d.Win - 1)];
    }
  }
}

// CPU form of the "bicubic_interpolation_antialias" and "nearest_interpolation" kernels: one
// output element per kernel thread. Inputs: input float32 (flat), dims int32 [6], and for
// bicubic params float32 [7]; output float32 (flat).
class InterpolationKernel : public mx::UnaryPrimitive {
 public:
  InterpolationKernel(mx::Stream stream, InterpolationKind kind)
      : mx::UnaryPrimitive(stream), kind_(kind) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    const bool bicubic = kind_ == InterpolationKind::bicubic;
    // Pointers are captured by value because the task may run after eval_cpu has returned. Nearest
    // has no third input, so its params pointer is null and its branch does not read it.
    encoder.dispatch([input = inputs[0].data<float>(), dims = inputs[1].data<std::int32_t>(),
                      params = bicubic ? inputs[2].data<float>() : nullptr,
                      output = out.data<float>(), bicubic] {
      const Dims d{dims[0], dims[1], dims[2], dims[3], dims[4], dims[5]};
      const auto units = static_cast<std::size_t>(d.B * d.C * d.Hout);
      // Has to come before the chunk size below, which divides by Wout.
      if (units == 0 || d.Wout == 0) return;
      // The last argument expresses about 16384 output pixels as rows: 32 rows at width 512, and
      // at least one row for very wide outputs.
      runtime::ThreadPool::shared().parallelForChunks(
          0, units,
          [&](std::size_t begin, std::size_t end) {
            if (bicubic) {
              bicubicPlaneRows(input, output, d, params, static_cast<std::int64_t>(begin),
                               static_cast<std::int64_t>(end));
            } else {
              nearestPlaneRows(input, output, d, static_cast<std::int64_t>(begin),
                               static_cast<std::int64_t>(end));
            }
          },
          std::max<std::size_t>(1, 16384 / static_cast<std::size_t>(d.Wout)));
    });
  }

  void eval_gpu(const std::vector<mx::array>&, mx::array&) override {
    throw std::runtime_error("interpolation kernels have no GPU implementation on this build");
  }

  const char* name() const override {
    return kind_ == InterpolationKind::bicubic ? "BicubicInterpolation" : "NearestInterpolation";
  }

  // The kind is the primitive's only own state; dimensions and filter settings are inputs, so they
  // need no comparison here.
  bool is_equivalent(const mx::Primitive& other) const override {
    return kind_ == static_cast<const InterpolationKernel&>(other).kind_;
  }

 private:
  InterpolationKind kind_;
};

// Holder of both kernel objects, built together once on first use.
struct InterpolationKernelManager {
  using Kernel = std::function<mx::array(const std::vector<mx::array>& inputs, int outputSize)>;
  Kernel bicubicKernel;
  Kernel nearestKernel;

  static const InterpolationKernelManager& shared() {
    // A function-local static is initialised once even when several threads make the first call.
    static const InterpolationKernelManager instance{make(InterpolationKind::bicubic),
                                                     make(InterpolationKind::nearest)};
    return instance;
  }

 private:
  static Kernel make(InterpolationKind kind) {
    // The stream is resolved on each call, so the kernel follows the default stream of that
    // moment, not the one at construction.
    return [kind](const std::vector<mx::array>& inputs, int outputSize) {
      return mx::array(
          {outputSize}, mx::float32,
          std::make_shared<InterpolationKernel>(mx::to_stream(mx::StreamOrDevice{}), kind), inputs);
    };
  }
};

// The product truncated toward zero; it must give a side of 0 or more that a shape can hold.
std::int64_t representableSide(float value) {
  // Values between -1 and 0 pass because they truncate to 0. The int32 maximum rounds up to
  // 2147483648 as a float, so the comparison must include equality to keep that value out. NaN is
  // caught by the finiteness test.
  if (!std::isfinite(value) || value <= -1.0f ||
      value >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
    runtime::fatal("interpolation: the output size cannot be represented");
  }
  return static_cast<std::int64_t>(value);
}

// The requested factors are kept next to the sizes because truncation loses them: 5 rows at factor
// 0.5 become 2, a ratio of 0.4.
struct Plan {
  Dims dims;
  bool fromScale = false;
  float scaleH = 1.0f;
  float scaleW = 1.0f;
};

Plan plan(const mx::array& x, const std::optional<InterpolationSize>& size,
          const std::optional<InterpolationScale>& scaleFactor) {
  if (x.ndim() != 4) runtime::fatal("interpolation: the input must be [B, C, H, W]");
  Plan p;
  p.dims = {x.shape(0), x.shape(1), x.shape(2), x.shape(3), 0, 0};
  if (size) {
    if (size->first < 0 || size->second < 0) {
      runtime::fatal("interpolation: the output size cannot be represented");
    }
    p.dims.Hout = size->first;
    p.dims.Wout = size->second;
  } else if (scaleFactor) {
    p.fromScale = true;
    p.scaleH = scaleFactor->first;
    p.scaleW = scaleFactor->second;
    p.dims.Hout = representableSide(p.scaleH * static_cast<float>(p.dims.Hin));
    p.dims.Wout = representableSide(p.scaleW * static_cast<float>(p.dims.Win));
  } else {
    runtime::fatal("Either size or scaleFactor must be specified");
  }
  // Multiplied as doubles so that the check itself cannot overflow; the limit is int32 because
  // launch passes the element count as an int.
  const double total = static_cast<double>(p.dims.B) * static_cast<double>(p.dims.C) *
                       static_cast<double>(p.dims.Hout) * static_cast<double>(p.dims.Wout);
  if (total > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    runtime::fatal("interpolation: the output size cannot be represented");
  }
  return p;
}

// Shared path of both modes; params is present only for bicubic, as third input. The flat result
// gets its four dimensions back before the type is restored.
mx::array launch(const mx::array& x, const Plan& p, const InterpolationKernelManager::Kernel& k,
                 std::optional<mx::array> params) {
  const auto& d = p.dims;
  auto dims = mx::array({static_cast<std::int32_t>(d.B), static_cast<std::int32_t>(d.C),
                         static_cast<std::int32_t>(d.Hin), static_cast<std::int32_t>(d.Win),
                         static_cast<std::int32_t>(d.Hout), static_cast<std::int32_t>(d.Wout)},
                        {6});
  auto input = mx::reshape(x, {-1});
  if (input.dtype() != mx::float32) input = mx::astype(input, mx::float32);
  // The row functions walk raw pointers in row-major order, so a transposed or strided view has to
  // be laid out densely first.
  std::vector<mx::array> inputs{mx::contiguous(input), dims};
  if (params) inputs.push_back(*params);
  auto out = k(inputs, static_cast<int>(d.B * d.C * d.Hout * d.Wout));
  out = mx::reshape(out, {static_cast<int>(d.B), static_cast<int>(d.C), static_cast<int>(d.Hout),
                          static_cast<int>(d.Wout)});
  if (x.dtype() != mx::float32) out = mx::astype(out, x.dtype());
  return out;
}

}  // namespace

// The larger side is halved until the product fits, x first on a tie: 1024 by 1024 ends at 32 by
// 32, while 100 by 30 gives 64 by 16 at once. Halving the larger side also keeps both at 8 or
// more.
InterpolationThreadGroup interpolationThreadGroup(std::int64_t outWidth, std::int64_t outHeight) {
  const std::int64_t w = std::min<std::int64_t>(outWidth, 1024);
  const std::int64_t h = std::min<std::int64_t>(outHeight, 1024);
  if (w <= 0 || h <= 0) return {32, 32, 1};
  auto floorPow2 = [](std::int64_t v) {
    std::int64_t p = 1;
    while (p * 2 <= v) p *= 2;
    return std::max<std::int64_t>(p, 8);
  };
  std::int64_t tx = floorPow2(w);
  std::int64_t ty = floorPow2(h);
  while (tx * ty > 1024) {
    if (tx >= ty) {
      tx /= 2;
    } else {
      ty /= 2;
    }
  }
  return {static_cast<int>(tx), static_cast<int>(ty), 1};
}

mx::array bicubicInterpolate(const mx::array& x, std::optional<InterpolationSize> size,
                             std::optional<InterpolationScale> scaleFactor, bool alignCorners,
                             bool antialias) {
  const auto p = plan(x, size, scaleFactor);
  const auto& d = p.dims;
  // Given factors are used as they are; otherwise the ratio of the sides stands in. They decide
  // only the filter widening, as the sampling positions come from the side lengths.
  const float scaleH =
      p.fromScale ? p.scaleH : static_cast<float>(d.Hout) / static_cast<float>(d.Hin);
  const float scaleW =
      p.fromScale ? p.scaleW : static_cast<float>(d.Wout) / static_cast<float>(d.Win);
  float useAntialias = 0.0f;
  float filterH = 1.0f;
  float filterW = 1.0f;
  if (antialias) {
    // One shrinking axis is enough to switch antialiasing on; the other keeps filter scale 1 and
    // so its normal curve. Scales 0.5 and 2 give filters 2 and 1.
    useAntialias = std::min(scaleH, scaleW) < 1.0f ? 1.0f : 0.0f;
    filterH = scaleH < 1.0f ? 1.0f / scaleH : 1.0f;
    filterW = scaleW < 1.0f ? 1.0f / scaleW : 1.0f;
  }
  // bicubicPlaneRows reads these by position: slot 2 alignment, 3 antialiasing, 4 and 5 the height
  // and width filter scales, 6 the cubic's reach of 2 pixels.
  auto params = mx::array(
      {scaleH, scaleW, alignCorners ? 1.0f : 0.0f, useAntialias, filterH, filterW, 2.0f}, {7});
  return launch(x, p, InterpolationKernelManager::shared().bicubicKernel, params);
}

mx::array bicubicInterpolate(const mx::array& x, float scaleFactor, bool alignCorners,
                             bool antialias) {
  return bicubicInterpolate(x, std::nullopt, InterpolationScale{scaleFactor, scaleFactor},
                            alignCorners, antialias);
}

mx::array nearestInterpolate(const mx::array& x, std::optional<InterpolationSize> size,
                             std::optional<InterpolationScale> scaleFactor) {
  // A scale factor matters here only through the output size: 5 rows at 0.5 become 2 rows, stepped
  // by 5 / 2 = 2.5 and taken from rows 0 and 2.
  const auto p = plan(x, size, scaleFactor);
  return launch(x, p, InterpolationKernelManager::shared().nearestKernel, std::nullopt);
}

mx::array nearestInterpolate(const mx::array& x, float scaleFactor) {
  return nearestInterpolate(x, std::nullopt, InterpolationScale{scaleFactor, scaleFactor});
}

}  // namespace VantrelCommon
