#include "cpu-kernels/BitLinearKernel.h"

#include <immintrin.h>
#include <mlx/allocator.h>
#include <mlx/backend/cpu/encoder.h>
#include <mlx/ops.h>
#include <mlx/primitives.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VantrelCommon/kernels/CpuKernelDispatch.h"
#include "runtime/ThreadPool.h"

namespace VantrelLLM {

namespace {

using VantrelCommon::dispatchFloatingKernel;

// Packed rows handled together while the input rows are swept, so that their bytes stay in the
// nearer caches.
constexpr int kPackedBlock = 16;
// Multiply-adds below which a range of packed rows is not split further.
constexpr std::size_t kMinimumChunkWork = std::size_t{1} << 16;

// sums[r][k] = Σ_c x[r][c] · (code k of w[c] − 1) for R input rows against one packed row.
template <int R>
void ternaryDotPortable(const float* const* x, const std::uint8_t* w, int in, float (*sums)[4]) {
  for (int r = 0; r < R; ++r) {
    for (int k = 0; k < 4; ++k) sums[r][k] = 0;
  }
  for (int c = 0; c < in; ++c) {
    const unsigned byte = w[c];
    float weight[4];
    for (int k = 0; k < 4; ++k)
      weight[k] = static_cast<float>(static_cast<int>((byte >> (2 * k)) & 3) - 1);
    for (int r = 0; r < R; ++r) {
      const float v = x[r][c];
      for (int k = 0; k < 4; ++k) sums[r][k] += v * weight[k];
    }
  }
}

__attribute__((target("avx2,fma"))) inline float horizontalSum(__m256 v) {
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));
}

// The same with eight columns a step: each step widens eight bytes once and serves the four
// output rows they carry for all R input rows.
template <int R>
__attribute__((target("avx2,fma"))) void ternaryDotAvx2(const float* const* x,
                                                        const std::uint8_t* w, int in,
                                                        float (*sums)[4]) {
  __m256 acc[R][4];
  for (int r = 0; r < R; ++r) {
    for (int k = 0; k < 4; ++k) acc[r][k] = _mm256_setzero_ps();
  }
  const __m256i three = _mm256_set1_epi32(3);
  const __m256i one = _mm256_set1_epi32(1);
  int c = 0;
  for (; c + 8 <= in; c += 8) {
    std::int64_t eight;
    __builtin_memcpy(&eight, w + c, sizeof eight);
    const __m256i bytes = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(eight));
    __m256 weight[4];
    for (int k = 0; k < 4; ++k) {
      const __m256i code = _mm256_and_si256(_mm256_srli_epi32(bytes, 2 * k), three);
      weight[k] = _mm256_cvtepi32_ps(_mm256_sub_epi32(code, one));
    }
    for (int r = 0; r < R; ++r) {
      const __m256 v = _mm256_loadu_ps(x[r] + c);
      for (int k = 0; k < 4; ++k) acc[r][k] = _mm256_fmadd_ps(v, weight[k], acc[r][k]);
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int k = 0; k < 4; ++k) sums[r][k] = horizontalSum(acc[r][k]);
  }
  for (; c < in; ++c) {
    const unsigned byte = w[c];
    for (int k = 0; k < 4; ++k) {
      const float weight = static_cast<float>(static_cast<int>((byte >> (2 * k)) & 3) - 1);
      for (int r = 0; r < R; ++r) sums[r][k] += x[r][c] * weight;
    }
  }
}

// GCC 12 takes the undefined vectors inside its own AVX-512 intrinsics for uninitialized values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same with sixteen columns a step; the last columns (fewer than sixteen, in is a multiple
// of 4) through masked loads, which read nothing past the rows.
template <int R>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void ternaryDotAvx512(const float* const* x,
                                                                           const std::uint8_t* w,
                                                                           int in,
                                                                           float (*sums)[4]) {
  __m512 acc[R][4];
  for (int r = 0; r < R; ++r) {
    for (int k = 0; k < 4; ++k) acc[r][k] = _mm512_setzero_ps();
  }
  const __m512i three = _mm512_set1_epi32(3);
  const __m512i one = _mm512_set1_epi32(1);
  for (int c = 0; c < in; c += 16) {
    const int left = in - c;
    const __mmask16 lanes = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
    const __m512i bytes = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(lanes, w + c));
    __m512 weight[4];
    for (int k = 0; k < 4; ++k) {
      const __m512i code = _mm512_and_si512(_mm512_srli_epi32(bytes, 2 * k), three);
      weight[k] = _mm512_cvtepi32_ps(_mm512_sub_epi32(code, one));
    }
    for (int r = 0; r < R; ++r) {
      const __m512 v = _mm512_maskz_loadu_ps(lanes, x[r] + c);
      for (int k = 0; k < 4; ++k) acc[r][k] = _mm512_fmadd_ps(v, weight[k], acc[r][k]);
    }
  }
  for (int r = 0; r < R; ++r) {
    for (int k = 0; k < 4; ++k) sums[r][k] = _mm512_reduce_add_ps(acc[r][k]);
  }
}
#pragma GCC diagnostic pop

template <int R>
using DotFunction = void (*)(const float* const*, const std::uint8_t*, int, float (*)[4]);

struct DotFunctions {
  DotFunction<1> one;
  DotFunction<2> two;
  DotFunction<4> four;
};

template <template <int> class Tag>
constexpr DotFunctions dots() {
  return {Tag<1>::run, Tag<2>::run, Tag<4>::run};
}

template <int R>
struct Portable {
  static constexpr DotFunction<R> run = ternaryDotPortable<R>;
};
template <int R>
struct Avx2 {
  static constexpr DotFunction<R> run = ternaryDotAvx2<R>;
};
template <int R>
struct Avx512 {
  static constexpr DotFunction<R> run = ternaryDotAvx512<R>;
};

DotFunctions dotFunctions(TernaryKernelPath path) {
  switch (path) {
    case TernaryKernelPath::avx512:
      return dots<Avx512>();
    case TernaryKernelPath::avx2:
      return dots<Avx2>();
    case TernaryKernelPath::portable:
      break;
  }
  return dots<Portable>();
}

TernaryKernelPath bestPath() {
  static const TernaryKernelPath path = availableTernaryKernelPaths().back();
  return path;
}

struct Problem {
  const float* x;         // [rows, in]
  const std::uint8_t* w;  // [q, in]
  int rows;
  int in;
  int q;  // packed rows: outFeatures / 4
  float scale;
  DotFunctions dot;
};

template <int R>
void dotRows(const Problem& pr, const float* const* x, const std::uint8_t* w, float (*sums)[4]) {
  if constexpr (R == 1) {
    pr.dot.one(x, w, pr.in, sums);
  } else if constexpr (R == 2) {
    pr.dot.two(x, w, pr.in, sums);
  } else {
    pr.dot.four(x, w, pr.in, sums);
  }
}

// Input rows [b, b + R) against packed rows [p0, p1).
template <int R, class OutT>
void tile(const Problem& pr, int b, int p0, int p1, OutT* out) {
  const float* x[R];
  for (int r = 0; r < R; ++r) x[r] = pr.x + static_cast<std::size_t>(b + r) * pr.in;
  const std::size_t outFeatures = static_cast<std::size_t>(pr.q) * 4;
  for (int p = p0; p < p1; ++p) {
    float sums[R][4];
    dotRows<R>(pr, x, pr.w + static_cast<std::size_t>(p) * pr.in, sums);
    for (int r = 0; r < R; ++r) {
      OutT* row = out + static_cast<std::size_t>(b + r) * outFeatures;
      for (int k = 0; k < 4; ++k) {
        row[p + static_cast<std::size_t>(k) * pr.q] = static_cast<OutT>(sums[r][k] * pr.scale);
      }
    }
  }
}

template <class OutT>
void packedRows(const Problem& pr, int p0, int p1, OutT* out) {
  for (int block = p0; block < p1; block += kPackedBlock) {
    const int blockEnd = std::min(p1, block + kPackedBlock);
    int b = 0;
    for (; b + 4 <= pr.rows; b += 4) tile<4>(pr, b, block, blockEnd, out);
    for (; b + 2 <= pr.rows; b += 2) tile<2>(pr, b, block, blockEnd, out);
    for (; b < pr.rows; ++b) tile<1>(pr, b, block, blockEnd, out);
  }
}

template <class OutT>
void run(Problem pr, OutT* out) {
  const std::size_t perPackedRow = static_cast<std::size_t>(pr.in) * pr.rows * 4;
  const std::size_t minChunk =
      std::max<std::size_t>(1, kMinimumChunkWork / std::max<std::size_t>(perPackedRow, 1));
  runtime::ThreadPool::shared().parallelForChunks(
      0, static_cast<std::size_t>(pr.q),
      [&](std::size_t p0, std::size_t p1) {
        packedRows(pr, static_cast<int>(p0), static_cast<int>(p1), out);
      },
      minChunk);
}

template <class InT>
std::vector<float> widened(const InT* x, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(x[i]);
  return out;
}

// Inputs x [rows, in] (floating), packed weights uint8 [outFeatures / 4, in], weight scale [1]
// (floating); output [rows, outFeatures] in the scale's type. All
// row-contiguous.
class BitLinearMatmul : public mx::Primitive {
 public:
  BitLinearMatmul(mx::Stream stream, bool invertWeightScales)
      : mx::Primitive(stream), invertWeightScales_(invertWeightScales) {}

  void eval_cpu(const std::vector<mx::array>& inputs, std::vector<mx::array>& outputs) override {
    auto& out = outputs[0];
    out.set_data(mx::allocator::malloc(out.nbytes()));
    auto& encoder = mx::cpu::get_command_encoder(stream());
    for (const auto& in : inputs) encoder.set_input_array(in);
    encoder.set_output_array(out);
    const auto& x = inputs[0];
    const auto& w = inputs[1];
    const auto& s = inputs[2];
    const int rows = x.shape(0);
    const int in = x.shape(1);
    const int q = w.shape(0);
    const bool invert = invertWeightScales_;
    dispatchFloatingKernel(x.dtype(), "bitlinear_matmul", [&](auto inTag) {
      using InT = decltype(inTag);
      dispatchFloatingKernel(out.dtype(), "bitlinear_matmul", [&](auto outTag) {
        using OutT = decltype(outTag);
        encoder.dispatch([xData = x.data<InT>(), wData = w.data<std::uint8_t>(),
                          sData = s.data<OutT>(), outData = out.data<OutT>(), rows, in, q, invert] {
          const float stored = static_cast<float>(sData[0]);
          Problem pr{nullptr,
                     wData,
                     rows,
                     in,
                     q,
                     invert ? 1.0f / stored : stored,
                     dotFunctions(bestPath())};
          if constexpr (std::is_same_v<InT, float>) {
            pr.x = xData;
            run(pr, outData);
          } else {
            const auto wide = widened(xData, static_cast<std::size_t>(rows) * in);
            pr.x = wide.data();
            run(pr, outData);
          }
        });
      });
    });
  }

  void eval_gpu(const std::vector<mx::array>&, std::vector<mx::array>&) override {
    throw std::runtime_error("bitlinear_matmul has no GPU implementation on this build");
  }

  const char* name() const override { return "BitLinearMatmul"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    return invertWeightScales_ == static_cast<const BitLinearMatmul&>(other).invertWeightScales_;
  }

 private:
  bool invertWeightScales_;
};

bool isFloating(mx::Dtype dtype) {
  return dtype == mx::float32 || dtype == mx::float16 || dtype == mx::bfloat16;
}

void require(bool condition, const std::string& problem) {
  if (!condition) throw std::invalid_argument("bitlinear_matmul: " + problem);
}

}  // namespace

std::vector<TernaryKernelPath> availableTernaryKernelPaths() {
  std::vector<TernaryKernelPath> paths{TernaryKernelPath::portable};
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    paths.push_back(TernaryKernelPath::avx2);
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl")) {
      paths.push_back(TernaryKernelPath::avx512);
    }
  }
  return paths;
}

void ternaryMatmulRows(TernaryKernelPath path, const float* x, const std::uint8_t* packedWeights,
                       int rows, int in, int packedRowCount, float scale, float* out) {
  const Problem pr{x, packedWeights, rows, in, packedRowCount, scale, dotFunctions(path)};
  packedRows(pr, 0, packedRowCount, out);
}

BitLinearKernelManager::Kernel makeBitLinearKernel() {
  return [](const mx::array& x, const mx::array& packedWeights, const mx::array& weightScale,
            bool invertWeightScales, int outFeatures) {
    auto primitive =
        std::make_shared<BitLinearMatmul>(mx::to_stream(mx::StreamOrDevice{}), invertWeightScales);
    return mx::array(mx::Shape{x.shape(0), outFeatures}, weightScale.dtype(), std::move(primitive),
                     {mx::contiguous(x), mx::contiguous(packedWeights),
                      mx::contiguous(mx::reshape(weightScale, {-1}))});
  };
}

const BitLinearKernelManager& BitLinearKernelManager::shared() {
  static const BitLinearKernelManager instance{makeBitLinearKernel()};
  return instance;
}

mx::array bitlinearMatmul(const mx::array& x, const mx::array& packedWeights,
                          const mx::array& weightScale, bool invertWeightScales, int outFeatures) {
  require(x.ndim() == 2, "the input must be two-dimensional");
  require(isFloating(x.dtype()), "the input must be float32, float16 or bfloat16");
  const int in = x.shape(1);
  require(in >= 4 && in % 4 == 0,
          "the input width must be a positive multiple of 4, got " + std::to_string(in));
  require(outFeatures >= 4 && outFeatures % 4 == 0,
          "the output width must be a positive multiple of 4, got " + std::to_string(outFeatures));
  require(packedWeights.dtype() == mx::uint8, "the packed weights must be uint8");
  require(packedWeights.ndim() == 2 && packedWeights.shape(0) == outFeatures / 4 &&
              packedWeights.shape(1) == in,
          "the packed weights must have the shape [" + std::to_string(outFeatures / 4) + ", " +
              std::to_string(in) + "]");
  require(weightScale.size() == 1 && isFloating(weightScale.dtype()),
          "the weight scale must be one float32, float16 or bfloat16 value");
  return BitLinearKernelManager::shared().bitlinearKernel(x, packedWeights, weightScale,
                                                          invertWeightScales, outFeatures);
}

}  // namespace VantrelLLM
